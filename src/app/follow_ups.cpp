/*
 * Passes each follow-up on, arguments unchanged, to the module that does the work: the two
 * test-management pushes go through integrations_, the other two to free functions in notify and
 * metrics. The runs code reaches them through the object that register_follow_ups installs.
 */
#include "app/follow_ups.h"

#include <memory>

#include "integrations/follow_ups.h"
#include "metrics/metrics.h"
#include "notify/notify.h"
#include "runs/follow_ups.h"

namespace app {
namespace {

class FollowUps final : public runs::FollowUps {
 public:
  void push_to_xray(const secrets::Keys& keys, config::Settings& settings, const runs::XrayPush& push) const override {
    integrations_.push_to_xray(keys, settings, push);
  }
  void push_to_reportportal(const secrets::Keys& keys, config::Settings& settings,
                            const std::filesystem::path& project_dir, const report::SavedRun& run) const override {
    integrations_.push_to_reportportal(keys, settings, project_dir, run);
  }
  void notify(const secrets::Keys& keys, config::Settings& settings, const std::filesystem::path& project_dir,
              const report::SavedRun& run) const override {
    notify::notify_run_finished(keys, settings, project_dir, run);
  }
  void push_metrics(const secrets::Keys& keys, config::Settings& settings, const std::filesystem::path& state_root,
                    const report::SavedRun& run) const override {
    metrics::push_run_metrics(keys, settings, state_root, run);
  }

 private:
  integrations::IntegrationFollowUps integrations_;
};

}  // namespace

// The object is shared as const, so only const methods can be called through it; calling this
// again hands over a fresh object.
void register_follow_ups() { runs::set_follow_ups(std::make_shared<const FollowUps>()); }

}  // namespace app
