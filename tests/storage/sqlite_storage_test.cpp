// SqliteStorage: opening, run writes and the rebuilding of per-test rows.
#include "storage/sqlite_storage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "common/gzip.h"
#include "common/hex.h"
#include "report/cross_run.h"
#include "storage/audit.h"
#include "storage/sqlite_fixtures.h"
#include "storage/sqlite_rows.h"
#include "storage/sqlite_schema.h"
#include "storage/storage.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace storage {
namespace {

using sqlite_fixtures::exec;
using sqlite_fixtures::query;
using sqlite_fixtures::run_of;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The number of a stored run in the per-test rows, as SQL.
std::string run_number(const std::string& id) { return "(SELECT seq FROM run_keys WHERE run_id = '" + id + "')"; }

// A failed open is recorded with EXPECT and handed back as null, because a helper that returns a
// value cannot use ASSERT. A test that goes on to use the storage therefore has to ASSERT the
// pointer first.
std::unique_ptr<SqliteStorage> open_ok(const std::filesystem::path& dir) {
  auto s = SqliteStorage::open(dir);
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return s.ok() ? std::move(*s) : nullptr;
}

TEST(SqliteStorageOpen, NewFolderHoldsTheKeyVersionAndPrintsNothing) {
  test_support::TempDir tmp;
  // The capture has to start before the open, whose output is under test, and end before another
  // capture begins, since gtest allows one stderr capturer at a time.
  CaptureStderr();
  auto s = open_ok(tmp / "new/reports");
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->report_dir(), tmp / "new/reports");
  // Key and value are joined in SQL so that a row compares as one string. Comparing the whole list
  // also proves that meta holds no second row.
  EXPECT_EQ(query(s->lock().db(), "SELECT k || '=' || v FROM meta"),
            std::vector<std::string>{"run_tests_key_version=1"});
}

// The same call is made on two folders: one whose runs.db is plain text, where SQLite's own
// message has to come through unchanged, and one that does not exist yet, where the result has to
// be a SqliteStorage behind the general interface.
TEST(SqliteStorageOpen, StorageChoiceReturnsTheOpeningErrorAndNoFileStorage) {
  test_support::TempDir tmp;
  test_support::write_file(tmp / "runs.db", "not a database, not at all: 4096 bytes needed?");
  auto created = create_storage(tmp.path(), true);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().to_string(), "file is not a database");
  auto sqlite = create_storage(tmp / "fresh", true);
  ASSERT_TRUE(sqlite.ok()) << sqlite.error().to_string();
  EXPECT_NE(dynamic_cast<const SqliteStorage*>(sqlite->get()), nullptr);
}

// The ids of the runs that runs.db holds on its own, without its log: opened from a copy
// of the file alone.
std::vector<std::string> ids_in_file_alone(const std::filesystem::path& dir, const std::filesystem::path& scratch) {
  // The folder is emptied first because copy_file fails on an existing target, and because a log
  // left by opening the previous copy would be read together with the new one.
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  std::filesystem::copy_file(dir / "runs.db", scratch / "runs.db");
  // With no runs.db-wal beside it, SQLite can show just what was folded into the file. Runs that
  // live in the log alone are missing from the result.
  auto copy = SqliteStorage::open(scratch);
  EXPECT_TRUE(copy.ok());
  return copy.ok() ? query((*copy)->lock().db(), "SELECT id FROM runs ORDER BY id") : std::vector<std::string>{};
}

// A command's storage syncs its commits and leaves its log beside the file when it
// closes; a later command folds that log into the file as it opens once the log has grown
// past its limit, a server's close folds in everything. Every opener sees every run
// stored before it.
TEST(SqliteStorageOpen, ACommandLeavesItsLogAndEveryLaterOpenerSeesItsRun) {
  test_support::TempDir tmp;
  const std::filesystem::path dir = tmp / "reports";
  const std::vector<std::string> ids = {"2024-05-01_10-00-00", "2024-05-01_10-00-01", "2024-05-01_10-00-02",
                                        "2024-05-01_10-00-03", "2024-05-01_10-00-04"};
  // One opener of the shared folder. Step i stores the run ids[i], so the steps and the ids have
  // to stay equal in number and order.
  struct Step {
    StorageUse use;
    int tests;
    // How many of the runs the file holds on its own once this opener has closed.
    std::size_t in_file;
    bool log_left;
  };
  // The limit is checked when a storage opens, not when it writes. The 25000-test run of step 2
  // therefore still leaves 0 runs in the file; step 3 folds in the three runs before it and leaves
  // its own in the log, giving 3; step 4 closes as a server and folds in all 5, which also removes
  // the log.
  const Step steps[] = {
      {StorageUse::kOneCommand, 40, 0, true},
      {StorageUse::kOneCommand, 40, 0, true},
      // A run large enough to take the log past its limit.
      {StorageUse::kOneCommand, 25000, 0, true},
      {StorageUse::kOneCommand, 40, 3, true},
      {StorageUse::kServing, 40, 5, false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(fmt::format("opener {}", i));
    {
      // The storage lives in this inner scope so that it is closed before the log and the file are
      // looked at below.
      auto s = SqliteStorage::open(dir, common::real_clock(), steps[i].use);
      ASSERT_TRUE(s.ok()) << s.error().to_string();
      // Asked before this opener writes: step i has to see exactly the first i runs, whether they
      // lie in the file or still in the log.
      EXPECT_EQ(query((*s)->lock().db(), "SELECT id FROM runs ORDER BY id"),
                std::vector<std::string>(ids.begin(), ids.begin() + i));
      // SQLite reports the setting as a number: 2 is FULL, which syncs the log at each commit, and
      // 1 is NORMAL, which in log mode leaves the syncing to the checkpoints.
      EXPECT_EQ(query((*s)->lock().db(), "PRAGMA synchronous"),
                std::vector<std::string>{steps[i].use == StorageUse::kOneCommand ? "2" : "1"});
      ASSERT_TRUE((*s)->persist_run(run_of(ids[i], "2024-05-01T10:00:00+00:00", steps[i].tests, 3), std::nullopt).ok());
    }
    EXPECT_EQ(std::filesystem::exists(dir / "runs.db-wal"), steps[i].log_left);
    EXPECT_EQ(ids_in_file_alone(dir, tmp / "copy"),
              std::vector<std::string>(ids.begin(), ids.begin() + steps[i].in_file));
  }
  // The serving step left no log, so this last opener reads everything from the file. Each run is
  // compared with a freshly built one, which covers the 25000-test run as well.
  auto last = SqliteStorage::open(dir);
  ASSERT_TRUE(last.ok());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto run = (*last)->load_run(ids[i]);
    ASSERT_TRUE(run.ok() && run->has_value()) << ids[i];
    EXPECT_EQ(**run, run_of(ids[i], "2024-05-01T10:00:00+00:00", steps[i].tests, 3));
    EXPECT_EQ((*last)->load_run_tests(ids[i])->size(), static_cast<std::size_t>(steps[i].tests));
  }
}

// Storing under an id that exists replaces the run: its row, its test rows and its steps. The
// second run is made smaller than the first, so that anything left over from the first would show.
TEST(SqliteStorageWrites, SameRunTwiceIsOneRowWithTheSecondValuesAndRows) {
  test_support::TempDir tmp;
  auto s = open_ok(tmp.path());
  ASSERT_TRUE(s);
  report::SavedRun first = run_of("2024-05-01_10-00-00", "2024-05-01T10:00:00+00:00", 3);
  first.workflow = "wf";
  first.retry_attempt = 0;
  std::vector<StepInfo> steps{{1, "chromium", true, "step-1-chromium"}, {2, "firefox", false, "step-2-firefox"}};
  ASSERT_TRUE(s->persist_run(first, steps).ok());
  EXPECT_EQ(*s->load_steps(first.id), steps);

  // Two tests against the three of the first run: a test row with idx 2 would be a leftover. With
  // 1 as the last argument both tests fail, which is the 2 expected in the failed column below.
  report::SavedRun second = run_of(first.id, "2024-05-01T10:00:01+00:00", 2, 1);
  second.project_version = "1.2.3";
  second.env = "staging";
  // Passing no steps does not keep the earlier ones: the two step rows stored with the first run
  // have to be gone afterwards.
  ASSERT_TRUE(s->persist_run(second, std::nullopt).ok());

  const auto& db = s->lock().db();
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM runs"), std::vector<std::string>{"1"});
  // In SQL, joining with NULL gives NULL, so env and project_version have to be set on the second
  // run for this row to come back as text.
  EXPECT_EQ(query(db, "SELECT failed || '/' || env || '/' || project_version FROM runs"),
            std::vector<std::string>{"2/staging/1.2.3"});
  EXPECT_EQ(query(db, "SELECT idx FROM run_tests ORDER BY idx"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM run_steps"), std::vector<std::string>{"0"});
}

// The stored run is read back by two paths, as a whole and as per-test rows. The rows are compared
// with those report::run_tests_of derives from the run in memory, so both have to walk the report
// in the same order.
TEST(SqliteStorageWrites, RowsFollowTheWalkAndTheRunReadsBackWhole) {
  test_support::TempDir tmp;
  auto s = open_ok(tmp.path());
  ASSERT_TRUE(s);
  report::SavedRun run = run_of("2024-05-01_10-00-00", "2024-05-01T10:00:00+00:00", 4, 2);
  // The quote inside the second tag makes the JSON escaping matter: it has to be stored as \" in
  // tags_json and still read back as the plain tag.
  run.report.suites[0].specs[1].tags = {"@a", "quote\"d"};
  run.workflow = "wf";
  run.workflow_name = "Nightly";
  run.retry_attempt = 2;
  run.config = "playwright.config.ts";
  run.script = "test";
  ASSERT_TRUE(s->persist_run(run, std::nullopt).ok());
  auto back = s->load_run(run.id);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, run);
  auto rows = s->load_run_tests(run.id);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, report::run_tests_of(run));
  // The tags were put on specs[1], and idx counts from 0 in walk order, so the row with idx 1
  // carries them.
  EXPECT_EQ(query(s->lock().db(), "SELECT tags_json FROM run_tests WHERE idx = 1"),
            std::vector<std::string>{R"(["@a","quote\"d"])"});
}

// A persist is all or nothing. Two failures are provoked, one by the database in the middle of the
// write and one by the report itself, and after each the earlier run has to read back unchanged.
TEST(SqliteStorageWrites, AFailedPersistLeavesTheStoredRunAsItWas) {
  test_support::TempDir tmp;
  auto s = open_ok(tmp.path());
  ASSERT_TRUE(s);
  report::SavedRun run = run_of("2024-05-01_10-00-00", "2024-05-01T10:00:00+00:00", 2);
  ASSERT_TRUE(s->persist_run(run, std::vector<StepInfo>{{1, "a", true, "step-1-a"}}).ok());
  report::SavedRun changed = run_of(run.id, "2024-06-01T00:00:00+00:00", 5);
  // Two steps with one index break the step table's key half-way through the write.
  auto st = s->persist_run(changed, std::vector<StepInfo>{{1, "x", true, "d"}, {1, "y", true, "d"}});
  ASSERT_FALSE(st.ok());
  // This is SQLite's own text and names the table and columns, which shows that the write failed
  // at the steps and not at some earlier point.
  EXPECT_EQ(st.error().to_string(), "UNIQUE constraint failed: run_steps.run_id, run_steps.idx");
  EXPECT_EQ(**s->load_run(run.id), run);
  EXPECT_EQ(s->load_steps(run.id)->size(), 1u);
  // The refused run had five tests and two steps, the stored one two tests and one step, so these
  // sizes tell which of them the tables hold.
  EXPECT_EQ(s->load_run_tests(run.id)->size(), 2u);

  // A report that has no JSON form is refused before anything is written.
  changed.report.suites[0].specs[4].tests[0].results[0].duration = std::nan("");
  // No steps are passed this time, so the duplicate step index cannot be the cause of the failure;
  // the duration set on the last of the five specs is.
  auto nan = s->persist_run(changed, std::nullopt);
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().to_string(), "the report of run " + run.id + " holds a duration that is not a finite number");
  EXPECT_EQ(**s->load_run(run.id), run);
}

// A command line run is split between two places: the HTML report is put into a folder named after
// the new id, while the run's record goes into the database, so that folder must not contain a
// run.json.
TEST(SqliteStorageWrites, CliRunGetsANewFolderWithTheHtmlReportAndNoRecordFile) {
  test_support::TempDir tmp;
  auto s = open_ok(tmp / "reports");
  ASSERT_TRUE(s);
  test_support::write_file(tmp / "out/html-report/index.html", "<html>");
  CliRunMeta meta;
  meta.env = "staging";
  meta.script = "test:e2e";
  auto run = s->persist_cli_run(tmp / "out", sqlite_fixtures::report_with(1), meta);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_TRUE(is_run_id(run->id));
  // CliRunMeta brings no workflow, so these three fields have to stay unset instead of being
  // filled with defaults.
  EXPECT_FALSE(run->workflow || run->workflow_name || run->retry_attempt);
  EXPECT_EQ(run->env, "staging");
  EXPECT_TRUE(common::time_text::parse_rfc3339(run->timestamp).has_value());
  // The timestamp has to parse and also spell its zone as +00:00; a time ending in Z would be
  // valid RFC 3339 but fail here.
  EXPECT_NE(run->timestamp.find("+00:00"), std::string::npos);
  EXPECT_EQ(test_support::read_file(tmp / "reports" / run->id / "html-report/index.html"), "<html>");
  EXPECT_FALSE(std::filesystem::exists(tmp / "reports" / run->id / "run.json"));
  EXPECT_EQ(**s->load_run(run->id), *run);
}

TEST(SqliteStorageWrites, ACliRunThatCannotBeStoredLeavesNoFolder) {
  test_support::TempDir tmp;
  auto s = open_ok(tmp / "reports");
  ASSERT_TRUE(s);
  report::Report report = sqlite_fixtures::report_with(1);
  // NaN has no JSON form, so this one duration is enough to make the report impossible to store.
  report.suites[0].specs[0].tests[0].results[0].duration = std::nan("");
  auto run = s->persist_cli_run(tmp / "out", std::move(report), CliRunMeta{});
  ASSERT_FALSE(run.ok());
  // The failed call returns no id to look for, so the check is that no folder at all is left. The
  // database's own files are regular files and may stay.
  for (const auto& entry : std::filesystem::directory_iterator(tmp / "reports")) {
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
}

// Two kinds of sharing are tested at once: threads using one storage object, and two connections
// to one file. With four threads, 1 and 3 write through a, 0 and 2 through b.
TEST(SqliteStorageConcurrency, ThreadsAndASecondConnectionShareTheDatabase) {
  test_support::TempDir tmp;
  auto a = open_ok(tmp.path());
  auto b = open_ok(tmp.path());  // another connection to the same file, as a second process
  ASSERT_TRUE(a && b);
  std::vector<std::thread> threads;
  // The workers count failures instead of asserting, since an ASSERT inside the lambda would leave
  // just that lambda. The counter is atomic because four threads add to it, and it is read after
  // the joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const SqliteStorage& s = t % 2 ? *a : *b;
      for (int i = 0; i < 15; ++i) {
        // The id is built from the thread and the round, t0-0 to t3-14, so no run replaces another
        // and 4 * 15 = 60 runs have to remain.
        auto run = run_of("t" + std::to_string(t) + "-" + std::to_string(i), "2024-01-01T00:00:00+00:00", 20);
        if (!s.persist_run(run, std::nullopt).ok()) ++failures;
        if (!s.load_run_summaries().ok() || !s.load_run_tests(run.id).ok()) ++failures;
        // Each thread records the same release id 15 times with a new run. The release is
        // overwritten or updated, yet each call has to add its own audit event, hence the 60
        // events below.
        auto r = sqlite_fixtures::release_of("rel-" + std::to_string(t), "draft", {run.id});
        if (!s.record_release(r, "2024-01-01T00:00:00+00:00", "u", "x", "{}").ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(a->load_run_summaries()->size(), 60u);
  auto events = b->load_audit_events();
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(events->size(), 60u);
  // An empty result means that the chain holds. Events came in from two connections in turn, so a
  // writer that linked to an outdated last event would break it.
  EXPECT_FALSE(storage::verify_chain(*events).has_value());
}

// An older database as the command line writes it: runs without the later columns and
// no other table, `count` runs each holding two tests.
std::string older_database(int count) {
  // The recursive query counts i from 0 to count - 1 and turns it into minutes and seconds: i =
  // 449 gives 449 / 60 = 7 and 449 % 60 = 29, so the id 2024-01-01_00-07-29. The first row comes
  // without a check, so a count below 1 would still make one run. The second test of each report
  // has no results, which the indexing has to cope with.
  return "CREATE TABLE runs (id TEXT PRIMARY KEY, timestamp TEXT NOT NULL, workflow TEXT, "
         "workflow_name TEXT, config TEXT, project TEXT, env TEXT, script TEXT, "
         "passed INTEGER NOT NULL DEFAULT 0, failed INTEGER NOT NULL DEFAULT 0, "
         "flaky INTEGER NOT NULL DEFAULT 0, skipped INTEGER NOT NULL DEFAULT 0, "
         "duration_ms REAL NOT NULL DEFAULT 0, report_json TEXT NOT NULL);\n"
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
         std::to_string(count) +
         ")\n"
         "INSERT INTO runs (id, timestamp, passed, report_json) SELECT "
         "printf('2024-01-01_00-%02d-%02d', i / 60, i % 60), "
         "printf('2024-01-01T00:%02d:%02d+00:00', i / 60, i % 60), 2, "
         "'{\"suites\":[{\"title\":\"a.spec.ts\",\"file\":\"a.spec.ts\",\"specs\":["
         "{\"title\":\"one\",\"ok\":true,\"tests\":[{\"projectName\":\"chromium\","
         "\"status\":\"expected\",\"results\":[{\"status\":\"passed\",\"duration\":5}]}]},"
         "{\"title\":\"two\",\"ok\":true,\"tests\":[{\"projectName\":\"chromium\","
         "\"status\":\"expected\",\"results\":[]}]}]}],\"stats\":{\"expected\":2}}' FROM n;\n";
}

TEST(SqliteStorageBackfill, OlderDatabaseIsUpgradedAndIndexedInBatchesWithProgress) {
  test_support::TempDir tmp;
  sqlite_fixtures::sqlite3_cli(tmp / "runs.db", older_database(450), tmp.path());
  CaptureStderr();
  auto s = open_ok(tmp.path());
  // Progress is printed after each batch of 200 runs and once more for the shorter last one: 200,
  // 400, then 450. The closing line counts runs, not tests.
  EXPECT_EQ(GetCapturedStderr(),
            "  [storage] indexing earlier runs: 200 of 450\n"
            "  [storage] indexing earlier runs: 400 of 450\n"
            "  [storage] indexing earlier runs: 450 of 450\n"
            "  [storage] indexed the tests of 450 earlier run(s)\n");
  ASSERT_TRUE(s);
  const auto& db = s->lock().db();
  // 450 runs with two tests each make 900 rows.
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM run_tests"), std::vector<std::string>{"900"});
  EXPECT_EQ(query(db, "SELECT v FROM meta WHERE k = 'run_tests_key_version'"), std::vector<std::string>{"1"});
  // This is run 449, the last one, so it was indexed in the short third batch of 50.
  auto rows = s->load_run_tests("2024-01-01_00-07-29");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].test_key, "a.spec.ts::two::chromium");
  EXPECT_EQ((*rows)[0].duration_ms, 5.0);
  // The storage is closed before the database is opened again. The second open finds the version
  // and the rows in place and has to print nothing.
  s.reset();

  CaptureStderr();
  EXPECT_TRUE(open_ok(tmp.path()));
  EXPECT_EQ(GetCapturedStderr(), "");
}

// Exactly 200 runs is the edge: they fill one batch and leave nothing for a second, so just the
// closing line appears. One more run would bring the progress lines back.
TEST(SqliteStorageBackfill, AtMostOneBatchPrintsNoProgress) {
  test_support::TempDir tmp;
  sqlite_fixtures::sqlite3_cli(tmp / "runs.db", older_database(200), tmp.path());
  CaptureStderr();
  EXPECT_TRUE(open_ok(tmp.path()));
  EXPECT_EQ(GetCapturedStderr(), "  [storage] indexed the tests of 200 earlier run(s)\n");
}

// A stored key version other than the current one makes the open throw away the rows and build
// them again from the reports. Of the five runs two are sound, one has no tests, one holds text
// that is no report and one holds a blob that is no stored report.
TEST(SqliteStorageBackfill, OtherKeyVersionRebuildsEveryRowAndBadRunsAreRetried) {
  test_support::TempDir tmp;
  {
    auto s = open_ok(tmp.path());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->persist_run(run_of("r1", "2024-01-01T00:00:01+00:00", 2), std::nullopt).ok());
    ASSERT_TRUE(s->persist_run(run_of("r2", "2024-01-01T00:00:02+00:00", 3), std::nullopt).ok());
    ASSERT_TRUE(s->persist_run(run_of("empty", "2024-01-01T00:00:03+00:00", 0), std::nullopt).ok());
    ASSERT_TRUE(s->persist_run(run_of("garbled", "2024-01-01T00:00:04+00:00", 1), std::nullopt).ok());
    ASSERT_TRUE(s->persist_run(run_of("blob", "2024-01-01T00:00:05+00:00", 1), std::nullopt).ok());
    const auto& db = s->lock().db();
    // The marker makes old rows recognizable: a row that survived the rebuild would still carry
    // this status.
    exec(db, "UPDATE run_tests SET status = 'old rule'");
    exec(db, "UPDATE meta SET v = '0'");
    exec(db, "UPDATE runs SET report_json = 'not a report' WHERE id = 'garbled'");
    exec(db, "UPDATE runs SET report_json = X'7B7D' WHERE id = 'blob'");
  }
  CaptureStderr();
  auto s = open_ok(tmp.path());
  // Just the blob run counts as failed. The run without tests and the garbled one appear neither
  // among the failures nor among the 2 indexed runs.
  EXPECT_EQ(GetCapturedStderr(),
            "  [storage] could not read run blob to index its tests: column 15 (report_json) "
            "holds a blob that is no stored report\n"
            "  [storage] run_tests backfill: 1 run(s) could not be indexed; will retry on next "
            "start\n"
            "  [storage] indexed the tests of 2 earlier run(s)\n");
  ASSERT_TRUE(s);
  const auto& db = s->lock().db();
  // The rows are read through run_keys because run_tests holds a run's number, not its id. The
  // three other runs must have no rows left, not even their old ones.
  EXPECT_EQ(query(db,
                  "SELECT DISTINCT k.run_id FROM run_tests rt JOIN run_keys k ON "
                  "k.seq = rt.run ORDER BY 1"),
            (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM run_tests WHERE status = 'old rule'"), std::vector<std::string>{"0"});
  // The current version is stored even though one run could not be indexed.
  EXPECT_EQ(query(db, "SELECT v FROM meta"), std::vector<std::string>{"1"});
}

// The key version stays at 1 here, so the missing column alone has to trigger the rebuild, and the
// error text can come from nowhere but the stored report.
TEST(SqliteStorageBackfill, RowsWrittenBeforeErrorTextsAreWrittenAgain) {
  test_support::TempDir tmp;
  {
    auto s = open_ok(tmp.path());
    ASSERT_TRUE(s);
    report::SavedRun run = run_of("r1", "2024-01-01T00:00:01+00:00", 2, 2);
    run.report.suites[0].specs[0].tests[0].results[0].errors = {{"Error: boom\nat line 2"}};
    ASSERT_TRUE(s->persist_run(run, std::nullopt).ok());
    const auto& db = s->lock().db();
    // Dropping the column gives the table the shape it had before error texts were kept, while the
    // rows and the version stay.
    exec(db, "ALTER TABLE run_tests DROP COLUMN error_message");
  }
  CaptureStderr();
  auto s = open_ok(tmp.path());
  EXPECT_EQ(GetCapturedStderr(), "  [storage] indexed the tests of 1 earlier run(s)\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(query(s->lock().db(),
                  "SELECT status || ':' || COALESCE(error_message, '-') FROM "
                  "run_tests ORDER BY idx"),
            (std::vector<std::string>{"unexpected:Error: boom", "expected:-"}));
}

// Without a stored version the existing rows are taken as current. Runs that have rows are left
// alone and runs that have none are indexed, unlike the case of a differing version, where all
// rows are replaced.
TEST(SqliteStorageBackfill, RowsWithoutAStoredVersionStay) {
  test_support::TempDir tmp;
  {
    auto s = open_ok(tmp.path());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->persist_run(run_of("r1", "2024-01-01T00:00:01+00:00", 2), std::nullopt).ok());
    ASSERT_TRUE(s->persist_run(run_of("r2", "2024-01-01T00:00:02+00:00", 2), std::nullopt).ok());
    const auto& db = s->lock().db();
    exec(db, "DELETE FROM meta");
    // The changed status proves that these rows were not written again, since a rebuild from the
    // report would bring the real status back.
    exec(db, "UPDATE run_tests SET status = 'kept' WHERE run = " + run_number("r1"));
    exec(db, "DELETE FROM run_tests WHERE run = " + run_number("r2"));
  }
  CaptureStderr();
  auto s = open_ok(tmp.path());
  EXPECT_EQ(GetCapturedStderr(), "  [storage] indexed the tests of 1 earlier run(s)\n");
  ASSERT_TRUE(s);
  const auto& db = s->lock().db();
  EXPECT_EQ(query(db, "SELECT DISTINCT status FROM run_tests WHERE run = " + run_number("r1")),
            std::vector<std::string>{"kept"});
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM run_tests WHERE run = " + run_number("r2")), std::vector<std::string>{"2"});
}

// The per-test rows of a database written while every row held its run id and its
// test's texts, moved into numbered runs and tests at the first open: every value kept,
// every answer still the stored report's.
TEST(SqliteStorageUpgrade, TextKeyedRowsMoveIntoNumberedRunsAndTestsKeepingEveryAnswer) {
  test_support::TempDir tmp;
  const std::filesystem::path dump =
      std::filesystem::path(test_support::kSourceDir) / "tests/fixtures/storage/runs_text_keyed.sql";
  sqlite_fixtures::sqlite3_cli(tmp / "runs.db", test_support::read_file(dump), tmp.path());
  // One template serves both table shapes, so the two result lists can be compared directly. Just
  // the key differs: a stored column before the upgrade, an expression over three columns after
  // it. COALESCE keeps a missing error from making the whole row NULL.
  const std::string values =
      " || '|' || idx || '|' || {key} || '|' || file || '|' || title_path || '|' || project || "
      "'|' || status || '|' || duration_ms || '|' || tags_json || '|' || "
      "COALESCE(error_message, '-')";
  auto with_key = [&](const std::string& key) {
    std::string out = values;
    // The 5 is the length of the placeholder {key}. The replacement is done on a copy, so the
    // template can be filled in twice.
    out.replace(out.find("{key}"), 5, key);
    return out;
  };
  std::vector<std::string> before;
  {
    // The file is read through a bare Connection, because SqliteStorage::open would already
    // upgrade it. The scope closes this connection before the upgrade runs.
    auto old = storage::Connection::open(tmp / "runs.db", storage::kBusyTimeoutMs);
    ASSERT_TRUE(old.ok());
    before = query(*old, "SELECT run_id" + with_key("test_key") + " FROM run_tests ORDER BY run_id, idx");
  }
  // The exact count also keeps the later comparison from passing on two empty lists.
  ASSERT_EQ(before.size(), 8u);

  CaptureStderr();
  auto s = open_ok(tmp.path());
  // Silence shows that the rows were moved and not rebuilt from the reports, as a rebuild prints
  // how many runs it indexed.
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_TRUE(s);
  {
    const auto& db = s->lock().db();
    EXPECT_EQ(query(db, "SELECT k.run_id" + with_key("t.file || '::' || t.title_path || '::' || t.project") +
                            " FROM run_tests rt JOIN run_keys k ON k.seq = rt.run JOIN "
                            "test_keys t ON t.id = rt.test ORDER BY k.run_id, rt.idx"),
              before);
    // The eight rows belong to two runs of the same four tests, so each test has to be numbered
    // once.
    EXPECT_EQ(query(db, "SELECT COUNT(*) FROM test_keys"), std::vector<std::string>{"4"});
    EXPECT_EQ(query(db,
                    "SELECT name FROM sqlite_master WHERE name IN "
                    "('run_tests_text_keyed', 'idx_run_tests_key') OR sql LIKE '%test_key,%'"),
              std::vector<std::string>{});
    // The upgrade leaves the stored reports as text, while new runs are written as blobs, so
    // loading a run has to handle both forms.
    EXPECT_EQ(query(db, "SELECT typeof(report_json) FROM runs"), (std::vector<std::string>{"text", "text"}));
  }

  const std::string failing = "tests.test_login::test_rejects[chromium]::chromium";
  std::vector<RunStub> stubs;
  auto summaries = s->load_run_summaries();
  ASSERT_TRUE(summaries.ok());
  for (const report::RunSummary& summary : *summaries) {
    auto run = s->load_run(summary.id);
    ASSERT_TRUE(run.ok() && run->has_value());
    EXPECT_EQ(*s->load_run_tests(summary.id), report::run_tests_of(**run));
    stubs.push_back(RunStub{summary.id, summary.timestamp, std::nullopt, 0, 0});
  }
  ASSERT_EQ(stubs.size(), 2u);
  auto history = s->load_test_history(failing, std::nullopt, 10);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 2u);
  // History comes newest first, while the stubs follow the order of the summaries, so the first
  // entry belongs to the second stub.
  EXPECT_EQ((*history)[0].run_id, stubs[1].id);
  EXPECT_EQ((*history)[0].status, "unexpected");
  std::vector<const RunStub*> both{&stubs[0], &stubs[1]};
  std::vector<std::string> failed;
  // The callback's run number is the position in the list passed in, not a database number, which
  // is why 0 and 1 are expected. The selection yields rows that have a message, so error_message
  // can be dereferenced.
  ASSERT_TRUE(s->visit_test_rows(both, RowSelection::kFailedWithMessage, [&](std::size_t run, const TestRowView& row) {
                 failed.push_back(std::to_string(run) + " " + std::string(row.key) + " " +
                                  std::string(*row.error_message));
               }).ok());
  const std::string message = " AssertionError: assert 'Login' == 'Dashboard'";
  EXPECT_EQ(failed, (std::vector<std::string>{"0 " + failing + message, "1 " + failing + message}));

  // The upgraded database takes new runs; opening it again changes nothing.
  report::SavedRun next = run_of("2027-01-01_00-00-00", "2027-01-01T00:00:00+00:00", 2);
  ASSERT_TRUE(s->persist_run(next, std::nullopt).ok());
  EXPECT_EQ(*s->load_run_tests(next.id), report::run_tests_of(next));
  s.reset();
  CaptureStderr();
  auto again = open_ok(tmp.path());
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_TRUE(again);
  // The eight moved rows plus the two of the new run.
  EXPECT_EQ(query(again->lock().db(), "SELECT COUNT(*) FROM run_tests"), std::vector<std::string>{"10"});
  EXPECT_EQ(again->load_test_history(failing, std::nullopt, 10)->size(), 2u);
}

// Reports are kept as their gzip form, a fraction of the JSON text, and read back whole.
TEST(SqliteStorageWrites, TheReportIsStoredCompressedAndEveryRowWritten) {
  test_support::TempDir tmp;
  auto s = open_ok(tmp.path());
  ASSERT_TRUE(s);
  report::SavedRun run = run_of("2024-05-01_10-00-00", "2024-05-01T10:00:00+00:00", 200, 7);
  ASSERT_TRUE(s->persist_run(run, std::nullopt).ok());
  const std::size_t text = report::to_compact(run.report).size();
  const auto stored = query(s->lock().db(),
                            "SELECT typeof(report_json) || ' ' || "
                            "length(report_json) FROM runs");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].substr(0, 5), "blob ");
  // The first five characters are "blob ", the rest is the length in bytes. Multiplying by 10
  // demands that the stored form take less than a tenth of the JSON text.
  EXPECT_LT(std::stoul(stored[0].substr(5)) * 10, text);
  EXPECT_EQ(**s->load_run(run.id), run);
  // 200 rows: written in whole batches and a last, shorter one.
  EXPECT_EQ(*s->load_run_tests(run.id), report::run_tests_of(run));

  // The text goes into the compressor in pieces as it is written; the blob is still the
  // gzip form of the whole text made at once.
  const report::SavedRun large = run_of("2024-05-02_10-00-00", "2024-05-02T10:00:00+00:00", 5000, 7);
  ASSERT_TRUE(s->persist_run(large, std::nullopt).ok());
  const std::string whole_text = report::to_compact(large.report);
  // Guards the premise of this part: the text must exceed 524288 bytes, so that the piecewise
  // compression really has a long text to work on.
  ASSERT_GT(whole_text.size(), 8u * 64 * 1024);
  // The bytes are compared, not the unpacked text, so the 1 has to match the setting the storage
  // compresses with.
  const auto at_once = common::gzip(whole_text, 1);
  ASSERT_TRUE(at_once);
  EXPECT_EQ(query(s->lock().db(), "SELECT lower(hex(report_json)) FROM runs WHERE id = '" + large.id + "'"),
            std::vector<std::string>{common::hex::lower(*at_once)});
  EXPECT_EQ(**s->load_run(large.id), large);
}

// A run's tests are found among the known ones or added, in whatever order known, new and
// repeated tests come: every row names its own test, and each test is in test_keys once.
TEST(SqliteStorageWrites, KnownNewAndRepeatedTestsInOneRunEachKeepOneNumber) {
  test_support::TempDir tmp;
  auto s = open_ok(tmp.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->persist_run(run_of("2024-05-01_10-00-00", "2024-05-01T10:00:00+00:00", 4), std::nullopt).ok());
  const auto& db = s->lock().db();
  const std::vector<std::string> first_numbers = query(db, "SELECT id || ' ' || title_path FROM test_keys ORDER BY id");
  ASSERT_EQ(first_numbers.size(), 4u);

  report::SavedRun next = run_of("2024-05-02_10-00-00", "2024-05-02T10:00:00+00:00", 8);
  // Three known tests (test 0, 1 and 2), three new ones (new a, b and c), and new a and new c
  // twice. That makes 8 rows but 6 different tests, and 4 + 3 = 7 known tests afterwards; test 3
  // does not run.
  const char* titles[] = {"test 0", "new a", "new b", "test 1", "new a", "test 2", "new c", "new c"};
  for (std::size_t i = 0; i < std::size(titles); ++i) next.report.suites[0].specs[i].title = titles[i];
  ASSERT_TRUE(s->persist_run(next, std::nullopt).ok());
  EXPECT_EQ(*s->load_run_tests(next.id), report::run_tests_of(next));
  const std::vector<std::string> numbers = query(db, "SELECT id || ' ' || title_path FROM test_keys ORDER BY id");
  ASSERT_EQ(numbers.size(), 7u);
  // Sorted by number, the four tests of the first run have to come first and unchanged: new tests
  // get higher numbers and never renumber old ones.
  EXPECT_EQ(std::vector<std::string>(numbers.begin(), numbers.begin() + 4), first_numbers);
  EXPECT_EQ(query(db, "SELECT COUNT(DISTINCT test) FROM run_tests WHERE run = " + run_number(next.id)),
            std::vector<std::string>{"6"});

  // Known tests again, in the order of the last run, in the reverse order, and one left out.
  const std::vector<std::vector<std::string>> orders = {
      {titles, titles + std::size(titles)},
      {std::rbegin(titles), std::rend(titles)},
      {"test 3", "test 0", "new a", "test 1", "new c", "test 2"},
  };
  // The day goes into the run id, so each order is stored as a run of its own, 03 to 05, and does
  // not replace the one before.
  int day = 3;
  for (const auto& order : orders) {
    report::SavedRun again =
        run_of(fmt::format("2024-05-{:02}_10-00-00", day), "2024-05-03T10:00:00+00:00", static_cast<int>(order.size()));
    ++day;
    for (std::size_t i = 0; i < order.size(); ++i) again.report.suites[0].specs[i].title = order[i];
    ASSERT_TRUE(s->persist_run(again, std::nullopt).ok());
    EXPECT_EQ(*s->load_run_tests(again.id), report::run_tests_of(again)) << order.front();
  }
  // None of the three orders brings a new title, so the count stays at 7.
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM test_keys"), std::vector<std::string>{"7"});
}

// The first run of a new database numbers its tests 1 on in the order first met, written a
// batch at a time: a test met again within the run, whether its first row's batch is
// written yet or not, keeps its first number, and the next run finds every number again.
TEST(SqliteStorageWrites, AHistorysFirstRunNumbersEachTestOnceInTheOrderFirstMet) {
  test_support::TempDir tmp;
  auto s = open_ok(tmp.path());
  ASSERT_TRUE(s);
  // 130 tests, then "t3" (in the first batch written) and "t129" (in the batch still held)
  // met again.
  std::vector<std::string> titles;
  for (int i = 0; i < 130; ++i) titles.push_back(fmt::format("t{}", i));
  for (int i = 0; i < 10; ++i) {
    titles.push_back("t3");
    titles.push_back("t129");
  }
  // Test ti is met as number i + 1, so the list runs from "1 t0" to "130 t129". The 20 repeats at
  // the end must add nothing to it.
  std::vector<std::string> expected;
  for (int i = 0; i < 130; ++i) expected.push_back(fmt::format("{} t{}", i + 1, i));
  int day = 1;
  // Round 0 hands out the numbers in an empty database, round 1 stores the same titles under
  // another id and has to find them, so both are checked against the same list.
  for (int round = 0; round < 2; ++round) {
    report::SavedRun run = run_of(fmt::format("2024-05-{:02}_10-00-00", day), "2024-05-01T10:00:00+00:00",
                                  static_cast<int>(titles.size()));
    ++day;
    for (std::size_t i = 0; i < titles.size(); ++i) run.report.suites[0].specs[i].title = titles[i];
    ASSERT_TRUE(s->persist_run(run, std::nullopt).ok());
    EXPECT_EQ(*s->load_run_tests(run.id), report::run_tests_of(run));
    const auto& db = s->lock().db();
    // The expression cuts off whatever stands before the first t in the title path, leaving the
    // bare title to compare.
    EXPECT_EQ(query(db, "SELECT id || ' ' || substr(title_path, instr(title_path, 't')) FROM test_keys ORDER BY id"),
              expected);
    // 130 different tests in 130 + 20 = 150 rows: a repeated test keeps its own row but shares the
    // number.
    EXPECT_EQ(
        query(db, "SELECT COUNT(DISTINCT test) || ' ' || COUNT(*) FROM run_tests WHERE run = " + run_number(run.id)),
        std::vector<std::string>{"130 150"});
  }
}

// A test key is its file, title path and project joined by "::"; when one of them holds
// "::" itself, several tests share a key, and a key's history holds all of them, as it
// held every row stored under that key text.
TEST(SqliteStorageQueries, AKeyThatSeveralTestsBuildHasTheHistoryOfAll) {
  EXPECT_EQ(test_key_parts("a::b::c"), (std::vector<TestKeyParts>{{"a", "b", "c"}}));
  // A key is split at two separators in each possible way. Three separators give three pairs, and
  // the one not chosen stays inside a part.
  EXPECT_EQ(test_key_parts("f::t::p::x"),
            (std::vector<TestKeyParts>{{"f", "t", "p::x"}, {"f", "t::p", "x"}, {"f::t", "p", "x"}}));
  // Three colons in a row hold two overlapping separators. Either may be the split, but not both
  // at once, which leaves two readings. With fewer than two separators, as below, there is none.
  EXPECT_EQ(test_key_parts("a:::b::c"), (std::vector<TestKeyParts>{{"a", ":b", "c"}, {"a:", "b", "c"}}));
  EXPECT_TRUE(test_key_parts("a::b").empty());
  EXPECT_TRUE(test_key_parts("").empty());

  test_support::TempDir tmp;
  auto s = open_ok(tmp.path());
  ASSERT_TRUE(s);
  report::SavedRun run = run_of("2024-05-01_10-00-00", "2024-05-01T10:00:00+00:00", 3);
  run.report.suites[0].file = "a::b";
  run.report.suites[0].specs[0].title = "c";
  // The copy is taken after file and title are set and then turned into the other reading: file
  // "a" with title "b::c" builds the same key as file "a::b" with title "c".
  report::Suite other = run.report.suites[0];
  other.title = "a";
  other.file = "a";
  other.specs.resize(1);
  other.specs[0].title = "b::c";
  run.report.suites.push_back(other);
  ASSERT_TRUE(s->persist_run(run, std::nullopt).ok());
  auto history = s->load_test_history("a::b::c::chromium", std::nullopt, 10);
  ASSERT_TRUE(history.ok());
  // Both entries come from the one stored run, in the order of its suites.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].file, "a::b");
  EXPECT_EQ((*history)[1].file, "a");
  EXPECT_EQ((*history)[1].title_path, "b::c");
  EXPECT_EQ(*s->load_run_tests(run.id), report::run_tests_of(run));
  // The same splits are tried with another project and match no stored test, which gives an empty
  // history and not an error.
  EXPECT_TRUE(s->load_test_history("a::b::c::firefox", std::nullopt, 10)->empty());
}

}  // namespace
}  // namespace storage
