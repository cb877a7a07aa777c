// Writes the run history of a large project for bench/home_page.sh: COUNT small runs (five
// tests each, four workflows, three envs), one every 365/COUNT days up to now, stored
// through the SQLite storage as the server stores a finished run.
//
//   bench_home_page_data REPORT_DIR COUNT
//
// REPORT_DIR is replaced. Exits 1 when a run cannot be stored.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/time_text.h"
#include "history_data.h"
#include "report/saved_run.h"
#include "storage/storage.h"
#include "suite_shape.h"

namespace {

constexpr int kSpecs = 5;

report::SavedRun small_run(int i, int count, common::time_text::TimePoint now) {
  report::SavedRun run = bench_history::run_frame(i, count, now);
  report::Suite file;
  file.title = "tests/smoke.spec.ts";
  file.file = file.title;
  double total = 0;
  for (int s = 0; s < kSpecs; ++s) {
    report::Spec spec;
    spec.title = fmt::format("does thing number {}", s);
    report::Test t = suite_shape::shaped_test(suite_shape::outcome(i, 0, s, "chromium"), s, "chromium");
    total += t.results[0].duration;
    if (t.status == "unexpected") ++run.report.stats.unexpected;
    if (t.status == "skipped") ++run.report.stats.skipped;
    if (t.status == "flaky") ++run.report.stats.flaky;
    if (t.status == "expected") ++run.report.stats.expected;
    spec.ok = t.status != "unexpected";
    spec.tests.push_back(std::move(t));
    file.specs.push_back(std::move(spec));
  }
  run.report.suites.push_back(std::move(file));
  run.report.stats.duration = total;
  run.report.stats.startTime = run.timestamp;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s REPORT_DIR COUNT\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int count = std::atoi(argv[2]);
  std::filesystem::remove_all(dir);
  auto storage = storage::create_storage(dir, true);
  if (!storage.ok()) {
    std::fprintf(stderr, "%s\n", storage.error().to_string().c_str());
    return 1;
  }
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < count; ++i) {
    if (auto st = (*storage)->persist_run(small_run(i, count, now), std::nullopt); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().to_string().c_str());
      return 1;
    }
  }
  return 0;
}
