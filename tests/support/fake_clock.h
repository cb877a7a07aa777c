// A clock for tests: wall and steady time stand still until the test sets or advances
// them. Thread-safe, so code under test may read it from its own threads.
#pragma once

#include <chrono>
#include <mutex>

#include "common/clock.h"
#include "common/time_text.h"

namespace test_support {

class FakeClock final : public common::Clock {
 public:
  // Wall time starts at `wall`; steady time at an arbitrary instant.
  explicit FakeClock(common::time_text::TimePoint wall = common::time_text::TimePoint{}) : wall_(wall) {}

  common::time_text::TimePoint wall() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  SteadyTime steady() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }

  void set_wall(common::time_text::TimePoint wall) {
    std::lock_guard lock(mu_);
    wall_ = wall;
  }
  // Moves both clocks forward by the same amount.
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    wall_ += by;
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(by);
  }

 private:
  mutable std::mutex mu_;
  common::time_text::TimePoint wall_;                         // guarded by mu_
  SteadyTime steady_ = SteadyTime(std::chrono::hours(1000));  // guarded by mu_
};

}  // namespace test_support
