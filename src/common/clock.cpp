/*
 * Backs the Clock interface with one stateless object that every caller of real_clock() shares.
 */
#include "common/clock.h"

namespace common {
namespace {

class RealClock final : public Clock {
 public:
  common::time_text::TimePoint wall() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(common::time_text::Clock::now());
  }
  SteadyTime steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& real_clock() {
  // Built on the first call; C++ makes that initialisation thread-safe.
  static const RealClock clock;
  return clock;
}

}  // namespace common
