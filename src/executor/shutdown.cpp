#include "executor/shutdown.h"

#include "executor/timed.h"

namespace executor {

void kill_timed_tasks_on_shutdown(common::StopSignals& signals) {
  signals.on_stop_signal([](int) { stop_timed_tasks(); });
}

}  // namespace executor
