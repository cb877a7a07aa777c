// The statistics builder counts the same whether the storage hands over its numbers of
// keys and statuses and each row's outcome, or only the texts.
#include "analytics/test_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_write.h"

namespace analytics {
namespace {

// Just the fields that vary between the rows; stats_of fills in the file and the project with
// fixed values.
struct Row {
  std::string run;
  std::string key;
  std::string status;
  double duration_ms = 0;
};

// Numbers as a storage gives them: one per distinct text, from 0.
std::uint32_t number_of(std::vector<std::string>& seen, const std::string& text) {
  // The position in seen is the number, so the caller has to keep the same vector for all rows of
  // one storage.
  for (std::uint32_t n = 0; n < seen.size(); ++n) {
    if (seen[n] == text) return n;
  }
  seen.push_back(text);
  return static_cast<std::uint32_t>(seen.size() - 1);
}

// Feeds the rows to a new builder and returns its result as JSON text, so that two ways of feeding
// can be compared in full.
std::string stats_of(const std::vector<Row>& rows, bool numbered, std::uint32_t min_runs) {
  TestStatsBuilder builder;
  // Keys and statuses are numbered apart, each from 0.
  std::vector<std::string> keys, statuses;
  for (const Row& r : rows) {
    storage::TestRowView view;
    view.key = r.key;
    view.file = "f.spec.ts";
    view.title_path = r.key;
    view.project = "p";
    view.status = r.status;
    view.duration_ms = r.duration_ms;
    // Without numbers these fields keep their defaults, and the builder has only the texts to go
    // by.
    if (numbered) {
      view.key_number = number_of(keys, r.key);
      view.status_number = number_of(statuses, r.status);
      view.outcome = report::outcome_of(r.status);
    }
    builder.add(r.run, view);
  }
  common::SortedJson out = common::SortedJson::array();
  // finish() is called on an rvalue: it uses the builder up, so nothing may be added afterwards.
  for (const TestStat& s : std::move(builder).finish(min_runs)) out.push_back(to_sorted_json(s));
  return common::compact(out);
}

TEST(TestStatsBuilder, CountsAlikeWithTheStoragesNumbersAndWithTextsAlone) {
  // Test a has rows in four runs, b in three and c in two, and b has two rows in r2, so runs and
  // rows differ. The literal with \xff is split because the following e would be read as another
  // hex digit.
  const std::vector<Row> rows = {
      {"r1", "a", "expected", 10},
      {"r1", "b", "unexpected", 20},
      {"r1", "c", "timedOut", 5},
      {"r2", "a", "flaky", 30},
      {"r2", "b", "expected", 1.5},
      {"r2", "b", "skipped", 0},  // b twice in r2
      {"r3", "a",
       "exp\xff"
       "ected",
       7},
      {"r3", "b", "unexpected", 2},
      {"r3", "c", "timedOut", 5},
      {"r4", "a", "unexpected", 1},
  };
  // The limits 1, 3 and 5 lie below, between and above those run counts.
  for (const std::uint32_t min_runs : {1u, 3u, 5u}) {
    const std::string bare = stats_of(rows, false, min_runs);
    EXPECT_EQ(stats_of(rows, true, min_runs), bare) << "minRuns " << min_runs;
    if (min_runs == 1) {
      // The newest status of each key, the invalid byte replaced where it was newest.
      EXPECT_NE(bare.find(R"("lastRunId":"r4","lastStatus":"unexpected")"), std::string::npos) << bare;
      EXPECT_NE(bare.find(R"("lastRunId":"r3","lastStatus":"timedOut")"), std::string::npos) << bare;
    }
  }
  // With a single row the invalid status is surely the newest, so its replacement must show in the
  // output.
  const std::string one_row = stats_of({{"r1", "a",
                                         "exp\xff"
                                         "ected",
                                         1}},
                                       true, 1);
  EXPECT_EQ(one_row, stats_of({{"r1", "a",
                                "exp\xff"
                                "ected",
                                1}},
                              false, 1));
  // The bytes ef bf bd are the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_NE(one_row.find("\"lastStatus\":\"exp\xef\xbf\xbd"
                         "ected\""),
            std::string::npos)
      << one_row;
  // A damaged "expected" is not taken for a pass.
  EXPECT_NE(one_row.find(R"("passed":0)"), std::string::npos) << one_row;
}

}  // namespace
}  // namespace analytics
