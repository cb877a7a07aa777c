// The first-run setup wizard's server: entered by start-up when `--serve` finds an
// instance without users, it serves the wizard's routes (setup/server.h) until setup has
// succeeded, then returns so that the same process goes on into serving.
//
// The wizard listens on 127.0.0.1 unless OMBRIX_SETUP_HOST names another address, and
// every setup request must carry a one-time token drawn at each start and printed with
// the banner, so nobody else on the network can claim a fresh instance. Runs as a task
// of the process's net::Runtime; the listener is closed when it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/async.h"
#include "net/http_server.h"
#include "net/runtime_fwd.h"

namespace cli {

inline constexpr std::string_view kHostEnv = "OMBRIX_SETUP_HOST";
inline constexpr std::string_view kDefaultHost = "127.0.0.1";
// The error of a wizard whose listener stopped accepting before setup had succeeded.
inline constexpr std::string_view kServeEnded = "the setup wizard's listener stopped accepting connections";

// (state root, one-time token, stop) -> the wizard's routes; setup::router in the product,
// a small fake in tests.
using RoutesFactory =
    std::function<common::Result<net::Handler>(const std::filesystem::path&, std::string, std::function<void()>)>;

// Builds the routes (their error is returned before anything is bound), binds
// "{host}:{port}", prints the banner with the token (its address line names that host,
// an IPv6 one in brackets), and serves until the routes call
// stop. A bind failure, or a serve that ends before stop was called, is the error.
net::Async<common::Status> run_setup_server(net::Runtime& runtime, std::filesystem::path state_root, std::uint16_t port,
                                            RoutesFactory routes);

}  // namespace cli
