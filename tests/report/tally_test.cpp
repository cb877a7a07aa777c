/*
 * Checks that a Tally counts test statuses alike whether they arrive as text or as an Outcome, and
 * that tallies can be merged and written as JSON. The braced values list passed, failed, flaky,
 * skipped and unknown, in that order.
 */
#include "report/tally.h"

#include <gtest/gtest.h>

#include "common/json_write.h"

namespace {

TEST(Tally, CountsTheFourOutcomesAndLeavesOtherStatusesToTheCaller) {
  report::Tally t;
  for (const char* status : {"expected", "expected", "unexpected", "flaky", "skipped", "skipped", "skipped"}) {
    EXPECT_TRUE(t.add(status)) << status;
  }
  // A refused status returns false and changes no count, so the unknown count below is still 0.
  for (const char* status : {"timedOut", "", "passed", "Expected"}) EXPECT_FALSE(t.add(status)) << status;
  EXPECT_EQ(t, (report::Tally{2, 1, 1, 3, 0}));
  EXPECT_EQ(t.outcomes(), 7u);

  t.add_or_unknown("interrupted");
  t.add_or_unknown("flaky");
  EXPECT_EQ(t, (report::Tally{2, 1, 2, 3, 1}));

  // Merging adds field by field, the unknown count included: 1 + 5 = 6.
  t.merge(report::Tally{1, 2, 3, 4, 5});
  EXPECT_EQ(t, (report::Tally{3, 3, 5, 7, 6}));
  // The unknown count is not part of the shared form.
  EXPECT_EQ(common::compact(report::to_json(t)), R"({"passed":3,"failed":3,"flaky":5,"skipped":7})");
}

// The outcome read once counts as its text does.
TEST(Tally, AnOutcomeCountsAsTheStatusItWasReadFrom) {
  const std::pair<const char*, report::Outcome> cases[] = {
      {"expected", report::Outcome::kPassed}, {"unexpected", report::Outcome::kFailed},
      {"flaky", report::Outcome::kFlaky},     {"skipped", report::Outcome::kSkipped},
      {"timedOut", report::Outcome::kOther},  {"", report::Outcome::kOther},
      {"Expected", report::Outcome::kOther},  {"expected ", report::Outcome::kOther},
  };
  for (const auto& [status, outcome] : cases) {
    // Matching is exact: a capital letter or a trailing space already gives kOther.
    EXPECT_EQ(report::outcome_of(status), outcome) << status;
    report::Tally by_text, by_outcome;
    EXPECT_EQ(by_outcome.add(outcome), by_text.add(status)) << status;
    EXPECT_EQ(by_outcome, by_text) << status;
  }
}

}  // namespace
