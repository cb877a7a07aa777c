// Where an instance keeps its state under the state root, and the one-time moves of older
// layouts into the current one.
//
//   <root>/.ombrix-app/   settings.json, instance-id, projects/, run-history/
//   <root>/.ombrix/       runner-keys.json, tls/
//
// The migrations never stop start-up: every failure is printed (standard error, "Could
// not ..." lines) and the remaining steps go on; completed moves and copies are reported
// on standard output. A moved file is durable in its new place before the old one is
// removed. Any thread may call these functions; the migrations are meant for start-up and
// project creation, before other code uses the folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace config {

namespace fs = std::filesystem;

inline constexpr std::string_view kAppDir = ".ombrix-app";
inline constexpr std::string_view kKeysDir = ".ombrix";

// `<root>/.ombrix-app/<name>`; the older `<root>/<name>` while only that exists.
fs::path instance_dir(const fs::path& root, std::string_view name);

// The project's report folder: instance_dir(root, "run-history") / safe name (or
// "project" when the safe name is empty).
fs::path project_report_dir(const fs::path& root, std::string_view project_name);

// ASCII letters, digits, '-' and '_' stay; every other character (not byte) becomes '_'.
std::string safe_project_name(std::string_view name);

// Absolute and lexically normalised; links are not followed, the disk is not consulted.
fs::path node_resolve(const fs::path& path);

// Moves `projects/`, `run-history/`, `.trevane.json` and `.trevane-keys.json` found
// directly in the root into the current layout, once.
void migrate_runner_layout(const fs::path& root);

// Copies a project's former report folder into its new one, once, and only into a new
// folder that is empty; the old folder is never changed.
void migrate_report_dir(const fs::path& old_dir, const fs::path& new_dir);

// Copies a folder tree: an entry that is itself a folder is copied the same way, anything
// else (a symbolic link included) as a file with its permission bits. Stops at the first
// error, keeping what was copied.
common::Status copy_tree(const fs::path& source, const fs::path& target);

}  // namespace config
