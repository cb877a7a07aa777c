#include "report/tally.h"

#include <gtest/gtest.h>

#include "common/json_write.h"

namespace {

TEST(Tally, CountsTheFourOutcomesAndLeavesOtherStatusesToTheCaller) {
  report::Tally t;
  for (const char* status : {"expected", "expected", "unexpected", "flaky", "skipped", "skipped", "skipped"}) {
    EXPECT_TRUE(t.add(status)) << status;
  }
  for (const char* status : {"timedOut", "", "passed", "Expected"}) EXPECT_FALSE(t.add(status)) << status;
  EXPECT_EQ(t, (report::Tally{2, 1, 1, 3, 0}));
  EXPECT_EQ(t.outcomes(), 7u);

  t.add_or_unknown("interrupted");
  t.add_or_unknown("flaky");
  EXPECT_EQ(t, (report::Tally{2, 1, 2, 3, 1}));

  t.merge(report::Tally{1, 2, 3, 4, 5});
  EXPECT_EQ(t, (report::Tally{3, 3, 5, 7, 6}));
  // The unknown count is not part of the shared form.
  EXPECT_EQ(common::compact(report::to_json(t)), R"({"passed":3,"failed":3,"flaky":5,"skipped":7})");
}

}  // namespace
