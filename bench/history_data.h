// Generated run histories for the history benchmarks: N runs of 1,000 tests each, one
// every 365/N days up to the time of generation, so that a 30-day window holds a twelfth
// of them.
//
// The tests are those of a Playwright suite of 20 spec files (tests/area<k>/feature<f>
// .spec.ts, a suite "Feature <f>" of 25 specs each, two browser projects); statuses,
// durations and error messages vary with the run, about 5 % of the rows failing with one
// of a few dozen first lines.
//
// The SQLite history is written in bulk (one transaction, prepared statements, the
// storage's own per-test row writer) into a database that SqliteStorage then opens as
// it is; the files history through FilesStorage::persist_run. Both are cached under
// bench-data/ beside the benchmark program in the build folder, marked complete with the
// day they were made on; a history older than a week is made anew.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/time_text.h"
#include "report/saved_run.h"
#include "storage/files_storage.h"
#include "storage/sqlite_db.h"
#include "storage/sqlite_storage.h"
#include "suite_shape.h"

namespace bench_history {

namespace fs = std::filesystem;

constexpr int kFiles = 20;
constexpr int kSpecsPerFile = 25;
const char* const kProjects[] = {"chromium", "firefox"};  // 20 x 25 x 2 = 1,000 tests
constexpr auto kSpan = std::chrono::hours(24 * 365);

inline void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

inline fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

inline report::Report make_report(int run) {
  report::Report r;
  double total = 0;
  for (int f = 0; f < kFiles; ++f) {
    report::Suite file;
    file.title = fmt::format("tests/area{}/feature{}.spec.ts", f % 5, f);
    file.file = file.title;
    report::Suite group;
    group.title = fmt::format("Feature {}", f);
    for (int s = 0; s < kSpecsPerFile; ++s) {
      report::Spec spec;
      spec.title = fmt::format("does thing number {}", s);
      spec.tags = {"@regression"};
      for (const char* project : kProjects) {
        const int n = suite_shape::outcome(run, f, s, project);
        report::Test t = suite_shape::shaped_test(n, s, project);
        report::TestResult& res = t.results[0];
        total += res.duration;
        if (n >= 2 && n < 5) {
          res.errors.push_back(report::TestError{report::Text(
              fmt::format("TimeoutError: locator.click: Timeout {}ms exceeded.\nCall log:\n  - waiting for "
                          "locator('#item-{}')",
                          5000 + 1000 * n, s))});
        } else if (n >= 5 && n < 9) {
          res.errors.push_back(report::TestError{
              report::Text(fmt::format("Error: expect(received).toHaveText(expected) at /ci/{}:{}:{}\n\nExpected: "
                                       "\"Dashboard\"\nReceived: \"Login\"",
                                       file.title, 10 + s, 5 + n))});
        }
        if (t.status == "unexpected") ++r.stats.unexpected;
        if (t.status == "skipped") ++r.stats.skipped;
        if (t.status == "flaky") ++r.stats.flaky;
        if (t.status == "expected") ++r.stats.expected;
        spec.tests.push_back(std::move(t));
      }
      spec.ok = spec.tests[0].status != "unexpected" && spec.tests[1].status != "unexpected";
      group.specs.push_back(std::move(spec));
    }
    file.suites = report::List<report::Suite>{std::move(group)};
    r.suites.push_back(std::move(file));
  }
  r.stats.duration = total;
  return r;
}

// Run i of `count` without its report: its id and time (the last one made just before
// `now`), workflow, env and config.
inline report::SavedRun run_frame(int i, int count, common::time_text::TimePoint now) {
  const auto step = std::chrono::duration_cast<std::chrono::seconds>(kSpan) / count;
  const auto at =
      std::chrono::time_point_cast<std::chrono::seconds>(now) - kSpan + step * (i + 1) - std::chrono::seconds(60);
  report::SavedRun run;
  run.id = common::time_text::format_utc(at, "%Y-%m-%d_%H-%M-%S");
  run.timestamp = common::time_text::rfc3339_utc(at);
  run.workflow = fmt::format("wf-{}", i % 4);
  run.workflow_name = fmt::format("Workflow {}", i % 4);
  run.env = i % 3 == 0 ? std::optional<std::string>() : fmt::format("env-{}", i % 3);
  run.config = "playwright.config.ts";
  return run;
}

// Run i of `count` with its 1,000 tests.
inline report::SavedRun make_run(int i, int count, common::time_text::TimePoint now) {
  report::SavedRun run = run_frame(i, count, now);
  run.report = make_report(i);
  run.report.stats.startTime = run.timestamp;
  return run;
}

// Whether `dir` holds a complete history made within the last week.
inline bool fresh(const fs::path& dir, common::time_text::TimePoint now) {
  std::ifstream marker(dir / "complete");
  std::string made;
  if (!(marker >> made)) return false;
  const auto at = common::time_text::parse_rfc3339(made);
  return at && now - *at < std::chrono::hours(24 * 7);
}

inline void mark_complete(const fs::path& dir, common::time_text::TimePoint now) {
  std::ofstream(dir / "complete") << common::time_text::rfc3339_utc(now) << "\n";
}

// The generation time of the history in `dir` (the marker's), for the run ids.
inline common::time_text::TimePoint made_at(const fs::path& dir) {
  std::ifstream marker(dir / "complete");
  std::string made;
  marker >> made;
  return common::time_text::parse_rfc3339(made).value();
}

inline void write_sqlite(const fs::path& dir, int count, common::time_text::TimePoint now) {
  using storage::Statement;
  fs::remove_all(dir);
  auto opened = storage::SqliteStorage::open(dir);
  if (!opened.ok()) fail(opened.error().to_string());
  std::fprintf(stderr, "generating %d runs of 1000 tests in %s (once)\n", count, dir.c_str());
  {
    auto locked = (*opened)->lock();
    const auto& db = locked.db();
    auto tx = storage::Transaction::begin(db, storage::BeginMode::kImmediate);
    if (!tx.ok()) fail(tx.error().to_string());
    auto insert =
        Statement::prepare(db,
                           "INSERT INTO runs (id, timestamp, workflow, workflow_name, config, env, passed, failed, "
                           "flaky, skipped, duration_ms, report_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                           "?10, ?11, ?12)");
    if (!insert.ok()) fail(insert.error().to_string());
    for (int i = 0; i < count; ++i) {
      const report::SavedRun run = make_run(i, count, now);
      const report::Stats& st = run.report.stats;
      Statement& s = *insert;
      common::Status ok = s.bind_text(1, run.id);
      if (ok.ok()) ok = s.bind_text(2, run.timestamp);
      if (ok.ok()) ok = s.bind_optional_text(3, run.workflow);
      if (ok.ok()) ok = s.bind_optional_text(4, run.workflow_name);
      if (ok.ok()) ok = s.bind_optional_text(5, run.config);
      if (ok.ok()) ok = s.bind_optional_text(6, run.env);
      if (ok.ok()) ok = s.bind_int64(7, st.expected);
      if (ok.ok()) ok = s.bind_int64(8, st.unexpected);
      if (ok.ok()) ok = s.bind_int64(9, st.flaky);
      if (ok.ok()) ok = s.bind_int64(10, st.skipped);
      if (ok.ok()) ok = s.bind_double(11, st.duration);
      if (ok.ok()) ok = s.bind_text(12, report::to_compact(run.report));
      if (ok.ok()) ok = s.run();
      if (ok.ok()) ok = s.reset();
      if (!ok.ok()) fail(ok.error().to_string());
      auto rows = storage::SqliteStorage::insert_run_tests(db, run);
      if (!rows.ok()) fail(rows.error().to_string());
      if ((i + 1) % 1000 == 0) std::fprintf(stderr, "  %d of %d\n", i + 1, count);
    }
    if (auto st = tx->commit(); !st.ok()) fail(st.error().to_string());
    (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  opened->reset();
  mark_complete(dir, now);
}

inline void write_files(const fs::path& dir, int count, common::time_text::TimePoint now) {
  fs::remove_all(dir);
  storage::FilesStorage files(dir);
  std::fprintf(stderr, "generating %d run folders of 1000 tests in %s (once)\n", count, dir.c_str());
  for (int i = 0; i < count; ++i) {
    auto st = files.persist_run(make_run(i, count, now), std::nullopt);
    if (!st.ok()) fail(st.error().to_string());
  }
  mark_complete(dir, now);
}

}  // namespace bench_history
