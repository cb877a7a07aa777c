/*
 * Feeds rows of single test results into a catalog and checks the one entry per test that comes
 * out. An entry holds counts over its rows, a pass rate, the values of the latest row and the
 * workflow names seen. What counts as latest is decided by timestamp, then run id, then the
 * smaller index within a run, and the tests make sure that the order of adding has no influence on
 * it.
 */
#include "storage/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/json_write.h"

namespace {

using storage::Catalog;
using storage::CatalogEntry;
using storage::CatalogRow;

// The tag is made from the run id, so an entry's tags show which run supplied its latest values.
CatalogRow row(std::string run, std::string ts, std::string status, std::uint64_t idx = 0,
               std::optional<std::string> workflow = std::nullopt, std::string key = "a.ts::t::c") {
  report::RunTest t;
  t.run_id = std::move(run);
  t.timestamp = std::move(ts);
  t.test_key = std::move(key);
  t.file = "a.ts";
  t.title_path = "t";
  t.project = "c";
  t.status = std::move(status);
  t.tags = {"@" + t.run_id};
  return CatalogRow::from_run_test(t, workflow, idx);
}

std::vector<CatalogEntry> finish(std::vector<CatalogRow> rows) {
  Catalog c;
  for (auto& r : rows) c.add(std::move(r));
  return c.finish();
}

TEST(Catalog, CountsRatesAndLatestValues) {
  // The newest row is added second, so taking the last one added would give r2 instead of r3.
  const auto entries =
      finish({row("r1", "09:00", "expected"), row("r3", "11:00", "flaky"), row("r2", "10:00", "unexpected")});
  ASSERT_EQ(entries.size(), 1u);
  const CatalogEntry& e = entries[0];
  EXPECT_EQ(e.runs, 3u);
  EXPECT_EQ(e.passed, 1u);
  EXPECT_EQ(e.failed, 1u);
  EXPECT_EQ(e.flaky, 1u);
  // A flaky test counts as passed in the end: (1 passed + 1 flaky) / 3 runs.
  EXPECT_DOUBLE_EQ(*e.passRate, 2.0 / 3.0);
  EXPECT_EQ(e.lastStatus, "flaky");
  EXPECT_EQ(e.lastRunId, "r3");
  EXPECT_EQ(e.lastSeen, "11:00");
  EXPECT_EQ(e.firstSeen, "09:00");
  EXPECT_EQ(e.tags, std::vector<std::string>{"@r3"});
  EXPECT_EQ(common::compact(storage::to_json(e)),
            R"({"testKey":"a.ts::t::c","file":"a.ts","titlePath":"t","project":"c","tags":["@r3"],)"
            R"("runs":3,"passed":1,"failed":1,"flaky":1,"skipped":0,"passRate":0.6666666666666666,)"
            R"("lastStatus":"flaky","lastRunId":"r3","lastSeen":"11:00","firstSeen":"09:00","workflows":[]})");
}

TEST(Catalog, OrderOfArrivalDoesNotMatter) {
  std::vector<CatalogRow> rows = {
      row("r1", "09:00", "expected", 0, "Nightly"),          row("r2", "10:00", "Expected", 3, "Nightly (retry 2)"),
      row("r2", "10:00", "skipped", 7, "nightly (RETRY 1)"), row("r9", "10:00", "unexpected", 1),
      row("r0", "10:00", "expected", 0, "(retry 1)"),
  };
  // next_permutation ends at the last order, so it has to start from sorted rows.
  std::sort(rows.begin(), rows.end(), [](const CatalogRow& a, const CatalogRow& b) { return a.run_id < b.run_id; });
  const auto reference = finish(rows);
  ASSERT_EQ(reference.size(), 1u);
  // Four rows share 10:00, and r9 is the greatest run id among them.
  EXPECT_EQ(reference[0].lastRunId, "r9");
  EXPECT_EQ(reference[0].runs, 5u);
  EXPECT_EQ(reference[0].passed, 2u);  // "Expected" only counts in runs
  // The retry suffix is cut off in either case of letters, which merges "Nightly (retry 2)" with
  // "Nightly". "(retry 1)" has nothing left after the cut and adds no name.
  EXPECT_EQ(reference[0].workflows, (std::vector<std::string>{"Nightly", "nightly"}));
  do {
    EXPECT_EQ(finish(rows), reference);
  } while (std::next_permutation(rows.begin(), rows.end(), [](const CatalogRow& a, const CatalogRow& b) {
    // Without idx the two r2 rows would compare equal, and orders that differ just in their places
    // would be skipped.
    return a.run_id != b.run_id ? a.run_id < b.run_id : a.idx < b.idx;
  }));
}

TEST(Catalog, TieBreaksWithinAndAcrossRuns) {
  // Same run, same key: the first row (smallest idx) stays the latest.
  auto same_run = finish({row("r", "t", "unexpected", 7), row("r", "t", "expected", 3)});
  EXPECT_EQ(same_run[0].lastStatus, "expected");
  EXPECT_EQ(same_run[0].runs, 2u);
  // Same timestamp: the run id that sorts last wins.
  auto same_time = finish({row("b", "t", "flaky"), row("a", "t", "expected")});
  EXPECT_EQ(same_time[0].lastRunId, "b");
  // Only ever skipped: no pass rate.
  auto skipped = finish({row("a", "t", "skipped"), row("b", "u", "skipped")});
  EXPECT_FALSE(skipped[0].passRate.has_value());
  EXPECT_EQ(skipped[0].skipped, skipped[0].runs);
  EXPECT_NE(common::compact(storage::to_json(skipped[0])).find(R"("passRate":null)"), std::string::npos);
  EXPECT_TRUE(Catalog().finish().empty());
}

TEST(Catalog, EntriesAreSortedByFileTitlePathAndProject) {
  // The key is rebuilt from the changed fields, since the default one of row() would be the same
  // for the four rows.
  auto make = [](std::string file, std::string path, std::string project) {
    CatalogRow r = row("r", "t", "expected");
    r.file = file;
    r.title_path = path;
    r.project = project;
    r.test_key = file + "::" + path + "::" + project;
    return r;
  };
  const auto entries = finish({make("a/c.spec.ts", "x", "chromium"), make("a/b.spec.ts", "y", "firefox"),
                               make("a/b.spec.ts", "y", "chromium"), make("a/b.spec.ts", "x", "z")});
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.testKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/b.spec.ts::x::z", "a/b.spec.ts::y::chromium", "a/b.spec.ts::y::firefox",
                                            "a/c.spec.ts::x::chromium"}));
}

TEST(Catalog, TagsJson) {
  report::RunTest t;
  t.tags = {"a \"q\"", "\u00e9"};
  EXPECT_EQ(CatalogRow::from_run_test(t, std::nullopt, 0).tags_json, "[\"a \\\"q\\\"\",\"\u00e9\"]");
  t.tags.clear();
  EXPECT_EQ(CatalogRow::from_run_test(t, std::nullopt, 0).tags_json, "[]");
  CatalogRow bad = row("r", "t", "expected");
  bad.tags_json = "not json";
  // Tags that do not parse leave the entry with an empty list; the row itself still counts.
  EXPECT_TRUE(finish({bad})[0].tags.empty());
}

}  // namespace
