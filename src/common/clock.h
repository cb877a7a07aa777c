// Time, passed in. Logic code never reads a clock of its own: it is handed a Clock and
// asks it for wall time (dates written into records, run ids, file names) or steady time
// (deadlines, waits, cache ages). The process runs on real_clock(); tests hand in a fake
// one they set and move forward (tests/support/fake_clock.h).
//
// Implementations are thread-safe. Whoever keeps a Clock reference keeps the clock
// alive: real_clock() lives as long as the process.
#pragma once

#include <chrono>

#include "common/time_text.h"

namespace common {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // The calendar time now (UTC, nanoseconds since the Unix epoch).
  virtual common::time_text::TimePoint wall() const = 0;
  // A monotonic instant: only differences between two of them mean anything.
  virtual SteadyTime steady() const = 0;
};

// The operating system's clocks.
const Clock& real_clock();

}  // namespace common
