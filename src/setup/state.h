// What every handler of the first-run setup wizard shares: the wizard's state (the
// instance root, the one-time token and the stop of its server), the refusal answer
// {"error"}, and the hand-over that ends the wizard once setup has succeeded.
//
// The state lives behind a shared pointer for as long as the wizard serves. Its only
// mutable part is `stop`, taken at most once under its own mutex. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/guarded.h"
#include "config/settings.h"
#include "net/http_types.h"
#include "net/route_row.h"
#include "secrets/keystore.h"

namespace setup {

// The pause between a successful submission's answer and the end of the wizard, so the
// answer reaches the browser before the server drains.
inline constexpr std::chrono::milliseconds kStopDelay{250};

struct SetupState {
  std::filesystem::path root;  // the instance state root
  std::string token;           // the one-time token printed with the banner
  // The instance's keys: they seal the secrets the submission stores.
  std::shared_ptr<const secrets::Keys> keys = std::make_shared<const secrets::Keys>(secrets::ephemeral());
  // The instance's settings documents, which the submission writes.
  std::shared_ptr<config::Settings> settings = std::make_shared<config::Settings>();
  // Ends the wizard's server when called; present until the first successful setup
  // takes it.
  common::Guarded<std::optional<std::function<void()>>> stop;
};

using StatePtr = std::shared_ptr<SetupState>;

// The wizard knows no accounts: its gate admits the holder of the token, nobody in
// particular.
using SetupCaller = std::monostate;
// What a wizard route handler is called with, and its one signature.
template <class Body = net::NoBody>
using SetupCall = net::Call<SetupState, SetupCaller, Body>;
template <class Body = net::NoBody>
using SetupFn = net::CallFn<SetupState, SetupCaller, Body>;

// The body of every wizard refusal.
struct ErrBody {
  std::string error;
};

// {"error": message} with the status.
net::Response err(std::uint16_t status, std::string_view message);

// Takes the stop out of the state and fires it kStopDelay later on a task of its own,
// without waiting for it; does nothing when it was already taken (or no runtime runs).
void hand_over(SetupState& state);

}  // namespace setup
