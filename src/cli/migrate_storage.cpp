/*
 * Imports run history folder by folder into SQLite, then switches the stored storage setting. The
 * settings passed in decide only which folders are visited. The ones that get saved are loaded
 * afresh under the write lock, so a change stored while the import ran is kept. Failed folders are
 * collected by label and turn into exit status 1 only after the new setting has been saved.
 */
#include "cli/migrate_storage.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/console.h"
#include "common/env.h"
#include "common/unicode_case.h"
#include "config/paths.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "storage/migrate_files.h"

namespace cli {

namespace fs = std::filesystem;

common::Result<int> migrate_storage(const Cli& cli, const fs::path& state_root, const config::RunnerConfig& settings) {
  const std::string target = common::unicode_case::lower(cli.migrate_storage.value_or(""));
  if (target != "sqlite") {
    common::err_line(fmt::format("  Unsupported migration target: '{}'. Only 'sqlite' is supported.", target));
    return 1;
  }
  // This comes before the folder list is built, because that list is taken from settings.projects
  // and means nothing after a failed read.
  if (settings.unreadable) {
    return common::Error(
        "settings.json could not be read and was set aside; nothing was migrated. Restore it from its "
        ".corrupt- copy, then migrate again.");
  }

  std::vector<std::pair<std::string, fs::path>> folders;
  for (const auto& p : settings.projects) folders.emplace_back(p.name, config::project_report_dir(state_root, p.name));
  if (settings.projects.empty()) {
    fs::path dir;
    if (cli.report_dir) {
      dir = *cli.report_dir;
    } else if (auto from_env = common::var("OMBRIX_REPORT_DIR")) {
      dir = *from_env;
    } else {
      dir = config::instance_dir(state_root, "run-history");
    }
    folders.emplace_back("(default)", dir);
  }

  std::uint64_t total = 0;
  std::vector<std::string> failed;
  for (const auto& [label, dir] : folders) {
    std::error_code ec;
    (void)fs::status(dir, ec);
    // A folder that does not exist is passed over without a message and is not counted as failed,
    // so a project that has never run leaves the exit status at 0.
    if (ec || !fs::exists(dir, ec)) continue;
    auto moved = storage::migrate_files_to_sqlite(dir);
    if (!moved.ok()) {
      common::err_line(fmt::format("  {}: migration failed - {}", label, moved.error().to_string()));
      failed.push_back(label);
      continue;
    }
    common::out_line(fmt::format("  {}: migrated {} run(s) -> {}", label, *moved, (dir / "runs.db").string()));
    total += *moved;
  }

  {
    // The lock spans load, change and save, so no other holder of it can store a change in between
    // that this save would overwrite. The imports above run without it.
    auto lock = config::settings().config_write();
    auto current = config::settings().load_runner_config(state_root);
    if (current.unreadable) {
      return common::Error(
          "settings.json could not be read and was set aside; the runs were migrated, but the storage setting "
          "was not saved. Restore settings.json from its .corrupt- copy, then set storage to sqlite.");
    }
    current.storage = config::StorageBackend::kSqlite;
    if (auto saved = config::settings().save_runner_config(state_root, current); !saved.ok())
      return saved.error().to_error();
    common::out_line(fmt::format(
        "\n  Total: {} run(s) migrated. Storage backend set to 'sqlite' in .ombrix-app/settings.json", total));
  }

  // Reached only once the setting is saved; a failed save has already returned its own error. Two
  // failed labels "a" and "b" are joined as "a, b".
  if (!failed.empty()) {
    std::string names;
    for (const auto& label : failed) names += (names.empty() ? "" : ", ") + label;
    common::err_line("  Not migrated: " + names + ". Fix the problem above and run --migrate-storage sqlite again.");
    return 1;
  }
  return 0;
}

}  // namespace cli
