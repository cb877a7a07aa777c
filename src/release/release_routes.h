// The dashboard's release routes: drafting, listing and viewing; signing and rejecting
// with the password entered again; verification and the pack downloads.
//
// Every handler runs on the blocking pool for the body and caller its row's codec and gate
// let through, and runs its service operation there; password re-entry is checked there
// too, never on an I/O thread; a sign-off signs for the account as it is after its wait. Service
// refusals answer {"success": false, "message": ...}; gate and role refusals {"error": ...}.
#pragma once

#include <memory>

#include "config/settings_fwd.h"
#include "config/user.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/json_extract.h"
#include "net/refusal.h"
#include "release/evidence.h"
#include "release/password_tries.h"
#include "release/release_drafting.h"
#include "release/release_signing.h"

namespace release {

// The versions of the project's environment report; only the program's version when the
// report could not be made.
net::Async<release::Versions> versions(std::shared_ptr<dashboard::AppState> state);

// The account of that name as the instance settings hold it now, or 403 kNotApprover.
net::OrRefusal<config::User> fresh_signer(config::Settings& settings, const std::filesystem::path& state_root,
                                          std::string_view user);

// Settles a reserved password try by the outcome: a release or any refusal past the
// password check clears it, a wrong password keeps it, a refusal before any password was
// compared (not an approver, single sign-on) gives it back.
void settle_attempt(release::PasswordTries& tries, const release::PasswordTry& attempt,
                    const net::OrRefusal<storage::Release>& outcome);

dashboard::CallFn<> api_list_releases;
dashboard::CallFn<net::ObjectJson<release::CreateRelease>> api_create_release;
dashboard::CallFn<> api_release;
dashboard::CallFn<net::ObjectJson<release::SetRuns>> api_set_release_runs;
dashboard::CallFn<net::ObjectJson<release::SignInput>> api_sign_release;
dashboard::CallFn<net::ObjectJson<release::RejectInput>> api_reject_release;
dashboard::CallFn<> api_verify_release;
dashboard::CallFn<> api_verify_audit;
dashboard::CallFn<> api_release_pack;
dashboard::CallFn<> api_release_report;

}  // namespace release
