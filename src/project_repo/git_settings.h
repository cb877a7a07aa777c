// What the git routes share: the admin gate, the project's stored git settings read out
// of its settings document, the env-file name pattern, and answers with sorted keys.
//
// The settings document carries "git" as an object it checked against the record of
// config/git_config.h when it was read; stored_git reads it as that record. The functions read settings files and block
// their caller: handlers call them from blocking work. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "config/git_config.h"
#include "config/velmora.h"
#include "dashboard/app_state.h"
#include "net/http_types.h"
#include "net/refusal.h"

namespace project_repo {

inline constexpr std::string_view kGitignoreFailed = "Could not update .gitignore. Check the server logs.";

// The document's git settings: none when it has none; an error when they do not read.
common::Result<std::optional<config::GitConfig>> stored_git(const config::Velmora& doc);
void put_git(config::Velmora& doc, const config::GitConfig& git);

// The project's env-file name pattern (".env_" by default).
std::string env_pattern(config::Settings& settings, const std::filesystem::path& project);

// {"message": message, <flag>: false} with the status.
net::Response flagged_refusal(std::uint16_t status, std::string_view flag, std::string_view message);

// "[git] failed to secure .gitignore: <message and causes>" on standard error.
void log_gitignore_failure(const common::Error& error);

}  // namespace project_repo
