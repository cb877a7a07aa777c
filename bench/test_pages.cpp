// The test catalog of 30 days and one test's history of 200 runs, as their routes
// compute them after the session gate, over the generated histories of
// bench/history_data.h (10,000 SQLite runs, 1,000 run folders, 1,000 tests each).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "analytics/history_frame.h"
#include "analytics/test_pages.h"
#include "history_data.h"
#include "storage/storage.h"
#include "web/app_state.h"

namespace {

namespace fs = std::filesystem;
using namespace bench_history;

// The run count and the directory name are separate literals, so they have to change together.
// Data is generated only when `fresh` says no, and one `now` serves both that test and the writer.
std::shared_ptr<web::AppState> open_history(bool sqlite) {
  const int count = sqlite ? 10000 : 1000;
  const fs::path dir = build_dir() / "bench-data" /
                       (sqlite ? "history-sqlite-10000x1000" : "history-files-1000x1000");
  const auto now = std::chrono::system_clock::now();
  if (!fresh(dir, now)) {
    if (sqlite) {
      write_sqlite(dir, count, now);
    } else {
      write_files(dir, count, now);
    }
  }
  auto state = std::make_shared<web::AppState>();
  state->report_dir = dir;
  auto storage = storage::create_storage(dir, sqlite);
  if (!storage.ok()) fail(storage.error().to_string());
  state->storage = std::move(*storage);
  return state;
}

// The first call opens both histories, whichever one it asks for. It comes before the timed loop,
// so generating and opening are not measured, and the statics keep the returned reference valid
// afterwards.
const web::AppState& history(bool sqlite) {
  static auto files = open_history(false);
  static auto db = open_history(true);
  return sqlite ? *db : *files;
}

// A refusal or a status other than 200 marks the benchmark as failed, so an error answer is not
// timed as a page.
void answer(benchmark::State& state, const web::OrRefusal<web::Response>& r) {
  if (!r.ok() || r->status != 200) {
    state.SkipWithError(r.ok() ? r->body.c_str() : r.error().text().c_str());
    return;
  }
  benchmark::DoNotOptimize(r->body.data());
  // Assigned, not added: the counter shows the size of the last body, not a sum over iterations.
  state.counters["bytes"] = static_cast<double>(r->body.size());
}

void BM_Catalog30Days(benchmark::State& state) {
  const auto& h = history(state.range(0) == 1);
  for (auto _ : state) answer(state, routes::runs::catalog(h, {}));
}

void BM_TestHistory200Runs(benchmark::State& state) {
  const auto& h = history(state.range(0) == 1);
  routes::runs::TestHistoryQuery q;
  q.key = "tests/area0/feature0.spec.ts::Feature 0 \u203A does thing number 3::chromium";
  q.limit = "200";
  for (auto _ : state) answer(state, routes::runs::catalog_history(h, q));
}

// Argument 1: SQLite, 10,000 runs; 0: run folders, 1,000 runs.
#define HISTORY_BENCH(fn) \
  BENCHMARK(fn)->ArgName("sqlite")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()

// Registers two runs, sqlite:1 then sqlite:0, measured in wall-clock time so that waiting on
// storage counts too.
HISTORY_BENCH(BM_Catalog30Days);
HISTORY_BENCH(BM_TestHistory200Runs);

}  // namespace

BENCHMARK_MAIN();
