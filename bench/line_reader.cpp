// Output streamed through LocalProcess and its line reader: a child printing 1,000,000
// lines of 100 bytes, delivered line by line to a callback that only counts them, on the
// plain path (two reader threads calling back) and the timed path (reader threads feeding
// the calling thread). Throughput is the child's output per second; `peak_rss_mb` is the
// process's high-water mark of resident memory after the runs, which stays far below the
// 100 MB of output when nothing grows with it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "executor/local_process.h"

namespace {

constexpr std::size_t kLines = 1'000'000;
constexpr std::size_t kLineBytes = 100;

adapters::TaskSpec printer(bool timed) {
  // 99 characters and the newline; `yes` writes in large blocks, as a chatty test runner would.
  const std::string line(kLineBytes - 1, 'x');
  adapters::TaskSpec spec("sh", std::filesystem::temp_directory_path());
  spec.add_args({"-c", "yes '" + line + "' | head -n " + std::to_string(kLines)});
  if (timed) spec.timeout = std::chrono::seconds(120);
  return spec;
}

double peak_rss_mb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_StreamLines(benchmark::State& state) {
  const bool timed = state.range(0) != 0;
  const adapters::TaskSpec spec = printer(timed);
  const executor::LocalProcess local;
  std::atomic<std::size_t> lines{0}, bytes{0};
  for (auto _ : state) {
    lines = 0;
    bytes = 0;
    auto outcome = local.run(spec, [&](std::string_view line) {
      lines.fetch_add(1, std::memory_order_relaxed);
      bytes.fetch_add(line.size(), std::memory_order_relaxed);
    });
    if (!outcome.ok() || !outcome->success || lines != kLines) {
      state.SkipWithError("the printer did not deliver its lines");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLines * kLineBytes));
  state.counters["lines"] = static_cast<double>(lines.load());
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_StreamLines)->ArgName("timed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
