// The integration pushes the run pipeline starts after a recorded run; the program's one
// registration of follow-ups (app/follow_ups.h) hands these two on to them.
#pragma once

#include "runs/follow_ups.h"

namespace integrations {

class IntegrationFollowUps : public runs::FollowUps {
 public:
  // The Xray push of one run: records an attempted push and reports a failed or skipped
  // one on standard error. Catches everything.
  void push_to_xray(const secrets::Keys& keys, config::Settings& settings, const runs::XrayPush& push) const override;
  // The ReportPortal push of one run; already on a blocking-pool task. Catches everything.
  void push_to_reportportal(const secrets::Keys& keys, config::Settings& settings,
                            const std::filesystem::path& project_dir, const report::SavedRun& run) const override;
};

}  // namespace integrations
