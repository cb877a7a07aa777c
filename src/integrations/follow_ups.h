// The integration pushes the run pipeline starts after a recorded run. Registration is one
// call at dashboard start-up; until then the pipeline's follow-ups do nothing.
#pragma once

#include "runs/follow_ups.h"

namespace integrations {

class IntegrationFollowUps : public runs::FollowUps {
 public:
  // The Xray push of one run: records an attempted push and reports a failed or skipped
  // one on standard error. Catches everything.
  void push_to_xray(const runs::XrayPush& push) const override;
  // The ReportPortal push of one run; already on a blocking-pool task. Catches everything.
  void push_to_reportportal(const std::filesystem::path& project_dir, const report::SavedRun& run) const override;
};

// Registers IntegrationFollowUps with the run pipeline.
void register_follow_ups();

}  // namespace integrations
