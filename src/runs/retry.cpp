/*
 * Decides whether a failed workflow run gets another try and, if so, queues it. The count of tries
 * travels in the queue entry itself: each rerun carries its number, which comes back here in
 * finished when that rerun fails in turn.
 */
#include "runs/retry.h"

#include <fmt/format.h>

#include "common/console.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/app_state.h"

namespace runs {

using dashboard::AppState;
using dashboard::QueuedRun;

bool maybe_enqueue_retry(AppState& state, const QueuedRun& finished, bool passed, bool rerunnable) {
  if (passed || !finished.workflow) return false;
  const auto settings = state.settings->load_velmora(state.project_dir);
  const config::Workflow* workflow = settings.find_workflow(*finished.workflow);
  if (workflow == nullptr || workflow->auto_rerun_failed == 0) return false;
  if (!rerunnable) {
    common::out_line(fmt::format(
        "[retry] '{}' not rerun: a step passed but left no report, which a rerun cannot change.", workflow->name));
    return false;
  }
  // A first run has no number and counts as 0. With auto_rerun_failed at 2, the runs numbered 0
  // and 1 each queue another, and number 2 stops.
  const std::uint32_t attempt = finished.retry_attempt.value_or(0);
  if (attempt >= workflow->auto_rerun_failed) return false;
  QueuedRun rerun;
  rerun.id = fmt::format("{}{}", kRetryIdPrefix, state.unique_millis());
  rerun.workflow = finished.workflow;
  rerun.env = finished.env;
  // The steps are fixed now, so a later edit of the workflow does not change this rerun. Their
  // presence also makes run_body wait before it starts.
  rerun.retry_steps = workflow->steps;
  rerun.retry_attempt = attempt + 1;
  state.enqueue(std::move(rerun));
  return true;
}

}  // namespace runs
