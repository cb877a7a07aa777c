// SQLite run storage: storing one run of 1,000 tests with its per-test rows (and one of
// 3,400 or 100,000 tests into a new database; bench/store_run.sh times the whole
// process of recording such a run), and the
// dashboard's reads over a database of 10,000 such runs (10 million per-test rows): the
// run list, one run with its tests, and the history of one test over every run.
//
// The large database is generated once, through the storage's own persist_run, into
// bench-data/ beside this program in the build folder, and reused by later runs (a marker
// file tells a finished one from an interrupted one). Before the benchmarks run, every
// statement the read benchmarks execute is captured from the connection and its query
// plan printed; a plan that scans run_tests or runs without an index fails the program.
#include <sqlite3.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "report/saved_run.h"
#include "storage/sqlite_rows.h"
#include "storage/sqlite_storage.h"
#include "suite_shape.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 10000;
constexpr int kFiles = 20;
constexpr int kSpecsPerFile = 25;
const char* const kProjects[] = {"chromium", "firefox"};  // 20 x 25 x 2 = 1,000 tests

// The same 1,000 tests in every run (so a test's history spans every run); statuses and
// durations vary with the run number. `files` other than kFiles sizes the run: 50 tests
// a file.
report::Report make_report(int run, int files = kFiles) {
  report::Report r;
  std::uint32_t failed = 0, passed = 0, skipped = 0;
  double total = 0;
  for (int f = 0; f < files; ++f) {
    report::Suite file;
    file.title = fmt::format("tests/area{}/feature{}.spec.ts", f % 5, f);
    file.file = file.title;
    report::Suite group;
    group.title = fmt::format("Feature {}", f);
    group.file = file.file;
    for (int s = 0; s < kSpecsPerFile; ++s) {
      report::Spec spec;
      spec.title = fmt::format("does thing number {}", s);
      spec.tags = report::texts_of({"@regression", fmt::format("@REQ-{}", (f * kSpecsPerFile + s) % 120)});
      for (const char* project : kProjects) {
        const int n = suite_shape::outcome(run, f, s, project);
        report::Test t = suite_shape::shaped_test(n, s, project);
        report::TestResult& res = t.results[0];
        total += res.duration;
        if (n >= 2 && n < 9) {
          res.errors.push_back(report::TestError{report::Text(
              fmt::format("Error: expect(received).toHaveText(expected)\n\nExpected string: \"Dashboard\"\n"
                          "Received string: \"Login\"\nCall log:\n  - waiting for locator('#title-{}')",
                          s))});
        }
        (t.status == "unexpected" ? failed : t.status == "skipped" ? skipped : passed) += 1;
        spec.tests.push_back(std::move(t));
      }
      spec.ok = spec.tests[0].status != "unexpected" && spec.tests[1].status != "unexpected";
      group.specs.push_back(std::move(spec));
    }
    file.suites = report::List<report::Suite>{std::move(group)};
    r.suites.push_back(std::move(file));
  }
  r.stats.startTime = "2025-01-01T10:00:00.000Z";
  r.stats.duration = total;
  r.stats.expected = passed;
  r.stats.unexpected = failed;
  r.stats.skipped = skipped;
  return r;
}

std::string run_id(int i) {
  // One run a minute from 2024-01-01; ids and time stamps sort together.
  const int day = i / 1440, minute = i % 1440;
  return fmt::format("2024-{:02d}-{:02d}_{:02d}-{:02d}-00", 1 + day / 28, 1 + day % 28, minute / 60, minute % 60);
}

report::SavedRun make_run(int i, int files = kFiles) {
  report::SavedRun run;
  run.id = run_id(i);
  const std::string& id = run.id;
  run.timestamp = fmt::format("{}T{}:{}:00+00:00", id.substr(0, 10), id.substr(11, 2), id.substr(14, 2));
  run.workflow = fmt::format("wf-{}", i % 10);
  run.workflow_name = fmt::format("Workflow {}", i % 10);
  run.env = i % 3 == 0 ? std::optional<std::string>() : fmt::format("env-{}", i % 3);
  run.config = "playwright.config.ts";
  run.report = make_report(i, files);
  return run;
}

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

void print_query_plans(const storage::SqliteStorage& s);

// Every run of a real instance has its folder with the HTML report the run produced, and
// some an Allure report: the run list looks at both for every run it lists.
void make_run_folders(const fs::path& dir) {
  const fs::path done = dir / "folders-complete";
  if (fs::exists(done)) return;
  for (int i = 0; i < kRuns; ++i) {
    const fs::path run = dir / run_id(i);
    fs::create_directories(run / "html-report");
    std::FILE* f = std::fopen((run / "html-report" / "index.html").c_str(), "w");
    if (f == nullptr) fail("cannot write " + run.string());
    std::fclose(f);
    if (i % 4 == 0) {
      fs::create_directories(run / "allure-report");
      f = std::fopen((run / "allure-report" / "index.html").c_str(), "w");
      if (f == nullptr) fail("cannot write " + run.string());
      std::fclose(f);
    }
  }
  std::FILE* f = std::fopen(done.c_str(), "w");
  if (f != nullptr) std::fclose(f);
}

// The storage over the large database, generated on first use (with a folder per run
// holding its reports); the query plans are printed once it is ready.
const storage::SqliteStorage& large_storage() {
  static std::unique_ptr<storage::SqliteStorage> storage = [] {
    const fs::path dir = build_dir() / "bench-data" / "sqlite-10000x1000";
    const fs::path done = dir / "complete";
    if (!fs::exists(done)) {
      fs::remove_all(dir);
      auto s = storage::SqliteStorage::open(dir);
      if (!s.ok()) fail(s.error().to_string());
      std::fprintf(stderr, "generating %d runs of 1000 tests in %s (once)\n", kRuns, dir.c_str());
      for (int i = 0; i < kRuns; ++i) {
        auto st = (*s)->persist_run(make_run(i), std::nullopt);
        if (!st.ok()) fail(st.error().to_string());
        if ((i + 1) % 1000 == 0) std::fprintf(stderr, "  %d of %d\n", i + 1, kRuns);
      }
      (void)(*s)->lock().db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
      std::FILE* f = std::fopen(done.c_str(), "w");
      if (f != nullptr) std::fclose(f);
    }
    make_run_folders(dir);
    auto s = storage::SqliteStorage::open(dir);
    if (!s.ok()) fail(s.error().to_string());
    print_query_plans(**s);
    return std::move(*s);
  }();
  return *storage;
}

const std::string kMiddleRun = run_id(kRuns / 2);
const std::string kTestKey = "tests/area2/feature7.spec.ts::Feature 7 \u203A does thing number 12::firefox";

// Stores the run into a new database in `dir` in every iteration. The connection is
// closed within the timing when `close_timed`: closing the last connection writes the
// log into the database file, as at the end of a terminal run.
void persist_into_new_database(benchmark::State& state, const report::SavedRun& run, const fs::path& dir,
                               bool close_timed) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    auto s = storage::SqliteStorage::open(dir);
    if (!s.ok()) fail(s.error().to_string());
    state.ResumeTiming();
    auto st = (*s)->persist_run(run, std::nullopt);
    if (!st.ok()) state.SkipWithError(st.error().to_string().c_str());
    if (!close_timed) state.PauseTiming();
    s->reset();
    if (!close_timed) state.ResumeTiming();
  }
  fs::remove_all(dir);
}

// One run into a database that holds nothing yet.
void BM_PersistRunIntoNewDatabase(benchmark::State& state) {
  persist_into_new_database(state, make_run(1), build_dir() / "bench-data" / "sqlite-persist", false);
}
BENCHMARK(BM_PersistRunIntoNewDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

// A large run (3,400 or 100,000 tests, all new to the database), closed as a terminal
// run closes its storage before it ends.
void BM_PersistLargeRunAndClose(benchmark::State& state) {
  persist_into_new_database(state, make_run(1, static_cast<int>(state.range(0) / 50)),
                            build_dir() / "bench-data" / "sqlite-persist-large", true);
}
BENCHMARK(BM_PersistLargeRunAndClose)->Arg(3400)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The next runs of a long history: 40 runs stored one after the other into the database
// of 10,000 runs and then checkpointed, timed together so that writing their pages into
// the database file is counted (s_per_run is the figure for one run). They are deleted
// again outside the timing and the log is checkpointed (kept at its size, as a running
// server reuses it), so every iteration meets the same database.
void BM_PersistRunInto10000Runs(benchmark::State& state) {
  constexpr int kBatch = 40;
  const auto& s = large_storage();
  report::SavedRun run = make_run(kRuns);
  run.timestamp = "2024-12-31T00:00:00+00:00";
  std::size_t n = 0;
  std::vector<std::string> ids;
  for (auto _ : state) {
    ids.clear();
    for (int i = 0; i < kBatch; ++i) {
      run.id = fmt::format("2024-12-31_00-00-00_{}", ++n + 1);
      ids.push_back(run.id);
      auto st = s.persist_run(run, std::nullopt);
      if (!st.ok()) state.SkipWithError(st.error().to_string().c_str());
    }
    // The batch's own pages reach the database file within the timing, whether or not
    // the checkpoint interval came round during it.
    (void)s.lock().db().exec("PRAGMA wal_checkpoint(RESTART)");
    state.PauseTiming();
    {
      auto locked = s.lock();
      auto del = storage::Statement::prepare(locked.db(), "DELETE FROM runs WHERE id = ?1");
      if (!del.ok()) fail("cleanup failed");
      for (const std::string& id : ids) {
        if (!del->bind_text(1, id).ok() || !del->run().ok() || !del->reset().ok()) {
          fail("cleanup failed");
        }
      }
      (void)locked.db().exec("PRAGMA wal_checkpoint(RESTART)");
    }
    state.ResumeTiming();
  }
  state.counters["s_per_run"] =
      benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PersistRunInto10000Runs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The run list route has no paging: every request (the dashboard polls it) loads the
// whole list with both report flags of every run, so one page is all 10,000 summaries.
void BM_RunListAll10000(benchmark::State& state) {
  const auto& s = large_storage();
  for (auto _ : state) {
    auto list = s.load_run_summaries();
    if (!list.ok() || list->size() != kRuns) state.SkipWithError("wrong run list");
    state.PauseTiming();
    int html = 0, allure = 0;
    for (const auto& r : *list) {
      html += r.has_html_report ? 1 : 0;
      allure += r.has_allure_report ? 1 : 0;
    }
    if (html != kRuns || allure != kRuns / 4) state.SkipWithError("wrong report flags");
    state.ResumeTiming();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_RunListAll10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The database part of the run list alone (the statement and the row mapping, no
// report folder checks), to tell the two costs apart.
void BM_RunListAll10000DatabaseOnly(benchmark::State& state) {
  const auto& s = large_storage();
  for (auto _ : state) {
    auto locked = s.lock();
    auto stmt = storage::Statement::prepare(
        locked.db(), fmt::format("SELECT {} FROM runs ORDER BY timestamp ASC", storage::kSummaryColumns));
    if (!stmt.ok()) fail(stmt.error().to_string());
    std::vector<report::RunSummary> list;
    for (;;) {
      auto row = stmt->step();
      if (!row.ok() || !*row) break;
      auto summary = storage::summary_from_row(*stmt);
      if (!summary.ok()) fail(summary.error().to_string());
      list.push_back(std::move(*summary));
    }
    if (list.size() != kRuns) state.SkipWithError("wrong run list");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_RunListAll10000DatabaseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunListOfOneWorkflow(benchmark::State& state) {
  const auto& s = large_storage();
  for (auto _ : state) {
    auto list = s.load_run_summaries_by_workflow("wf-3");
    if (!list.ok() || list->size() != kRuns / 10) state.SkipWithError("wrong run list");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_RunListOfOneWorkflow)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneRunWithItsTests(benchmark::State& state) {
  const auto& s = large_storage();
  for (auto _ : state) {
    auto run = s.load_run(kMiddleRun);
    auto tests = s.load_run_tests(kMiddleRun);
    if (!run.ok() || !run->has_value() || (*run)->report.suites.size() != kFiles || !tests.ok() ||
        tests->size() != 1000) {
      state.SkipWithError("wrong run");
    }
    benchmark::DoNotOptimize(run);
    benchmark::DoNotOptimize(tests);
  }
}
BENCHMARK(BM_OneRunWithItsTests)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HistoryOfOneTestOverAllRuns(benchmark::State& state) {
  const auto& s = large_storage();
  for (auto _ : state) {
    auto rows = s.load_test_history(kTestKey, std::nullopt, kRuns);
    if (!rows.ok() || rows->size() != kRuns) state.SkipWithError("wrong history");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_HistoryOfOneTestOverAllRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the history route asks for: the newest 200 rows (its largest limit).
void BM_HistoryOfOneTestNewest200(benchmark::State& state) {
  const auto& s = large_storage();
  for (auto _ : state) {
    auto rows = s.load_test_history(kTestKey, std::nullopt, 200);
    if (!rows.ok() || rows->size() != 200) state.SkipWithError("wrong history");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_HistoryOfOneTestNewest200)->Unit(benchmark::kMillisecond)->UseRealTime();

// A key no run holds: every run is probed once.
void BM_HistoryOfAnUnknownTest(benchmark::State& state) {
  const auto& s = large_storage();
  for (auto _ : state) {
    auto rows = s.load_test_history("no such test", std::nullopt, 200);
    if (!rows.ok() || !rows->empty()) state.SkipWithError("wrong history");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_HistoryOfAnUnknownTest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HistoryOfOneTestInOneEnv(benchmark::State& state) {
  const auto& s = large_storage();
  for (auto _ : state) {
    auto rows = s.load_test_history(kTestKey, std::string("env-1"), 200);
    if (!rows.ok() || rows->size() != 200) state.SkipWithError("wrong history");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_HistoryOfOneTestInOneEnv)->Unit(benchmark::kMillisecond)->UseRealTime();

// The statements the read benchmarks run, captured from the connection.
std::vector<std::string> captured;
int capture(unsigned, void*, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql != nullptr) captured.emplace_back(sql);
  return 0;
}

void print_query_plans(const storage::SqliteStorage& s) {
  sqlite3* db = s.lock().db().get();
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, capture, nullptr);
  (void)s.load_run_summaries();
  (void)s.load_run_summaries_by_workflow("wf-3");
  (void)s.load_run(kMiddleRun);
  (void)s.load_run_tests(kMiddleRun);
  (void)s.load_test_history(kTestKey, std::nullopt, kRuns);
  (void)s.load_test_history(kTestKey, std::string("env-1"), 200);
  (void)s.load_runs_in_window(std::string("2024-06-01T00:00:00+00:00"), {}, {});
  sqlite3_trace_v2(db, 0, nullptr, nullptr);

  auto locked = s.lock();
  bool bad = false;
  std::set<std::string> seen;
  for (const std::string& sql : captured) {
    if (!seen.insert(sql).second) continue;
    std::printf("%s\n", sql.c_str());
    auto plan = storage::Statement::prepare(locked.db(), "EXPLAIN QUERY PLAN " + sql);
    if (!plan.ok()) fail(plan.error().to_string());
    for (;;) {
      auto row = plan->step();
      if (!row.ok() || !*row) break;
      const std::string detail = plan->text(3).value_or("?");
      std::printf("    %s\n", detail.c_str());
      // A full scan of either big table is what the indexes are there to prevent (the
      // run list reads every run on purpose, through the timestamp index).
      const bool scan = detail.rfind("SCAN ", 0) == 0 && detail.find(" USING ") == std::string::npos;
      if (scan && (detail.find("run_tests") != std::string::npos || detail.find("runs") != std::string::npos)) {
        bad = true;
      }
    }
  }
  std::fflush(stdout);
  if (bad) fail("a query scans a table without an index");
}

}  // namespace

BENCHMARK_MAIN();
