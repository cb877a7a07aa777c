// What every launcher handler shares: the launcher's state (the instance root and its own
// port), its gate (the caller's account read afresh from settings.json), and the three
// answer shapes {"error"}, {"success", "message"} and a refused settings save.
//
// The launcher keeps no users, sessions or settings in memory: each request that needs the
// caller re-reads the users (through the settings cache) and checks the session against
// them. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/user.h"
#include "net/async.h"
#include "net/http_server.h"
#include "net/http_types.h"
#include "net/route_row.h"
#include "secrets/keystore.h"
#include "secrets/vault_client.h"

namespace launcher {

// How the launcher serves the dashboard of a project it registered (the process mode hands
// it in, so the launcher knows no dashboard table): serves until serving ends, completing
// early only when the dashboard cannot start.
using StartDashboard = std::function<net::Async<common::Status>(
    std::filesystem::path project_dir, std::filesystem::path report_dir, std::filesystem::path state_root,
    std::uint16_t port, std::optional<std::uint16_t> launcher_port, std::shared_ptr<secrets::VaultReads> vault_reads,
    std::shared_ptr<const secrets::Keys> keys, std::shared_ptr<config::Settings> settings, net::ServeOptions options)>;

struct LauncherState {
  std::filesystem::path root;  // the instance state root
  std::uint16_t port = 0;      // the launcher's own port
  // The process's Vault read cache, handed to every dashboard the launcher starts.
  std::shared_ptr<secrets::VaultReads> vault_reads = std::make_shared<secrets::VaultReads>();
  // The instance's keys: they sign and check the launcher's sessions, seal the instance SSH
  // key, and go to every dashboard the launcher starts.
  std::shared_ptr<const secrets::Keys> keys = std::make_shared<const secrets::Keys>(secrets::ephemeral());
  // The instance's settings documents, shared with every dashboard the launcher starts.
  std::shared_ptr<config::Settings> settings = std::make_shared<config::Settings>();
  // Starts the dashboard of a newly registered project; none starts none.
  StartDashboard start_dashboard;
};

using StatePtr = std::shared_ptr<const LauncherState>;

// What a launcher route handler is called with, and its one signature (the parameter
// names the row's body codec).
template <class Body = net::NoBody>
using LauncherCall = net::Call<const LauncherState, config::User, Body>;
template <class Body = net::NoBody>
using LauncherFn = net::CallFn<const LauncherState, config::User, Body>;
using LauncherRoute = net::RouteRow<const LauncherState, config::User>;

inline constexpr std::string_view kAdminOnly = "Admin only.";
inline constexpr std::string_view kSuperAdminOnly = "Super-admin only.";

// The account the request's session names ("token" cookie, else a Bearer header), checked
// with the state's keys against the users of settings.json under its root; nothing for a
// missing, bad, expired or stale session or a user no longer listed.
std::optional<config::User> current_user(const LauncherState& state, const net::Headers& headers);

// The launcher's gate over the caller's session (net::GateCheck), admitting the
// caller: kSignedIn 401 {"error": "Unauthorized"}; kAdmin also 403 {"error": "Admin
// only."} for another role than admin or superAdmin (exact text); kSuperAdmin 403
// {"error": "Super-admin only."} for another than superAdmin. Reads settings.json (through
// its cache): blocking.
net::GateCheck<const LauncherState, config::User> launcher_gate();

// {"error": message} with the status.
net::Response err(std::uint16_t status, std::string_view message);
// {"success": success, "message": message} with the status.
net::Response simple(std::uint16_t status, bool success, std::string_view message);
// A refused save of settings.json as {"success": false, "message"} with the status and
// text of dashboard::save_refusal: 503 when the file was set aside, 500 when the write failed.
net::Response save_refused(const config::ConfigSaveError& error);

}  // namespace launcher
