// The CSV export of one stored run of 10,000 tests (one step results file), through the
// route handler: session gate, run and step reads, flattening and the CSV text.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/dashboard_table.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "dashboard/session.h"
#include "net/runtime.h"
#include "report_files/report_routes.h"
#include "storage/storage.h"
#include "support/route_row.h"

namespace {

namespace fs = std::filesystem;

// Puts every test in its own spec under a single suite. Indexes divisible by 10 fail and carry a
// two-line error, so 10,000 tests include 1,000 failures whose text contains a line break.
report::Report big_report(int tests) {
  report::Report r;
  report::Suite top;
  top.title = "suite.spec.ts";
  top.file = "suite.spec.ts";
  for (int i = 0; i < tests; ++i) {
    report::Spec spec;
    spec.title = "test number " + std::to_string(i);
    spec.tags = report::texts_of({"@TC-" + std::to_string(i), "@smoke"});
    report::Test t;
    t.projectName = "chromium";
    t.status = i % 10 == 0 ? "unexpected" : "expected";
    report::TestResult res;
    // Durations cycle through seven values from 12.5 to 18.5; test 10 gets 15.5.
    res.duration = 12.5 + i % 7;
    if (i % 10 == 0)
      res.errors.push_back({report::Text("Error: expected 1 to be 2\n    at suite.spec.ts:" + std::to_string(i))});
    t.results.push_back(res);
    spec.tests.push_back(t);
    top.specs.push_back(spec);
  }
  r.suites.push_back(top);
  return r;
}

// State, cookie and id are taken by value so that the coroutine owns them across suspensions. The
// promise is only pointed to, so the caller must keep it alive until the answer has arrived.
net::Async<void> export_once(std::shared_ptr<dashboard::AppState> state, std::string cookie, std::string id,
                             std::promise<net::Response>* out) {
  net::Request request;
  request.headers.add("Cookie", std::move(cookie));
  net::PathParams params;
  params.items.emplace_back("id", std::move(id));
  out->set_value(co_await test_support::through_row(app::dashboard_routes(), dashboard::dashboard_gate(),
                                                    std::move(state), report_files::api_export_csv, std::move(request),
                                                    std::move(params)));
}

void BM_ExportCsv10000Tests(benchmark::State& st) {
  char tmpl[] = "/tmp/ombrix-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  config::RunnerConfig cfg;
  config::User user;
  user.username = "vera";
  user.role = "viewer";
  // The same user is saved in the configuration and later named in the session token, so the
  // request reaches the gate with a matching account.
  cfg.users.push_back(user);
  (void)config::settings().save_runner_config(root, cfg);
  auto state = std::make_shared<dashboard::AppState>();
  state->project_dir = root;
  state->state_root = root;
  state->report_dir = root / "run-history";
  state->storage = std::move(storage::create_storage(state->report_dir, false)).value();
  // This run is stored without any suites; the tests to export exist only in the step's results
  // file written below.
  report::SavedRun run;
  run.id = "2026-01-05_10-00-00";
  run.timestamp = "2026-01-05T10:00:00+00:00";
  (void)state->storage->persist_run(run, std::vector<storage::StepInfo>{{1, "chromium", true, "step-1"}});
  // The folder has to match both the run's id and the "step-1" given in the step record.
  const fs::path step = state->report_dir / run.id / "html-report" / "step-1";
  fs::create_directories(step);
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the first export reads it.
  std::ofstream(step / "results.json") << report::to_compact(big_report(10000));

  net::Runtime runtime(net::Runtime::Options{.io_threads = 1});
  // Created once outside the loop, so signing the token is not part of the timing.
  const std::string cookie =
      "token=" + *dashboard::create_session_jwt(*state->keys, *state->settings, state->state_root, user);
  std::size_t bytes = 0;
  for (auto _ : st) {
    // A promise can be fulfilled only once, hence a new one per iteration. Waiting on its future
    // keeps it alive for the coroutine and makes exports run one at a time, with the handoff to
    // the runtime's thread included.
    std::promise<net::Response> done;
    runtime.spawn(export_once(state, cookie, run.id, &done), "bench");
    const auto answer = done.get_future().get();
    if (answer.status != 200) st.SkipWithError("not answered");
    bytes = answer.body.size();
  }
  // Size of the last answer's body; every iteration exports the same run.
  st.counters["csv_bytes"] = static_cast<double>(bytes);
  fs::remove_all(root);
}
BENCHMARK(BM_ExportCsv10000Tests)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
