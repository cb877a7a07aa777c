// The storage contract: one table of cases, each run against both implementations of
// RunStorage over a fresh report folder. A case states what every implementation must
// answer; where the two implementations are meant to differ, the case avoids the input
// that tells them apart (noted at the case).
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "report/cross_run.h"
#include "storage/audit.h"
#include "storage/files_storage.h"
#include "storage/release.h"
#include "storage/run_storage.h"
#include "storage/sqlite_storage.h"
#include "storage/storage.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

// The name does double duty: it starts the test's name and, in the Holds test, decides whether
// runs.db is expected in the folder. Renaming "Sqlite" therefore means changing that comparison
// too.
struct Backend {
  const char* name;
  std::function<std::unique_ptr<RunStorage>(const fs::path&)> make;
};

// The clock both backends date new runs by; it stands still.
const test_support::FakeClock& contract_clock() {
  // A function-local static, so the reference handed to each storage stays valid for every test.
  // The quarter second in the value shows up again in the command line case, as ".250" in the
  // run's time stamp.
  static const test_support::FakeClock clock(*common::time_text::parse_rfc3339("2024-03-05T14:07:09.25Z"));
  return clock;
}

// Made as the dashboard makes them, by the storage choice.
std::unique_ptr<RunStorage> created(const fs::path& dir, bool use_sqlite) {
  // A failed creation is recorded here and turned into a null pointer, because ASSERT macros can't
  // be used in a function that returns a value. Holds asserts on the pointer before it uses it.
  auto s = create_storage(dir, use_sqlite, contract_clock());
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return s.ok() ? std::move(*s) : nullptr;
}

// Entries are referred to by address from backends(), so this must stay an object that lives as
// long as the program.
const Backend kBackends[] = {
    {"Files", [](const fs::path& dir) { return created(dir, false); }},
    {"Sqlite", [](const fs::path& dir) { return created(dir, true); }},
};

// A report with `tests` specs in one file, the first `failed` of them unexpected.
report::Report report_of(int tests, int failed = 0) {
  // The fixed names here make up the test keys the cases spell out: file, title and project joined
  // by "::", as in "e2e/cart.spec.ts::test 1::chromium". Test i lasts 5 + i ms. `failed` must not
  // exceed `tests`, or the difference cast to unsigned below wraps to a huge count. For example
  // report_of(3, 1) has test 0 unexpected, tests 1 and 2 expected, and stats of 2 and 1.
  report::Report r;
  report::Suite suite;
  suite.title = "cart.spec.ts";
  suite.file = "e2e/cart.spec.ts";
  for (int i = 0; i < tests; ++i) {
    report::Spec spec;
    spec.title = "test " + std::to_string(i);
    spec.tags = {"@smoke"};
    report::Test t;
    t.projectName = "chromium";
    t.status = i < failed ? "unexpected" : "expected";
    report::TestResult res;
    res.duration = 5 + i;
    t.results.push_back(res);
    spec.tests.push_back(t);
    suite.specs.push_back(spec);
  }
  r.suites.push_back(suite);
  r.stats.expected = static_cast<std::uint32_t>(tests - failed);
  r.stats.unexpected = static_cast<std::uint32_t>(failed);
  r.stats.duration = 100;
  return r;
}

// An absent workflow or env ({}) and an empty one ("") are different stored values, and cases use
// both on purpose to check that filters treat them alike.
report::SavedRun run_of(std::string id, std::string ts, std::optional<std::string> workflow = {},
                        std::optional<std::string> env = {}, int tests = 2, int failed = 0) {
  report::SavedRun run;
  run.id = std::move(id);
  run.timestamp = std::move(ts);
  run.workflow = std::move(workflow);
  run.env = std::move(env);
  run.report = report_of(tests, failed);
  return run;
}

// The status matters most to callers: the cases expect only "signed" releases to hold their runs.
// The run ids need not belong to stored runs.
storage::Release release_of(std::string id, std::string status, std::vector<std::string> runs,
                            std::string created = "2024-06-01T00:00:00+00:00") {
  storage::Release r;
  r.id = std::move(id);
  r.name = "R " + r.id;
  r.status = std::move(status);
  r.createdBy = "alice";
  r.createdAt = std::move(created);
  r.runIds = std::move(runs);
  return r;
}

// Works for any row type with an `id`: runs, stubs, summaries and releases. A failed load is
// recorded as a test failure and gives an empty list, so the caller's comparison still runs
// without touching a missing value.
template <class T>
std::vector<std::string> ids(const common::Result<std::vector<T>>& rows) {
  EXPECT_TRUE(rows.ok()) << rows.error().to_string();
  std::vector<std::string> out;
  if (rows.ok()) {
    for (const auto& r : *rows) out.push_back(r.id);
  }
  return out;
}

// Holds references only, so it is usable just while the storage and folder owned by the running
// test exist.
struct Env {
  const RunStorage& s;
  const fs::path& dir;
  // The ASSERT leaves only this function: after a failed store the calling case goes on, with the
  // failure already recorded. Storing the same id twice is fine, since create_directories accepts
  // a folder that is there.
  void store(const report::SavedRun& run, const std::optional<std::vector<StepInfo>>& steps = std::nullopt) const {
    auto st = s.persist_run(run, steps);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    // Both implementations keep the run folder; the pipeline creates it first.
    fs::create_directories(dir / run.id);
  }
};

// The check returns void, which is what lets the case bodies use ASSERT macros to stop early.
struct ContractCase {
  const char* name;
  std::function<void(const Env&)> check;
};

// The rows visit_test_rows hands over, as "run position|key|status|duration|error".
std::vector<std::string> visited(const RunStorage& s, const std::vector<std::string>& run_ids, RowSelection selection) {
  // Only the id of each stub is filled in, so the rows expected by the caller must follow from ids
  // alone.
  std::vector<RunStub> stubs;
  for (const auto& id : run_ids) stubs.push_back(RunStub{id, "", std::nullopt, 0, 0});
  // Pointers are taken in a second loop, once `stubs` has stopped growing: a push_back that
  // reallocates would leave earlier pointers dangling.
  std::vector<const RunStub*> order;
  for (const auto& stub : stubs) order.push_back(&stub);
  std::vector<std::string> out;
  // Fields are copied into an owned string within the callback, so nothing refers to the row view
  // after it returns. A missing message is written "-", an empty one as nothing after the last
  // bar, which keeps the two apart in the expected rows.
  auto st = s.visit_test_rows(order, selection, [&](std::size_t run, const TestRowView& row) {
    out.push_back(std::to_string(run) + "|" + std::string(row.key) + "|" + std::string(row.status) + "|" +
                  std::to_string(static_cast<int>(row.duration_ms)) + "|" +
                  (row.error_message ? std::string(*row.error_message) : "-"));
  });
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  return out;
}

// Each entry runs on a storage and folder of its own, so cases can reuse the same ids and don't
// depend on their order in the table.
const ContractCase kCases[] = {
    {"TestRowsOfGivenRunsAreVisitedInTheOrderGiven",
     [](const Env& e) {
       // Two of three tests fail: test 0 and test 1 are unexpected, and test 2 is made flaky
       // below.
       report::SavedRun one = run_of("2024-01-01_00-00-01", "2024-01-01T00:00:01+00:00", {}, {}, 3, 2);
       auto& tests = one.report.suites[0].specs;
       // Colour codes and everything from the line break on must go, leaving "boom".
       tests[0].tests[0].results[0].errors = {{"\x1b[31mboom\x1b[0m\r\nstack"}};
       // The first error has no message at all and the second starts with a line break, so its
       // first line is empty. The expected message is present but empty, not absent.
       tests[1].tests[0].results[0].errors = {{std::nullopt}, {"\nsecond line only"}};
       tests[2].tests[0].status = "flaky";
       tests[2].tests[0].results[0].errors = {{"flaky message"}};
       e.store(one);
       e.store(run_of("2024-01-01_00-00-02", "2024-01-01T00:00:02+00:00", {}, {}, 1));
       const std::string k = "e2e/cart.spec.ts::test ";
       // The unknown id in the middle gives no rows but keeps its position, so the third run is
       // reported as 2, not 1. The flaky test has an error message, yet its row is expected
       // without one.
       EXPECT_EQ(
           visited(e.s, {"2024-01-01_00-00-02", "2024-01-01_00-00-09", "2024-01-01_00-00-01"}, RowSelection::kAll),
           (std::vector<std::string>{"0|" + k + "0::chromium|expected|5|-", "2|" + k + "0::chromium|unexpected|5|boom",
                                     "2|" + k + "1::chromium|unexpected|6|", "2|" + k + "2::chromium|flaky|7|-"}));
       // With the ids swapped, the run with failures is now position 0. The flaky and expected
       // tests drop out, while the failure with an empty message stays.
       EXPECT_EQ(visited(e.s, {"2024-01-01_00-00-01", "2024-01-01_00-00-02"}, RowSelection::kFailedWithMessage),
                 (std::vector<std::string>{"0|" + k + "0::chromium|unexpected|5|boom",
                                           "0|" + k + "1::chromium|unexpected|6|"}));
     }},
    {"StoredRunReadsBackWholeWithItsRowsAndSteps",
     [](const Env& e) {
       report::SavedRun run = run_of("2024-01-01_00-00-01", "2024-01-01T00:00:01+00:00", "wf", "staging", 3, 1);
       run.workflow_name = "Nightly";
       // Zero, not absent: a storage that treats 0 as "no attempt" would fail the whole-run
       // comparison below.
       run.retry_attempt = 0;
       run.project_version = "1.0.0";
       std::vector<StepInfo> steps{{1, "chromium", false, "step-1-chromium"}};
       e.store(run, steps);
       // The first star takes the value out of the Result, the second out of the optional inside
       // it. An unknown id is a successful load with an empty optional, as the checks with the id
       // ending in 09 show.
       EXPECT_EQ(**e.s.load_run(run.id), run);
       // Without its report: every other field as stored.
       report::SavedRun head = run;
       head.report = report::Report{};
       EXPECT_EQ(**e.s.load_run_without_report(run.id), head);
       EXPECT_FALSE(e.s.load_run_without_report("2024-01-01_00-00-09")->has_value());
       EXPECT_EQ(*e.s.load_run_tests(run.id), report::run_tests_of(run));
       EXPECT_EQ(*e.s.load_steps(run.id), steps);
       // Stored again with steps: the new list replaces the old one.
       std::vector<StepInfo> two{{1, "a", true, "step-1-a"}, {2, "b", true, "step-2-b"}};
       e.store(run, two);
       EXPECT_EQ(*e.s.load_steps(run.id), two);
       EXPECT_FALSE(e.s.load_run("2024-01-01_00-00-09")->has_value());
       EXPECT_TRUE(e.s.load_run_tests("2024-01-01_00-00-09")->empty());
       EXPECT_TRUE(e.s.load_steps("2024-01-01_00-00-09")->empty());
     }},
    {"RunIdsThatCannotNameAFolderAreRefused",
     [](const Env& e) {
       // The report folder also holds things that are not runs, such as runs.db and _archive, so a
       // run id must not collide with them, climb out of the folder, name a nested path or be
       // empty.
       for (std::string bad : {"a/b", "..", "_audit", "runs.db", ""}) {
         auto st = e.s.persist_run(run_of(bad, "2024-01-01T00:00:00+00:00"), std::nullopt);
         ASSERT_FALSE(st.ok()) << bad;
         EXPECT_EQ(st.error().to_string(), "Invalid run id \"" + bad + "\"");
         // Writing a bad id is an error, but reading one is answered as "not found", so the Result
         // here is ok and its optional empty.
         EXPECT_FALSE(e.s.load_run(bad)->has_value());
         EXPECT_FALSE(e.s.has_html_report(bad));
         EXPECT_FALSE(e.s.has_allure_report(bad));
         EXPECT_FALSE(e.s.run_dir(bad).has_value());
         EXPECT_FALSE(e.s.html_report_path(bad).has_value());
       }
       EXPECT_TRUE(e.s.load_run_summaries()->empty());
     }},
    {"WindowsAndSummariesAreOldestFirst",
     [](const Env& e) {
       // Stored as c, a, b, d, so the order a, b, c, d can't come from the order of storing.
       e.store(run_of("c", "2024-01-03T00:00:00+00:00", "wf", "staging"));
       e.store(run_of("a", "2024-01-01T00:00:00+00:00"));
       e.store(run_of("b", "2024-01-02T00:00:00+00:00", "", ""));
       e.store(run_of("d", "2024-01-04T00:00:00+00:00", "wf"));
       using V = std::vector<std::string>;
       EXPECT_EQ(ids(e.s.load_runs_in_window({}, {}, {})), (V{"a", "b", "c", "d"}));
       // The lower bound is inclusive: b lies exactly on it and is returned.
       EXPECT_EQ(ids(e.s.load_runs_in_window("2024-01-02T00:00:00+00:00", {}, {})), (V{"b", "c", "d"}));
       // {} means no filter, while "" selects runs whose workflow is absent (a) or empty (b). The
       // env filter below follows the same rule.
       EXPECT_EQ(ids(e.s.load_runs_in_window({}, "", {})), (V{"a", "b"}));
       EXPECT_EQ(ids(e.s.load_runs_in_window({}, "wf", {})), (V{"c", "d"}));
       EXPECT_EQ(ids(e.s.load_runs_in_window({}, {}, "")), (V{"a", "b", "d"}));
       EXPECT_EQ(ids(e.s.load_run_stubs_in_window({}, "wf", "")), (V{"d"}));
       EXPECT_EQ(ids(e.s.load_run_summaries()), (V{"a", "b", "c", "d"}));
       EXPECT_EQ(ids(e.s.load_run_summaries_by_workflow("")), (V{"a", "b"}));
       EXPECT_EQ(ids(e.s.load_run_summaries_by_workflow("wf")), (V{"c", "d"}));
       // Absent and empty environments are counted together: a, b and d make 3. From January 3 on
       // only c and d remain, one for each entry.
       EXPECT_EQ(*e.s.list_run_environments({}), (std::vector<RunEnvironment>{{"", 3}, {"staging", 1}}));
       EXPECT_EQ(*e.s.list_run_environments("2024-01-03T00:00:00+00:00"),
                 (std::vector<RunEnvironment>{{"", 1}, {"staging", 1}}));
     }},
    {"SummariesCarryTheReportFlagsAndTheCounts",
     [](const Env& e) {
       e.store(run_of("2024-01-01_00-00-01", "2024-01-01T00:00:01+00:00", {}, {}, 4, 1));
       e.store(run_of("2024-01-01_00-00-02", "2024-01-01T00:00:02+00:00"));
       // Written after the runs were stored, so the flags must reflect what is in the folders when
       // the summaries are loaded, not when the run was saved.
       test_support::write_file(e.dir / "2024-01-01_00-00-01/html-report/index.html", "x");
       test_support::write_file(e.dir / "2024-01-01_00-00-02/allure-report/index.html", "x");
       auto s = e.s.load_run_summaries();
       ASSERT_TRUE(s.ok());
       ASSERT_EQ(s->size(), 2u);
       EXPECT_EQ((*s)[0].total, 4u);
       EXPECT_EQ((*s)[0].failed, 1u);
       EXPECT_TRUE((*s)[0].has_html_report && !(*s)[0].has_allure_report);
       EXPECT_TRUE(!(*s)[1].has_html_report && (*s)[1].has_allure_report);
     }},
    {"ListHeadIsTheCountAndTheLastSummaryOfItsSelection",
     [](const Env& e) {
       // Two runs share each time stamp, stored out of id order: the head's last run is
       // the list's last one all the same.
       e.store(run_of("2024-01-01_00-00-04", "2024-01-02T00:00:00+00:00", "wf", "staging"));
       e.store(run_of("2024-01-01_00-00-03", "2024-01-02T00:00:00+00:00", "wf"));
       e.store(run_of("2024-01-01_00-00-02", "2024-01-01T00:00:00+00:00", "", "staging"));
       e.store(run_of("2024-01-01_00-00-01", "2024-01-01T00:00:00+00:00"));
       test_support::write_file(e.dir / "2024-01-01_00-00-03/html-report/index.html", "x");
       test_support::write_file(e.dir / "2024-01-01_00-00-01/allure-report/index.html", "x");
       using Opt = std::optional<std::string>;
       // Includes selections that match nothing, such as "none" and "wf" with "prod", where the
       // head must equal a default RunListHead with a count of 0.
       const std::pair<Opt, Opt> selections[] = {
           {{}, {}}, {"wf", {}}, {"", {}},        {"none", {}},   {{}, "staging"},
           {{}, ""}, {"wf", ""}, {"", "staging"}, {"wf", "prod"},
       };
       // Each head as the list gives it, also after the stored runs change under it.
       auto check_heads = [&](const std::string& when) {
         for (const auto& [workflow, env] : selections) {
           const std::string what = when + ": " + workflow.value_or("(all)") + " / " + env.value_or("(all)");
           // The list call can filter by workflow only, so the env is applied by hand in the loop,
           // with an absent env counted as "".
           auto list = workflow ? e.s.load_run_summaries_by_workflow(*workflow) : e.s.load_run_summaries();
           ASSERT_TRUE(list.ok()) << what;
           RunListHead expected;
           for (const report::RunSummary& s : *list) {
             if (env && s.env.value_or("") != *env) continue;
             // The last-run fields are overwritten on each match, so after the loop they describe
             // the last one. For "wf" with "staging", the first check counts 1 and ends on the run
             // ending in 04.
             ++expected.count;
             expected.last_id = s.id;
             expected.last_has_html_report = s.has_html_report;
             expected.last_has_allure_report = s.has_allure_report;
           }
           auto head = e.s.load_run_list_head(workflow, env);
           ASSERT_TRUE(head.ok()) << what;
           EXPECT_EQ(*head, expected) << what;
         }
       };
       check_heads("stored");
       // Newer than all the others, so both the count and the last run change for the selections
       // it matches.
       e.store(run_of("2024-01-01_00-00-05", "2024-01-03T00:00:00+00:00", "wf", "staging"));
       check_heads("one more");
       // The cutoff is noon of January 1, which removes the two runs stamped at midnight that day
       // and empties the selections with workflow "".
       ASSERT_TRUE(e.s.prune("2024-01-01T12:00:00+00:00").ok());
       check_heads("pruned");
       // No run is stored or removed here, only a file added to the newest run's folder. A head
       // that remembered its flags from an earlier call would fail.
       test_support::write_file(e.dir / "2024-01-01_00-00-05/allure-report/index.html", "x");
       check_heads("with a report");
     }},
    {"LastGreenRunIsTheGreatestEarlierIdWithoutFailures",
     [](const Env& e) {
       // Ids are ordered as text, so "_10" and "_11" come before "_2". Going back from "_2", "_11"
       // has a failure and is passed over, which leaves "_10". Ordering the suffixes as numbers
       // would give the id without a suffix instead.
       e.store(run_of("2024-05-01_10-00-00", "2024-05-01T10:00:00+00:00", "wf"));
       e.store(run_of("2024-05-01_10-00-00_10", "2024-05-01T10:00:00+00:00", "wf"));
       e.store(run_of("2024-05-01_10-00-00_11", "2024-05-01T10:00:00+00:00", "wf", {}, 2, 1));
       e.store(run_of("2024-05-01_10-00-00_2", "2024-05-01T10:00:00+00:00", "wf"));
       auto green = e.s.load_last_green_run("2024-05-01_10-00-00_2", "wf", std::nullopt);
       ASSERT_TRUE(green.ok() && green->has_value());
       EXPECT_EQ((*green)->id, "2024-05-01_10-00-00_10");
       EXPECT_FALSE(e.s.load_last_green_run("2024-05-01_10-00-00_2", "wf", "x")->has_value());
       // Nothing precedes the smallest id, and the run itself doesn't count although it has no
       // failures.
       EXPECT_FALSE(e.s.load_last_green_run("2024-05-01_10-00-00", "wf", {})->has_value());
     }},
    // Runs without a workflow and with an empty one are one entry in files and two in the
    // database, and only the database cleans retry marks: neither is used here.
    {"WorkflowsComeMostRecentlyRunFirstWithTheNewestName",
     [](const Env& e) {
       auto named = [&](std::string id, std::string ts, std::string wf, std::string name) {
         report::SavedRun r = run_of(std::move(id), std::move(ts), std::move(wf));
         r.workflow_name = std::move(name);
         e.store(r);
       };
       // Workflow "a" has both the oldest and the newest run. It must come before "b" because of
       // r3, and carry the name given by r3 rather than r1.
       named("r1", "2024-01-01T00:00:01+00:00", "a", "Old A");
       named("r2", "2024-01-01T00:00:02+00:00", "b", "B");
       named("r3", "2024-01-01T00:00:03+00:00", "a", "New A");
       EXPECT_EQ(*e.s.list_run_workflows(), (std::vector<RunWorkflow>{{"a", "New A"}, {"b", "B"}}));
     }},
    {"TestHistoryIsNewestRunFirstAndLimited",
     [](const Env& e) {
       // The three runs have an absent, a "staging" and an empty env, so the "" filter below must
       // find r3 and r1 but not r2.
       e.store(run_of("r1", "2024-01-01T00:00:00+00:00", {}, {}));
       e.store(run_of("r2", "2024-01-02T00:00:00+00:00", {}, "staging"));
       e.store(run_of("r3", "2024-01-03T00:00:00+00:00", {}, ""));
       const std::string key = "e2e/cart.spec.ts::test 1::chromium";
       auto runs_of = [&](std::optional<std::string> env, std::size_t limit) {
         std::vector<std::string> out;
         auto rows = e.s.load_test_history(key, env, limit);
         EXPECT_TRUE(rows.ok());
         for (const auto& t : *rows) {
           EXPECT_EQ(t.test_key, key);
           out.push_back(t.run_id);
         }
         return out;
       };
       EXPECT_EQ(runs_of({}, 2), (std::vector<std::string>{"r3", "r2"}));
       EXPECT_EQ(runs_of("", 10), (std::vector<std::string>{"r3", "r1"}));
       EXPECT_EQ(runs_of("staging", 10), std::vector<std::string>{"r2"});
       // A limit of 0 means no rows, not an unlimited list.
       EXPECT_TRUE(runs_of({}, 0).empty());
       EXPECT_TRUE(e.s.load_test_history("no such key", {}, 10)->empty());
     }},
    {"CatalogsOfAWindowAndOfGivenRunsAgree",
     [](const Env& e) {
       // Three tests here and two in the later run give a catalog of three entries: tests 0 and 1
       // were seen in both runs, test 2 only in r1.
       report::SavedRun a = run_of("r1", "2024-01-01T00:00:00+00:00", "wf", {}, 3, 1);
       // The retry mark is dropped before names are gathered, so both runs contribute the single
       // name "Nightly".
       a.workflow_name = "Nightly (retry 1)";
       report::SavedRun b = run_of("r2", "2024-01-02T00:00:00+00:00", "wf", "staging", 2);
       b.workflow_name = "Nightly";
       e.store(a);
       e.store(b);
       auto all = e.s.load_catalog({}, {});
       ASSERT_TRUE(all.ok());
       ASSERT_EQ(all->size(), 3u);
       EXPECT_EQ((*all)[0].runs, 2u);
       EXPECT_EQ((*all)[0].lastRunId, "r2");
       EXPECT_EQ((*all)[0].firstSeen, "2024-01-01T00:00:00+00:00");
       EXPECT_EQ((*all)[0].workflows, std::vector<std::string>{"Nightly"});
       // An id with no stored run is skipped without an error and doesn't change the result.
       EXPECT_EQ(*e.s.load_catalog_of_runs({"r1", "r2", "missing"}), *all);
       EXPECT_EQ(*e.s.load_catalog("2024-01-02T00:00:00+00:00", {}), *e.s.load_catalog_of_runs({"r2"}));
       EXPECT_EQ(*e.s.load_catalog({}, ""), *e.s.load_catalog_of_runs({"r1"}));
       EXPECT_TRUE(e.s.load_catalog_of_runs({})->empty());
     }},
    {"ReleasesListNewestFirstAndOnlySignedOnesHoldRuns",
     [](const Env& e) {
       // Holding goes by the release alone: "never-stored" is listed as held although no such run
       // exists.
       auto a = release_of("a", "signed", {"r1", "never-stored"}, "2024-01-01T00:00:00+00:00");
       a.signedBy = "bob";
       a.packSha256 = std::string(64, 'a');
       auto b = release_of("b", "draft", {"r2"}, "2024-01-02T00:00:00+00:00");
       auto c = release_of("c", "rejected", {"r3"}, "2024-01-02T00:00:00+00:00");
       for (const auto* r : {&a, &b, &c}) ASSERT_TRUE(e.s.save_release(*r).ok());
       // b and c share a creation time, and c is expected ahead of b.
       EXPECT_EQ(ids(e.s.list_releases()), (std::vector<std::string>{"c", "b", "a"}));
       EXPECT_EQ(**e.s.load_release("a"), a);
       EXPECT_FALSE(e.s.load_release("zz")->has_value());
       EXPECT_FALSE(e.s.load_release("../a")->has_value());
       EXPECT_EQ(*e.s.held_run_ids(), (HeldRunIds{"r1", "never-stored"}));
       // Saving under an existing id replaces the release, run list included: r1 is gone rather
       // than joined by r9, and the list still has three entries.
       a.runIds = {"r9"};
       ASSERT_TRUE(e.s.save_release(a).ok());
       EXPECT_EQ((*e.s.load_release("a"))->runIds, std::vector<std::string>{"r9"});
       EXPECT_EQ(ids(e.s.list_releases()).size(), 3u);
       auto bad = e.s.save_release(release_of("Bad/Id", "draft", {}));
       ASSERT_FALSE(bad.ok());
       EXPECT_EQ(bad.error().to_string(), "Invalid release id \"Bad/Id\"");
     }},
    {"RecordedReleasesFormOneVerifiableChain",
     [](const Env& e) {
       // Each call must both save the release and append an event whose prevHash is the hash of
       // the one before. The first event has no predecessor, so its prevHash is 64 zero digits.
       auto r = release_of("rel", "draft", {"r1"});
       auto first =
           e.s.record_release(r, "2024-01-01T00:00:00+00:00", "alice", "release.created", R"({"name":"R rel"})");
       ASSERT_TRUE(first.ok()) << first.error().to_string();
       EXPECT_EQ(first->seq, 1u);
       EXPECT_EQ(first->prevHash, std::string(64, '0'));
       EXPECT_EQ(first->target, "rel");
       r.status = "signed";
       auto second = e.s.record_release(r, "2024-01-02T00:00:00+00:00", "bob", "release.signed", "{}");
       ASSERT_TRUE(second.ok());
       EXPECT_EQ(second->seq, 2u);
       EXPECT_EQ(second->prevHash, first->hash);
       EXPECT_EQ(*e.s.load_audit_events(), (std::vector<storage::AuditEvent>{*first, *second}));
       EXPECT_EQ((*e.s.load_release("rel"))->status, "signed");
       EXPECT_EQ(*e.s.held_run_ids(), HeldRunIds{"r1"});
       // The refused id must leave no trace in the log, so the count of events stays at 2.
       EXPECT_FALSE(e.s.record_release(release_of("NO", "draft", {}), "t", "u", "a", "{}").ok());
       EXPECT_EQ(e.s.load_audit_events()->size(), 2u);
     }},
    // Every run here has its folder: file prune counts the folders it removed, the
    // database counts the rows it deleted.
    {"PruneRemovesExpiredRunsThatNoSignedReleaseHolds",
     [](const Env& e) {
       // Only the first of these runs may go: the second is held by a signed release, the third
       // has no time stamp to compare and the fourth is newer than the cutoff. The draft release
       // naming the first run doesn't protect it.
       e.store(run_of("2024-01-01_00-00-01", "2024-01-01T00:00:01+00:00"));
       e.store(run_of("2024-01-01_00-00-02", "2024-01-01T00:00:02+00:00"));
       e.store(run_of("2024-01-01_00-00-03", ""));
       e.store(run_of("2024-07-01_00-00-00", "2024-07-01T00:00:00+00:00"));
       ASSERT_TRUE(e.s.save_release(release_of("keep", "signed", {"2024-01-01_00-00-02"})).ok());
       ASSERT_TRUE(e.s.save_release(release_of("loose", "draft", {"2024-01-01_00-00-01"})).ok());
       // A cutoff before every dated run removes nothing, which also shows that an empty time
       // stamp isn't taken for a very old one.
       EXPECT_EQ(*e.s.prune("2023-01-01T00:00:00+00:00"), 0u);
       EXPECT_EQ(*e.s.prune("2024-06-01T00:00:00+00:00"), 1u);
       // The run without a time stamp sorts ahead of the dated ones, though its id is greater than
       // that of the held run.
       EXPECT_EQ(ids(e.s.load_run_summaries()),
                 (std::vector<std::string>{"2024-01-01_00-00-03", "2024-01-01_00-00-02", "2024-07-01_00-00-00"}));
       EXPECT_FALSE(fs::exists(e.dir / "2024-01-01_00-00-01"));
       EXPECT_TRUE(e.s.load_run_tests("2024-01-01_00-00-01")->empty());
     }},
    {"ArchivePacksExpiredRunsWithTheirRecords",
     [](const Env& e) {
       e.store(run_of("2024-01-01_00-00-01", "2024-01-01T00:00:01+00:00"),
               std::vector<StepInfo>{{1, "a", true, "step-1-a"}});
       e.store(run_of("2024-01-01_00-00-02", "2024-01-01T00:00:02+00:00"));
       e.store(run_of("2024-07-01_00-00-00", "2024-07-01T00:00:00+00:00"));
       ASSERT_TRUE(e.s.save_release(release_of("keep", "signed", {"2024-01-01_00-00-02"})).ok());
       test_support::write_file(e.dir / "2024-01-01_00-00-01/html-report/index.html", "x");
       // Archiving spares held runs as prune does. The count is 1 for the packed run, and the
       // repeated call below finds nothing left to pack, so it returns 0.
       EXPECT_EQ(*e.s.archive("2024-06-01T00:00:00+00:00"), 1u);
       EXPECT_TRUE(fs::exists(e.dir / "_archive/2024-01-01_00-00-01.zip"));
       EXPECT_FALSE(fs::exists(e.dir / "2024-01-01_00-00-01"));
       EXPECT_EQ(ids(e.s.load_run_summaries()),
                 (std::vector<std::string>{"2024-01-01_00-00-02", "2024-07-01_00-00-00"}));
       EXPECT_EQ(*e.s.archive("2024-06-01T00:00:00+00:00"), 0u);
     }},
    {"CliRunsAreStoredWithANewIdAndTheCopiedHtmlReport",
     [](const Env& e) {
       // The output folder sits beside the report folder, not in it, so the HTML report found
       // later under the run's id must have been brought over.
       test_support::write_file(e.dir.parent_path() / "out/html-report/index.html", "<html>");
       CliRunMeta meta;
       meta.env = ".env_blank";
       meta.config = "playwright.config.ts";
       auto run = e.s.persist_cli_run(e.dir.parent_path() / "out", report_of(1), meta);
       ASSERT_TRUE(run.ok()) << run.error().to_string();
       // The id and the time stamp come from one reading of the storage's clock.
       EXPECT_EQ(run->id, "2024-03-05_14-07-09");
       // The milliseconds are written with three digits and the zone as an offset, so ".25Z"
       // becomes ".250+00:00".
       EXPECT_EQ(run->timestamp, "2024-03-05T14:07:09.250+00:00");
       EXPECT_EQ(run->env, ".env_blank");
       EXPECT_FALSE(run->workflow.has_value());
       EXPECT_EQ(**e.s.load_run(run->id), *run);
       EXPECT_TRUE(e.s.has_html_report(run->id));
       auto other = e.s.allocate_run_dir();
       ASSERT_TRUE(other.ok());
       EXPECT_EQ(other->id(), "2024-03-05_14-07-09_2");  // the same second: the next free name
       EXPECT_EQ(other->path(), e.dir / other->id());
     }},
};

// Parameters are pointers into the two tables, so a test refers to its entry instead of copying
// the functions in it.
class StorageContract : public testing::TestWithParam<std::tuple<const Backend*, const ContractCase*>> {};

TEST_P(StorageContract, Holds) {
  const auto& [backend, contract] = GetParam();
  test_support::TempDir tmp;
  // A subfolder of the temporary one, which gives cases a parent folder they may write to without
  // touching the report folder.
  const fs::path dir = tmp / "reports";
  fs::create_directories(dir);
  // Declared after `tmp`, so the storage is destroyed first, while its folder still exists.
  std::unique_ptr<RunStorage> storage = backend->make(dir);
  ASSERT_TRUE(storage);
  // Confirms that the choice of backend took effect: the database file exists right after creation
  // for Sqlite and must not exist for Files.
  EXPECT_EQ(fs::exists(dir / "runs.db"), std::string(backend->name) == "Sqlite");
  EXPECT_EQ(storage->report_dir(), dir);
  contract->check(Env{*storage, dir});
}

// The loop variable has to be a reference: the address of a copy would dangle as soon as the loop
// moved on. The same goes for cases().
std::vector<const Backend*> backends() {
  std::vector<const Backend*> out;
  for (const auto& b : kBackends) out.push_back(&b);
  return out;
}
std::vector<const ContractCase*> cases() {
  std::vector<const ContractCase*> out;
  for (const auto& c : kCases) out.push_back(&c);
  return out;
}

// Combine pairs each backend with each case, so a new table entry runs against both without
// further registration.
INSTANTIATE_TEST_SUITE_P(BothBackends, StorageContract,
                         testing::Combine(testing::ValuesIn(backends()), testing::ValuesIn(cases())),
                         [](const testing::TestParamInfo<StorageContract::ParamType>& info) {
                           // Yields names such as "Sqlite_WindowsAndSummariesAreOldestFirst".
                           // GoogleTest wants these unique and made of letters, digits and
                           // underscores, so the names in both tables must keep to that.
                           return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param)->name;
                         });

}  // namespace
}  // namespace storage
