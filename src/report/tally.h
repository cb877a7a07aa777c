// The counts of tests by outcome, one record wherever a run, a test's history or a set of
// runs is summed up: written flat beside a record's other keys (the record inherits it and
// splices its fields, report/tally_fields.h) or as an object of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json.h"

namespace report {

// The outcome a status text counts as: the four a tally counts, and every other text.
enum class Outcome : std::uint8_t { kPassed, kFailed, kFlaky, kSkipped, kOther };

// "expected", "unexpected", "flaky", "skipped"; kOther for any other text.
Outcome outcome_of(std::string_view status);

struct Tally {
  std::uint32_t passed = 0;   // "expected"
  std::uint32_t failed = 0;   // "unexpected"
  std::uint32_t flaky = 0;    // "flaky"
  std::uint32_t skipped = 0;  // "skipped"
  // Tests of any other status, for the forms that keep them (add leaves it alone, so a
  // form that drops them counts nothing for them).
  std::uint32_t unknown = 0;

  // Counts one test by its outcome; false, counting nothing, for any other status.
  bool add(std::string_view status) { return add(outcome_of(status)); }
  // The same for an outcome already read (kOther counts nothing).
  bool add(Outcome outcome) {
    switch (outcome) {
      case Outcome::kPassed:
        ++passed;
        return true;
      case Outcome::kFailed:
        ++failed;
        return true;
      case Outcome::kFlaky:
        ++flaky;
        return true;
      case Outcome::kSkipped:
        ++skipped;
        return true;
      case Outcome::kOther:
        break;
    }
    return false;
  }
  // Counts one test, any status other than the four as unknown.
  void add_or_unknown(std::string_view status) {
    if (!add(status)) ++unknown;
  }
  void merge(const Tally& other);
  // passed + failed + flaky + skipped.
  std::uint32_t outcomes() const { return passed + failed + flaky + skipped; }

  bool operator==(const Tally&) const = default;
};

// {"passed", "failed", "flaky", "skipped"}.
common::Json to_json(const Tally& tally);

}  // namespace report
