// The SQLite storage's history reads (row visits and catalogs, served from its run
// digests) against the file storage's, which walks the stored reports themselves: over
// the same runs both must answer the same, through writes, rewrites and removals, and a
// database written before digests existed must answer as it did.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/catalog.h"
#include "storage/files_storage.h"
#include "storage/sqlite_fixtures.h"
#include "storage/sqlite_schema.h"
#include "storage/sqlite_storage.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace storage {
namespace {

using sqlite_fixtures::exec;
using sqlite_fixtures::query;

std::unique_ptr<SqliteStorage> open_ok(const std::filesystem::path& dir) {
  auto s = SqliteStorage::open(dir);
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return s.ok() ? std::move(*s) : nullptr;
}

// One spec per entry of `statuses` in e2e/<file>, "test <i>" unless `title` repeats one.
struct SpecShape {
  std::string file;
  std::string title;
  std::string status;
  std::vector<std::string> tags;
};

report::SavedRun run_with(const std::string& id, const std::string& ts, const std::vector<SpecShape>& specs,
                          std::optional<std::string> workflow_name = std::nullopt,
                          std::optional<std::string> env = std::nullopt) {
  report::SavedRun run;
  run.id = id;
  run.timestamp = ts;
  run.workflow_name = std::move(workflow_name);
  run.env = std::move(env);
  double duration = 1.25;
  for (const SpecShape& shape : specs) {
    if (run.report.suites.empty() || run.report.suites.back().file != shape.file) {
      report::Suite suite;
      suite.title = shape.file;
      suite.file = shape.file;
      run.report.suites.push_back(suite);
    }
    report::Spec spec;
    spec.title = shape.title;
    spec.tags = report::texts_of(shape.tags);
    report::Test t;
    t.projectName = "chromium";
    t.status = shape.status;
    report::TestResult res;
    res.status = shape.status == "unexpected" ? "failed" : "passed";
    res.duration = duration;
    duration *= 3.5;
    if (shape.status == "unexpected" || shape.status == "flaky") {
      res.errors.push_back(report::TestError{report::Text("Error: " + shape.title + " broke\nat line 2")});
    }
    t.results.push_back(res);
    spec.ok = shape.status != "unexpected";
    spec.tests.push_back(t);
    run.report.suites.back().specs.push_back(spec);
    if (shape.status == "expected") ++run.report.stats.expected;
    if (shape.status == "unexpected") ++run.report.stats.unexpected;
  }
  run.report.stats.startTime = ts;
  return run;
}

// Runs that tell the catalog's rules apart: statuses counted and not, tags that change
// from run to run (the newest row's win), a key met twice in one run, two runs of one
// timestamp (the greater id is newer), workflows with a retry marker and none, envs.
std::vector<report::SavedRun> history_runs() {
  const std::vector<std::string> smoke{"@smoke"}, req{"@smoke", "@REQ-7"};
  return {
      run_with("2024-01-01_00-00-00", "2024-01-01T00:00:00+00:00",
               {{"a.spec.ts", "login", "expected", smoke},
                {"a.spec.ts", "cart", "unexpected", req},
                {"b.spec.ts", "pay", "skipped", {}}},
               "Nightly"),
      run_with("2024-01-02_00-00-00", "2024-01-02T00:00:00+00:00",
               {{"a.spec.ts", "login", "flaky", req},
                {"a.spec.ts", "cart", "expected", smoke},
                {"a.spec.ts", "cart", "unexpected", smoke},
                {"b.spec.ts", "pay", "interrupted", {}}},
               "Nightly (retry 1)", "staging"),
      run_with("2024-01-03_00-00-01", "2024-01-03T00:00:00+00:00",
               {{"a.spec.ts", "login", "unexpected", smoke}, {"c.spec.ts", "new", "expected", req}}, std::nullopt,
               "staging"),
      run_with("2024-01-03_00-00-00", "2024-01-03T00:00:00+00:00",
               {{"a.spec.ts", "login", "expected", req}, {"a.spec.ts", "cart", "flaky", {}}}, "Smoke"),
  };
}

// Every field the visitor is handed, one line per row.
std::vector<std::string> visited(const RunStorage& s, RowSelection selection) {
  auto stubs = s.load_run_stubs_in_window(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(stubs.ok());
  // In id order, as the analyses visit them (the two storages list runs of one timestamp
  // in different orders).
  std::vector<const RunStub*> runs;
  for (const RunStub& stub : *stubs) runs.push_back(&stub);
  std::sort(runs.begin(), runs.end(), [](const RunStub* a, const RunStub* b) { return a->id < b->id; });
  runs.push_back(runs.front());  // a run listed twice is visited twice
  std::vector<std::string> out;
  RunStub gone{"2030-01-01_00-00-00", "2030-01-01T00:00:00+00:00", std::nullopt, 0, 0};
  runs.push_back(&gone);
  std::map<std::uint32_t, std::string> status_numbers;
  auto st = s.visit_test_rows(runs, selection, [&](std::size_t run, const TestRowView& row) {
    // What a storage reads beside the texts agrees with them: the outcome, and one
    // status number per status text.
    if (row.outcome) {
      EXPECT_EQ(*row.outcome, report::outcome_of(row.status)) << row.status;
    }
    if (row.status_number) {
      const auto it = status_numbers.emplace(*row.status_number, std::string(row.status)).first;
      EXPECT_EQ(it->second, row.status);
    }
    out.push_back(fmt::format("{} {} | {} | {} | {} | {} | {} | {}", run, row.key, row.file, row.title_path,
                              row.project, row.status, row.duration_ms, row.error_message.value_or("-")));
  });
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  return out;
}

const std::vector<CatalogWindow> kWindows = {
    {std::nullopt, std::nullopt},
    {"2024-01-02T00:00:00+00:00", std::nullopt},
    {std::nullopt, "staging"},
    {"2024-01-02T00:00:00+00:00", ""},
    {"2024-01-03T00:00:00+00:00", "staging"},
    {"2025-01-01T00:00:00+00:00", std::nullopt},
};

// Only the fields of an entry's newest row, as load_newest_entries must fill them.
std::vector<CatalogEntry> newest_rows_of(const std::vector<CatalogEntry>& entries) {
  std::vector<CatalogEntry> out;
  for (const CatalogEntry& e : entries) {
    CatalogEntry n;
    n.testKey = e.testKey;
    n.file = e.file;
    n.titlePath = e.titlePath;
    n.project = e.project;
    n.tags = e.tags;
    n.lastStatus = e.lastStatus;
    n.lastRunId = e.lastRunId;
    n.lastSeen = e.lastSeen;
    out.push_back(std::move(n));
  }
  return out;
}

// The SQLite storage answers every visit and catalog as the file storage does.
void expect_same_answers(const SqliteStorage& db, const FilesStorage& files) {
  for (const RowSelection selection : {RowSelection::kAll, RowSelection::kFailedWithMessage}) {
    EXPECT_EQ(visited(db, selection), visited(files, selection));
  }
  auto together = db.load_catalogs(kWindows);
  ASSERT_TRUE(together.ok()) << together.error().to_string();
  ASSERT_EQ(together->size(), kWindows.size());
  for (std::size_t w = 0; w < kWindows.size(); ++w) {
    auto expected = files.load_catalog(kWindows[w].since, kWindows[w].env);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(entries_compact((*together)[w]), entries_compact(*expected)) << "window " << w;
    auto alone = db.load_catalog(kWindows[w].since, kWindows[w].env);
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(*alone, (*together)[w]) << "window " << w;
  }
  auto newest = db.load_newest_entries(kWindows);
  ASSERT_TRUE(newest.ok()) << newest.error().to_string();
  ASSERT_EQ(newest->size(), kWindows.size());
  auto files_newest = files.load_newest_entries(kWindows);
  ASSERT_TRUE(files_newest.ok()) << files_newest.error().to_string();
  ASSERT_EQ(files_newest->size(), kWindows.size());
  for (std::size_t w = 0; w < kWindows.size(); ++w) {
    EXPECT_EQ((*newest)[w], newest_rows_of((*together)[w])) << "window " << w;
    EXPECT_EQ((*files_newest)[w], (*newest)[w]) << "window " << w;
  }
}

// A file storage in a folder of its own holding exactly `runs`: what the SQLite storage
// must answer after each step.
std::unique_ptr<FilesStorage> reference(const std::filesystem::path& dir, const std::vector<report::SavedRun>& runs) {
  auto files = std::make_unique<FilesStorage>(dir);
  for (const report::SavedRun& run : runs) EXPECT_TRUE(files->persist_run(run, std::nullopt).ok());
  return files;
}

TEST(SqliteDigests, VisitsAndCatalogsAnswerAsTheStoredReportsDoThroughWritesRewritesAndRemovals) {
  test_support::TempDir tmp;
  auto db = open_ok(tmp / "db");
  ASSERT_TRUE(db);
  std::vector<report::SavedRun> runs = history_runs();
  for (const report::SavedRun& run : runs) ASSERT_TRUE(db->persist_run(run, std::nullopt).ok());
  expect_same_answers(*db, *reference(tmp / "files-1", runs));

  // A run stored again with other tests, among them one not seen before; a run without
  // tests.
  runs[1] = run_with("2024-01-02_00-00-00", "2024-01-02T00:00:00+00:00",
                     {{"d.spec.ts", "other", "unexpected", {"@REQ-9"}}}, "Nightly", "staging");
  runs.push_back(run_with("2024-01-04_00-00-00", "2024-01-04T00:00:00+00:00", {}));
  for (const report::SavedRun* run : {&runs[1], &runs.back()}) ASSERT_TRUE(db->persist_run(*run, std::nullopt).ok());
  expect_same_answers(*db, *reference(tmp / "files-2", runs));

  // Removed runs take their digests with them.
  ASSERT_EQ(*db->prune("2024-01-03T00:00:00+00:00"), 2u);
  runs.erase(runs.begin(), runs.begin() + 2);
  const auto remaining = reference(tmp / "files-3", runs);
  expect_same_answers(*db, *remaining);
  EXPECT_EQ(query(db->lock().db(), "SELECT COUNT(*) FROM run_digests"), std::vector<std::string>{"3"});

  // Opened again (a fresh cache of tests and texts), nothing changes and nothing is
  // read again from the reports, the run without tests included.
  db.reset();
  testing::internal::CaptureStderr();
  db = open_ok(tmp / "db");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(db);
  expect_same_answers(*db, *remaining);
}

// A digest row naming a test, status or tags text the database does not hold fails the
// read with its run named, in the catalog and, for what a visit hands out, in the visit.
TEST(SqliteDigests, ARowNamingNoStoredTestOrTextFailsTheReadThatNeedsIt) {
  const std::string id = "2024-01-01_00-00-00";
  const std::string message = "the stored digest of run " + id + " is damaged";
  struct Case {
    int field;  // of the row: 0 test, 1 status, 2 tags
    bool visit_fails;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}}) {
    test_support::TempDir tmp;
    auto db = open_ok(tmp.path());
    ASSERT_TRUE(db);
    const auto run = run_with(id, "2024-01-01T00:00:00+00:00",
                              {{"a.spec.ts", "login", "expected", {"@smoke"}}, {"a.spec.ts", "cart", "flaky", {}}});
    ASSERT_TRUE(db->persist_run(run, std::nullopt).ok());
    // The second row's number set to 999999, a number no entry has.
    const int at = 20 + 4 * c.field;
    exec(db->lock().db(), fmt::format("UPDATE run_digests SET rows = CAST(substr(rows, 1, {}) || X'3F420F00' || "
                                      "substr(rows, {}) AS BLOB)",
                                      at, at + 5));
    ASSERT_EQ(query(db->lock().db(), "SELECT typeof(rows) || ' ' || length(rows) FROM run_digests"),
              (std::vector<std::string>{"blob 40"}));
    auto catalog = db->load_catalog(std::nullopt, std::nullopt);
    ASSERT_FALSE(catalog.ok()) << c.field;
    EXPECT_NE(catalog.error().to_string().find(message), std::string::npos) << catalog.error().to_string();
    auto stubs = db->load_run_stubs_in_window(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(stubs.ok());
    std::size_t rows = 0;
    auto visit =
        db->visit_test_rows({&stubs->at(0)}, RowSelection::kAll, [&](std::size_t, const TestRowView&) { ++rows; });
    EXPECT_EQ(visit.ok(), !c.visit_fails) << c.field;
    EXPECT_EQ(rows, c.visit_fails ? 1u : 2u) << c.field;
  }
}

// Rows deleted behind the storage's back take the run's digest with them, so the run is
// indexed again at the next open instead of being answered from a digest.
TEST(SqliteDigests, RowsDeletedDirectlyDropTheDigestAndTheRunIsIndexedAgain) {
  test_support::TempDir tmp;
  FilesStorage files(tmp / "files");
  {
    auto db = open_ok(tmp / "db");
    ASSERT_TRUE(db);
    for (const report::SavedRun& run : history_runs()) {
      ASSERT_TRUE(db->persist_run(run, std::nullopt).ok());
      ASSERT_TRUE(files.persist_run(run, std::nullopt).ok());
    }
    exec(db->lock().db(),
         "DELETE FROM run_tests WHERE run = (SELECT seq FROM run_keys WHERE run_id = '2024-01-02_00-00-00')");
    EXPECT_EQ(query(db->lock().db(), "SELECT COUNT(*) FROM run_digests"), std::vector<std::string>{"3"});
  }
  testing::internal::CaptureStderr();
  auto db = open_ok(tmp / "db");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "  [storage] indexed the tests of 1 earlier run(s)\n");
  ASSERT_TRUE(db);
  expect_same_answers(*db, files);
}

// A database written before digests existed gets them at its first open, from its rows,
// without reading a report: every answer is what the rows gave before.
TEST(SqliteDigests, RowsWrittenBeforeDigestsExistedGetTheirDigestsAtTheFirstOpen) {
  test_support::TempDir tmp;
  const std::filesystem::path dump =
      std::filesystem::path(test_support::kSourceDir) / "tests/fixtures/storage/runs_integer_keyed.sql";
  sqlite_fixtures::sqlite3_cli(tmp / "runs.db", test_support::read_file(dump), tmp.path());
  // Rows that differ from the stored reports show that the digests come from the rows.
  {
    auto old = Connection::open(tmp / "runs.db", kBusyTimeoutMs);
    ASSERT_TRUE(old.ok());
    exec(*old, "UPDATE run_tests SET status = 'flaky', duration_ms = 7.5 WHERE run = 2 AND idx = 0");
  }
  testing::internal::CaptureStderr();
  auto db = open_ok(tmp.path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(db);
  EXPECT_EQ(query(db->lock().db(), "SELECT COUNT(*) FROM run_digests"), std::vector<std::string>{"2"});

  // What the rows give: the catalog built from them row by row, and their fields.
  auto stubs = db->load_run_stubs_in_window(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(stubs.ok());
  ASSERT_EQ(stubs->size(), 2u);
  Catalog expected;
  std::vector<std::string> rows;
  for (const RunStub& stub : *stubs) {
    auto tests = db->load_run_tests(stub.id);
    ASSERT_TRUE(tests.ok());
    for (std::size_t i = 0; i < tests->size(); ++i) {
      expected.add(CatalogRow::from_run_test((*tests)[i], std::nullopt, i));
      rows.push_back((*tests)[i].test_key + " " + (*tests)[i].status + " " +
                     fmt::format("{}", (*tests)[i].duration_ms));
    }
  }
  auto catalog = db->load_catalog(std::nullopt, std::nullopt);
  ASSERT_TRUE(catalog.ok());
  EXPECT_EQ(*catalog, expected.finish());
  std::vector<std::string> seen;
  std::vector<std::string> failed;
  std::vector<const RunStub*> both{&(*stubs)[0], &(*stubs)[1]};
  ASSERT_TRUE(db->visit_test_rows(both, RowSelection::kAll, [&](std::size_t run, const TestRowView& row) {
                  seen.push_back(std::string(row.key) + " " + std::string(row.status) + " " +
                                 fmt::format("{}", row.duration_ms));
                  if (row.error_message) failed.push_back(std::to_string(run) + " " + std::string(*row.error_message));
                }).ok());
  EXPECT_EQ(seen, rows);
  EXPECT_EQ(seen[4], "tests.test_login::test_opens[chromium]::chromium flaky 7.5");
  const std::string message = " AssertionError: assert 'Login' == 'Dashboard'";
  EXPECT_EQ(failed, (std::vector<std::string>{"0" + message, "1" + message}));

  // Opening again finds every digest in place.
  db.reset();
  testing::internal::CaptureStderr();
  db = open_ok(tmp.path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(query(db->lock().db(), "SELECT COUNT(*) FROM run_digests"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace storage
