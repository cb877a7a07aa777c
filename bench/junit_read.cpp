// Reading pytest JUnit XML and walking it into per-test rows. The pytest-style inputs come
// from the shared generator (gen_junit.py), run once at start-up for 3,400 and 100,000
// tests; the hostile ones (300,000 tags on one case, 20,000,000 empty tags) are built
// here.
//
// The timings cover reading (and walking) only: freeing the report and rows built in an
// iteration, a cost of the consumer, runs with the clock paused; the times are wall-clock
// ones, a large report being read on several threads at once. Each benchmark loads its
// own input and drops it when done, and reports `peak_MiB`: the
// peak resident memory of the whole process while it ran (the high-water mark is reset
// at its start, Linux only), input text included. Figures of separate runs compare best
// with --benchmark_filter picking one benchmark.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>

#include "report/cross_run.h"
#include "report/junit.h"

namespace {

namespace fs = std::filesystem;

// The generator sits in the shared folder beside the checkout (or above it).
fs::path find_generator() {
  if (const char* env = std::getenv("OMBRIX_GEN_JUNIT")) return env;
  for (fs::path dir = fs::path(__FILE__).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const fs::path candidate = dir / "shared" / "bench" / "gen_junit.py";
    if (fs::exists(candidate)) return candidate;
    if (dir == dir.parent_path()) break;
  }
  return "/work/shared/bench/gen_junit.py";
}

// The generated files by test count; empty paths where generation failed.
std::map<int, fs::path>& generated() {
  static std::map<int, fs::path> files;
  return files;
}

void generate_inputs(const fs::path& dir) {
  for (const int tests : {3400, 100000}) {
    const fs::path out = dir / std::to_string(tests);
    const std::string cmd = "/usr/bin/python3 '" + find_generator().string() + "' " + std::to_string(tests) + " '" +
                            out.string() + "' >/dev/null";
    generated()[tests] = std::system(cmd.c_str()) == 0 ? out / "junit.xml" : fs::path();
  }
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(path.empty() ? 0 : fs::file_size(path), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return in ? text : std::string();
}

// Starts the measured peak over from what the process holds now, handing freed heap
// back first so that earlier benchmarks do not count.
void reset_peak() {
  ::malloc_trim(0);
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

void report_size(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_MiB"] = peak_mib();
}

// Drops what an iteration built with the clock stopped.
template <class... Built>
void free_untimed(benchmark::State& state, Built&&... built) {
  state.PauseTiming();
  { [[maybe_unused]] const auto dropped = std::make_tuple(std::move(built)...); }
  state.ResumeTiming();
}

// Text of the generated file for state.range(0) tests, or empty after marking the error.
std::string generated_text(benchmark::State& state) {
  std::string text = read_whole(generated()[static_cast<int>(state.range(0))]);
  if (text.empty()) state.SkipWithError("could not generate the JUnit input (gen_junit.py)");
  return text;
}

void BM_JunitReadAndWalk(benchmark::State& state) {
  reset_peak();
  const std::string text = generated_text(state);
  if (text.empty()) return;
  std::size_t rows = 0;
  for (auto _ : state) {
    report::SavedRun run;
    run.id = "2025-01-01_00-00-00";
    run.timestamp = "2025-01-01T00:00:00+00:00";
    run.report = report::parse_junit_report(text);
    auto tests = report::run_tests_of(run);
    rows = tests.size();
    benchmark::DoNotOptimize(tests);
    free_untimed(state, std::move(run), std::move(tests));
  }
  state.counters["rows"] = static_cast<double>(rows);
  report_size(state, text);
}
BENCHMARK(BM_JunitReadAndWalk)->Arg(3400)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_JunitRead(benchmark::State& state) {
  reset_peak();
  const std::string text = generated_text(state);
  if (text.empty()) return;
  for (auto _ : state) {
    report::Report r = report::parse_junit_report(text);
    benchmark::DoNotOptimize(r);
    free_untimed(state, std::move(r));
  }
  report_size(state, text);
}
BENCHMARK(BM_JunitRead)->Arg(3400)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// One case with 300,000 tag properties, a sixth of them repeats.
void BM_JunitReadManyTagsOnOneCase(benchmark::State& state) {
  reset_peak();
  std::string text = R"(<testsuite><testcase classname="c" name="t"><properties>)";
  for (int i = 0; i < 300000; ++i) {
    text += R"(<property name="tag" value="tag-)" + std::to_string(i % 250000) + R"("/>)";
  }
  text += "</properties></testcase></testsuite>";
  std::size_t tags = 0;
  for (auto _ : state) {
    report::Report r = report::parse_junit_report(text);
    tags = r.suites.at(0).specs.at(0).tags.size();
    free_untimed(state, std::move(r));
  }
  state.counters["tags"] = static_cast<double>(tags);
  report_size(state, text);
}
BENCHMARK(BM_JunitReadManyTagsOnOneCase)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// "<>" 20,000,000 times: a start event for every two bytes.
void BM_JunitReadEmptyTags(benchmark::State& state) {
  reset_peak();
  std::string text;
  text.reserve(40000000);
  for (int i = 0; i < 20000000; ++i) text += "<>";
  for (auto _ : state) {
    report::Report r = report::parse_junit_report(text);
    benchmark::DoNotOptimize(r);
    free_untimed(state, std::move(r));
  }
  report_size(state, text);
}
BENCHMARK(BM_JunitReadEmptyTags)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  char tmpl[] = "/tmp/ombrix-bench-junit-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir != nullptr) generate_inputs(dir);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (dir != nullptr) fs::remove_all(dir, ec);
  return 0;
}
