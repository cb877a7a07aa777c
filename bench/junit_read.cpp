// Reading a 3,400-test pytest JUnit XML file and walking it into per-test rows. The
// input comes from the shared generator (gen_junit.py), run once at start-up.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "analytics/cross_run.h"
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

const std::string& junit_text() {
  static const std::string text = [] {
    char tmpl[] = "/tmp/ombrix-bench-junit-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) return std::string();
    const std::string cmd = "/usr/bin/python3 '" + find_generator().string() + "' 3400 '" +
                            std::string(dir) + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) return std::string();
    std::ifstream in(fs::path(dir) / "junit.xml", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ss.str();
  }();
  return text;
}

void BM_JunitReadAndWalk(benchmark::State& state) {
  const std::string& text = junit_text();
  if (text.empty()) {
    state.SkipWithError("could not generate the JUnit input (gen_junit.py)");
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    report::SavedRun run;
    run.id = "2025-01-01_00-00-00";
    run.timestamp = "2025-01-01T00:00:00+00:00";
    run.report = adapters::junit::parse_junit_report(text);
    const auto tests = cross_run::run_tests_of(run);
    rows = tests.size();
    benchmark::DoNotOptimize(tests);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["KB"] = static_cast<double>(text.size()) / 1e3;
}
BENCHMARK(BM_JunitReadAndWalk)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
