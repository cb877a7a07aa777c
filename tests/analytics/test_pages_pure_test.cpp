// The two computations of the test pages: failure streaks of the newest run and the
// requirement matrix.
#include <gtest/gtest.h>

#include <map>

#include "analytics/test_pages.h"
#include "storage/requirements.h"

namespace {

using analytics::LastRunFailure;

// Everything but the key and the status is fixed or built from the key: row("a", "flaky") has the
// title "T a". The expected failures below repeat these values, so a change here must be made
// there too.
report::TestRow row(std::string key, std::string status) {
  report::TestRow r;
  r.key = key;
  r.file = "f.spec.ts";
  r.titlePath = "T " + key;
  r.project = "chromium";
  r.status = std::move(status);
  return r;
}

// Runs by id; a run mapped to nothing cannot be read.
struct Runs {
  // The id is also the day of the month in stubs(), so it has to be one digit from 1 to 9. With
  // "10" the timestamp would read 2026-01-010.
  std::map<std::string, std::optional<std::vector<report::TestRow>>> by_id;
  // Ids in the order the computation asked for them, unreadable runs included. It is mutable
  // because compute() is const and its callback still records here.
  mutable std::vector<std::string> loaded;

  std::vector<storage::RunStub> stubs() const {
    std::vector<storage::RunStub> out;
    for (auto it = by_id.rbegin(); it != by_id.rend(); ++it)
      out.push_back({it->first, "2026-01-0" + it->first + "T00:00:00Z"});
    return out;  // newest first: the computation sorts them
  }
  analytics::LastRunFailures compute() const {
    return analytics::last_run_failures_of(
        stubs(), std::nullopt,
        [&](const storage::RunStub& s) -> report::SharedRows {
          // Noted before the rows are looked at, so a run that cannot be read counts as loaded
          // too.
          loaded.push_back(s.id);
          const auto& rows = by_id.at(s.id);
          // A null pointer says the run cannot be read, while a pointer to an empty vector says it
          // was read and has no rows. The first is skipped in a streak, the second ends it.
          return rows ? std::make_shared<const std::vector<report::TestRow>>(*rows) : nullptr;
        },
        common::time_text::TimePoint{});
  }
};

// Test b fails in runs 5, 3, 2 and 1, and the unreadable run 4 neither counts nor breaks the
// streak, which gives 4. Test a is missing from run 3, so its streak is 1 although it failed in
// run 1. Test e has a passing row beside its failing one in run 5 and is not reported, which
// leaves four failures.
TEST(LastRunFailures, CountsStreaksBackThroughReadableRuns) {
  Runs runs;
  runs.by_id["1"] = {{row("a", "unexpected"), row("b", "unexpected"), row("c", "unexpected")}};
  runs.by_id["2"] = {{row("a", "flaky"), row("b", "unexpected"), row("c", "unexpected")}};
  runs.by_id["3"] = {{row("b", "unexpected"), row("c", "unexpected")}};  // a did not run
  runs.by_id["4"] = std::nullopt;                                        // unreadable: skipped
  runs.by_id["5"] = {{row("a", "unexpected"), row("b", "unexpected"), row("c", "unexpected"), row("d", "unexpected"),
                      row("e", "unexpected"), row("e", "expected")}};
  runs.by_id["6"] = std::nullopt;  // the newest cannot be read: run 5 is reported
  const auto got = runs.compute();
  EXPECT_EQ(got.run_id, "5");
  EXPECT_EQ(got.total_failing, 4u);
  // Fresh failures come before the long streaks, and keys decide within the same streak: a and d
  // with 1, then b and c with 4.
  const std::vector<LastRunFailure> want = {
      {"a", "f.spec.ts", "T a", "chromium", 1, true},
      {"d", "f.spec.ts", "T d", "chromium", 1, true},
      {"b", "f.spec.ts", "T b", "chromium", 4, false},
      {"c", "f.spec.ts", "T c", "chromium", 4, false},
  };
  EXPECT_EQ(got.failures, want);
  EXPECT_TRUE(analytics::to_json(got).dump().starts_with(
      R"({"run_id":"5","total_failing":4,"failures":[{"key":"a","file":"f.spec.ts","title":"T a",)"
      R"("project":"chromium","streak":1,"fresh":true})"));
}

TEST(LastRunFailures, StopsReadingOnceNoFailureIsOpen) {
  Runs runs;
  runs.by_id["1"] = {{row("a", "unexpected")}};
  // The vector is spelled out because assigning plain {} to the optional would empty it, and the
  // run would count as unreadable.
  runs.by_id["2"] = std::vector<report::TestRow>{};  // a run without rows ends every streak
  runs.by_id["3"] = {{row("a", "unexpected")}};
  EXPECT_EQ(runs.compute().failures.front().streak, 1u);
  // Run 1 is not loaded: after run 2 no streak is open, so older runs cannot change the answer.
  EXPECT_EQ(runs.loaded, (std::vector<std::string>{"3", "2"}));

  Runs green;
  green.by_id["1"] = {{row("a", "unexpected")}};
  green.by_id["2"] = {{row("a", "expected")}};
  const auto got = green.compute();
  EXPECT_EQ(got.run_id, "2");
  EXPECT_TRUE(got.failures.empty());
  EXPECT_EQ(green.loaded, std::vector<std::string>{"2"});

  Runs none;
  EXPECT_EQ(analytics::to_json(none.compute()).dump(), R"({"run_id":"","total_failing":0,"failures":[]})");
}

// The file comes from the first letter of the key, so "b1" and "b2" share b.spec.ts.
storage::CatalogEntry entry(std::string key, std::vector<std::string> tags, std::string status,
                            std::string seen = "2026-01-10T00:00:00+00:00") {
  storage::CatalogEntry e;
  e.testKey = key;
  e.file = key.substr(0, 1) + ".spec.ts";
  e.titlePath = key;
  e.project = "chromium";
  e.tags = std::move(tags);
  e.lastStatus = std::move(status);
  e.lastRunId = "run-" + key;
  e.lastSeen = seen;
  return e;
}

TEST(RequirementMatrix, MapsTaggedTestsToVerdicts) {
  // Test a1 carries three spellings of one tag but counts once under REQ-12. The tag of c2 is just
  // the prefix and still makes a requirement, "REQ-".
  const std::vector<storage::CatalogEntry> recent = {
      entry("a1", {"@REQ-12", "REQ-12", "@req-12"}, "expected"),
      entry("a2", {"@REQ-12"}, "unexpected"),
      entry("b1", {"@REQ-2", "@REQ-10"}, "expected"),
      entry("b2", {"@REQ-10"}, "flaky"),
      entry("c1", {"@REQ-3"}, "skipped"),
      entry("c2", {"@REQ-"}, "expected"),
  };
  const std::vector<storage::CatalogEntry> known = {
      entry("a1", {"@REQ-12"}, "expected", "2026-01-11T00:00:00+00:00"),
      entry("d1", {"@REQ-2"}, "expected", "2025-12-01T00:00:00+00:00"),
  };
  const auto matrix = storage::requirement_matrix({"@REQ-", "REQ-1"}, known, recent);
  std::vector<std::string> verdicts;
  for (const auto& r : matrix) {
    verdicts.push_back(r.id + " " + r.status + (r.flaky ? " flaky" : "") + " " + std::to_string(r.tests.size()));
  }
  // Ids sort as text, so REQ-10 and REQ-12 come before REQ-2. A flaky test still meets REQ-10 and
  // only sets the flag; REQ-2 is not verified because d1 is known but has no recent result.
  EXPECT_EQ(verdicts, (std::vector<std::string>{"REQ- met 1", "REQ-10 met flaky 2", "REQ-12 not_met 2",
                                                "REQ-2 not_verified 2", "REQ-3 not_verified 1"}));
  const auto& req2 = matrix[3].tests;
  EXPECT_EQ(req2[1].testKey, "d1");
  // The known entry of d1 does say "expected", but a status from outside the recent list is not
  // reported as its last one.
  EXPECT_EQ(req2[1].lastStatus, std::nullopt);
  EXPECT_EQ(req2[1].knownLastSeen, "2025-12-01T00:00:00+00:00");
  // Test a1 is in both lists, and the date is taken from the known one, the 11th, not from the
  // recent one, the 10th.
  EXPECT_EQ(matrix[2].tests[0].knownLastSeen, "2026-01-11T00:00:00+00:00");
  EXPECT_TRUE(storage::to_sorted_json(matrix[3]).dump().starts_with(
      R"({"flaky":false,"id":"REQ-2","status":"not_verified","tests":[{"file":"b.spec.ts","knownLastSeen":)"));
  EXPECT_TRUE(storage::to_json(matrix[3]).dump().starts_with(
      R"({"id":"REQ-2","status":"not_verified","flaky":false,"tests":[{"testKey":"b1","file":"b.spec.ts",)"));
  EXPECT_TRUE(storage::requirement_matrix({}, known, recent).empty());
  EXPECT_EQ(storage::requirement_status({}), "met");
}

}  // namespace
