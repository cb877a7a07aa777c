// The Prometheus page over 10,000 stored runs in SQLite (50 workflows, run reports without
// tests): the run rows read from the storage and the page built from them, which is the
// work of one GET /metrics apart from the settings read. Target: at most 50 ms.
//
// The database is generated once into bench-data/ beside this program and reused (a
// marker file tells a finished one from an interrupted one).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "metrics/prometheus.h"
#include "storage/sqlite_storage.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 10000;
constexpr int kWorkflows = 50;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

report::SavedRun make_run(int i) {
  report::SavedRun run;
  run.id = fmt::format("run-{:05}", i);
  run.timestamp =
      fmt::format("2025-{:02}-{:02}T{:02}:{:02}:00Z", 1 + i / 1000 % 12, 1 + i / 40 % 28, i / 60 % 24, i % 60);
  run.workflow = fmt::format("wf{}", i % kWorkflows);
  run.workflow_name = fmt::format("Workflow {}", i % kWorkflows);
  run.env = "staging";
  run.report.stats.startTime = run.timestamp;
  run.report.stats.expected = 40 + i % 7;
  run.report.stats.unexpected = i % 3;
  run.report.stats.flaky = i % 2;
  run.report.stats.skipped = 1;
  run.report.stats.duration = 1000.5 * (i % 90);
  return run;
}

const storage::SqliteStorage& stored_runs() {
  static std::unique_ptr<storage::SqliteStorage> storage = [] {
    const fs::path dir = build_dir() / "bench-data" / "metrics-10000";
    const fs::path done = dir / "complete";
    if (!fs::exists(done)) {
      fs::remove_all(dir);
      auto s = storage::SqliteStorage::open(dir);
      if (!s.ok()) fail(s.error().to_string());
      std::fprintf(stderr, "generating %d runs in %s (once)\n", kRuns, dir.c_str());
      for (int i = 0; i < kRuns; ++i) {
        auto st = (*s)->persist_run(make_run(i), std::nullopt);
        if (!st.ok()) fail(st.error().to_string());
      }
      std::FILE* f = std::fopen(done.c_str(), "w");
      if (f != nullptr) std::fclose(f);
    }
    auto s = storage::SqliteStorage::open(dir);
    if (!s.ok()) fail(s.error().to_string());
    return std::move(s).value();
  }();
  return *storage;
}

void BM_MetricsPage(benchmark::State& state) {
  const auto& storage = stored_runs();
  metrics::PageContext context;
  context.version = "1.0.0+bench";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto rows = storage.load_run_summaries();
    if (!rows.ok()) fail(rows.error().to_string());
    const std::string page = metrics::build_exposition(*rows, context);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
