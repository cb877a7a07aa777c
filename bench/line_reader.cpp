// Output streamed through LocalProcess and its line reader: a child printing 1,000,000
// lines of 100 bytes (`cat` of a file made once at start-up), delivered line by line to a
// callback that only counts them, on the plain path (two reader threads calling back) and
// the timed path (reader threads feeding the calling thread). BM_RawPipe reads the same
// child's output with bare read(2) calls and no lines, the ceiling the machine's pipes set.
// Throughput is the child's output per second of wall time; `mb_per_cpu_s` the output per
// CPU second spent by all of this process's threads (steadier on a busy machine);
// `peak_rss_mb` the process's high-water mark of resident memory, which stays far below
// the 100 MB of output when nothing grows with it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "executor/line_reader.h"
#include "executor/local_process.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLines = 1'000'000;
constexpr std::size_t kLineBytes = 100;

// The printed text: 99 characters and a newline per line.
const fs::path& lines_file() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / ("ombrix-bench-lines-" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    const std::string line = std::string(kLineBytes - 1, 'x') + "\n";
    for (std::size_t i = 0; i < kLines; ++i) out << line;
    std::atexit([] { std::remove(lines_file().c_str()); });
    return p;
  }();
  return path;
}

double peak_rss_mb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// CPU seconds this process (all its threads, not the child) has used so far.
double cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

void BM_StreamLines(benchmark::State& state) {
  executor::TaskSpec spec("cat", fs::temp_directory_path());
  spec.arg(lines_file());
  if (state.range(0) != 0) spec.timeout = std::chrono::seconds(120);
  const executor::LocalProcess local;
  std::atomic<std::size_t> lines{0};
  const double cpu_before = cpu_seconds();
  for (auto _ : state) {
    lines = 0;
    auto outcome = local.run(spec, [&](std::string_view) { lines.fetch_add(1, std::memory_order_relaxed); });
    if (!outcome.ok() || !outcome->success || lines != kLines) {
      state.SkipWithError("the printer did not deliver its lines");
      return;
    }
  }
  const double bytes = static_cast<double>(state.iterations() * kLines * kLineBytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peak_rss_mb"] = peak_rss_mb();
  // Output per CPU second of all the reader's threads: what one core sustains.
  state.counters["mb_per_cpu_s"] = bytes / 1e6 / (cpu_seconds() - cpu_before);
}
BENCHMARK(BM_StreamLines)->ArgName("timed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawPipe(benchmark::State& state) {
  executor::Command command("cat");
  command.arg(lines_file().string()).stdin_mode(executor::Stdio::kNull).stdout_mode(executor::Stdio::kPipe);
  std::size_t total = 0;
  for (auto _ : state) {
    auto child = command.spawn();
    if (!child.ok()) {
      state.SkipWithError("cat could not start");
      return;
    }
    common::Fd out = child->take_stdout();
    char buf[executor::kLineReaderBuffer];
    total = 0;
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
    (void)child->wait();
  }
  if (total != kLines * kLineBytes) state.SkipWithError("short output");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLines * kLineBytes));
}
BENCHMARK(BM_RawPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
