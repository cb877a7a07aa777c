#include "report/tally.h"

#include "report/tally_fields.h"

namespace report {

bool Tally::add(std::string_view status) {
  if (status == "expected") {
    ++passed;
  } else if (status == "unexpected") {
    ++failed;
  } else if (status == "flaky") {
    ++flaky;
  } else if (status == "skipped") {
    ++skipped;
  } else {
    return false;
  }
  return true;
}

void Tally::merge(const Tally& other) {
  passed += other.passed;
  failed += other.failed;
  flaky += other.flaky;
  skipped += other.skipped;
  unknown += other.unknown;
}

common::Json to_json(const Tally& tally) { return common::write_fields(tally); }

}  // namespace report
