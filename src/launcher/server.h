// The launcher's server: the application built from the launcher's route table, its start
// on the main port, and the routes every launcher serves beside the project, user and key
// routes: the web UI shell and assets, mode and health, password sign-in and sign-out, the
// current user and the own password change.
//
//   GET  /                          the web UI shell
//   GET  /api/mode                  {"commit", "mode": "launcher", "version"}
//   GET  /api/health                {"commit", "ok", "uptime_s", "version"}
//   POST /api/auth/login            anyone, rate-limited; LoginResponse
//   POST /api/auth/logout           anyone; "OK" with the "token" cookie cleared
//   GET  /api/auth/me               signed in; the caller's UserInfo
//   POST /api/auth/change-password  signed in; {"success", "message"}
//
// Sign-in checks the password against the users of settings.json read afresh; every try
// costs at least one scrypt verification, run on the blocking pool. In the sign-in mode
// "sso" only local superAdmins may sign in with a password (the break-glass accounts);
// everyone else is answered as an unknown name. Logout with a valid session also gives
// the account a new session stamp, so the token it carried is refused from then on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "launcher/launcher_state.h"
#include "net/async.h"
#include "net/http_server.h"
#include "net/json_extract.h"
#include "net/once_signal.h"
#include "net/runtime_fwd.h"
#include "signin/auth_routes.h"

namespace launcher {

inline constexpr std::string_view kAddressLine = "  Launcher:  {}://localhost:{}";
inline constexpr std::string_view kServeError = "  Launcher error: {}";
inline constexpr std::string_view kListenerEnded = "the listener stopped accepting connections";
inline constexpr std::string_view kChangeFailed = "Could not change the password.";

// The sign-in body: "username" and "password", each a JSON text or else the empty text.
using LoginRequest = signin::LoginRequest;

// The whole launcher application over the instance root, served on `port`: the rows of
// launcher_table(), the OpenID Connect routes, the launcher's JSON body limit on every
// request, and the outer answer shape.
net::Handler router(const std::filesystem::path& root, std::uint16_t port,
                    std::shared_ptr<secrets::VaultReads> vault_reads, std::shared_ptr<const secrets::Keys> keys,
                    std::shared_ptr<config::Settings> settings, StartDashboard start_dashboard = {});

// The started serve task of the launcher; it runs until the process ends.
struct LauncherHandle {
  std::shared_ptr<net::OnceSignal> ended;  // notified when the serve task has ended
  // Resumes once the serve task has ended.
  net::Async<void> wait() const;
};

// Promotes the admins when there is no superAdmin, builds the router, binds
// "0.0.0.0:{port}", prints the address line and starts serving with each request's peer
// address attached. The bind failure is the error (nothing printed). Serving that ends
// prints the serve error line on standard error.
net::Async<common::Result<LauncherHandle>> start_launcher(net::Runtime& runtime, std::filesystem::path root,
                                                          std::uint16_t port,
                                                          std::shared_ptr<secrets::VaultReads> vault_reads,
                                                          std::shared_ptr<const secrets::Keys> keys,
                                                          std::shared_ptr<config::Settings> settings,
                                                          StartDashboard start_dashboard);

// Route handlers (launcher_table.cpp lists them).
LauncherFn<> api_mode;
LauncherFn<> api_health;
LauncherFn<net::ObjectJson<LoginRequest>> api_login;
LauncherFn<> api_logout;
LauncherFn<> api_me;
LauncherFn<net::ObjectJson<signin::ChangePasswordRequest>> api_change_own_password;

}  // namespace launcher
