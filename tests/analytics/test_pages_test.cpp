// The test-page routes over one small tagged history in both storage kinds: last-run
// failures with their streaks, the catalog and one test's history, the requirement
// matrix, the workflow and environment pickers and the dashboard layout.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/history_fixture.h"
#include "analytics/history_frame.h"
#include "analytics/test_pages.h"
#include "common/json_read.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/app_state.h"
#include "storage/storage.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

using history_fixture::T;

// One stored run, placed by its age so that the history keeps its distance from the time of the
// test.
struct TaggedRun {
  double hours_ago;
  std::optional<std::string> workflow;
  std::optional<std::string> env;
  std::vector<T> tests;
  // tags[i] belongs to tests[i]. Setup indexes it without a check, so each run needs as many tag
  // lists as tests.
  std::vector<std::vector<std::string>> tags;  // per test
};

// The parameter is true for the SQLite storage and false for the file storage; each test body runs
// once over each.
class TestPages : public ::testing::TestWithParam<bool> {
 public:
  // A served project with its history already stored. Starting it is costly, so one per storage
  // kind is shared by all tests, and a test that changes its settings has to put them back.
  struct Server {
    // The work sits in setup() because the ASSERT macros return from a void function and cannot be
    // used in a constructor. If one fails, server stays null.
    explicit Server(bool sqlite) { setup(sqlite); }
    void setup(bool sqlite) {
      config::RunnerConfig cfg;
      cfg.projects = {{.name = "shop", .path = inst.path().string(), .port = 1}};
      // The two accounts differ in access: vera may see the project shop, while bea has the higher
      // role but no project, which is what the 403 checks rely on.
      cfg.users = {test_support::account("vera", "viewer", std::vector<std::string>{"shop"}),
                   test_support::account("bea", "executor")};
      cfg.storage = sqlite ? config::StorageBackend::kSqlite : config::StorageBackend::kFiles;
      inst.save(cfg);
      auto storage = storage::create_storage(inst.report_dir(), sqlite);
      ASSERT_TRUE(storage.ok());
      const auto now = history_fixture::whole_seconds_now();
      // Oldest first, so ids[0] is the run of 45 days ago and ids[4] the one of two hours ago. The
      // first lies outside the default window of 30 days; the ones at 72 and 24 hours lie just
      // past the edge of a 3-day and a 1-day window once a request is made.
      const std::vector<TaggedRun> runs = {
          {45 * 24, "wf-a", std::nullopt, {{"a.spec.ts", "adds", "chromium", "expected", 10}}, {{"@REQ-9"}}},
          {72,
           "wf-a",
           std::nullopt,
           {{"a.spec.ts", "adds", "chromium", "unexpected", 100, "Error: old"},
            {"a.spec.ts", "pays", "chromium", "unexpected", 100, "Error: pay"}},
           {{"@REQ-1"}, {"@REQ-2"}}},
          {48,
           "wf-a",
           "staging",
           {{"a.spec.ts", "adds", "chromium", "expected", 100}, {"a.spec.ts", "pays", "chromium", "unexpected", 100}},
           {{"@REQ-1"}, {"@REQ-2"}}},
          {24,
           "wf-a",
           std::nullopt,
           {{"a.spec.ts", "adds", "chromium", "unexpected", 100, "Error: first line\nsecond line"},
            {"a.spec.ts", "pays", "chromium", "unexpected", 100, "Error: pay"},
            {"b.spec.ts", "ships", "chromium", "skipped", 0}},
           {{"@REQ-1"}, {"@REQ-2", "smoke"}, {"@REQ-3"}}},
          {2, std::nullopt, std::nullopt, {{"b.spec.ts", "ships", "chromium", "expected", 5}}, {{"@REQ-3"}}},
      };
      for (const TaggedRun& r : runs) {
        const auto at = now - std::chrono::seconds(static_cast<long long>(r.hours_ago * 3600));
        report::SavedRun run;
        run.id = common::time_text::format_utc(at, "%Y-%m-%d_%H-%M-%S");
        run.timestamp = common::time_text::rfc3339_utc(at);
        run.workflow = r.workflow;
        run.workflow_name = r.workflow ? std::optional<std::string>("Workflow A") : std::nullopt;
        run.env = r.env;
        run.report = history_fixture::make_report(r.tests);
        // The index runs on across the suites of the report. In the run of 24 hours ago, adds and
        // pays take tags 0 and 1 and ships in b.spec.ts takes tag 2, which works only while the
        // report keeps the order of the tests.
        std::size_t i = 0;
        for (auto& suite : run.report.suites) {
          for (auto& spec : suite.suites->at(0).specs) spec.tags = report::texts_of(r.tags[i++]);
        }
        ids.push_back(run.id);
        ASSERT_TRUE((*storage)->persist_run(run, std::nullopt).ok());
      }
      // Started after the last run is persisted, so the first request already meets the whole
      // history.
      server = std::make_unique<test_support::ServerProcess>(inst.path(), inst.serve_args());
    }
    test_support::HttpAnswer get(const std::string& path, const std::string& user = "vera") const {
      return test_support::curl({"-H", inst.cookie(user), server->url(path)});
    }
    // A body that is not JSON fails the test here with its path and text, and the caller goes on
    // with an empty value.
    common::Json json(const std::string& path) const {
      auto got = get(path);
      auto j = common::parse(got.body);
      EXPECT_TRUE(j.ok()) << path << ": " << got.body;
      return j.ok() ? *j : common::Json();
    }
    // Declared before server and so destroyed after it: the process object goes first, then the
    // instance whose path it was started with.
    test_support::Instance inst;
    std::unique_ptr<test_support::ServerProcess> server;
    std::vector<std::string> ids;
  };
  // Both servers start together and live until the last test of either kind is done. The bool
  // doubles as the array index, 0 for files and 1 for SQLite.
  static void SetUpTestSuite() {
    for (bool sqlite : {false, true}) served_[sqlite] = std::make_unique<Server>(sqlite);
  }
  // Frees the servers while the test program is still running, not during the destruction of
  // static objects.
  static void TearDownTestSuite() {
    for (auto& s : served_) s.reset();
  }
  const Server& s() const { return *served_[GetParam()]; }
  static std::unique_ptr<Server> served_[2];
};
std::unique_ptr<TestPages::Server> TestPages::served_[2];

// Puts an answer on one line, such as "<run id>: Cart › adds=1* Cart › pays=3", where the star
// marks a fresh failure. A run without failures gives "<run id>:", and no run at all gives ":".
std::string summary(const common::Json& answer) {
  std::string out = answer["run_id"].get<std::string>() + ":";
  for (const auto& f : answer["failures"]) {
    out += " " + f["title"].get<std::string>() + "=" + std::to_string(f["streak"].get<int>()) +
           (f["fresh"].get<bool>() ? "*" : "");
  }
  return out;
}

TEST_P(TestPages, LastFailuresCountStreaksInTheirScope) {
  const auto& ids = s().ids;
  // For wf-a, adds passed in the staging run between its two failures, so its streak is 1; pays
  // failed in all three runs. The filter __default__ keeps the runs without an environment, which
  // removes the staging run and joins the failures of adds to 2. With days=3 the run of 72 hours
  // ago drops out and pays falls to 2. The filter __none__ picks the runs without a workflow.
  const std::pair<std::string, std::string> cases[] = {
      {"", ids[4] + ":"},
      {"?workflow=wf-a", ids[3] + ": Cart \u203A adds=1* Cart \u203A pays=3"},
      {"?workflow=wf-a&env=__default__", ids[3] + ": Cart \u203A adds=2 Cart \u203A pays=2"},
      {"?workflow=wf-a&days=3", ids[3] + ": Cart \u203A adds=1* Cart \u203A pays=2"},
      {"?workflow=__none__", ids[4] + ":"},
      {"?env=nowhere", ":"},
  };
  for (const auto& [query, want] : cases) {
    EXPECT_EQ(summary(s().json("/api/runs/last-failures" + query)), want) << query;
  }
  EXPECT_EQ(s().get("/api/runs/last-failures", "bea").status, 403);
}

TEST_P(TestPages, CatalogAndTestHistory) {
  const auto all = s().json("/api/catalog");
  EXPECT_EQ(all["days"], 30);
  ASSERT_EQ(all["tests"].size(), 3u);
  // Within 30 days adds ran three times and failed twice. Its pass of 45 days ago counts in
  // neither number.
  const auto& adds = all["tests"][0];
  EXPECT_TRUE(adds.dump().starts_with(R"({"failed":2,"file":"a.spec.ts","firstSeen":)")) << adds.dump();
  EXPECT_EQ(adds["runs"], 3);
  // Days above 365 are cut to 365 and negative ones raised to 1, but 0 stands for the default of
  // 30.
  EXPECT_EQ(s().json("/api/catalog?days=400")["days"], 365);
  EXPECT_EQ(s().json("/api/catalog?days=-1")["days"], 1);
  EXPECT_EQ(s().json("/api/catalog?days=0")["days"], 30);
  EXPECT_EQ(s().json("/api/catalog?env=staging")["tests"].size(), 2u);

  const std::string key = "a.spec.ts::Cart \u203A adds::chromium";
  // The key from the line above, percent-encoded: %3A%3A is the double colon and %E2%80%BA the
  // UTF-8 form of the arrow.
  const auto history = s().json("/api/catalog/history?key=a.spec.ts%3A%3ACart%20%E2%80%BA%20adds%3A%3Achromium");
  EXPECT_EQ(history["key"], key);
  // Four entries against the three runs of the catalog: the history of one test also reaches the
  // run of 45 days ago.
  ASSERT_EQ(history["history"].size(), 4u);
  EXPECT_EQ(history["history"][0].dump().substr(0, 14), R"({"durationMs":)");
  EXPECT_EQ(history["history"][0]["runId"], s().ids[3]);
  EXPECT_EQ(history["latestError"], "Error: first line\nsecond line");
  EXPECT_EQ(s().json("/api/catalog/history?key=a.spec.ts%3A%3ACart%20%E2%80%BA%20adds%3A%3Achromium&limit=1")["history"]
                .size(),
            1u);
  // An unknown key is an empty history, not an error; a missing or empty key is a 400.
  const auto none = s().json("/api/catalog/history?key=nothing");
  EXPECT_EQ(none.dump(), R"({"history":[],"key":"nothing","latestError":null})");
  EXPECT_EQ(s().get("/api/catalog/history").body, R"({"error":"key is required"})");
  EXPECT_EQ(s().get("/api/catalog/history?key=").status, 400);
}

TEST_P(TestPages, RequirementMatrixFromTags) {
  // Holds only while no prefixes are saved, so it comes before the settings are written and
  // depends on the reset at the end.
  EXPECT_EQ(s().get("/api/requirements").body, R"({"days":30,"prefixes":[],"requirements":[]})");
  auto doc = config::settings().load_velmora_in(s().inst.path(), s().inst.path());
  // The three entries come back as one: the space and the @ are removed, the repeat is merged and
  // the empty text is dropped.
  doc.project_settings.requirement_prefixes = {" @REQ-", "REQ-", ""};
  ASSERT_TRUE(config::settings().save_velmora_in(s().inst.path(), s().inst.path(), doc).ok());
  const auto matrix = s().json("/api/requirements");
  EXPECT_EQ(matrix["prefixes"].dump(), R"(["REQ-"])");
  std::vector<std::string> verdicts;
  for (const auto& r : matrix["requirements"]) {
    verdicts.push_back(r["id"].get<std::string>() + " " + r["status"].get<std::string>());
  }
  // The newest result decides. REQ-3 is met because its test passed two hours ago after being
  // skipped the day before, and REQ-9, whose tag appears only in the run of 45 days ago, is
  // absent.
  EXPECT_EQ(verdicts, (std::vector<std::string>{"REQ-1 not_met", "REQ-2 not_met", "REQ-3 met"}));
  // In staging only REQ-1's and REQ-2's tests ran; REQ-3's test is known, not verified.
  const auto staging = s().json("/api/requirements?env=staging");
  std::vector<std::string> staged;
  for (const auto& r : staging["requirements"]) {
    staged.push_back(r["id"].get<std::string>() + " " + r["status"].get<std::string>());
  }
  EXPECT_EQ(staged, (std::vector<std::string>{"REQ-1 met", "REQ-2 not_met", "REQ-3 not_verified"}));
  // Stops before index 2 is used on a shorter list.
  ASSERT_EQ(staged.size(), 3u);
  EXPECT_EQ(staging["requirements"][2]["tests"][0]["lastStatus"], nullptr);
  EXPECT_EQ(staging["requirements"][2]["tests"][0]["knownLastSeen"].is_string(), true);
  // The server is shared, so the prefixes are cleared for the tests that follow.
  doc.project_settings.requirement_prefixes.clear();
  ASSERT_TRUE(config::settings().save_velmora_in(s().inst.path(), s().inst.path(), doc).ok());
}

TEST_P(TestPages, PickersAndLayout) {
  EXPECT_EQ(s().get("/api/runs/workflows").body,
            R"([{"workflow":"","workflow_name":""},{"workflow":"wf-a","workflow_name":"Workflow A"}])");
  // The counts follow the window: three runs without an environment in 30 days, four in 50 days.
  // The value -3 is raised to one day, which leaves just the run of two hours ago.
  EXPECT_EQ(s().get("/api/runs/environments").body, R"([{"env":"","runs":3},{"env":"staging","runs":1}])");
  EXPECT_EQ(s().get("/api/runs/environments?days=50").body, R"([{"env":"","runs":4},{"env":"staging","runs":1}])");
  EXPECT_EQ(s().get("/api/runs/environments?days=-3").body, R"([{"env":"","runs":1}])");
  EXPECT_EQ(s().get("/api/dashboard-layout").body, R"({"layout":null})");
  auto doc = config::settings().load_velmora_in(s().inst.path(), s().inst.path());
  doc.project_settings.dashboard_layout = {{"runs", true}, {"flaky", false}};
  ASSERT_TRUE(config::settings().save_velmora_in(s().inst.path(), s().inst.path(), doc).ok());
  EXPECT_EQ(s().get("/api/dashboard-layout").body,
            R"({"layout":[{"id":"runs","visible":true},{"id":"flaky","visible":false}]})");
  // An empty layout is the state the first check of this test expects, as null, so it is restored.
  doc.project_settings.dashboard_layout.clear();
  ASSERT_TRUE(config::settings().save_velmora_in(s().inst.path(), s().inst.path(), doc).ok());
  EXPECT_EQ(s().get("/api/dashboard-layout", "bea").status, 403);
}

// The catalog as its route makes it, over a database that changes under it: whatever it
// kept of an earlier answer, each answer holds the runs of its own window as stored then.
TEST(CatalogAnswer, FollowsTheWindowAndEveryStoredRun) {
  test_support::TempDir dir;
  // A fixed time makes the edge of the window exact. The clock is declared before the state, which
  // holds a pointer to it.
  test_support::FakeClock clock(*common::time_text::parse_rfc3339("2026-03-10T12:00:00Z"));
  dashboard::AppState state;
  state.report_dir = dir.path();
  state.clock = &clock;
  auto opened = storage::create_storage(dir.path(), true);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  state.storage = std::move(*opened);
  // The age counts from the fake clock as it stands at the call, so the same age means a later
  // time once the clock has moved. A failed ASSERT leaves just this lambda, not the test.
  auto store = [&](const storage::RunStorage& into, std::chrono::hours ago, const std::string& title,
                   std::optional<std::string> env = std::nullopt) {
    const auto at = clock.wall() - ago;
    report::SavedRun run;
    run.id = common::time_text::format_utc(at, "%Y-%m-%d_%H-%M-%S");
    run.timestamp = common::time_text::rfc3339_utc(at);
    run.env = std::move(env);
    run.report = history_fixture::make_report({{"a.spec.ts", title, "chromium", "expected", 1}});
    ASSERT_TRUE(into.persist_run(run, std::nullopt).ok());
  };
  // Joins the titles in the order of the answer, so a comparison checks both which tests are there
  // and how they are sorted.
  auto titles = [&](analytics::CatalogQuery q = {}) {
    const auto answer = analytics::catalog(state, q);
    EXPECT_TRUE(answer.ok() && answer->status == 200);
    std::string out;
    if (!answer.ok()) return out;
    const auto body = common::parse(answer->body);
    for (const auto& t : (*body)["tests"]) out += t["titlePath"].get<std::string>() + ";";
    return out;
  };
  store(*state.storage, std::chrono::hours(24 * 40), "ancient");
  // One hour inside the 30-day window, so that moving the clock by two hours pushes it out.
  store(*state.storage, std::chrono::hours(24 * 30 - 1), "leaving");
  store(*state.storage, std::chrono::hours(24), "recent", "staging");
  EXPECT_EQ(titles(), "Cart \u203A leaving;Cart \u203A recent;");
  // The same question again with nothing changed: an answer built from kept data has to equal the
  // first.
  EXPECT_EQ(titles(), "Cart \u203A leaving;Cart \u203A recent;");
  EXPECT_EQ(titles({.days = "45"}), "Cart \u203A ancient;Cart \u203A leaving;Cart \u203A recent;");
  EXPECT_EQ(titles({.env = "staging"}), "Cart \u203A recent;");
  EXPECT_EQ(titles({.env = "__default__"}), "Cart \u203A leaving;");
  // Only the time changes here. The test "leaving" is now 30 days and one hour old and has to go,
  // although no run was stored.
  clock.advance(std::chrono::hours(2));
  EXPECT_EQ(titles(), "Cart \u203A recent;");
  {
    // A second storage on the same directory writes a run that the storage in state had no part
    // in, so kept data cannot rely on its own writes to learn of it.
    auto other = storage::create_storage(dir.path(), true);
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    store(**other, std::chrono::hours(3), "from another connection");
  }
  EXPECT_EQ(titles(), "Cart \u203A from another connection;Cart \u203A recent;");
  store(*state.storage, std::chrono::hours(2), "from this one");
  // The order is by title, not by time: the run stored last stands in the middle.
  EXPECT_EQ(titles(), "Cart \u203A from another connection;Cart \u203A from this one;Cart \u203A recent;");
}

INSTANTIATE_TEST_SUITE_P(BothStorages, TestPages, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sqlite" : "Files"; });

}  // namespace
