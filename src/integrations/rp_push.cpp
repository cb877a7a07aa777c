/*
 * Carries a finished run from the project settings to ReportPortal and back into the settings
 * file. The detached task calls push_run, which returns silently unless the section and the run's
 * workflow both ask for a push, then sends the launch or the JUnit document and hands the outcome
 * to record_last. The settings are loaded twice: once without the lock to decide, and again under
 * it to record.
 */
#include "integrations/rp_push.h"

#include "common/console.h"
#include "common/js_trim.h"
#include "config/velmora_file.h"
#include "integrations/rp_client.h"
#include "runs/follow_ups.h"
#include "secrets/secret_crypto.h"

namespace integrations::reportportal {

// Both arguments are moved into the task, which therefore owns them after the caller has returned.
void spawn_run_push(std::filesystem::path project_dir, report::SavedRun run) {
  runs::launch_detached(false,
                        [project_dir = std::move(project_dir), run = std::move(run)] { push_run(project_dir, run); });
}

void push_run(const std::filesystem::path& project_dir, const report::SavedRun& run) {
  const auto doc = config::load_velmora(project_dir);
  auto section = config::reportportal_section(doc.reportportal);
  if (!section.ok() || !*section) return;
  // This reference, like the workflow pointer below, points into locals that must outlive the
  // push.
  const config::ReportPortalConfig& cfg = **section;
  if (!cfg.enabled || common::js_is_blank(cfg.endpoint) || common::js_is_blank(cfg.project)) return;
  if (!run.workflow || run.workflow->empty()) return;
  const config::Workflow* workflow = nullptr;
  for (const auto& w : doc.workflows) {
    if (w.id == *run.workflow) {
      workflow = &w;
      break;
    }
  }
  if (workflow == nullptr || !workflow->rp_push) return;
  const std::string token = cfg.token.empty() ? std::string() : secrets::decrypt_secret(cfg.token);
  // The workflow's current name goes ahead of the one saved with the run when no launch name is
  // configured.
  const std::optional<std::string> workflow_name = workflow->name;
  const std::string no_tests = "[reportportal] run " + run.id + ": no tests to report - skipping.";

  // A placeholder; each branch below either assigns a real outcome or returns.
  common::Result<integrations::client::PushOutcome> outcome = common::Error("");
  if (cfg.mode == "junit") {
    const auto junit = integrations::build_junit_xml(cfg, run, workflow_name);
    // Returning here leaves the previous last_push in place, since nothing was sent.
    if (junit.tests == 0) return common::err_line(no_tests);
    outcome = integrations::client::import_junit(cfg, token, junit.xml, junit.file_name, junit.tests);
  } else {
    const auto launch = integrations::payload::build_launch(cfg, run, workflow_name);
    if (launch.items.empty()) return common::err_line(no_tests);
    outcome = integrations::client::push_launch(cfg, token, launch);
  }
  if (outcome.ok()) {
    common::out_line("[reportportal] run " + run.id + ": " + outcome->message);
    record_last(project_dir, true, outcome->launch_id, outcome->pushed, outcome->message);
  } else {
    const std::string message = outcome.error().message();
    common::err_line("[reportportal] run " + run.id + ": push failed - " + message);
    record_last(project_dir, false, std::nullopt, 0, message);
  }
}

void record_last(const std::filesystem::path& project_dir, bool ok, const std::optional<std::string>& launch_id,
                 std::uint32_t pushed, const std::optional<std::string>& message, const common::Clock& clock) {
  // The lock must come before the load: otherwise a settings save made in between, or during the
  // slow push, would be overwritten with old data.
  const auto lock = config::velmora_write(project_dir);
  auto doc = config::load_velmora(project_dir);
  if (!doc.reportportal || !doc.reportportal->is_object()) return;
  const config::RpLastPush record{common::time_text::rfc3339_utc(clock.wall()), launch_id, ok, pushed, message};
  (*doc.reportportal)["last_push"] = to_json(record);
  (void)config::save_velmora(project_dir, doc);
}

}  // namespace integrations::reportportal
