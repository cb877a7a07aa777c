/*
 * Reads status texts by exact, case-sensitive match and sums or writes the tallies counted through
 * them.
 */
#include "report/tally.h"

#include "common/record_shape.h"
#include "report/tally_fields.h"

namespace report {

Outcome outcome_of(std::string_view status) {
  if (status == "expected") return Outcome::kPassed;
  if (status == "unexpected") return Outcome::kFailed;
  if (status == "flaky") return Outcome::kFlaky;
  if (status == "skipped") return Outcome::kSkipped;
  return Outcome::kOther;
}

void Tally::merge(const Tally& other) {
  passed += other.passed;
  failed += other.failed;
  flaky += other.flaky;
  skipped += other.skipped;
  unknown += other.unknown;
}

// The field table leaves out unknown, so that count is not written, although merge sums it.
common::Json to_json(const Tally& tally) { return common::write_fields(tally); }

}  // namespace report

OMBRIX_TS_ANSWER(report::Tally, StatusTotals);
