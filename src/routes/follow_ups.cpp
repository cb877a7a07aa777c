/*
 * Passes a saved run on to the notifications and the metrics push, through one stateless object
 * that register_follow_ups hands to the runs code.
 */
#include "routes/follow_ups.h"

#include <memory>

#include "metrics/metrics.h"
#include "notify/notify.h"
#include "runs/follow_ups.h"

namespace routes {
namespace {

class FollowUps final : public runs::FollowUps {
 public:
  void notify(const std::filesystem::path& project_dir, const report::SavedRun& run) const override {
    // Before `::` only namespaces and types are looked up, so the member notify does not get in
    // the way.
    notify::notify_run_finished(project_dir, run);
  }
  void push_metrics(const std::filesystem::path& state_root, const report::SavedRun& run) const override {
    metrics::push_run_metrics(state_root, run);
  }
};

}  // namespace

void register_follow_ups() { runs::set_follow_ups(std::make_shared<const FollowUps>()); }

}  // namespace routes
