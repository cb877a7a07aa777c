/*
 * Guards the run pipeline's two integration pushes: each goes to its exporter's push_after_run,
 * and a std::exception thrown there ends as one line on standard error instead of reaching the
 * caller.
 */
#include "integrations/follow_ups.h"

#include <exception>

#include "common/console.h"
#include "integrations/rp_exporter.h"
#include "integrations/xray_exporter.h"

namespace integrations {

void IntegrationFollowUps::push_to_xray(const secrets::Keys& keys, config::Settings& settings,
                                        const runs::XrayPush& push) const {
  try {
    XrayExporter::push_after_run(keys, settings, push);
  } catch (const std::exception& e) {
    common::err_line(std::string("  [xray] push failed: ") + e.what());
  }
}

void IntegrationFollowUps::push_to_reportportal(const secrets::Keys& keys, config::Settings& settings,
                                                const std::filesystem::path& project_dir,
                                                const report::SavedRun& run) const {
  try {
    ReportPortalExporter::push_after_run(keys, settings, project_dir, run);
  } catch (const std::exception& e) {
    // Reached on an exception only: a push that ReportPortal refused comes back as an outcome,
    // which push_after_run prints and records itself.
    common::err_line("[reportportal] run " + run.id + ": push failed - " + e.what());
  }
}

}  // namespace integrations
