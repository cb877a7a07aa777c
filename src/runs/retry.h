// The automatic rerun of a failed workflow run: a workflow's `auto_rerun_failed` is the
// largest number of reruns one request may lead to. Called by the run bodies on the run's
// blocking-pool thread once a recorded run's state is set, before its slot is freed.
#pragma once

#include "dashboard/app_state.h"

namespace runs {

using dashboard::AppState;
using dashboard::QueuedRun;

inline constexpr std::string_view kRetryIdPrefix = "retry_";

// Queues "retry_{ms}" with the workflow's current steps and the attempt raised, when the
// run failed, has a workflow that still exists with reruns left, and a rerun could change
// the result (otherwise "[retry] '<name>' not rerun: ..." on standard output). True when
// a rerun was queued. The queue's cap and duplicate rules do not apply.
bool maybe_enqueue_retry(AppState& state, const QueuedRun& finished, bool passed, bool rerunnable);

}  // namespace runs
