// The focused-test search of a step that selected no tests, over project trees of 1,000
// to 40,000 spec files (100 lines of 40 bytes each, none focused, 100 files a folder),
// built once per size under the temporary folder. The search reads at most 4,000 spec
// files, so its time stops growing with the tree beyond that size; `files_read_bound`
// is that bound. BM_EnvironmentCached is the environment report served from its cache
// (a copy of the kept report) for the same project and state root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "git/environment.h"
#include "runner/failure_hints.h"

namespace {

namespace fs = std::filesystem;

const fs::path& tree_of(std::size_t files) {
  static std::map<std::size_t, fs::path> trees;
  auto& path = trees[files];
  if (path.empty()) {
    path =
        fs::temp_directory_path() / ("ombrix-bench-focus-" + std::to_string(::getpid()) + "-" + std::to_string(files));
    std::string body;
    for (int i = 0; i < 100; ++i) body += "  test('case " + std::to_string(i) + "', async () => {});\n";
    for (std::size_t i = 0; i < files; ++i) {
      const fs::path dir = path / "tests" / ("group" + std::to_string(i / 100));
      fs::create_directories(dir);
      std::ofstream(dir / ("case" + std::to_string(i) + ".spec.ts")) << body;
    }
    std::atexit([] {
      for (const auto& [n, p] : trees) fs::remove_all(p);
    });
  }
  return path;
}

void BM_FocusedSearch(benchmark::State& state) {
  const fs::path& tree = tree_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(runner::focused_test_hint(tree));
  }
  state.counters["files_read_bound"] = static_cast<double>(runner::kMaxSpecFilesRead + 1);
}
BENCHMARK(BM_FocusedSearch)->Arg(1000)->Arg(4000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_EnvironmentCached(benchmark::State& state) {
  const fs::path& project = tree_of(1000);
  (void)git::collect_cached(project, project, false);  // the one build
  for (auto _ : state) {
    benchmark::DoNotOptimize(git::collect_cached(project, project, false));
  }
}
BENCHMARK(BM_EnvironmentCached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
