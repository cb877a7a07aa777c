// SqliteStorage: the read side, and its own queries against the interface's default
// operations over the same database.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "storage/sqlite_fixtures.h"
#include "storage/sqlite_storage.h"
#include "support/temp_dir.h"

namespace storage {
namespace {

using sqlite_fixtures::exec;
using sqlite_fixtures::query;
using sqlite_fixtures::run_of;

// Each test gets its own temporary folder and database, so ids such as "a" or "r1" can be reused
// freely between tests.
class SqliteQueries : public testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here is fatal for the set-up, so googletest skips the test body and no
    // test runs with a null storage_.
    auto s = SqliteStorage::open(tmp_.path());
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    storage_ = std::move(*s);
  }
  // The assertion stops only this helper, not the test that called it. A run stored under an id
  // already present replaces the earlier one, which several tests below rely on.
  void persist(const report::SavedRun& run) {
    auto st = storage_->persist_run(run, std::nullopt);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
  }
  // Workflow and env go in exactly as given, so a test can store null and the empty string as two
  // different values. The returned run is the same object that was stored.
  report::SavedRun stored(const std::string& id, const std::string& ts, std::optional<std::string> workflow,
                          std::optional<std::string> env, int tests = 2) {
    report::SavedRun run = run_of(id, ts, tests);
    run.workflow = std::move(workflow);
    run.env = std::move(env);
    persist(run);
    return run;
  }
  // The guard from lock() ends with the return statement, so callers use the connection without
  // holding the lock, and later storage calls can take it again. That suits a test in which no
  // other thread is using the storage at that moment.
  const storage::Connection& db() { return storage_->lock().db(); }

  // Declared before storage_, so it is destroyed after it: the database is closed before its
  // folder is removed.
  test_support::TempDir tmp_;
  std::unique_ptr<SqliteStorage> storage_;
};

// Keeps the order of the rows, so comparing the result checks the sorting of a query as well as
// its content.
template <class T>
std::vector<std::string> ids_of(const std::vector<T>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Nothing stored is a successful answer, not an error: lists come back empty and lookups by id
// come back as an empty optional. The results are dereferenced directly, so each call also has to
// succeed.
TEST_F(SqliteQueries, EmptyDatabaseGivesEmptyListsAndNothingFound) {
  EXPECT_TRUE(storage_->load_run_summaries()->empty());
  EXPECT_TRUE(storage_->load_runs_in_window({}, {}, {})->empty());
  EXPECT_FALSE(storage_->load_run("2024-01-01_00-00-00")->has_value());
  EXPECT_FALSE(storage_->load_release("r1")->has_value());
  EXPECT_FALSE(storage_->load_last_green_run("z", "", {})->has_value());
  EXPECT_TRUE(storage_->load_steps("x")->empty());
  EXPECT_TRUE(storage_->load_run_tests("x")->empty());
  EXPECT_TRUE(storage_->load_test_history("k", {}, 10)->empty());
  EXPECT_TRUE(storage_->list_releases()->empty());
  EXPECT_TRUE(storage_->held_run_ids()->empty());
  EXPECT_TRUE(storage_->load_audit_events()->empty());
  EXPECT_TRUE(storage_->list_run_workflows()->empty());
  EXPECT_TRUE(storage_->load_catalog({}, {})->empty());
}

// The rows cover null, empty and named values for both workflow and env, since the filters treat
// null and empty alike while the table keeps them apart.
TEST_F(SqliteQueries, WindowsFilterBySinceWorkflowAndEnvLikeTheDefaultOperations) {
  stored("a", "2024-01-01T00:00:00+00:00", std::nullopt, std::nullopt);
  stored("b", "2024-01-02T00:00:00+00:00", "", "");
  stored("c", "2024-01-03T00:00:00+00:00", "wf", "staging");
  stored("d", "2024-01-04T00:00:00+00:00", "wf", std::nullopt);
  stored("e", "2024-01-05T00:00:00+00:00", "other", "prod");
  // An empty optional means no filter at all, while an empty string selects the runs whose value
  // is null or empty. An unset workflow gives all five runs; "" gives only a (null) and b (empty).
  struct Case {
    std::optional<std::string> since, workflow, env;
    std::vector<std::string> ids;
  };
  // The start of a window is inclusive: since 2024-01-03 still returns c, which has exactly that
  // time stamp. In the case with all three filters, b drops out by workflow, c by env and e by
  // workflow, which leaves d.
  const std::vector<Case> cases = {
      {{}, {}, {}, {"a", "b", "c", "d", "e"}},
      {"2024-01-03T00:00:00+00:00", {}, {}, {"c", "d", "e"}},
      {{}, "", {}, {"a", "b"}},
      {{}, "wf", {}, {"c", "d"}},
      {{}, {}, "", {"a", "b", "d"}},
      {{}, {}, "staging", {"c"}},
      {"2024-01-02T00:00:00+00:00", "wf", "", {"d"}},
      {"2025-01-01T00:00:00+00:00", {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto runs = storage_->load_runs_in_window(c.since, c.workflow, c.env);
    ASSERT_TRUE(runs.ok()) << runs.error().to_string();
    EXPECT_EQ(ids_of(*runs), c.ids);
    auto stubs = storage_->load_run_stubs_in_window(c.since, c.workflow, c.env);
    ASSERT_TRUE(stubs.ok());
    EXPECT_EQ(ids_of(*stubs), c.ids);
    // Naming the base class turns off virtual dispatch, so the right side runs the interface's
    // default operation on the same database. The override must give the same rows in the same
    // order; otherwise callers would see different results depending on the storage they use.
    EXPECT_EQ(ids_of(*stubs), ids_of(*storage_->RunStorage::load_run_stubs_in_window(c.since, c.workflow, c.env)));
    EXPECT_EQ(*storage_->list_run_environments(c.since), *storage_->RunStorage::list_run_environments(c.since));
    EXPECT_EQ(*storage_->load_catalog(c.since, c.env), *storage_->RunStorage::load_catalog(c.since, c.env));
  }
  // "none" matches no stored run, so the two versions must also agree on an empty result.
  for (std::string wf : {"", "wf", "other", "none"}) {
    EXPECT_EQ(*storage_->load_run_summaries_by_workflow(wf), *storage_->RunStorage::load_run_summaries_by_workflow(wf));
  }
  // Runs a and d have a null env and b an empty one; all three are counted together under the
  // empty name.
  EXPECT_EQ(*storage_->list_run_environments({}), (std::vector<RunEnvironment>{{"", 3}, {"prod", 1}, {"staging", 1}}));
}

// All three runs have the same time stamp, so only their ids can decide which one came before. As
// text, "..._10" sorts before "..._2" because '1' is less than '2', which puts the order at base,
// ten, two.
TEST_F(SqliteQueries, LastGreenRunComparesIdsAsTextAndIgnoresFlakyAndSkipped) {
  report::SavedRun base = run_of("2024-05-01_10-00-00", "2024-05-01T10:00:00+00:00");
  report::SavedRun ten = run_of("2024-05-01_10-00-00_10", "2024-05-01T10:00:00+00:00");
  report::SavedRun two = run_of("2024-05-01_10-00-00_2", "2024-05-01T10:00:00+00:00");
  for (auto* r : {&base, &ten, &two}) r->workflow = "wf";
  // Flaky and skipped tests leave a run green; ten would otherwise be passed over and base
  // returned.
  ten.report.stats.flaky = 3;
  ten.report.stats.skipped = 1;
  persist(base);
  persist(ten);
  persist(two);
  // The given id is an exclusive upper bound: two is green itself but is not its own predecessor.
  // Below it are base and ten, and the greater id wins.
  auto green = storage_->load_last_green_run(two.id, "wf", std::nullopt);
  ASSERT_TRUE(green.ok() && green->has_value());
  EXPECT_EQ((*green)->id, ten.id);
  // The filters apply before a green run is chosen, so a selection without matching runs gives
  // nothing rather than the nearest run outside it.
  EXPECT_FALSE(storage_->load_last_green_run(two.id, "wf", "staging")->has_value());
  EXPECT_FALSE(storage_->load_last_green_run(two.id, "", std::nullopt)->has_value());

  // Storing ten again under its id replaces its counts. One unexpected failure makes it not green,
  // and the search falls back to base.
  ten.report.stats.unexpected = 1;
  persist(ten);
  EXPECT_EQ((*storage_->load_last_green_run(two.id, "wf", std::nullopt))->id, base.id);
  // No env was set on these runs in this test, and the empty env filter still finds them.
  EXPECT_EQ((*storage_->load_last_green_run(two.id, "wf", ""))->id, base.id);
}

// Null and empty workflows both read back as an empty string, yet they stay two entries with their
// own names. The list runs from the most recently used workflow to the oldest.
TEST_F(SqliteQueries, WorkflowsKeepNullAndEmptyApartAndCleanTheNewestName) {
  auto named = [&](const std::string& id, const std::string& ts, std::optional<std::string> wf,
                   const std::string& name) {
    report::SavedRun run = run_of(id, ts);
    run.workflow = std::move(wf);
    run.workflow_name = name;
    persist(run);
  };
  named("r1", "2024-01-01T00:00:01+00:00", std::nullopt, "A");
  named("r2", "2024-01-01T00:00:02+00:00", "", "B (retry 2)");
  named("r3", "2024-01-01T00:00:03+00:00", "wf", "Old");
  // The newest run of a workflow supplies its name, so "Old" is not shown. The retry suffix is
  // removed whatever its letter case, together with trailing blanks: "New (RETRY 10)  " becomes
  // "New".
  named("r4", "2024-01-01T00:00:04+00:00", "wf", "New (RETRY 10)  ");
  EXPECT_EQ(*storage_->list_run_workflows(), (std::vector<RunWorkflow>{{"wf", "New"}, {"", "B"}, {"", "A"}}));
}

// Writes odd values straight into the tables to pin down which of them are tolerated with a
// fallback and which make the read fail.
TEST_F(SqliteQueries, RowsTheProgramNeverWritesStillRead) {
  persist(run_of("r1", "2024-01-01T00:00:01+00:00", 3, 2));
  // The JSON is valid but its suites are not a list, so the report reads with none. The failed
  // column is left alone and keeps the 2 from the stored run.
  exec(db(),
       "UPDATE runs SET report_json = '{\"suites\": 5}', passed = -5, flaky = 4, "
       "duration_ms = 99.5, retry_attempt = 7");
  auto run = storage_->load_run("r1");
  ASSERT_TRUE(run.ok() && run->has_value()) << run.error().to_string();
  const report::Report& r = (*run)->report;
  EXPECT_TRUE(r.suites.empty());
  // With nothing usable in the JSON, the statistics come from the columns of the row: start time,
  // duration and the counts.
  EXPECT_EQ(r.stats.startTime, "2024-01-01T00:00:01+00:00");
  EXPECT_EQ(r.stats.duration, 99.5);
  // The negative count of -5 becomes 0; converted to an unsigned type as it stands, it would turn
  // into a huge number.
  EXPECT_EQ(r.stats.expected, 0u);
  EXPECT_EQ(r.stats.unexpected, 2u);
  EXPECT_EQ(r.stats.flaky, 4u);
  EXPECT_EQ((*run)->retry_attempt, 7u);
  auto summary = storage_->load_run_summaries();
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ((*summary)[0].passed, 0u);
  // The total is made of the corrected counts: 0 passed, 2 failed and 4 flaky give 6. Using the
  // raw -5 would give 1.
  EXPECT_EQ((*summary)[0].total, 6u);

  // Inserted with index 2 before 1 to show that steps are sorted by idx, not by insertion. A
  // success value other than 1 reads as false, and null texts read as empty strings.
  exec(db(),
       "INSERT INTO run_steps (run_id, idx, project, success, dir) VALUES "
       "('r1', 2, NULL, 2, NULL), ('r1', 1, 'chromium', 1, 'step-1-chromium')");
  EXPECT_EQ(*storage_->load_steps("r1"),
            (std::vector<StepInfo>{{1, "chromium", true, "step-1-chromium"}, {2, "", false, ""}}));
  // A tag list holding something other than texts gives that one test no tags; its neighbour keeps
  // its own, and the read succeeds.
  exec(db(), "UPDATE run_tests SET tags_json = '[1]' WHERE idx = 0");
  auto tests = storage_->load_run_tests("r1");
  ASSERT_TRUE(tests.ok());
  EXPECT_TRUE((*tests)[0].tags.empty());
  EXPECT_EQ((*tests)[1].tags, std::vector<std::string>{"@smoke"});

  // A value of another class where the mapping needs a text fails the whole read.
  exec(db(), "UPDATE run_tests SET status = X'35' WHERE idx = 1");
  auto bad = storage_->load_run_tests("r1");
  // No partial list is returned: the rows that are still good are lost along with the bad one, and
  // the error names the column and the kind of value found.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "column 6 (status) holds a blob, expected a text");
}

// Three runs of two rows each share one test key. Runs b and c also share a time stamp, which
// forces the tie rules to decide.
TEST_F(SqliteQueries, HistoryIsNewestFirstTiesByIdThenRowAndLimited) {
  // The key joins file, title and project with "::", so it must match what the fixture run
  // produces and changes with any of the three.
  const std::string key = "e2e/cart.spec.ts::test 0::chromium";
  auto twice = [&](const std::string& id, const std::string& ts, std::optional<std::string> env) {
    report::SavedRun run = run_of(id, ts, 2);
    run.report.suites[0].specs[1].title = "test 0";  // both rows share the key
    run.env = std::move(env);
    persist(run);
  };
  twice("a", "2024-01-01T00:00:00+00:00", std::nullopt);
  twice("b", "2024-01-02T00:00:00+00:00", "staging");
  twice("c", "2024-01-02T00:00:00+00:00", "");
  auto rows = [&](std::optional<std::string> env, std::size_t limit) {
    auto h = storage_->load_test_history(key, env, limit);
    // An expectation is used because a fatal assertion can only appear in a function that returns
    // void, and this lambda returns a list.
    EXPECT_TRUE(h.ok());
    std::vector<std::string> out;
    // The duration tells the two rows of a run apart: 10 for the first row, 11 for the second.
    for (const auto& t : *h) out.push_back(t.run_id + "/" + std::to_string(t.duration_ms));
    return out;
  };
  // With equal time stamps the greater id comes first, so c precedes b, while the rows inside a
  // run keep ascending order. The limit counts rows, not runs, and cuts b after its first row.
  EXPECT_EQ(rows(std::nullopt, 3), (std::vector<std::string>{"c/10.000000", "c/11.000000", "b/10.000000"}));
  EXPECT_EQ(rows("", 10), (std::vector<std::string>{"c/10.000000", "c/11.000000", "a/10.000000", "a/11.000000"}));
  EXPECT_EQ(rows("staging", 10), (std::vector<std::string>{"b/10.000000", "b/11.000000"}));
  // A limit of zero means no rows, not an unlimited list.
  EXPECT_TRUE(rows(std::nullopt, 0).empty());
  // On a 64-bit platform SIZE_MAX is larger than SQLite's signed integers can hold; the query must
  // still accept it and return all 6 rows, two for each of 3 runs.
  EXPECT_EQ(rows(std::nullopt, SIZE_MAX).size(), 6u);
  auto h = storage_->load_test_history(key, std::nullopt, 1);
  EXPECT_EQ((*h)[0].timestamp, "2024-01-02T00:00:00+00:00");
}

// The window state is an opaque text that callers can only compare: equal texts mean nothing needs
// reading again. The test stores, replaces and prunes runs and checks that each change gives a new
// text.
TEST_F(SqliteQueries, WindowStateAndListHeadMoveWithEveryStoredChange) {
  stored("2024-01-01_00-00-00", "2024-01-01T00:00:00+00:00", std::nullopt, std::nullopt);
  stored("2024-01-03_00-00-00", "2024-01-03T00:00:00+00:00", std::nullopt, "staging");
  auto state = [](const SqliteStorage& s, std::optional<std::string> since) {
    auto got = s.window_state(since);
    EXPECT_TRUE(got.ok() && got->has_value());
    // After a failure the lambda returns an empty text, so the test can go on and report its other
    // checks.
    return got.ok() ? got->value_or("") : "";
  };
  const std::string day2 = "2024-01-02T00:00:00+00:00", day3 = "2024-01-03T00:00:00+00:00";
  const std::string all = state(*storage_, std::nullopt);
  EXPECT_EQ(state(*storage_, std::nullopt), all);
  // Two starts whose windows hold the same runs name one state; a run more or less, another.
  EXPECT_EQ(state(*storage_, day2), state(*storage_, day3));
  // The first window also contains the run of 2024-01-01, so its state has to differ. In the next
  // check the window from 2024-01-04 is still empty while the one from day3 holds a run.
  EXPECT_NE(state(*storage_, "2024-01-01T00:00:00+00:00"), state(*storage_, day2));
  EXPECT_NE(state(*storage_, "2024-01-04T00:00:00+00:00"), state(*storage_, day3));

  // Collects every state met so far. A new state is compared with all of them and not just the
  // last, because a state that came back would make an old cached answer look current.
  std::vector<std::string> seen = {state(*storage_, day2)};
  auto moved = [&](const std::string& what) {
    const std::string now = state(*storage_, day2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), now), 0) << what;
    seen.push_back(now);
  };
  stored("2024-01-04_00-00-00", "2024-01-04T00:00:00+00:00", std::nullopt, std::nullopt);
  moved("a run stored through this object");
  {
    auto other = SqliteStorage::open(tmp_.path());
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    // Each object counts its own changes from nothing: their states never meet.
    EXPECT_NE(state(**other, day2), state(*storage_, day2));
    // Loads the head with 3 runs before the other connection writes, so the count of 4 read
    // further down proves that this earlier answer is not served again.
    const auto head = storage_->load_run_list_head(std::nullopt, std::nullopt);
    ASSERT_TRUE(head.ok() && head->count == 3u);
    ASSERT_TRUE((*other)->persist_run(run_of("2024-01-05_00-00-00", "2024-01-05T00:00:00+00:00"), std::nullopt).ok());
  }
  moved("a run stored through another connection");
  const auto head = storage_->load_run_list_head(std::nullopt, std::nullopt);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->count, 4u);
  EXPECT_EQ(head->last_id, "2024-01-05_00-00-00");
  // The id and time stamp stay the same and only the number of tests changes, so a state built
  // from ids or row counts alone would miss it.
  ASSERT_TRUE(storage_->persist_run(run_of("2024-01-05_00-00-00", "2024-01-05T00:00:00+00:00", 3), std::nullopt).ok());
  moved("a run stored again under its id");
  // The cutoff removes only the run of 2024-01-01, which lies outside the window from day2. The
  // state moves all the same: it may change more often than the window's content, but must not
  // stay when something was stored or removed.
  auto pruned = storage_->prune("2024-01-01T12:00:00+00:00");
  ASSERT_TRUE(pruned.ok());
  EXPECT_FALSE(storage_->load_run("2024-01-01_00-00-00")->has_value());
  moved("a run pruned before the window");
  EXPECT_EQ(state(*storage_, day2), state(*storage_, day2));
}

// The head known without reading is the one last loaded, and only while nothing was
// stored, replaced or removed since, through this object or another connection.
TEST_F(SqliteQueries, TheKnownListHeadIsTheLoadedOneOnlyWhileNothingChanged) {
  stored("2024-01-01_00-00-00", "2024-01-01T00:00:00+00:00", "wf", std::nullopt);
  stored("2024-01-02_00-00-00", "2024-01-02T00:00:00+00:00", "wf", "staging");
  // Returns an empty optional when the head is not known, which is a normal answer: the caller
  // then has to load it.
  const auto known = [&] { return storage_->known_run_list_head("wf", std::nullopt); };
  const auto loaded = [&] {
    auto head = storage_->load_run_list_head("wf", std::nullopt);
    EXPECT_TRUE(head.ok());
    return head.ok() ? *head : RunListHead{};
  };
  EXPECT_FALSE(known()) << "nothing read yet";
  RunListHead head = loaded();
  EXPECT_EQ(known(), head);
  // A head is known for one pair of workflow and env only; the one loaded for all envs says
  // nothing about "staging".
  EXPECT_FALSE(storage_->known_run_list_head("wf", "staging")) << "another selection";
  // The report flags are the folders' as they are now.
  test_support::write_file(tmp_ / "2024-01-02_00-00-00/allure-report/index.html", "x");
  // The report file was written after the head was loaded, so only the expected value is adjusted
  // here. The head stays known because a new file in a run folder is not a change in the database.
  head.last_has_allure_report = true;
  EXPECT_EQ(known(), head);
  // A connection in use by another thread is not waited for.
  {
    auto held = storage_->lock();
    // The call has to run on another thread, since this one holds the lock. If it waited for the
    // lock, get() would block forever, because the lock is released only at the end of this scope.
    EXPECT_FALSE(std::async(std::launch::async, known).get());
  }
  EXPECT_EQ(known(), head);

  // The changes run in this order and build on each other. The third moves the run of 2024-01-01
  // to 2024-01-05, so the final prune removes only the run of 2024-01-02 and the count goes from 4
  // to 3.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"a run stored", [&] { stored("2024-01-03_00-00-00", "2024-01-03T00:00:00+00:00", "wf", std::nullopt); }},
      {"a run stored through another connection",
       [&] {
         auto other = SqliteStorage::open(tmp_.path());
         ASSERT_TRUE(other.ok()) << other.error().to_string();
         report::SavedRun run = run_of("2024-01-04_00-00-00", "2024-01-04T00:00:00+00:00");
         run.workflow = "wf";
         ASSERT_TRUE((*other)->persist_run(run, std::nullopt).ok());
       }},
      {"a run stored again under its id",
       [&] { stored("2024-01-01_00-00-00", "2024-01-05T00:00:00+00:00", "wf", std::nullopt); }},
      {"a run pruned", [&] { ASSERT_TRUE(storage_->prune("2024-01-02T12:00:00+00:00").ok()); }},
  };
  // Each round first expects the old head to be forgotten, then loads the new one and expects it
  // to be known again. Without the reload, the next change would have nothing to invalidate.
  for (const auto& [what, change] : changes) {
    change();
    EXPECT_FALSE(known()) << what;
    const RunListHead now = loaded();
    EXPECT_NE(now, head) << what;
    EXPECT_EQ(known(), now) << what;
    // The next change is compared with the head just before it, not with the very first one.
    head = now;
  }
}

// The flags come from files on disk, not from columns. An index file inside a step folder below
// html-report is enough for the HTML flag.
TEST_F(SqliteQueries, SummariesCarryTheReportFlagsOfTheRunFolders) {
  stored("2024-01-01_00-00-01", "2024-01-01T00:00:01+00:00", std::nullopt, std::nullopt);
  stored("2024-01-01_00-00-02", "2024-01-01T00:00:02+00:00", std::nullopt, std::nullopt);
  test_support::write_file(tmp_ / "2024-01-01_00-00-01/html-report/step-1-a/index.html", "x");
  test_support::write_file(tmp_ / "2024-01-01_00-00-02/allure-report/index.html", "x");
  auto s = storage_->load_run_summaries();
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->size(), 2u);
  EXPECT_TRUE((*s)[0].has_html_report);
  EXPECT_FALSE((*s)[0].has_allure_report);
  EXPECT_FALSE((*s)[1].has_html_report);
  EXPECT_TRUE((*s)[1].has_allure_report);
  EXPECT_EQ((*s)[0].total, 2u);
}

// A list long enough to be checked in slices on several threads: every run gets its own
// flags, whichever slice it falls in.
TEST_F(SqliteQueries, LongRunListCarriesEveryRunsOwnReportFlags) {
  // Must stay one more than the 2499 in the SQL below, whose numbers start at 0.
  constexpr int kRuns = 2500;
  // One statement fills the table quickly without storing 2500 full reports. The time stamps are
  // padded to six digits so that text order equals number order; the ids are not, and "..._10"
  // would sort before "..._2".
  exec(db(),
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499) "
       "INSERT INTO runs (id, timestamp, report_json) SELECT "
       "printf('2024-01-01_00-00-00_%d', i + 2), printf('2024-01-01T00:00:00.%06d+00:00', i), "
       "'{}' FROM n");
  // Builds the same id as the printf in the SQL, including the offset of 2; the folders would
  // otherwise belong to no run.
  auto id = [](int i) { return "2024-01-01_00-00-00_" + std::to_string(i + 2); };
  for (int i = 0; i < kRuns; ++i) {
    // The periods 3 and 7 give neighbouring runs different flags: run 0 has both, 3 only HTML, 7
    // only Allure, 1 neither. Results shifted by one place or by a whole slice would therefore
    // show.
    if (i % 3 == 0) test_support::write_file(tmp_ / id(i) / "html-report/index.html", "");
    if (i % 7 == 0) test_support::write_file(tmp_ / id(i) / "allure-report/index.html", "");
  }
  auto s = storage_->load_run_summaries();
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  ASSERT_EQ(s->size(), static_cast<std::size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i) {
    // Fatal assertions stop at the first mismatch instead of reporting thousands that follow from
    // it.
    ASSERT_EQ((*s)[i].id, id(i));
    ASSERT_EQ((*s)[i].has_html_report, i % 3 == 0) << i;
    ASSERT_EQ((*s)[i].has_allure_report, i % 7 == 0) << i;
  }
}

TEST_F(SqliteQueries, ReleasesListNewestCreatedFirstAndOnlySignedOnesHoldRuns) {
  using sqlite_fixtures::release_of;
  // No run is stored in this test: a release may name runs the database does not have, and they
  // count as held all the same.
  auto a = release_of("a", "signed", {"r1", "r2", "gone"}, "2024-01-01T00:00:00+00:00");
  auto b = release_of("b", "draft", {"r3"}, "2024-01-02T00:00:00+00:00");
  auto c = release_of("c", "rejected", {"r4"}, "2024-01-02T00:00:00+00:00");
  auto d = release_of("d", "signed", {}, "2024-01-01T00:00:00+00:00");
  a.signedBy = "bob";
  a.meaning = "approved";
  for (const auto* r : {&a, &b, &c, &d}) ASSERT_TRUE(storage_->save_release(*r).ok());
  // Releases created at the same time are ordered by descending id, which puts c before b and d
  // before a.
  EXPECT_EQ(ids_of(*storage_->list_releases()), (std::vector<std::string>{"c", "b", "d", "a"}));
  EXPECT_EQ(**storage_->load_release("a"), a);
  EXPECT_EQ(**storage_->load_release("d"), d);
  // Only a contributes: b is a draft, c is rejected, and d is signed but lists no runs.
  EXPECT_EQ(*storage_->held_run_ids(), (HeldRunIds{"r1", "r2", "gone"}));

  // Saving again replaces the whole list of runs. The single row left shows that the old entries
  // at index 1 and 2 are gone, and with the status no longer signed nothing is held.
  a.runIds = {"r9"};
  a.status = "rejected";
  ASSERT_TRUE(storage_->save_release(a).ok());
  EXPECT_EQ(query(db(), "SELECT idx || ':' || run_id FROM release_runs WHERE release_id = 'a'"),
            std::vector<std::string>{"0:r9"});
  EXPECT_TRUE(storage_->held_run_ids()->empty());
}

}  // namespace
}  // namespace storage
