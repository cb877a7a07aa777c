#include "integrations/follow_ups.h"

#include <exception>

#include "common/console.h"
#include "integrations/rp_push.h"
#include "integrations/xray_push.h"

namespace integrations {

void IntegrationFollowUps::push_to_xray(const runs::XrayPush& push) const {
  try {
    auto settings = config::xray_section(push.settings);
    if (!settings.ok() || !*settings) {
      const std::string why = settings.ok() ? "no Xray settings" : settings.error().message();
      common::err_line("  [xray] run " + push.run.id + ": not pushed - " + why);
      return;
    }
    const auto outcome = integrations::push_run(**settings, push.run, push.steps, push.html_report,
                                                push.testcase_id_prefix, push.test_plan_key, push.test_environment);
    if (!outcome.attempted) {
      common::err_line("  [xray] run " + push.run.id + ": not pushed - " + outcome.message);
      return;
    }
    integrations::record_last_push(push.project_dir, outcome);
    if (!outcome.ok) common::err_line("  [xray] push failed: " + outcome.message);
  } catch (const std::exception& e) {
    common::err_line(std::string("  [xray] push failed: ") + e.what());
  }
}

void IntegrationFollowUps::push_to_reportportal(const std::filesystem::path& project_dir,
                                                const report::SavedRun& run) const {
  try {
    integrations::reportportal::push_run(project_dir, run);
  } catch (const std::exception& e) {
    common::err_line("[reportportal] run " + run.id + ": push failed - " + e.what());
  }
}

}  // namespace integrations
