// The analysis routes (diff, baseline, stability, test statistics, error groups) served
// from both storage kinds over one fixture history: one table of exact answers that both
// must give.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "analytics/error_groups.h"
#include "analytics/history_fixture.h"
#include "analytics/stability.h"
#include "common/json_read.h"
#include "common/utf8.h"

namespace {

using history_fixture::History;
using history_fixture::Served;

// Member order matters: the history is built first because both Served members read it in their
// constructors, and C++ initialises members in declaration order. Storing one History object in
// both storage kinds gives the two servers runs with equal ids and timestamps, which lets a single
// table of expected bodies fit both.
struct Fixture {
  History history{history_fixture::whole_seconds_now()};
  Served files{history, false};
  Served sqlite{history, true};
  // Run ids are formatted from the clock when the fixture is made, so expected answers take them
  // from here instead of spelling them out. Index 0 is the oldest run and 4 the newest; the index
  // is not range-checked.
  std::string id(std::size_t i) const { return history.runs()[i].id; }
};

// One fixture for the suite; its servers stop when the suite ends.
class AnalysisRoutes : public ::testing::Test {
 public:
  // Building a Fixture stores the history twice and starts two server processes, so it is done
  // once for the suite. The suite's tests send GET requests and store no runs, which keeps the
  // expected counts valid in whatever order they run.
  static void SetUpTestSuite() { fixture_ = new Fixture(); }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  static Fixture* fixture_;
};
Fixture* AnalysisRoutes::fixture_ = nullptr;

// Valid just between SetUpTestSuite and TearDownTestSuite, as the pointer is null outside them;
// the plain ErrorGroups test gets no fixture.
const Fixture& fixture() { return *AnalysisRoutes::fixture_; }

// A row of the diff answers, keys in byte order.
std::string row(const std::string& title, const std::string& status, const std::string& ms,
                const std::string& error = "", const std::string& file = "a.spec.ts") {
  // The duration is passed as text so that its exact spelling, "50.0" and not "50", is part of the
  // check. An empty error leaves out the errorMessage key altogether instead of writing an empty
  // string. Arguments go in unescaped, so they must not hold quotes or backslashes. The title
  // "ships" in b.spec.ts gives the key "b.spec.ts::Cart › ships::chromium".
  return R"({"durationMs":)" + ms + (error.empty() ? "" : R"(,"errorMessage":")" + error + "\"") + R"(,"file":")" +
         file + R"(","key":")" + file + "::Cart › " + title + R"(::chromium","project":"chromium","status":")" +
         status + R"(","tags":[],"title":")" + title + R"(","titlePath":"Cart › )" + title + "\"}";
}

std::string stat(const std::string& title, const std::string& file, const std::string& avg, int failed,
                 const std::string& flake, int flaky, const std::string& last_run, const std::string& last_status,
                 const std::string& pass_rate, int passed, int skipped, int total) {
  // Averages and rates come in as ready JSON text: it pins each digit of the answer and lets
  // passRate be null, which a number parameter could not express. The counts are plain integers.
  return R"({"avgDurationMs":)" + avg + R"(,"failed":)" + std::to_string(failed) + R"(,"file":")" + file +
         R"(","flakeRate":)" + flake + R"(,"flaky":)" + std::to_string(flaky) + R"(,"key":")" + file + "::Cart › " +
         title + R"(::chromium","lastRunId":")" + last_run + R"(","lastStatus":")" + last_status + R"(","passRate":)" +
         pass_rate + R"(,"passed":)" + std::to_string(passed) + R"(,"project":"chromium","skipped":)" +
         std::to_string(skipped) + R"(,"title":"Cart › )" + title + R"(","totalRuns":)" + std::to_string(total) + "}";
}

std::string group(const std::string& pattern, int count, const std::string& title, const std::string& last_run,
                  int occurrences) {
  // Builds a group with exactly one test, always in a.spec.ts; a fixture error shared by two tests
  // would need another helper. The count belongs to the whole pattern and occurrences to the
  // single test, so the calls below pass the same number for both.
  return R"({"count":)" + std::to_string(count) + R"(,"pattern":")" + pattern +
         R"(","tests":[{"file":"a.spec.ts","key":"a.spec.ts::Cart › )" + title + R"(::chromium","lastRunId":")" +
         last_run + R"(","occurrences":)" + std::to_string(occurrences) + R"(,"project":"chromium","title":"Cart › )" +
         title + "\"}]}";
}

TEST_F(AnalysisRoutes, BothStorageKindsGiveTheSameExactAnswers) {
  const Fixture& f = fixture();
  const std::string r0 = f.id(0), r1 = f.id(1), r2 = f.id(2), r3 = f.id(3), r4 = f.id(4);
  // A run as the diff names it on its "a" and "b" sides.
  auto ref = [&](std::size_t i) {
    return R"({"id":")" + f.id(i) + R"(","timestamp":")" + f.history.runs()[i].timestamp + "\"}";
  };
  // Runs 1, 2 and 4 hold "pays" with 300, 350 and 330 ms, so the average is 980 / 3. One of the
  // three runs was flaky, hence the flake rate of 1/3. The flaky run counts neither as passed nor
  // as failed, so the pass rate is 2 / (2 + 0) = 1.0.
  const std::string stat_pays =
      stat("pays", "b.spec.ts", "326.6666666666667", 0, "0.3333333333333333", 1, r4, "expected", "1.0", 2, 0, 3);
  // Four runs lie inside the 30 days: 100, 150, 120 and 130 ms average 125.0, with two passed and
  // two failed. Run 0 also holds "adds", but it is 40 days old and stays out.
  const std::string stat_adds = stat("adds", "a.spec.ts", "125.0", 2, "0.0", 0, r4, "unexpected", "0.5", 2, 0, 4);
  const std::string stat_removes = stat("removes", "a.spec.ts", "225.0", 2, "0.0", 0, r4, "unexpected", "0.5", 2, 0, 4);
  const std::string stat_ships = stat("ships", "b.spec.ts", "55.0", 0, "0.0", 0, r4, "expected", "1.0", 2, 0, 2);
  // Its one run was skipped, so nothing passed or failed and the pass rate has no denominator:
  // null, not 0.0.
  const std::string stat_refunds = stat("refunds", "b.spec.ts", "0.0", 0, "0.0", 0, r1, "skipped", "null", 0, 1, 1);
  // Two different messages fall together here: positions 42:13 in run 2 and 43:1 in run 4 both
  // vanish into <path>.
  const std::string error_at = group("Error at <path>", 2, "adds", r4, 2);
  // Run 3 waited 5000ms and run 4 waited 30000ms; with the number replaced by N they share one
  // pattern. The second line of run 4's error, "at x", is not part of it.
  const std::string timeout = group("TimeoutError: page.click: Timeout Nms exceeded.", 2, "removes", r4, 2);
  // Comes from run 0, 40 days back, so it appears just in the queries that widen the window to 60
  // days.
  const std::string old = group("Old failure N", 1, "adds", r0, 1);

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Numeric parameters fall back or clamp: days=0 gives the default 30, 1000 gives 365 and -5
  // gives 1. The default minRuns of 3 drops "ships" with two runs and "refunds" with one. The
  // limit shortens the rows after counting, so limit=1 still reports totalTests 5 or totalGroups
  // 2. In the diff from run 2 to run 4, "pays" goes from flaky to expected and lands in no list,
  // which is why newlyPassed stays empty there.
  const Case cases[] = {
      // Diff: refusals in their order, then the lists.
      {"/api/runs/diff", 400, R"({"error":"Both 'a' and 'b' run IDs are required."})"},
      {"/api/runs/diff?a=" + r1 + "&b=", 400, R"({"error":"Both 'a' and 'b' run IDs are required."})"},
      {"/api/runs/diff?a=2001-01-01_00-00-00&b=" + r3, 404, R"({"error":"One or both runs not found."})"},
      {"/api/runs/diff?a=" + r1 + "&b=" + r3, 400,
       R"({"error":"Cross-run comparison is only allowed for runs of the same workflow."})"},
      {"/api/runs/diff?a=" + r1 + "&b=" + r2, 200,
       R"({"a":)" + ref(1) + R"(,"added":[)" + row("ships", "expected", "50.0", "", "b.spec.ts") + R"(],"b":)" +
           ref(2) + R"(,"newlyFailed":[)" +
           row("adds", "unexpected", "150.0", "Error at /home/ci/tests/a.spec.ts:42:13") + R"(],"newlyFlaky":[)" +
           row("pays", "flaky", "350.0", "flaky once", "b.spec.ts") + R"(],"newlyPassed":[],"removed":[)" +
           row("refunds", "skipped", "0.0", "", "b.spec.ts") +
           R"(],"stillFailing":[],"totals":{"a":{"failed":0,"flaky":0,"passed":3,"skipped":1},)"
           R"("b":{"failed":1,"flaky":1,"passed":2,"skipped":0}}})"},
      {"/api/runs/diff?a=" + r2 + "&b=" + r4, 200,
       R"({"a":)" + ref(2) + R"(,"added":[],"b":)" + ref(4) + R"(,"newlyFailed":[)" +
           row("removes", "unexpected", "230.0", "TimeoutError: page.click: Timeout 30000ms exceeded.") +
           R"(],"newlyFlaky":[],"newlyPassed":[],"removed":[],"stillFailing":[)" +
           row("adds", "unexpected", "130.0", "Error at /home/ci/tests/a.spec.ts:43:1") +
           R"(],"totals":{"a":{"failed":1,"flaky":1,"passed":2,"skipped":0},)"
           R"("b":{"failed":2,"flaky":0,"passed":2,"skipped":0}}})"},
      // Baseline: no run, no green run before, and the diff against the green run.
      {"/api/runs/baseline?ref=2001-01-01_00-00-00", 200, R"({"baseline":null,"current":null,"diff":null})"},
      {"/api/runs/baseline?ref=", 200, R"({"baseline":null,"current":null,"diff":null})"},
      {"/api/runs/baseline?env=nowhere", 200, R"({"baseline":null,"current":null,"diff":null})"},
      // Statistics: clamps, the minimum number of runs, the order and the limit.
      {"/api/runs/test-stats", 200,
       R"({"summary":{"days":30,"minRuns":3,"totalTests":3,"workflow":null},"tests":[)" + stat_pays + "," + stat_adds +
           "," + stat_removes + "]}"},
      {"/api/runs/test-stats?days=0&minRuns=1&limit=500&workflow=", 200,
       R"({"summary":{"days":30,"minRuns":1,"totalTests":5,"workflow":null},"tests":[)" + stat_pays + "," + stat_adds +
           "," + stat_removes + "," + stat_ships + "," + stat_refunds + "]}"},
      {"/api/runs/test-stats?limit=1&minRuns=-4&days=1000", 200,
       R"({"summary":{"days":365,"minRuns":1,"totalTests":5,"workflow":null},"tests":[)" + stat_pays + "]}"},
      {"/api/runs/test-stats?workflow=__none__&minRuns=1", 200,
       R"({"summary":{"days":30,"minRuns":1,"totalTests":2,"workflow":"__none__"},"tests":[)" +
           stat("removes", "a.spec.ts", "220.0", 1, "0.0", 0, r3, "unexpected", "0.0", 0, 0, 1) + "," +
           stat("adds", "a.spec.ts", "120.0", 0, "0.0", 0, r3, "expected", "1.0", 1, 0, 1) + "]}"},
      {"/api/runs/test-stats?env=nowhere", 200,
       R"({"summary":{"days":30,"minRuns":3,"totalTests":0,"workflow":null},"tests":[]})"},
      // Error groups: equal counts order by pattern; flaky rows never count.
      {"/api/runs/errors", 200,
       R"({"groups":[)" + error_at + "," + timeout + R"(],"summary":{"days":30,"totalGroups":2,"workflow":null}})"},
      {"/api/runs/errors?days=60&limit=0", 200,
       R"({"groups":[)" + error_at + "," + timeout + "," + old +
           R"(],"summary":{"days":60,"totalGroups":3,"workflow":null}})"},
      {"/api/runs/errors?limit=-3&workflow=wf-a&env=__default__&days=60", 200,
       R"({"groups":[)" + group("Old failure N", 1, "adds", r0, 1) +
           R"(],"summary":{"days":60,"totalGroups":1,"workflow":"wf-a"}})"},
      {"/api/runs/errors?env=staging&limit=1", 200,
       R"({"groups":[)" + error_at + R"(],"summary":{"days":30,"totalGroups":2,"workflow":null}})"},
      {"/api/runs/errors?days=-5&workflow=none-such", 200,
       R"({"groups":[],"summary":{"days":1,"totalGroups":0,"workflow":"none-such"}})"},
      // Stability of a window without runs.
      {"/api/runs/stability?days=-5&env=nowhere", 200,
       R"({"points":[{"date":")" + common::time_text::format_utc(history_fixture::whole_seconds_now(), "%Y-%m-%d") +
           R"(","runs":0,"passedRuns":0,"failedRuns":0,"passRate":0.0,"testPassRate":0.0}],)"
           R"("summary":{"days":1,"totalRuns":0,"passedRuns":0,"failedRuns":0,"runPassRate":0.0,"testPassRate":0.0}})"},
  };
  for (const Case& c : cases) {
    for (const Served* served : {&f.files, &f.sqlite}) {
      // Names the storage kind in failure messages, since both servers are asked the same path.
      const char* kind = served == &f.files ? "files" : "sqlite";
      auto r = served->get(c.path);
      EXPECT_EQ(r.status, c.status) << kind << " " << c.path;
      // Compared byte for byte, so key order and number spelling count as well as the values.
      EXPECT_EQ(r.body, c.body) << kind << " " << c.path;
    }
  }
}

// The fields of a baseline answer that name runs.
struct Baseline {
  // A field stays empty when the answer has null or nothing in its place, so the expected rows can
  // write "" for "no such run".
  std::string current, baseline, diff_a, diff_b, message;
  std::vector<std::string> newly_failed;
};

Baseline baseline(const std::string& body) {
  Baseline b;
  auto j = common::parse(body).value();
  if (!j["current"].is_null()) b.current = j["current"]["id"].get<std::string>();
  if (!j["baseline"].is_null()) b.baseline = j["baseline"]["id"].get<std::string>();
  // A diff exists just when a green run was found; without the check the nested ids would be read
  // from null.
  if (!j["diff"].is_null()) {
    b.diff_a = j["diff"]["a"]["id"].get<std::string>();
    b.diff_b = j["diff"]["b"]["id"].get<std::string>();
    for (const auto& t : j["diff"]["newlyFailed"]) b.newly_failed.push_back(t["title"].get<std::string>());
  }
  // The key may be absent, as in the answers for an unknown run in the table above, so its
  // presence is tested first.
  if (j.contains("message")) b.message = j["message"].get<std::string>();
  return b;
}

TEST_F(AnalysisRoutes, BaselineComparesWithTheLastGreenRunOfTheWorkflow) {
  const Fixture& f = fixture();
  const std::string none = "No green run found before this one.";
  struct Case {
    std::string query;
    std::string current, baseline;
    std::vector<std::string> newly_failed;
    std::string message;
  };
  // With no query the newest run, 4, is compared with run 1: run 2 failed, run 3 has no workflow,
  // and run 0 failed. Run 1 itself has just the failed run 0 before it, so it gets the message.
  // The env filter narrows the candidates too: for run 2, env=staging shuts out run 1, which has
  // no env, while an empty env means no filter and finds it.
  const Case cases[] = {
      {"", f.id(4), f.id(1), {"adds", "removes"}, ""},
      {"?env=__default__", f.id(3), "", {}, none},  // the newest run without env has no workflow
      {"?ref=" + f.id(1), f.id(1), "", {}, none},
      {"?ref=" + f.id(2) + "&env=staging", f.id(2), "", {}, none},
      {"?ref=" + f.id(2) + "&env=", f.id(2), f.id(1), {"adds"}, ""},
  };
  for (const Case& c : cases) {
    for (const Served* served : {&f.files, &f.sqlite}) {
      auto r = served->get("/api/runs/baseline" + c.query);
      ASSERT_EQ(r.status, 200) << c.query;
      const Baseline b = baseline(r.body);
      EXPECT_EQ(b.current, c.current) << c.query;
      EXPECT_EQ(b.baseline, c.baseline) << c.query;
      EXPECT_EQ(b.message, c.message) << c.query;
      EXPECT_EQ(b.newly_failed, c.newly_failed) << c.query;
      // The direction matters: side a is the green run and side b the current one. Swapped sides
      // would turn newly failed tests into newly passed ones.
      if (!c.baseline.empty()) {
        EXPECT_EQ(b.diff_a, c.baseline) << c.query;
        EXPECT_EQ(b.diff_b, c.current) << c.query;
      }
    }
  }
}

TEST_F(AnalysisRoutes, StabilityCountsRunsByUtcDay) {
  const Fixture& f = fixture();
  for (const Served* served : {&f.files, &f.sqlite}) {
    auto r = served->get("/api/runs/stability");
    ASSERT_EQ(r.status, 200);
    const auto j = common::parse(r.body).value();
    // Runs 1 to 4 are in the window and just run 1 is free of failures, so 1 / 4 = 0.25. Their
    // tests give 3 + 2 + 1 + 2 = 8 passed and 0 + 1 + 1 + 2 = 4 failed, and 8 / 12 is the test
    // pass rate; the skipped "refunds" and the flaky "pays" are in neither sum.
    EXPECT_EQ(
        j["summary"].dump(),
        R"({"days":30,"totalRuns":4,"passedRuns":1,"failedRuns":3,"runPassRate":0.25,"testPassRate":0.6666666666666666})");
    ASSERT_EQ(j["points"].size(), 30u);
    std::map<std::string, int> runs_by_day;
    // Starts at 1 because run 0 is older than the 30 days. The first ten characters of an id are
    // its UTC date.
    for (std::size_t i = 1; i < f.history.runs().size(); ++i) {
      ++runs_by_day[f.history.runs()[i].id.substr(0, 10)];
    }
    for (const auto& p : j["points"]) {
      const std::string date = p["date"].get<std::string>();
      // Looking up a day without runs inserts a zero in the map, so empty days are checked too:
      // they must be present with 0 runs.
      EXPECT_EQ(p["runs"].get<int>(), runs_by_day[date]) << date;
    }
    EXPECT_EQ(j["points"].back()["date"],
              common::time_text::format_utc(history_fixture::whole_seconds_now(), "%Y-%m-%d"));
    // Run 3 is the one run without a workflow: it failed, with one of its two tests passed. Asking
    // for 1000 days yields 365 points.
    auto none = common::parse(served->get("/api/runs/stability?workflow=__none__&days=1000").body).value();
    EXPECT_EQ(none["points"].size(), 365u);
    EXPECT_EQ(none["summary"].dump(),
              R"({"days":365,"totalRuns":1,"passedRuns":0,"failedRuns":1,"runPassRate":0.0,"testPassRate":0.5})");
  }
}

TEST_F(AnalysisRoutes, EveryAnalysisNeedsASessionInsideTheWhitelist) {
  const Fixture& f = fixture();
  for (const std::string path : {"/api/runs/diff?a=x&b=y", "/api/runs/baseline", "/api/runs/stability",
                                 "/api/runs/test-stats", "/api/runs/errors"}) {
    // An empty user name sends no cookie. The refusals are split between the servers: a missing
    // session is tried on sqlite and a missing project on files.
    EXPECT_EQ(f.sqlite.get(path, "").body, R"({"error":"Unauthorized"})") << path;
    EXPECT_EQ(f.sqlite.get(path, "").status, 401) << path;
    EXPECT_EQ(f.files.get(path, "bea").status, 403) << path;
    // Only the gate is of interest here, so any status but 401 and 403 will do: the diff of the
    // unknown runs x and y is not a 200.
    EXPECT_NE(f.files.get(path, "vera").status, 401) << path;
    EXPECT_NE(f.files.get(path, "vera").status, 403) << path;
  }
}

TEST(ErrorGroups, NormalisedFirstLines) {
  // A number with a unit keeps the unit, "30000ms" to "Nms", and 12 is too short to be replaced. A
  // path is cut from its first slash or backslash, so "C:" and "tests" remain, while a bare file
  // name loses just its position. The "//" before "Object.is" is no path. In the escape-code row,
  // colour codes go and wide spaces collapse; "x_deadbeef00" stays whole because the underscore
  // joins it to the word, but "é" does not shield the id after it.
  const std::pair<std::string, std::string> cases[] = {
      {"TimeoutError: page.click: Timeout 30000ms exceeded.", "TimeoutError: page.click: Timeout Nms exceeded."},
      {"Error at /home/ci/tests/login.spec.ts:42:13", "Error at <path>"},
      {"    at foo (C:\\work\\a.spec.ts:10:5)", "at foo (C:<path>)"},
      {"Request 5f3a9c1e2b failed with status 503", "Request <id> failed with status N"},
      {"Expected 12 to be 123456789", "Expected 12 to be <id>"},
      {"locator.click: Target closed at tests/x.spec.ts:7", "locator.click: Target closed at tests<path>"},
      {"value mismatch at line.ts:3:4", "value mismatch at line.ts"},
      {"Error: expect(received).toBe(expected) // Object.is equality",
       "Error: expect(received).toBe(expected) // Object.is equality"},
      {"\x1b[31mboom\x1b[0m\u00a0\u3000 x_deadbeef00 \u00e9deadbeef00", "boom x_deadbeef00 \u00e9<id>"},
      {" \t ", ""},
  };
  for (const auto& [line, pattern] : cases) {
    EXPECT_EQ(analytics::normalize_error_message(line), pattern) << line;
  }
  // Cut at 200 code points after normalisation.
  std::string long_line;
  // Makes 300 code points in 450 bytes, so a cut counted in bytes would give another length than
  // one counted in code points.
  for (int i = 0; i < 150; ++i) long_line += "\u00e9 ";
  const std::string cut = analytics::normalize_error_message(long_line);
  // Each "é" is one UTF-16 unit, so this length equals the number of code points: 100 pairs of "é"
  // and a space.
  EXPECT_EQ(common::utf16_length(cut), 200u);
  EXPECT_EQ(cut.back(), ' ');  // the cut may end on a space
}

}  // namespace
