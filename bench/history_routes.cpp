// The history routes' work over large histories: the run list (and its 304), one run's detail, the
// diff of two runs, the stability, test statistics, error groups, test catalog and
// requirement matrix of 30 days and one test's history of 200 runs, each
// as its route computes it (after the session gate; no HTTP), over
//   - 10,000 runs of 1,000 tests in SQLite (10 million per-test rows), and
//   - 1,000 runs of 1,000 tests in run folders,
// both spread over the last 365 days (bench/history_data.h). Every iteration is one
// request's answer, the JSON text included; the flatten cache is warm after the first.
// Each route is timed over 50 calls, one per repetition, the first call after the
// storage was opened included; the figures are the mean, median and 95th percentile.
// Every call sees the clock at the history's generation time, so that two builds answer
// over the same runs (OMBRIX_BENCH_ANSWERS keeps their answers for comparing).
// The opening of each storage (schema check and the filling-in of per-test rows) is
// timed too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "analytics/error_groups.h"
#include "analytics/run_diff.h"
#include "analytics/run_routes.h"
#include "analytics/stability.h"
#include "analytics/test_pages.h"
#include "analytics/test_stats.h"
#include "common/clock.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/app_state.h"
#include "history_data.h"
#include "storage/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace bench_history;

// The time the history was made at, for every call: each route looks at the same runs in
// every call and every build, so that answers can be compared byte for byte.
class MadeAtClock final : public common::Clock {
 public:
  explicit MadeAtClock(common::time_text::TimePoint at) : at_(at) {}
  common::time_text::TimePoint wall() const override { return at_; }
  SteadyTime steady() const override { return std::chrono::steady_clock::now(); }

 private:
  common::time_text::TimePoint at_;
};

struct History {
  std::unique_ptr<MadeAtClock> clock;
  std::shared_ptr<dashboard::AppState> state;
  std::string newest, older;  // two runs of one workflow
  std::string middle;
};

History open_history(bool sqlite) {
  const int count = sqlite ? 10000 : 1000;
  const fs::path dir = build_dir() / "bench-data" / (sqlite ? "history-sqlite-10000x1000" : "history-files-1000x1000");
  const auto now = std::chrono::system_clock::now();
  if (!fresh(dir, now)) {
    if (sqlite) {
      write_sqlite(dir, count, now);
    } else {
      write_files(dir, count, now);
    }
  }
  const auto made = made_at(dir);
  History h;
  h.state = std::make_shared<dashboard::AppState>();
  h.state->report_dir = dir;
  h.clock = std::make_unique<MadeAtClock>(made);
  h.state->clock = h.clock.get();
  auto storage = storage::create_storage(dir, sqlite);
  if (!storage.ok()) fail(storage.error().to_string());
  h.state->storage = std::move(*storage);
  // Every test is tagged "@regression": one requirement of 1,000 tests.
  h.state->project_dir = dir / "project";
  fs::create_directories(h.state->project_dir);
  config::Velmora doc = config::settings().load_velmora(h.state->project_dir);
  doc.project_settings.requirement_prefixes = {"@reg"};
  if (!config::settings().save_velmora(h.state->project_dir, doc).ok()) fail("cannot write the project settings");
  h.newest = make_run(count - 1, count, made).id;
  h.older = make_run(count - 5, count, made).id;
  h.middle = make_run(count / 2, count, made).id;
  return h;
}

// Each history is made on its first use, so that a filter to one storage makes only its own.
const History& history(bool sqlite) {
  if (sqlite) {
    static History db = open_history(true);
    return db;
  }
  static History files = open_history(false);
  return files;
}

// With OMBRIX_BENCH_ANSWERS=<folder>, each benchmark's last answer is written there (one
// file per benchmark), for comparing the answers of two builds.
void keep_answer(const benchmark::State& state, std::string_view bench, const std::string& body) {
  const char* folder = std::getenv("OMBRIX_BENCH_ANSWERS");
  if (folder == nullptr) return;
  const std::string name = fmt::format("{}-{}", bench, state.range(0) == 1 ? "sqlite" : "files");
  std::ofstream(fs::path(folder) / name, std::ios::binary) << body;
}

void answer(benchmark::State& state, std::string_view bench, const net::OrRefusal<net::Response>& r) {
  if (!r.ok() || r->status != 200) {
    state.SkipWithError(r.ok() ? r->body.c_str() : r.error().text().c_str());
    return;
  }
  keep_answer(state, bench, r->body);
  benchmark::DoNotOptimize(r->body.data());
  state.counters["bytes"] = static_cast<double>(r->body.size());
}

void BM_RunList(benchmark::State& state) {
  const History& h = history(state.range(0) == 1);
  for (auto _ : state) answer(state, __func__, analytics::run_list(*h.state, {}, std::nullopt));
}

// The answer to a client that holds the current tag: the head of the list and a 304.
void BM_RunListNotModified(benchmark::State& state) {
  const History& h = history(state.range(0) == 1);
  const auto first = analytics::run_list(*h.state, {}, std::nullopt);
  if (!first.ok()) fail(first.error().text());
  const std::optional<std::string> tag = std::string(first->headers.get("etag").value_or(""));
  for (auto _ : state) {
    const auto r = analytics::run_list(*h.state, {}, tag);
    if (!r.ok() || r->status != 304) state.SkipWithError("the run list did not answer 304 to its own tag");
  }
}

void BM_RunDetail(benchmark::State& state) {
  const History& h = history(state.range(0) == 1);
  for (auto _ : state) answer(state, __func__, analytics::run_detail(*h.state, h.middle));
}

void BM_Diff(benchmark::State& state) {
  const History& h = history(state.range(0) == 1);
  const analytics::DiffQuery q{h.older, h.newest};
  for (auto _ : state) answer(state, __func__, analytics::runs_diff(*h.state, q));
}

void BM_Stability30Days(benchmark::State& state) {
  const History& h = history(state.range(0) == 1);
  for (auto _ : state) answer(state, __func__, analytics::runs_stability(*h.state, {}));
}

void BM_TestStats30Days(benchmark::State& state) {
  const History& h = history(state.range(0) == 1);
  for (auto _ : state) answer(state, __func__, analytics::runs_test_stats(*h.state, {}));
}

void BM_ErrorGroups30Days(benchmark::State& state) {
  const History& h = history(state.range(0) == 1);
  for (auto _ : state) answer(state, __func__, analytics::runs_errors(*h.state, {}));
}

// The storage's part of the statistics: loading the window and visiting its rows.
void BM_VisitRows30Days(benchmark::State& state) {
  const History& h = history(state.range(0) == 1);
  for (auto _ : state) {
    auto window =
        analytics::load_window(*h.state->storage, 30, std::nullopt, std::nullopt, std::chrono::system_clock::now());
    if (!window.ok()) fail(window.error().to_string());
    std::size_t rows = 0;
    auto st = h.state->storage->visit_test_rows(window->ordered, storage::RowSelection::kAll,
                                                [&](std::size_t, const storage::TestRowView&) { ++rows; });
    if (!st.ok()) fail(st.error().to_string());
    state.counters["rows"] = static_cast<double>(rows);
  }
}

void BM_Catalog30Days(benchmark::State& state) {
  const History& h = history(state.range(0) == 1);
  for (auto _ : state) answer(state, __func__, analytics::catalog(*h.state, {}));
}

void BM_TestHistory200Runs(benchmark::State& state) {
  const History& h = history(state.range(0) == 1);
  analytics::TestHistoryQuery q;
  q.key = "tests/area0/feature0.spec.ts::Feature 0 \u203A does thing number 3::chromium";
  q.limit = "200";
  for (auto _ : state) answer(state, __func__, analytics::catalog_history(*h.state, q));
}

void BM_Requirements30Days(benchmark::State& state) {
  const History& h = history(state.range(0) == 1);
  for (auto _ : state) answer(state, __func__, analytics::requirements(*h.state, {}));
}

void BM_OpenStorage(benchmark::State& state) {
  const History& h = history(state.range(0) == 1);
  for (auto _ : state) {
    auto opened = storage::create_storage(h.state->report_dir, state.range(0) == 1);
    if (!opened.ok()) fail(opened.error().to_string());
  }
}

double p95(const std::vector<double>& v) {
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  return sorted.empty() ? 0 : sorted[(sorted.size() * 95 + 99) / 100 - 1];
}

// Argument 1: SQLite, 10,000 runs; 0: run folders, 1,000 runs.
#define HISTORY_BENCH(fn)             \
  BENCHMARK(fn)                       \
      ->ArgName("sqlite")             \
      ->Arg(1)                        \
      ->Arg(0)                        \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Iterations(1)                 \
      ->Repetitions(50)               \
      ->ComputeStatistics("p95", p95) \
      ->ReportAggregatesOnly(true)

HISTORY_BENCH(BM_RunList);
HISTORY_BENCH(BM_RunListNotModified);
HISTORY_BENCH(BM_RunDetail);
HISTORY_BENCH(BM_Diff);
HISTORY_BENCH(BM_Stability30Days);
HISTORY_BENCH(BM_VisitRows30Days);
HISTORY_BENCH(BM_TestStats30Days);
HISTORY_BENCH(BM_ErrorGroups30Days);
HISTORY_BENCH(BM_Catalog30Days);
HISTORY_BENCH(BM_TestHistory200Runs);
HISTORY_BENCH(BM_Requirements30Days);
BENCHMARK(BM_OpenStorage)
    ->ArgName("sqlite")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
