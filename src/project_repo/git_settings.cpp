/*
 * Moves the project's git settings between the settings document's JSON and the GitConfig record,
 * and builds small answers and a log line for the git routes. To change the settings, a caller
 * loads the document, reads it with stored_git, writes back with put_git and saves; put_git alters
 * only the document in memory.
 */
#include "project_repo/git_settings.h"

#include <cstdio>

#include "common/console.h"
#include "common/json_write.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/admin_gate.h"

namespace project_repo {

common::Result<std::optional<config::GitConfig>> stored_git(const config::Velmora& doc) {
  if (!doc.git) return std::optional<config::GitConfig>();
  common::Context cx;
  // Callers put the decode error's text into an answer, so the context asks for values to be left
  // out of it.
  cx.naming = common::Naming::kHideValues;
  auto git = common::decode<config::GitConfig>(*doc.git, cx, "/git");
  if (!git.ok()) return std::move(git).error().with_context("The project's git settings do not read");
  return std::optional<config::GitConfig>(std::move(git).value());
}

void put_git(config::Velmora& doc, const config::GitConfig& git) { doc.git = to_json(git); }

std::string env_pattern(config::Settings& settings, const std::filesystem::path& project) {
  return settings.load_velmora(project).project_settings.env_pattern;
}

net::Response flagged_refusal(std::uint16_t status, std::string_view flag, std::string_view message) {
  common::SortedJson body;
  body["message"] = message;
  body[std::string(flag)] = false;
  return dashboard::sorted_json(status, body);
}

void log_gitignore_failure(const common::Error& error) {
  common::err_line("[git] failed to secure .gitignore: " + error.to_string());
}

}  // namespace project_repo
