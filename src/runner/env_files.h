// Env files: the environment variables a project's test runs take from files.
//
// Each project has one env folder (its state folder's "env", or the project folder itself
// when the instance has no state root) holding a shared ".env" and one named file per
// target environment, named by the project's prefix (`env_pattern`, ".env_" by default)
// followed by the environment's name. A run selects at most one named environment (an
// absent or empty name and ".env_blank" select none); its variables are laid over those
// of ".env". A project may switch env files off.
//
// A selected name never leaves the env folder: a name holding "/", "\", ".." or NUL is
// refused, and so is one that is not among the names `list_env_files` gives.
//
// Every operation takes the project folder first and reads the project settings afresh
// (through their cache); any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "executor/env_key.h"
#include "secrets/redact.h"

namespace runner {

using EnvVars = std::unordered_map<std::string, std::string>;

inline constexpr std::string_view kSharedEnvFile = ".env";
// The refusal of a named environment while the project's env files are switched off.
inline constexpr std::string_view kEnvFilesOff =
    "This project has env files switched off, so an env file cannot be selected.";

std::filesystem::path env_dir(const std::filesystem::path& project);
// Creates the env folder (mode 0700) and its missing parents (0777 before the umask).
common::Status ensure_env_dir(const std::filesystem::path& project);

inline constexpr std::string_view kUnsafeEnvPattern =
    "The env-file prefix may not contain \"/\", \"\\\" or NUL, nor be \".\" or \"..\".";
// The refusal of a prefix that could lead a file name out of the env folder: one holding
// "/", "\" or NUL, or the names "." and "..".
std::optional<std::string> env_pattern_problem(std::string_view pattern);
std::string env_pattern(const std::filesystem::path& project);

// The env folder joined with ".env" for that exact name, else with pattern + name. Checks
// nothing: callers with an outside name use `check_env_name` first.
std::filesystem::path env_file_path(const std::filesystem::path& project, std::string_view pattern,
                                    std::string_view name);

// ".env" first when it exists, then the rest after the prefix of every regular file
// (links followed) whose name begins with the prefix, in byte order. Unreadable folders
// and entries add nothing.
std::vector<std::string> list_env_files(const std::filesystem::path& project, std::string_view pattern);

// Refuses a name holding "/", "\", ".." or NUL, and a name that is not listed.
common::Status check_env_name(const std::filesystem::path& project, std::string_view pattern, std::string_view name);

// Adds the file's assignments to `vars` (a later one of a key replaces the earlier) and
// answers how many it read. Fails with "Failed to read <path>" and the cause, `vars`
// unchanged. Grammar: lines split at LF (a CR before it dropped), trimmed of JavaScript
// white space; blank lines and lines starting with "#" skipped; a leading "export " dropped;
// key and value split at the first "=" (lines without one skipped), both trimmed; a value
// enclosed in a pair of the same quote (' or ") loses that pair and nothing else.
common::Result<std::size_t> load_single_env(const std::filesystem::path& path, EnvVars& vars);

// The merged variables for a run: ".env", then the selected environment's file over it.
common::Result<EnvVars> load_run_env_files(const std::filesystem::path& project,
                                           const std::optional<std::string>& name);

// The same, with every value it loaded registered with the run's Redactor: env-file
// values are secrets of the run, masked in everything the run shows or stores.
common::Result<EnvVars> load_run_env_files(const std::filesystem::path& project, const std::optional<std::string>& name,
                                           secrets::Redactor& redactor);

// The name stored with a run: ".env_blank" when env files are off; else nothing for no
// name or ".env_blank", and the name (an empty one too) otherwise.
std::optional<std::string> recorded_env(const std::filesystem::path& project, const std::optional<std::string>& name);

// The value of OMBRIX_ENV for test processes: "none" when env files are off, "default"
// when no named environment is selected, else the name.
std::string ombrix_env_value(bool env_files_enabled, const std::optional<std::string>& name);

// Once per server start: while the env folder does not exist yet, copies ".env" and the
// prefixed files (not those ending in ".migrated") from the project folder into it and
// prints how many it copied. Only plain files are copied, never links: the project folder
// is checked out from git. The project folder is never changed.
void migrate_env_files(const std::filesystem::path& project, std::string_view pattern);

}  // namespace runner
