// Remembered HTTPS git credentials: one per user and project, in the user's record of the
// instance settings ("git_credentials", secret in the "$enc$" form), used only while the
// project's git settings allow remembering.
//
// Writers take the settings write lock, reload the users, then take the users mutex; they
// change a copy of the list and put it in place only once the settings file was saved, so
// the list in memory never runs ahead of the file. Readers take only the users mutex.
// Everything here reads or writes settings files: call it from blocking work. Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/runner_config_file.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "git/git_runner.h"
#include "net/async.h"
#include "net/http_types.h"

namespace project_repo {

inline constexpr std::string_view kCredentialsForgotten = "Saved credentials forgotten.";

// The dashboard's current project id, else its project folder as text.
std::string project_cred_key(const dashboard::AppState& state);

// Request credentials win when they carry a non-empty password; otherwise the caller's
// remembered credential when remembering is allowed; otherwise none.
std::optional<::git::HttpsCreds> resolve_https_creds(dashboard::AppState& state, std::string_view caller,
                                                     bool allow_remember, const std::optional<std::string>& username,
                                                     const std::optional<std::string>& password);

// Stores the caller's credential for this project; a failed save is dropped silently.
void remember_https_creds(dashboard::AppState& state, std::string_view caller,
                          const std::optional<std::string>& username, const std::string& password);

// Removes this project's credential from every user; saves only when one was removed.
common::Result<void, config::ConfigSaveError> drop_project_creds(dashboard::AppState& state);

// GET /api/admin/git/saved-credentials: {"username"} of the caller's credential, or null.
dashboard::CallFn<> api_git_saved_credentials;
// DELETE /api/admin/git/saved-credentials.
dashboard::CallFn<> api_git_forget_credentials;

}  // namespace project_repo
