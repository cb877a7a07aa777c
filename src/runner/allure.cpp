/*
 * Builds a run's Allure report by running the `allure` command as a child process, for projects
 * that ask for one on a machine able to run it. Success is judged by both the exit status and the
 * page left on disk.
 */
#include "runner/allure.h"

#include <system_error>

#include "common/console.h"
#include "common/file_io.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "executor/capabilities.h"
#include "executor/process.h"
#include "executor/task_spec.h"

namespace runner {

namespace fs = std::filesystem;

bool allure_enabled(const fs::path& project) {
  return config::settings().load_velmora(project).project_settings.report_type == "allure" &&
         executor::allure_missing().empty();
}

bool build_allure_report(const fs::path& results, const fs::path& report) {
  std::error_code ec;
  fs::directory_iterator it(results, ec);
  if (ec || it == fs::directory_iterator()) return false;
  // Comes after the check for results, so a run without any keeps its earlier report. Removing the
  // folder also keeps an old index.html from satisfying the last check.
  fs::remove_all(report, ec);

  executor::Command command("allure");
  command.arg("generate").arg(executor::text(results)).arg("--clean").arg("-o").arg(executor::text(report));
  command.stdin_mode(executor::Stdio::kNull);
  auto child = command.spawn();
  if (!child.ok()) {
    common::err_line("  [allure] failed to run 'allure generate': " + child.error().to_string());
    return false;
  }
  auto status = child->wait();
  if (!status.ok() || !status->success()) {
    common::err_line("  [allure] 'allure generate' exited non-zero");
    return false;
  }
  return common::exists(report / "index.html");
}

}  // namespace runner
