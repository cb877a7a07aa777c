// One small run history written into both storage kinds, each served by the built
// executable from an instance of its own, for the tests of the history routes.
//
// The runs are dated back from the moment the fixture is made (whole seconds), so that
// day windows hold them. Accounts: "vera" (viewer of the project "shop"), "bea" (an
// executor without projects) and "sam" (superAdmin).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "net/http_test_support.h"
#include "report/saved_run.h"
#include "storage/storage.h"
#include "support/accounts.h"
#include "support/instance.h"

namespace history_fixture {

// One test of a fixture run.
struct T {
  std::string file;
  std::string title;
  std::string project;
  std::string status;
  double duration = 0;
  std::optional<std::string> error;
};

inline report::Test make_test(const T& t) {
  report::Test test;
  test.projectName = t.project;
  test.status = t.status;
  test.expectedStatus = "passed";
  report::TestResult result;
  result.status = t.status == "unexpected" ? "failed" : "passed";
  result.duration = t.duration;
  if (t.error) result.errors.push_back({report::Text(*t.error)});
  result.attachments.push_back({"screenshot", "image/png", "shot.png", std::nullopt});
  test.results.push_back(std::move(result));
  return test;
}

// A report with one top-level suite per file holding a suite "Cart" with the specs.
inline report::Report make_report(const std::vector<T>& tests) {
  report::Report r;
  for (const T& t : tests) {
    report::Suite* top = nullptr;
    for (auto& s : r.suites) {
      if (s.file == t.file) top = &s;
    }
    if (top == nullptr) {
      r.suites.push_back(
          {report::Text(t.file), report::Text(t.file), {}, report::List<report::Suite>{{"Cart", {}, {}, {}}}});
      top = &r.suites.back();
    }
    report::Spec spec;
    spec.title = t.title;
    spec.tests.push_back(make_test(t));
    (*top->suites)[0].specs.push_back(std::move(spec));
    if (t.status == "expected") ++r.stats.expected;
    if (t.status == "unexpected") ++r.stats.unexpected;
    if (t.status == "flaky") ++r.stats.flaky;
    if (t.status == "skipped") ++r.stats.skipped;
    r.stats.duration += t.duration;
  }
  return r;
}

struct FixtureRun {
  double hours_ago;
  std::optional<std::string> workflow;
  std::optional<std::string> env;
  std::vector<T> tests;
};

// The history: four runs over three days (the first of them green), a fifth one 40
// days back.
inline std::vector<FixtureRun> fixture_runs() {
  const std::string timeout = "TimeoutError: page.click: Timeout 30000ms exceeded.\n    at x";
  return {
      {40 * 24, "wf-a", std::nullopt, {{"a.spec.ts", "adds", "chromium", "unexpected", 10, "Old failure 1234"}}},
      {50,
       "wf-a",
       std::nullopt,
       {{"a.spec.ts", "adds", "chromium", "expected", 100},
        {"a.spec.ts", "removes", "chromium", "expected", 200},
        {"b.spec.ts", "pays", "chromium", "expected", 300},
        {"b.spec.ts", "refunds", "chromium", "skipped", 0}}},
      {26,
       "wf-a",
       "staging",
       {{"a.spec.ts", "adds", "chromium", "unexpected", 150, "Error at /home/ci/tests/a.spec.ts:42:13"},
        {"a.spec.ts", "removes", "chromium", "expected", 250},
        {"b.spec.ts", "pays", "chromium", "flaky", 350, "flaky once"},
        {"b.spec.ts", "ships", "chromium", "expected", 50}}},
      {2,
       std::nullopt,
       std::nullopt,
       {{"a.spec.ts", "adds", "chromium", "expected", 120},
        {"a.spec.ts", "removes", "chromium", "unexpected", 220, "TimeoutError: page.click: Timeout 5000ms exceeded."}}},
      {1,
       "wf-a",
       "staging",
       {{"a.spec.ts", "adds", "chromium", "unexpected", 130, "Error at /home/ci/tests/a.spec.ts:43:1"},
        {"a.spec.ts", "removes", "chromium", "unexpected", 230, timeout},
        {"b.spec.ts", "pays", "chromium", "expected", 330},
        {"b.spec.ts", "ships", "chromium", "expected", 60}}},
  };
}

// The runs as stored, oldest first; run i of fixture_runs() is runs()[i].
class History {
 public:
  explicit History(common::time_text::TimePoint now) {
    for (const FixtureRun& f : fixture_runs()) {
      const auto at = now - std::chrono::seconds(static_cast<long long>(f.hours_ago * 3600));
      report::SavedRun run;
      run.id = common::time_text::format_utc(at, "%Y-%m-%d_%H-%M-%S");
      run.timestamp = common::time_text::rfc3339_utc(at);
      run.workflow = f.workflow;
      run.workflow_name = f.workflow ? std::optional<std::string>("Workflow A") : std::nullopt;
      run.env = f.env;
      run.report = make_report(f.tests);
      runs_.push_back(std::move(run));
    }
  }
  const std::vector<report::SavedRun>& runs() const { return runs_; }

  // Stores every run in `report_dir`; the newest gets an HTML report.
  void store(const std::filesystem::path& report_dir, bool sqlite) const {
    auto storage = storage::create_storage(report_dir, sqlite);
    ASSERT_TRUE(storage.ok());
    for (const auto& run : runs_) ASSERT_TRUE((*storage)->persist_run(run, std::nullopt).ok());
    const auto html = report_dir / runs_.back().id / "html-report";
    std::filesystem::create_directories(html);
    std::ofstream(html / "index.html") << "<html></html>";
  }

 private:
  std::vector<report::SavedRun> runs_;
};

inline common::time_text::TimePoint whole_seconds_now() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// A dashboard of the project "shop" over the history in one storage kind.
class Served {
 public:
  Served(const History& history, bool sqlite) {
    config::RunnerConfig cfg;
    cfg.projects = {{.name = "shop", .path = inst_.path().string(), .port = 1}};
    cfg.users = {test_support::account("vera", "viewer", std::vector<std::string>{"shop"}),
                 test_support::account("bea", "executor"), test_support::account("sam", "superAdmin")};
    cfg.storage = sqlite ? config::StorageBackend::kSqlite : config::StorageBackend::kFiles;
    inst_.save(cfg);
    history.store(inst_.report_dir(), sqlite);
    server_ = std::make_unique<test_support::ServerProcess>(inst_.path(), inst_.serve_args());
  }
  const test_support::Instance& instance() const { return inst_; }
  test_support::ServerProcess& server() const { return *server_; }

  // GET `path` as `user` ("" for no session) with extra curl arguments.
  test_support::HttpAnswer get(const std::string& path, const std::string& user = "vera",
                               std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = std::move(extra);
    if (!user.empty()) {
      args.push_back("-H");
      args.push_back(inst_.cookie(user));
    }
    args.push_back(server_->url(path));
    return test_support::curl(args);
  }

 private:
  test_support::Instance inst_;
  std::unique_ptr<test_support::ServerProcess> server_;
};

}  // namespace history_fixture
