/*
 * Holds what the git routes share: the admin gate they start with, the typed reading and writing
 * of the git part of the project document, and the JSON replies. The document functions work on a
 * copy in memory, so a caller that changes it must load, change and save while holding the
 * project's write lock.
 */
#include "gitsync/git_settings.h"

#include <cstdio>

#include "common/console.h"
#include "common/json_write.h"
#include "config/velmora_file.h"
#include "web/access.h"

namespace routes::git {

web::OrRefusal<auth::User> require_git_admin(web::AppState& state, const web::Headers& headers) {
  auto user = web::require_auth(state, headers);
  if (!user.ok()) return web::Refusal::from_auth(user.error());
  if (user->role != auth::kRoleSuperAdmin && user->role != auth::kRoleAdmin) {
    return web::Refusal::error(403, std::string(kForbidden));
  }
  return std::move(user).value();
}

// Keeps two cases apart: no git settings is a success holding an empty optional, settings that do
// not decode are an error. Callers test both before use.
common::Result<std::optional<auth::GitConfig>> stored_git(const auth::Velmora& doc) {
  if (!doc.git) return std::optional<auth::GitConfig>();
  record::Context cx;
  cx.naming = record::Naming::kHideValues;
  auto git = record::decode<auth::GitConfig>(*doc.git, cx, "/git");
  if (!git.ok()) return std::move(git).error().with_context("The project's git settings do not read");
  return std::optional<auth::GitConfig>(std::move(git).value());
}

void put_git(auth::Velmora& doc, const auth::GitConfig& git) { doc.git = auth::to_json(git); }

std::string env_pattern(const std::filesystem::path& project) {
  return auth::load_velmora(project).project_settings.env_pattern;
}

web::Response sorted_reply(std::uint16_t status, const common::SortedJson& body) {
  return web::Response::json(status, json_text::compact(body));
}

// With flag "ok" the body is {"message": ..., "ok": false}; the flag lets each route keep its own
// verdict key.
web::Response flagged_refusal(std::uint16_t status, std::string_view flag, std::string_view message) {
  common::SortedJson body;
  body["message"] = message;
  body[std::string(flag)] = false;
  return sorted_reply(status, body);
}

void log_gitignore_failure(const common::Error& error) {
  console::err_line("[git] failed to secure .gitignore: " + error.to_string());
}

}  // namespace routes::git
