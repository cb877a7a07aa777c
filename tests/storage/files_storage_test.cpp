/*
 * Runs the file storage against real temporary folders and checks both what it answers and what it
 * leaves on disk. A run is a folder with run.json as its record; beside it lie a head for listings
 * and a digest of rows for history, both of which can be made again from the record. Many tests
 * therefore change files by hand between calls and expect the answers to follow the record.
 * Releases decide which runs retention may remove, and the audit log has to stay a readable chain.
 * The last tests repeat the writes on a full disk and expect the earlier records to survive.
 */
#include "storage/files_storage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "config/velmora_file.h"
#include "report/cross_run.h"
#include "storage/python_check.h"
#include "storage/storage.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using report::SavedRun;
using storage::FilesStorage;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The statistics and the rows are set apart from each other: `failed` goes into stats.unexpected,
// while the one test is "expected" whatever its value. A run made with failed = 2 therefore lists
// two failures and still has a single passing row, whose key is f::t::p.
SavedRun make_run(std::string id, std::string ts, std::optional<std::string> workflow = std::nullopt,
                  std::optional<std::string> env = std::nullopt, std::uint32_t failed = 0) {
  SavedRun run;
  run.id = std::move(id);
  run.timestamp = std::move(ts);
  run.workflow = std::move(workflow);
  run.env = std::move(env);
  run.report.stats.unexpected = failed;
  auto r = report::read_report(
      R"({"suites":[{"title":"f","specs":[{"title":"t","tags":["@x"],"tests":[{"projectName":"p","status":"expected","results":[{"duration":5}]}]}]}]})");
  // Just the suites are taken over. Assigning the whole parsed report would wipe the failure count
  // set above.
  run.report.suites = r->suites;
  return run;
}

// Releases made with the default time are created at the same moment, so their order in a list
// then depends on the id.
storage::Release make_release(std::string id, std::string status, std::vector<std::string> runs,
                              std::string created = "2025-01-01T00:00:00.000Z") {
  storage::Release r;
  r.id = std::move(id);
  r.name = "R";
  r.status = std::move(status);
  r.createdBy = "alice";
  r.createdAt = std::move(created);
  r.runIds = std::move(runs);
  return r;
}

std::vector<std::string> ids(const std::vector<SavedRun>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.id);
  return out;
}

// storage_ is built from the path of dir_, and members are initialised in the order of their
// declaration, so dir_ has to stay first. The reverse order of destruction also means the folder
// outlives the storage.
class FilesStorageTest : public testing::Test {
 protected:
  // A failed ASSERT returns from this helper alone; the test that called it goes on.
  void store(const SavedRun& run) { ASSERT_TRUE(storage_.persist_run(run, std::nullopt).ok()); }
  TempDir dir_;
  FilesStorage storage_{dir_.path()};
};

TEST_F(FilesStorageTest, StoresAndListsRunsByTheirRecordedIds) {
  // The newer run is stored first, so the expected order comes from sorting and not from the order
  // of writing.
  store(make_run("2024-01-02_00-00-00", "2024-01-02T00:00:00+00:00"));
  store(make_run("2024-01-01_00-00-00", "2024-01-01T00:00:00+00:00"));
  // A copy made by hand under another name keeps its stored id.
  write_file(dir_ / "copy/run.json", report::to_pretty(make_run("2023-12-31_00-00-00", "2023-12-31T00:00:00+00:00")));
  // A record that does not parse is left out of the list, while asking for that run by name below
  // is an error. The empty folder made next is a different case: it has no record, and loading it
  // gives "no run" without an error.
  write_file(dir_ / "2024-01-03_00-00-00/run.json", "{ not json");
  fs::create_directories(dir_ / "2024-01-04_00-00-00");
  auto runs = storage_.load_runs();
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(ids(*runs),
            (std::vector<std::string>{"2023-12-31_00-00-00", "2024-01-01_00-00-00", "2024-01-02_00-00-00"}));
  // The argument is the folder's name, and the id in the answer is the one stored in the record.
  EXPECT_EQ(storage_.load_run("copy")->value().id, "2023-12-31_00-00-00");
  EXPECT_FALSE(storage_.load_run("2024-01-03_00-00-00").ok());
  EXPECT_FALSE(storage_.load_run("2024-01-04_00-00-00")->has_value());
  // A name that leads out of the report folder is answered like an unknown run.
  EXPECT_FALSE(storage_.load_run("../x")->has_value());
  EXPECT_EQ(read_file(dir_ / "2024-01-01_00-00-00/run.json"),
            report::to_pretty(make_run("2024-01-01_00-00-00", "2024-01-01T00:00:00+00:00")));
  // The audit folder uses this name, so a run may not be stored under it.
  EXPECT_FALSE(storage_.persist_run(make_run("_audit", "t"), std::nullopt).ok());
  // A report folder that does not exist yet counts as one without runs.
  FilesStorage missing(dir_ / "no/such/folder");
  EXPECT_TRUE(missing.load_runs()->empty());
}

TEST_F(FilesStorageTest, StepsAreKeptUnlessANonEmptyListReplacesThem) {
  const SavedRun run = make_run("2024-01-01_00-00-00", "t");
  const std::vector<storage::StepInfo> steps = {{1, "chromium", true, "step-1-chromium"},
                                                {2, "Mobile Safari", false, "step-2-Mobile_Safari"}};
  ASSERT_TRUE(storage_.persist_run(run, steps).ok());
  EXPECT_EQ(read_file(dir_ / run.id / "steps.json"),
            "[\n  {\n    \"index\": 1,\n    \"project\": \"chromium\",\n    \"success\": true,\n"
            "    \"dir\": \"step-1-chromium\"\n  },\n  {\n    \"index\": 2,\n    \"project\": \"Mobile Safari\",\n"
            "    \"success\": false,\n    \"dir\": \"step-2-Mobile_Safari\"\n  }\n]");
  // An empty list is treated like no list at all: the two steps written before stay on disk.
  ASSERT_TRUE(storage_.persist_run(run, std::vector<storage::StepInfo>{}).ok());
  EXPECT_EQ(*storage_.load_steps(run.id), steps);
  // The step lacks "success". The whole file then reads as having no steps, and the run's other
  // data is not affected by an error.
  write_file(dir_ / run.id / "steps.json", R"([{"index":1,"project":"p","dir":"d"}])");
  EXPECT_TRUE(storage_.load_steps(run.id)->empty());
  // Keys may come in another order, and an unknown one is passed over.
  write_file(dir_ / run.id / "steps.json", R"([{"dir":"d","success":true,"extra":1,"project":"p","index":3}])");
  EXPECT_EQ(storage_.load_steps(run.id)->at(0).index, 3u);
  EXPECT_TRUE(storage_.load_steps("nothing")->empty());
  // A run.json that cannot be written is reported with its message.
  write_file(dir_ / "2024-05-05_00-00-00", "a file where the folder should be");
  auto failed = storage_.persist_run(make_run("2024-05-05_00-00-00", "t"), std::nullopt);
  EXPECT_FALSE(failed.ok());
}

TEST_F(FilesStorageTest, QueriesOverRuns) {
  // The first run has no environment and the second an empty one. The queries below treat the two
  // alike, which is why "" matches both of them.
  store(make_run("2024-01-01_00-00-00", "2024-01-01T00:00:00+00:00", "wf", std::nullopt));
  store(make_run("2024-01-02_00-00-00", "2024-01-02T00:00:00+00:00", "wf", ""));
  store(make_run("2024-01-03_00-00-00", "2024-01-03T00:00:00+00:00", "wf", "staging", 1));
  store(make_run("2024-01-04_00-00-00", "2024-01-04T00:00:00+00:00", std::nullopt, "staging"));
  SavedRun retry = make_run("2024-01-05_00-00-00", "2024-01-05T00:00:00+00:00", "wf", "staging");
  retry.workflow_name = "Nightly (retry 2)";
  store(retry);

  // The lower bound is inclusive: of the five runs the one stamped exactly 2 January still counts,
  // which makes four.
  EXPECT_EQ(
      ids(*storage_.load_runs_in_window(std::string("2024-01-02T00:00:00+00:00"), std::nullopt, std::nullopt)).size(),
      4u);
  // An empty workflow asks for the runs that have none, whereas nullopt does not filter at all.
  EXPECT_EQ(ids(*storage_.load_runs_in_window(std::nullopt, std::string(""), std::nullopt)),
            std::vector<std::string>{"2024-01-04_00-00-00"});
  EXPECT_EQ(ids(*storage_.load_runs_in_window(std::nullopt, std::nullopt, std::string(""))),
            (std::vector<std::string>{"2024-01-01_00-00-00", "2024-01-02_00-00-00"}));
  EXPECT_EQ(storage_.load_run_stubs_in_window(std::nullopt, std::string("wf"), std::nullopt)->size(), 4u);

  // The missing and the empty environment are merged into one group of two; the other three runs
  // are "staging".
  auto envs = storage_.list_run_environments(std::nullopt);
  EXPECT_EQ(*envs, (std::vector<storage::RunEnvironment>{{"", 2}, {"staging", 3}}));
  EXPECT_EQ(storage::environments_compact(*envs), R"([{"env":"","runs":2},{"env":"staging","runs":3}])");

  // Going back from 4 January, the run of the 3rd has a failure and is passed over, so the answer
  // is the run of the 2nd.
  auto green = storage_.load_last_green_run("2024-01-04_00-00-00", "wf", std::nullopt);
  EXPECT_EQ(green->value().id, "2024-01-02_00-00-00");
  EXPECT_EQ(storage_.load_last_green_run("2024-01-04_00-00-00", "wf", std::string(""))->value().id,
            "2024-01-02_00-00-00");
  // Nothing comes before the first run, and the run asked about is not an answer itself.
  EXPECT_FALSE(storage_.load_last_green_run("2024-01-01_00-00-00", "wf", std::nullopt)->has_value());

  // The name comes from the newest run of "wf" and keeps its retry suffix here, unlike the
  // workflow names in the catalog further down.
  auto workflows = storage_.list_run_workflows();
  EXPECT_EQ(*workflows, (std::vector<storage::RunWorkflow>{{"wf", "Nightly (retry 2)"}, {"", ""}}));
  // The expected text contains a closing parenthesis followed by a quote, which would end a plain
  // raw string; hence the x in the delimiters.
  EXPECT_EQ(storage::workflows_compact(*workflows),
            R"x([{"workflow":"wf","workflow_name":"Nightly (retry 2)"},{"workflow":"","workflow_name":""}])x");

  auto none = storage_.load_run_summaries_by_workflow("");
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(none->at(0).id, "2024-01-04_00-00-00");
  // The reports are added after the run was stored, and the summaries still show them, so these
  // two flags have to be looked up at listing time.
  write_file(dir_ / "2024-01-04_00-00-00/html-report/index.html", "");
  write_file(dir_ / "2024-01-04_00-00-00/allure-report/index.html", "");
  auto summaries = storage_.load_run_summaries();
  EXPECT_TRUE(summaries->at(3).has_html_report);
  EXPECT_TRUE(summaries->at(3).has_allure_report);
  EXPECT_FALSE(summaries->at(0).has_html_report);

  const std::string key = "f::t::p";
  EXPECT_EQ(storage_.load_run_tests("2024-01-01_00-00-00")->at(0).test_key, key);
  EXPECT_TRUE(storage_.load_run_tests("unknown")->empty());
  // The limit keeps the newest rows: of five runs, those of 5 and 4 January.
  auto history = storage_.load_test_history(key, std::nullopt, 2);
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history->at(0).run_id, "2024-01-05_00-00-00");
  EXPECT_EQ(history->at(1).run_id, "2024-01-04_00-00-00");
  auto empty_env = storage_.load_test_history(key, std::string(""), 10);
  ASSERT_EQ(empty_env->size(), 2u);
  EXPECT_EQ(empty_env->at(0).run_id, "2024-01-02_00-00-00");
  // A limit of zero gives no rows; it does not stand for "no limit".
  EXPECT_TRUE(storage_.load_test_history(key, std::nullopt, 0)->empty());

  // Three staging runs count, and one of them has a workflow name, "Nightly (retry 2)", which
  // enters the catalog without its suffix. The plain workflow "wf" of another run adds no name.
  auto cat = storage_.load_catalog(std::nullopt, std::string("staging"));
  ASSERT_EQ(cat->size(), 1u);
  EXPECT_EQ(cat->at(0).runs, 3u);
  EXPECT_EQ(cat->at(0).workflows, std::vector<std::string>{"Nightly"});
  // An id given twice is counted twice, and one that is not stored is skipped, so the result is
  // two runs.
  auto of_runs = storage_.load_catalog_of_runs({"2024-01-01_00-00-00", "missing", "2024-01-01_00-00-00"});
  EXPECT_EQ(of_runs->at(0).runs, 2u);
  EXPECT_TRUE(storage_.load_catalog_of_runs({})->empty());
}

// The result is kept in a local variable so that the list lives as long as the loop over it.
std::vector<std::string> summary_ids(const FilesStorage& storage) {
  std::vector<std::string> out;
  const auto listed = storage.load_run_summaries();
  for (const auto& s : *listed) out.push_back(s.id);
  return out;
}

// Overwrites a file in place with bytes of the same length and gives it back its
// modification time: the same size, inode and time, other content.
void scribble_keeping_stamp(const fs::path& file) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  {
    // Opening for reading and writing does not truncate the file, so the same file is overwritten
    // from its start. The block closes the stream, which has to happen before the time is set
    // back: a later flush would change it again.
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out << std::string(static_cast<std::size_t>(st.st_size), '#');
  }
  // The first entry is the access time and the second the modification time, the order utimensat
  // expects.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The run list, the workflow list and retention read each run's head, never its record:
// a record that can no longer be parsed still lists while its head names it; a head that is
// missing, damaged or stale (the record written again, by the storage or by hand) is made
// again from the record and written back.
TEST_F(FilesStorageTest, ListingsReadHeadsKeptInStepWithTheRecords) {
  const std::string a = "2024-01-01_00-00-00", b = "2024-01-02_00-00-00";
  store(make_run(a, "2024-01-01T00:00:00+00:00", "wf", "staging", 2));
  store(make_run(b, "2024-01-02T00:00:00+00:00"));
  const fs::path head_a = dir_ / a / "run-head.json", head_b = dir_ / b / "run-head.json";
  ASSERT_TRUE(fs::exists(head_a));
  // The head is a run without suites but with its statistics, which is what makes it enough for a
  // listing.
  const auto head = report::read_run_head(read_file(head_a));
  ASSERT_TRUE(head.ok());
  EXPECT_TRUE(head->run.report.suites.empty());
  EXPECT_EQ(head->run.report.stats.unexpected, 2u);

  // From here on the record of `a` is rubbish, but size and time still match its head. Loading the
  // run fails, while the lists below can answer with two failures and "staging" because they do
  // not open the record.
  scribble_keeping_stamp(dir_ / a / "run.json");
  EXPECT_FALSE(storage_.load_run(a).ok());
  auto listed = storage_.load_run_summaries();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).id, a);
  EXPECT_EQ(listed->at(0).failed, 2u);
  EXPECT_EQ(listed->at(0).env, std::optional<std::string>("staging"));
  EXPECT_EQ(storage_.load_run_summaries_by_workflow("wf")->size(), 1u);
  // Index 1 is the workflow of the older run; the newer run has none and comes first.
  EXPECT_EQ(storage_.list_run_workflows()->at(1), (storage::RunWorkflow{"wf", ""}));

  // Missing, damaged: made again, the same head.
  const std::string head_b_text = read_file(head_b);
  fs::remove(head_b);
  EXPECT_EQ(summary_ids(storage_), (std::vector<std::string>{a, b}));
  // The head made from the record is byte for byte the one that was written when the run was
  // stored.
  EXPECT_EQ(read_file(head_b), head_b_text);
  write_file(head_b, "{");
  EXPECT_EQ(summary_ids(storage_), (std::vector<std::string>{a, b}));
  EXPECT_EQ(read_file(head_b), head_b_text);

  // Written again by the storage, then by hand: the list follows the record.
  store(make_run(b, "2024-01-02T00:00:00+00:00", std::nullopt, "prod"));
  EXPECT_EQ(storage_.load_run_summaries()->at(1).env, std::optional<std::string>("prod"));
  // Writing by hand leaves the head describing the earlier record. The new timestamp lies before
  // that of `a`, so the list also has to change its order.
  write_file(dir_ / b / "run.json", report::to_pretty(make_run(b, "2023-12-31T00:00:00+00:00", "other")));
  EXPECT_EQ(summary_ids(storage_), (std::vector<std::string>{b, a}));
  EXPECT_EQ(storage_.list_run_workflows()->at(1), (storage::RunWorkflow{"other", ""}));
  EXPECT_EQ(report::read_run_head(read_file(head_b))->run.workflow, std::optional<std::string>("other"));

  // A record that is gone or no longer reads is not listed, whatever its head says.
  write_file(dir_ / b / "run.json", "{ not json");
  EXPECT_EQ(summary_ids(storage_), std::vector<std::string>{a});
  fs::remove(dir_ / b / "run.json");
  EXPECT_EQ(summary_ids(storage_), std::vector<std::string>{a});
  // Retention finds the old run by its head and removes its folder.
  EXPECT_EQ(storage_.prune("2024-06-01T00:00:00+00:00").value(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / a));
}

// A run folder of earlier versions (pretty run.json, pretty results.json, no head) loads,
// lists and reads back as the same records; its head is made on the first listing.
TEST_F(FilesStorageTest, FoldersOfEarlierVersionsStillLoad) {
  const std::string id = "2024-03-01_00-00-00";
  SavedRun old = make_run(id, "2024-03-01T00:00:00+00:00", "wf", "qa", 1);
  // The error text makes sure that details below the level of the summary survive the round trip
  // too.
  old.report.suites[0].specs[0].tests[0].results[0].errors = {report::TestError{"boom"}};
  write_file(dir_ / id / "run.json", report::to_pretty(old));
  write_file(dir_ / id / "steps.json", storage::steps_to_pretty({{1, "chromium", false, "step-1-chromium"}}));
  write_file(dir_ / id / "html-report/step-1-chromium/results.json", report::to_pretty(old.report));
  EXPECT_EQ(storage_.load_run(id)->value(), old);
  EXPECT_EQ(storage_.load_steps(id)->at(0).dir, "step-1-chromium");
  EXPECT_EQ(report::read_report(read_file(dir_ / id / "html-report/step-1-chromium/results.json")).value(), old.report);
  report::RunSummary listed = old.summary();
  // html-report holds just the folder of a step, with no index.html of its own, and the run still
  // counts as having a report.
  listed.has_html_report = true;
  ASSERT_EQ(storage_.load_run_summaries()->size(), 1u);
  EXPECT_EQ(storage_.load_run_summaries()->at(0), listed);
  EXPECT_TRUE(fs::exists(dir_ / id / "run-head.json"));
  // Stored again now, it reads back as the same record, written as it is written now.
  store(old);
  EXPECT_EQ(storage_.load_run(id)->value(), old);
  EXPECT_EQ(read_file(dir_ / id / "run.json"), report::to_pretty(old));
  EXPECT_EQ(storage_.load_run_summaries()->at(0), listed);

  // A record of the versions that wrote large runs compact, every spec positional, loads
  // and lists too.
  const std::string dense = "2024-03-02_00-00-00";
  // Suites and statistics are keyed objects here, while a spec is an array of its values, and so
  // are the tests, results and errors inside it.
  write_file(
      dir_ / dense / "run.json",
      R"({"id":"2024-03-02_00-00-00","timestamp":"2024-03-02T00:00:00+00:00","workflow":"wf","workflow_name":null,)"
      R"("config":null,"project":null,"env":"qa","script":null,"report":{"suites":[{"title":"f","file":null,)"
      R"("specs":[["t",false,[["","p","expected",[["",5.0,[["boom"]]]]]],["@x"]]],"suites":null}],)"
      R"("stats":{"startTime":"","duration":0.0,"expected":0,"unexpected":1,"flaky":0,"skipped":0}},)"
      R"("retry_attempt":null})");
  // Apart from id and time the text describes the same run as `old`, so a value read from the
  // wrong position would make the comparison fail.
  SavedRun dense_run = old;
  dense_run.id = dense;
  dense_run.timestamp = "2024-03-02T00:00:00+00:00";
  EXPECT_EQ(storage_.load_run(dense)->value(), dense_run);
  EXPECT_EQ(storage_.load_run_summaries()->size(), 2u);
}

// A run of more than ten thousand results is stored in the keyed pretty form, as any.
TEST_F(FilesStorageTest, LargeRunsAreStoredPrettyAndKeyed) {
  SavedRun run = make_run("2024-04-01_00-00-00", "2024-04-01T00:00:00+00:00", "wf");
  // One spec with a single result, repeated 10,001 times, puts the run just above the size named
  // in the comment.
  run.report.suites[0].specs.assign(10'001, run.report.suites[0].specs[0]);
  store(run);
  const std::string written = read_file(dir_ / run.id / "run.json");
  EXPECT_EQ(written, report::to_pretty(run));
  // The start of the file is also compared with fixed text, so the check does not rest on
  // to_pretty alone.
  EXPECT_EQ(written.rfind("{\n  \"id\": \"2024-04-01_00-00-00\",\n", 0), 0u);
  EXPECT_EQ(storage_.load_run(run.id)->value(), run);
}

TEST_F(FilesStorageTest, PathOperationsRefuseIdsThatAreNotRunIds) {
  // The list covers the empty name, the two dot names, separators of either kind, a colon and the
  // names the storage uses for its own files and folders.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a:b", "_audit", "_releases", "runs.db", "queue.json"}) {
    EXPECT_FALSE(storage_.has_html_report(bad)) << bad;
    EXPECT_FALSE(storage_.has_allure_report(bad)) << bad;
    EXPECT_FALSE(storage_.run_dir(bad).has_value()) << bad;
    EXPECT_FALSE(storage_.html_report_path(bad).has_value()) << bad;
    EXPECT_FALSE(storage_.allure_report_path(bad).has_value()) << bad;
  }
  // No folder "r" exists. A valid id yields a path without a look at the disk, so having a path
  // says nothing about there being a report.
  EXPECT_EQ(storage_.html_report_path("r").value(), dir_ / "r" / "html-report");
  EXPECT_EQ(storage_.allure_report_path("r").value(), dir_ / "r" / "allure-report");
}

TEST_F(FilesStorageTest, ReleasesAndHeldRuns) {
  ASSERT_TRUE(storage_.save_release(make_release("rel-a", "draft", {"r1"}, "2025-01-01T00:00:00.000Z")).ok());
  ASSERT_TRUE(storage_.save_release(make_release("rel-b", "rejected", {"r2"}, "2025-01-01T00:00:00.000Z")).ok());
  // Draft and rejected releases do not hold their runs.
  EXPECT_TRUE(storage_.held_run_ids()->empty());
  // A signed release holds what it names, whether or not such a run was ever stored.
  ASSERT_TRUE(
      storage_.save_release(make_release("rel-c", "signed", {"r3", "never-stored"}, "2025-01-02T00:00:00.000Z")).ok());
  EXPECT_EQ(*storage_.held_run_ids(), (storage::HeldRunIds{"r3", "never-stored"}));
  auto list = storage_.list_releases();
  ASSERT_EQ(list->size(), 3u);
  // The newest release comes first. The other two were created at the same time, and of these the
  // greater id, rel-b, leads.
  EXPECT_EQ(list->at(0).id, "rel-c");
  EXPECT_EQ(list->at(1).id, "rel-b");
  EXPECT_EQ(storage_.load_release("rel-a")->value().runIds, std::vector<std::string>{"r1"});
  EXPECT_FALSE(storage_.load_release("rel-zzz")->has_value());
  EXPECT_FALSE(storage_.load_release("../../etc")->has_value());
  // Ids are compared with their case. On a file system that ignores case the folder rel-a would
  // otherwise answer to this name.
  EXPECT_FALSE(storage_.load_release("REL-A")->has_value());
  EXPECT_FALSE(storage_.save_release(make_release("../escape", "draft", {})).ok());
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  // A release folder without a record is passed over, in contrast to the unreadable record written
  // next.
  fs::create_directories(dir_ / "_releases/no-record");
  EXPECT_EQ(storage_.list_releases()->size(), 3u);
  // One unreadable record fails the whole list. It might be a signed release, so the held runs are
  // unknown as long as it is there, and retention has to refuse as well instead of removing a run
  // that may be held.
  write_file(dir_ / "_releases/rel-d/release.json", "[1,2]");
  auto broken = storage_.list_releases();
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().to_string().find("release.json: not a readable release record: "), std::string::npos);
  EXPECT_FALSE(storage_.held_run_ids().ok());
  EXPECT_FALSE(storage_.prune("9999").ok());
}

// Works out the chain again in Python, sharing no code with the storage. The seven fields are
// joined as byte length, colon, text and line feed, then hashed with SHA-256: "jörg" has four
// letters but goes in as "5:jörg". The script stops at the first event that does not fit and
// prints its seq; it still ends with status 0, as the printed line is the result.
const char* kVerifyChain = R"(
import hashlib, json, sys
genesis = "0" * 64
prev, expected_seq, count = genesis, 1, 0
for number, line in enumerate(open(sys.argv[1], encoding="utf-8"), 1):
    if not line.strip():
        continue
    e = json.loads(line)
    fields = [str(e["seq"]), e["ts"], e["user"], e["action"], e["target"], e["detailsJson"], e["prevHash"]]
    text = "".join("%d:%s\n" % (len(f.encode("utf-8")), f) for f in fields)
    ok = e["seq"] == expected_seq and e["prevHash"] == prev and hashlib.sha256(text.encode("utf-8")).hexdigest() == e["hash"]
    if not ok:
        print("broken at seq", e["seq"])
        sys.exit(0)
    prev, expected_seq, count = e["hash"], e["seq"] + 1, count + 1
print("ok", count)
)";

TEST_F(FilesStorageTest, AuditChainPassesAnIndependentCheck) {
  for (int i = 0; i < 4; ++i) {
    auto r = make_release("rel-" + std::to_string(i), "draft", {});
    // The third event has a user name with a two-byte letter, and the details contain escaped
    // quotes. Both would give a different hash if lengths were counted in characters or the
    // details were parsed and written anew.
    auto event = storage_.record_release(r, "2025-01-0" + std::to_string(i + 1) + "T00:00:00.000Z",
                                         i == 2 ? "j\u00f6rg" : "alice", "release.created",
                                         R"({"name":"R \"quoted\"","n":)" + std::to_string(i) + "}");
    ASSERT_TRUE(event.ok()) << event.error().to_string();
    EXPECT_EQ(event->seq, static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(event->target, r.id);
  }
  // Recording stores the release itself along with its event.
  EXPECT_TRUE(storage_.load_release("rel-3")->has_value());
  const fs::path log = dir_ / "_audit/events.jsonl";
  EXPECT_EQ(test_support::run_python(kVerifyChain, {log.string()}), "ok 4\n");
  auto events = storage_.load_audit_events();
  ASSERT_EQ(events->size(), 4u);
  EXPECT_FALSE(storage::verify_chain(*events).has_value());

  // One byte changed in the third event's details: both checks name that event.
  std::string text = read_file(log);
  // The details are a JSON string inside a JSON line, so their quotes appear with backslashes in
  // the file. The text searched for has seven characters, and the one at offset 6 is the digit 2.
  const std::size_t at = text.find("\\\"n\\\":2");
  ASSERT_NE(at, std::string::npos);
  text[at + 6] = '7';
  write_file(log, text);
  EXPECT_EQ(test_support::run_python(kVerifyChain, {log.string()}), "broken at seq 3\n");
  // The event with seq 3 has index 2: the script reports sequence numbers, verify_chain positions.
  EXPECT_EQ(storage::verify_chain(*storage_.load_audit_events()), std::optional<std::size_t>(2));
}

TEST_F(FilesStorageTest, AuditLogLinesAndRepairs) {
  ASSERT_TRUE(storage_.record_release(make_release("rel-a", "draft", {}), "t1", "u", "release.created", "{}").ok());
  const fs::path log = dir_ / "_audit/events.jsonl";
  std::string text = read_file(log);
  text.pop_back();  // lose the final line feed
  write_file(log, text);
  // The last line has no line feed now. Appending has to add one first, or both events would end
  // up on one line that cannot be read.
  ASSERT_TRUE(
      storage_.record_release(make_release("rel-a", "draft", {}), "t2", "u", "release.runs_changed", "{}").ok());
  text = read_file(log);
  // Two events and two line feeds: the missing one was supplied, and no blank line came in.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(storage_.load_audit_events()->size(), 2u);
  write_file(log, text + "  \t\r\n\n{\"seq\":3}\n");
  auto bad = storage_.load_audit_events();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), log.string() + ": line 5 is not a readable audit event: missing field `ts`");
  // A new event needs the seq and hash of the last one, so nothing can be added to a log that does
  // not read.
  EXPECT_FALSE(storage_.record_release(make_release("rel-a", "draft", {}), "t3", "u", "x", "{}").ok());
  EXPECT_FALSE(storage_.record_release(make_release("Bad/Id", "draft", {}), "t3", "u", "x", "{}").ok());
}

TEST_F(FilesStorageTest, PruneKeepsHeldRunsReservedNamesAndLinks) {
  store(make_run("2024-01-01_00-00-00", "2024-01-01T00:00:00+00:00"));
  store(make_run("2024-01-02_00-00-00", "2024-01-02T00:00:00+00:00"));
  store(make_run("2024-01-03_00-00-00", "2024-01-03T00:00:00+00:00"));
  store(make_run("2030-01-01_00-00-00", "2030-01-01T00:00:00+00:00"));
  // An empty timestamp would sort before any date. The run is expected to stay, because its age is
  // not known.
  store(make_run("2024-01-04_00-00-00", ""));
  ASSERT_TRUE(storage_.save_release(make_release("rel-s", "signed", {"2024-01-02_00-00-00"})).ok());
  // A draft does not hold its runs, so the run of 3 January goes although a release names it.
  ASSERT_TRUE(
      storage_.record_release(make_release("rel-d", "draft", {"2024-01-03_00-00-00"}), "t", "u", "a", "{}").ok());
  // Records whose ids name the audit folder, the releases, the database or the queue.
  for (const char* reserved : {"_audit", "_releases", "runs.db", "queue.json"}) {
    write_file(dir_ / (std::string("hand-") + reserved) / "run.json",
               report::to_pretty(make_run(reserved, "2020-01-01T00:00:00+00:00")));
  }
  write_file(dir_ / "runs.db", "database");
  write_file(dir_ / "queue.json", "[]");
  // A record whose folder is a link to another folder.
  fs::create_directories(dir_ / "elsewhere");
  write_file(dir_ / "elsewhere/keep.txt", "x");
  // The link carries a valid run id and leads to a record that is old enough to go. Neither the
  // link nor the contents of its target may be removed.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "2024-01-05_00-00-00");
  write_file(dir_ / "elsewhere/run.json",
             report::to_pretty(make_run("2024-01-05_00-00-00", "2024-01-05T00:00:00+00:00")));

  auto removed = storage_.prune("2025-01-01T00:00:00+00:00");
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  // The two are the unheld runs of 1 and 3 January. The others stay: one is held, one lies after
  // the limit, one has no date, and the rest have reserved ids or are reached through a link.
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(dir_ / "2024-01-01_00-00-00"));
  EXPECT_FALSE(fs::exists(dir_ / "2024-01-03_00-00-00"));
  EXPECT_TRUE(fs::exists(dir_ / "2024-01-02_00-00-00/run.json"));
  EXPECT_TRUE(fs::exists(dir_ / "2030-01-01_00-00-00"));
  EXPECT_TRUE(fs::exists(dir_ / "2024-01-04_00-00-00"));
  EXPECT_TRUE(fs::exists(dir_ / "_audit/events.jsonl"));
  EXPECT_TRUE(fs::exists(dir_ / "_releases/rel-s/release.json"));
  EXPECT_EQ(read_file(dir_ / "runs.db"), "database");
  EXPECT_TRUE(fs::exists(dir_ / "queue.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "2024-01-05_00-00-00"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere/keep.txt"));
}

TEST_F(FilesStorageTest, ArchiveMovesExpiredRunsIntoZipFiles) {
  store(make_run("2024-01-01_00-00-00", "2024-01-01T00:00:00+00:00"));
  store(make_run("2024-01-02_00-00-00", "2024-01-02T00:00:00+00:00"));
  ASSERT_TRUE(storage_.save_release(make_release("rel-s", "signed", {"2024-01-02_00-00-00"})).ok());
  // Both runs are older than the limit, but the signed release holds the second, as it does for
  // prune.
  EXPECT_EQ(*storage_.archive("2025-01-01T00:00:00+00:00"), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "_archive/2024-01-01_00-00-00.zip"));
  EXPECT_FALSE(fs::exists(dir_ / "2024-01-01_00-00-00"));
  // The archive folder lies inside the report folder and does not show up as a run.
  EXPECT_EQ(ids(*storage_.load_runs()), std::vector<std::string>{"2024-01-02_00-00-00"});
}

TEST_F(FilesStorageTest, TerminalRunsAndStorageCreation) {
  write_file(dir_ / "out/html-report/index.html", "<html>");
  auto report = report::read_report(R"({"stats":{"expected":2}})");
  const FilesStorage reports(dir_ / "reports");
  // A project whose env files are switched off records ".env_blank" whatever was given.
  const fs::path off = dir_ / "project-off";
  const fs::path on = dir_ / "project-on";
  fs::create_directories(off);
  fs::create_directories(on);
  // This setting is what sets the two projects apart; the other one has no settings file at all.
  write_file(config::velmora_path(off), R"({"project_settings":{"env_files":"disabled"}})");
  // ".env_staging" is passed in, yet the run has to record ".env_blank", since the project did not
  // use its env files.
  auto run = storage::persist_cli_result(reports, off, dir_ / "out", *report, std::string(".env_staging"),
                                         std::string("test:e2e"));
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_EQ(run->env, std::optional<std::string>(".env_blank"));
  EXPECT_EQ(run->script, std::optional<std::string>("test:e2e"));
  EXPECT_FALSE(run->workflow.has_value());
  EXPECT_FALSE(run->retry_attempt.has_value());
  EXPECT_NE(run->timestamp.find("+00:00"), std::string::npos);
  // The output folder's report was copied into the new run's folder, under the id the storage
  // chose.
  EXPECT_EQ(read_file(dir_ / "reports" / run->id / "html-report/index.html"), "<html>");
  EXPECT_EQ(reports.load_run(run->id)->value(), *run);
  EXPECT_FALSE(fs::exists(dir_ / "reports" / run->id / "steps.json"));
  // The output folder "none" does not exist. The run is stored all the same, without a report to
  // copy.
  auto plain = storage::persist_cli_result(reports, on, dir_ / "none", *report, std::nullopt, std::nullopt);
  EXPECT_FALSE(plain->env.has_value());
  // In a project that does use env files, ".env_blank" is recorded as no environment, so the name
  // appears in records just for projects with the files switched off.
  auto blank =
      storage::persist_cli_result(reports, on, dir_ / "none", *report, std::string(".env_blank"), std::nullopt);
  EXPECT_FALSE(blank->env.has_value());
  auto named = storage::persist_cli_result(reports, on, dir_ / "none", *report, std::string(".env_qa"), std::nullopt);
  EXPECT_EQ(named->env, std::optional<std::string>(".env_qa"));

  auto created = storage::create_storage(dir_ / "not/yet", false);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ((*created)->report_dir(), dir_ / "not/yet");
  // Creating the storage object leaves the disk alone; not even the parent of its folder is made.
  EXPECT_FALSE(fs::exists(dir_ / "not"));
}

TEST_F(FilesStorageTest, SweepOfUnrecordedRunFolders) {
  const auto folder = [&](const std::string& name) { fs::create_directories(dir_ / name / "work"); };
  // The first four names are not proper run ids: an empty suffix, a suffix with a letter, month 13
  // and a trailing letter. The next two, "..-09_12" and "..-10", are proper and have no record, so
  // they are the ones to go. The remaining three are kept for a damaged record, a held run and a
  // start too close to a run in flight.
  for (const char* name : {"2024-03-05_14-07-09_", "2024-03-05_14-07-09_2a", "2024-13-05_14-07-09",
                           "2024-03-05_14-07-09x", "2024-03-05_14-07-09_12", "2024-03-05_14-07-10",
                           "2024-03-05_14-07-11", "2024-03-05_14-07-12", "2024-03-05_14-08-00"}) {
    folder(name);
  }
  // A record that cannot be read is still a record, so its folder is not swept.
  write_file(dir_ / "2024-03-05_14-07-11/run.json", "{ damaged but present");
  ASSERT_TRUE(storage_.save_release(make_release("rel-s", "signed", {"2024-03-05_14-07-12"})).ok());
  // A file and a link with names of valid run ids: the sweep takes real folders alone.
  write_file(dir_ / "2024-03-05_14-07-13", "plain file");
  fs::create_symlink(dir_ / "2024-03-05_14-08-00", dir_ / "2024-03-05_14-07-14");

  // The earliest run in flight started at 14:08:30: folders from 14:07:30 on are kept.
  const auto in_flight = common::time_text::parse_rfc3339("2024-03-05T14:08:30Z");
  auto removed = storage::sweep_unrecorded_run_dirs(storage_, "2024-03-05T14:10:00+00:00", in_flight);
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(dir_ / "2024-03-05_14-07-09_12"));
  EXPECT_FALSE(fs::exists(dir_ / "2024-03-05_14-07-10"));
  for (const char* kept : {"2024-03-05_14-07-09_", "2024-03-05_14-07-09_2a", "2024-13-05_14-07-09",
                           "2024-03-05_14-07-09x", "2024-03-05_14-07-11", "2024-03-05_14-07-12", "2024-03-05_14-07-13",
                           "2024-03-05_14-07-14", "2024-03-05_14-08-00"}) {
    // symlink_status looks at the link itself, so the check does not depend on its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / kept))) << kept;
  }
  // Without runs in flight the folder 30 seconds before the old start goes too.
  EXPECT_EQ(*storage::sweep_unrecorded_run_dirs(storage_, "2024-03-05T14:10:00+00:00", std::nullopt), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "2024-03-05_14-08-00"));
  // A limit that is not a time removes nothing and is not an error.
  EXPECT_EQ(*storage::sweep_unrecorded_run_dirs(storage_, "not a time", std::nullopt), 0u);
  FilesStorage missing(dir_ / "missing");
  EXPECT_EQ(*storage::sweep_unrecorded_run_dirs(missing, "2030-01-01T00:00:00Z", std::nullopt), 0u);
}

// A run of three tests with tags, failures with error texts of several lines and
// durations that are no whole numbers; `variant` changes statuses, texts and times.
SavedRun history_run(std::string id, std::string ts, int variant, std::optional<std::string> env = std::nullopt) {
  // Test "one" is "unexpected" for an odd variant and "expected" for an even one. Test "two" is
  // flaky in project p and unexpected with a message in q. That makes three rows a run, with two
  // failed rows for odd variants and one for even ones.
  SavedRun run = make_run(std::move(id), std::move(ts), std::nullopt, std::move(env));
  const std::string v = std::to_string(variant);
  auto r = report::read_report(R"({"suites":[{"title":"a.spec.ts","file":"a.spec.ts","suites":[{"title":"Group: 12",)"
                               R"("specs":[{"title":"one","tags":["@req-1","@x:3"],"tests":[{"projectName":"p",)"
                               R"("status":")" +
                               std::string(variant % 2 ? "unexpected" : "expected") +
                               R"(","results":[{"duration":0.1},{"duration":0.2,"errors":[{"message":"boom )" + v +
                               R"(\nsecond line"}]}]}]},{"title":"two","tests":[{"projectName":"p","status":"flaky",)"
                               R"("results":[{"duration":)" +
                               v +
                               R"(.5,"errors":[{"message":"flake"}]}]},{"projectName":"q","status":"unexpected",)"
                               R"("results":[{"duration":3,"errors":[{"message":"\u00e9t\u00e9 )" +
                               v + R"("}]}]}]}]}]}]})");
  run.report.suites = r->suites;
  return run;
}

// What the history readers answer, each as a comparable text.
struct HistoryAnswers {
  std::vector<std::string> stubs, rows, failed_rows, history;
  std::vector<std::vector<storage::CatalogEntry>> catalogs;
  bool operator==(const HistoryAnswers&) const = default;
};

// to_chars writes the shortest text that reads back as the same double, so a rounding difference
// between the two ways of reading shows in the comparison.
std::string exact(double value) {
  char buf[64];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

std::string row_text(const std::string& run_id, const storage::TestRowView& row) {
  return run_id + "|" + std::string(row.key) + "|" + std::string(row.file) + "|" + std::string(row.title_path) + "|" +
         std::string(row.project) + "|" + std::string(row.status) + "|" + exact(row.duration_ms) + "|" +
         std::string(row.error_message.value_or("<none>"));
}

// The rows of the stubs as the storage visits them, or (`from_records`) walked afresh
// from the whole records the stubs hold.
std::vector<std::string> visited(const storage::RunStorage& storage, const std::vector<storage::RunStub>& stubs,
                                 storage::RowSelection selection, bool from_records) {
  std::vector<std::string> out;
  // This branch needs stubs that hold the whole run, as the storage-independent form supplies
  // them; value() throws for a stub without one.
  if (from_records) {
    for (const auto& stub : stubs) {
      for (const report::TestRow& row : report::flatten_tests(stub.run.value().report)) {
        // A message counts for unexpected rows alone, so the text of a flaky test is dropped here
        // just as the digest drops it.
        const bool failed = row.status == "unexpected" && row.errorMessage;
        if (selection == storage::RowSelection::kFailedWithMessage && !failed) continue;
        storage::TestRowView view{row.key, row.file, row.titlePath, row.project, row.status, row.durationMs};
        if (failed) view.error_message = *row.errorMessage;
        out.push_back(row_text(stub.id, view));
      }
    }
    return out;
  }
  std::vector<const storage::RunStub*> ordered;
  // The visitor is given pointers in the order of `stubs`, so the index it passes to the callback
  // can be used on `stubs` itself.
  for (const auto& stub : stubs) ordered.push_back(&stub);
  const auto st = storage.visit_test_rows(ordered, selection, [&](std::size_t i, const storage::TestRowView& row) {
    // The row consists of views, so its text is built inside the callback and nothing keeps a view
    // after it returns.
    out.push_back(row_text(stubs[i].id, row));
  });
  EXPECT_TRUE(st.ok());
  return out;
}

// Through the file storage's own readers, or (`from_records`) as read from the run.json
// files whole by the storage-independent forms.
HistoryAnswers history_answers(const FilesStorage& storage, bool from_records) {
  // The title path joins the group and the test name; the title of the outermost suite, which is
  // the file, is not part of it.
  const std::string key = "a.spec.ts::Group: 12 \u203A one::p";
  // The first window takes in the full history, the second limits both time and environment.
  const std::vector<storage::CatalogWindow> windows = {{std::nullopt, std::nullopt},
                                                       {"2024-01-02T00:00:00+00:00", "staging"}};
  HistoryAnswers a;
  // The qualified call goes past the override in FilesStorage and runs the form of the base class,
  // which gives something independent to compare with.
  const auto stubs = from_records
                         ? storage.RunStorage::load_run_stubs_in_window(std::nullopt, std::nullopt, std::nullopt)
                         : storage.load_run_stubs_in_window(std::nullopt, std::nullopt, std::nullopt);
  for (const auto& s : stubs.value()) {
    a.stubs.push_back(s.id + " " + s.timestamp + " " + std::to_string(s.passed) + " " + std::to_string(s.failed));
  }
  a.rows = visited(storage, *stubs, storage::RowSelection::kAll, from_records);
  a.failed_rows = visited(storage, *stubs, storage::RowSelection::kFailedWithMessage, from_records);
  a.catalogs = (from_records ? storage.RunStorage::load_catalogs(windows) : storage.load_catalogs(windows)).value();
  // A catalog for one window has to equal the same window asked for through the form that takes
  // several.
  EXPECT_EQ((from_records ? storage.RunStorage::load_catalog(std::nullopt, "staging")
                          : storage.load_catalog(std::nullopt, "staging"))
                .value(),
            storage.RunStorage::load_catalogs({{std::nullopt, "staging"}}).value()[0]);
  std::vector<report::RunTest> history;
  if (from_records) {
    auto runs = storage.load_runs().value();
    // load_runs starts with the oldest run, and the history starts with the newest.
    std::reverse(runs.begin(), runs.end());
    for (const auto& run : runs) {
      for (auto& row : report::run_tests_of(run)) {
        if (row.test_key == key) history.push_back(row);
      }
    }
  } else {
    // The limit is far above the number of runs used here, so it cuts nothing off.
    history = storage.load_test_history(key, std::nullopt, 100).value();
  }
  for (const auto& t : history) {
    a.history.push_back(t.run_id + " " + t.timestamp + " " + t.status + " " + exact(t.duration_ms) + " " +
                        common::compact(common::Json(t.tags)) + " " + t.file + " " + t.title_path + " " + t.project);
  }
  return a;
}

// The stubs, row visits, catalogs and test history read the rows digest beside each
// run.json and answer what reading the records whole answers, through writes by the
// storage and by hand, folders copied in, digests missing, damaged or of another state of
// the record, and the removal of runs.
TEST_F(FilesStorageTest, HistoryReadersAnswerWhatTheRecordsSayThroughTheirDigests) {
  const std::string a = "2024-01-01_00-00-00", b = "2024-01-02_00-00-00", c = "2024-01-03_00-00-00";
  const auto digest_of = [&](const std::string& id) { return dir_ / id / "run-rows.digest"; };
  // Reads through the digests first and from the records second, compares the two and returns the
  // first. The step name tells in a failure message after which change they differed.
  const auto agree = [&](const char* step) {
    const HistoryAnswers through_digests = history_answers(storage_, false), read = history_answers(storage_, true);
    EXPECT_EQ(through_digests.stubs, read.stubs) << step;
    EXPECT_EQ(through_digests.rows, read.rows) << step;
    EXPECT_EQ(through_digests.failed_rows, read.failed_rows) << step;
    EXPECT_EQ(through_digests.history, read.history) << step;
    EXPECT_TRUE(through_digests.catalogs == read.catalogs) << step;
    return through_digests;
  };
  store(history_run(a, "2024-01-01T00:00:00+00:00", 1));
  store(history_run(b, "2024-01-02T00:00:00+00:00", 2, "staging"));
  store(history_run(c, "2024-01-03T00:00:00+00:00", 3, "staging"));
  ASSERT_TRUE(fs::exists(digest_of(a)));
  // Three runs of three rows make nine. Variants 1, 2 and 3 have two, one and two failed rows,
  // which makes five, and the key is found once in each run.
  const HistoryAnswers first = agree("stored");
  EXPECT_EQ(first.rows.size(), 9u);
  EXPECT_EQ(first.failed_rows.size(), 5u);
  EXPECT_EQ(first.history.size(), 3u);

  // Written again by the storage, then by hand (the digest left stale).
  store(history_run(b, "2024-01-02T00:00:00+00:00", 5, "staging"));
  write_file(dir_ / c / "run.json", report::to_pretty(history_run(c, "2024-01-03T00:00:00+00:00", 4)));
  const HistoryAnswers rewritten = agree("rewritten");
  EXPECT_NE(rewritten, first);
  // Read after the comparison, when the stale digest has been made again from the edited record.
  // It is the reference for the repair below.
  const std::string remade = read_file(digest_of(c));

  // Copied in by hand without head or digest: under its own id and under another name.
  write_file(dir_ / "2024-01-04_00-00-00/run.json",
             report::to_pretty(history_run("2024-01-04_00-00-00", "2024-01-04T00:00:00+00:00", 7, "staging")));
  write_file(dir_ / "copy/run.json",
             report::to_pretty(history_run("2024-01-05_00-00-00", "2024-01-05T00:00:00+00:00", 8)));
  // Five runs of three rows. The folder "copy" counts under the id in its record.
  EXPECT_EQ(agree("copied in").rows.size(), 15u);
  EXPECT_TRUE(fs::exists(digest_of("2024-01-04_00-00-00")));

  // Missing, damaged, cut short or of another record: made again from the record.
  fs::remove(digest_of(a));
  // This digest is well formed but belongs to another record, so its stamp must be what gives it
  // away.
  fs::copy_file(digest_of(c), digest_of(b), fs::copy_options::overwrite_existing);
  write_file(digest_of(c), remade.substr(0, remade.size() - 3));
  write_file(digest_of("2024-01-04_00-00-00"), "ombrix-rows 1\n");
  agree("damaged");
  // The repaired digest was written back, with the same bytes as before the cut.
  EXPECT_EQ(read_file(digest_of(c)), remade);

  // Removed runs give no rows, and their digests go with their folders.
  EXPECT_EQ(storage_.prune("2024-01-03T00:00:00+00:00").value(), 2u);
  EXPECT_FALSE(fs::exists(dir_ / a));
  // Left are `c`, the run copied in under its own id and the one in "copy".
  EXPECT_EQ(agree("pruned").stubs.size(), 3u);
}

using FilesStorageFullDisk = test_support::FullDiskTest;
using test_support::FullDisk;
using test_support::names_in;

// Saving a stored run again on a full disk is reported and keeps its good records.
TEST_P(FilesStorageFullDisk, SavingARunAgainKeepsItsRecords) {
  FilesStorage storage(data());
  SavedRun run = make_run("2024-01-01_00-00-00", "2024-01-01T00:00:00+00:00");
  const std::vector<storage::StepInfo> steps = {{1, "chromium", true, "step-1-chromium"}};
  ASSERT_TRUE(storage.persist_run(run, steps).ok());
  const fs::path folder = data() / run.id;
  const std::string record = read_file(folder / "run.json");
  const std::string step_record = read_file(folder / "steps.json");
  // Larger than the records they replace, so that no rewrite fits in the room those free.
  run.workflow = std::string(3 * FullDisk::kPage, 'w');
  const std::vector<storage::StepInfo> more(100, steps[0]);

  // No room is left at all, so the save fails at its first record and the steps are not reached.
  disk_.fill();
  const auto full = storage.persist_run(run, more);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().to_string(),
            "Failed to save run.json: " + (folder / "run.json").string() + ": No space left on device");
  EXPECT_EQ(read_file(folder / "run.json"), record);
  const auto kept = storage.load_run(run.id);
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  // The old record has no workflow, which shows that nothing of the new one came through.
  EXPECT_EQ(kept->value().workflow, std::nullopt);

  // Room for the run record only: the steps record stays as it was.
  disk_.free();
  // Leaves room for exactly the size of the new run.json, so the save gets one step further than
  // before and fails at steps.json.
  disk_.fill(report::to_pretty(run).size());
  const auto half = storage.persist_run(run, more);
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().headline(), "Failed to save steps.json");
  EXPECT_EQ(read_file(folder / "steps.json"), step_record);
  // The head and the rows digest, which did not fit either, are the earlier ones: the
  // readers make them again.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"run-head.json", "run-rows.digest", "run.json", "steps.json"}));
  // The save was reported as failed, but the new run.json is in place, and the list follows it
  // instead of the older head.
  EXPECT_EQ(storage.load_run_summaries()->at(0).workflow, run.workflow);

  disk_.free();
  ASSERT_TRUE(storage.persist_run(run, more).ok());
  EXPECT_EQ(storage.load_run(run.id)->value().workflow, run.workflow);
  EXPECT_EQ(storage.load_steps(run.id)->size(), more.size());
}

// A terminal run whose record does not fit is reported and leaves no run folder behind.
TEST_P(FilesStorageFullDisk, ATerminalRunThatCannotBeStoredLeavesNoFolder) {
  FilesStorage storage(data());
  disk_.fill();
  // The id is made by the storage; of the run built here just the report is used.
  const auto stored = storage.persist_cli_run(tmp_ / "no-output", make_run("x", "t").report, {});
  disk_.free();
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.error().to_string().find("No space left on device"), std::string::npos)
      << stored.error().to_string();
  // The data folder was empty before, so a leftover run folder would be the one name in it.
  EXPECT_EQ(names_in(data()), std::vector<std::string>{});
}

// An audit event cut short by a full disk is taken back, so the chain stays readable and
// the next event after room is made continues it.
TEST_P(FilesStorageFullDisk, AnAuditEventThatDoesNotFitLeavesTheChainReadable) {
  FilesStorage storage(data());
  ASSERT_TRUE(storage.record_release(make_release("rel-a", "draft", {}), "t1", "u", "release.created", "{}").ok());
  const fs::path log = data() / "_audit/events.jsonl";
  const std::string before = read_file(log);
  // Longer than the room left: the tail of the log's last page and one more page.
  const std::string details = "{\"note\":\"" + std::string(3 * FullDisk::kPage, 'd') + "\"}";

  disk_.fill(100);
  const auto full =
      storage.record_release(make_release("rel-a", "draft", {}), "t2", "u", "release.runs_changed", details);
  disk_.free();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().to_string(), "Failed to append to '" + log.string() + "': No space left on device");
  // Comparing the whole file shows that the part of the event which did fit was removed again.
  // Without that, the half line would make the log unreadable for the next event.
  EXPECT_EQ(read_file(log), before);
  ASSERT_TRUE(
      storage.record_release(make_release("rel-a", "draft", {}), "t3", "u", "release.runs_changed", details).ok());
  const auto events = storage.load_audit_events();
  ASSERT_TRUE(events.ok()) << events.error().to_string();
  // The first and the third attempt are in the log; the failed one left no event between them.
  EXPECT_EQ(events->size(), 2u);
}

// Tests written with TEST_P run just for the parameters their suite is instantiated with, so the
// full-disk tests above depend on this line.
OMBRIX_FULL_DISK_SUITE(FilesStorageFullDisk);

}  // namespace
