// Signing a release of 100 runs of 1,000 tests each (100,000 test rows), through the real
// paths: the runs stored in a real storage (SQLite and files), a draft release, then
// release::sign (password check, summary from storage, summary.json and
// report.html, the pack written with its manifest, every file flushed, the release and
// its audit event recorded) and the offline check `--verify-pack` of the written pack
// folder. Signing and the check together must stay within one second.
//
// BM_WriteAndVerifyPackOf100Runs times the pack work alone on a summary built in memory:
// summary.json and report.html, the pack written and zipped, the folder and the ZIP
// checked.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/password.h"
#include "common/time_text.h"
#include "release/evidence.h"
#include "release/pack.h"
#include "release/pack_verify.h"
#include "release/release_signing.h"
#include "storage/run_storage.h"
#include "storage/storage.h"
#include "support/fake_clock.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 100;
constexpr int kTestsPerRun = 1000;

std::string run_id(int i) { return "2025-03-01_00-" + std::to_string(10 + i / 60) + "-" + std::to_string(10 + i % 60); }

// Ten spec files of a hundred tests each; every 17th test fails and every 11th is flaky.
report::Report report_of_1000_tests() {
  report::Report r;
  for (int f = 0; f < 10; ++f) {
    report::Suite suite;
    suite.file = "e2e/area-" + std::to_string(f) + "/checkout.spec.ts";
    suite.title = *suite.file;
    report::Suite group;
    group.title = "checkout flow " + std::to_string(f);
    for (int t = 0; t < kTestsPerRun / 10; ++t) {
      const int n = f * (kTestsPerRun / 10) + t;
      report::Spec spec;
      spec.title = "adds item " + std::to_string(n) + " to the cart and pays";
      report::Test test;
      test.projectName = "chromium";
      test.expectedStatus = "passed";
      test.status = n % 17 == 0 ? "unexpected" : (n % 11 == 0 ? "flaky" : "expected");
      report::TestResult res;
      res.status = test.status == "unexpected" ? "failed" : "passed";
      res.duration = 1234.5 + n;
      if (test.status == "unexpected") res.errors.push_back(report::TestError{std::string("expected 1 to be 2")});
      test.results.push_back(res);
      spec.ok = test.status != "unexpected";
      spec.tests.push_back(std::move(test));
      group.specs.push_back(std::move(spec));
    }
    suite.suites.emplace().push_back(std::move(group));
    r.suites.push_back(std::move(suite));
  }
  r.stats.startTime = "2025-03-01T00:00:00.000Z";
  r.stats.duration = 98765.5;
  return r;
}

// A report folder holding the 100 runs; made once per backend and kept for every round.
struct StoredRuns {
  fs::path dir;
  test_support::FakeClock clock{*common::time_text::parse_rfc3339("2025-03-05T05:06:07.089Z")};
  std::unique_ptr<storage::RunStorage> storage;
  std::vector<std::string> ids;
};

std::unique_ptr<StoredRuns> made_runs[2];

StoredRuns& stored_runs(bool sqlite) {
  auto& slot = made_runs[sqlite ? 1 : 0];
  if (slot) return *slot;
  slot = std::make_unique<StoredRuns>();
  slot->dir =
      fs::temp_directory_path() / ("ombrix-bench-sign-" + std::to_string(::getpid()) + (sqlite ? "-sqlite" : "-files"));
  fs::remove_all(slot->dir);
  auto s = storage::create_storage(slot->dir, sqlite, slot->clock);
  if (!s.ok()) return *slot;
  slot->storage = std::move(*s);
  const report::Report report = report_of_1000_tests();
  for (int i = 0; i < kRuns; ++i) {
    report::SavedRun run;
    run.id = run_id(i);
    run.timestamp = "2025-03-01T00:00:00+00:00";
    run.workflow = "nightly";
    run.workflow_name = "Nightly";
    run.project_version = "abc1234";
    run.report = report;
    if (!slot->storage->persist_run(run, std::nullopt).ok()) {
      slot->storage.reset();
      return *slot;
    }
    slot->ids.push_back(run.id);
  }
  return *slot;
}

const config::User& approver() {
  static const config::User u = [] {
    config::User user;
    user.username = "bob";
    user.approver = true;
    user.password = common::hash_password("pw");
    return user;
  }();
  return u;
}

void BM_SignAndVerifyReleaseOf100Runs(benchmark::State& state) {
  StoredRuns& runs = stored_runs(state.range(0) != 0);
  if (!runs.storage) {
    state.SkipWithError("the runs were not stored");
    return;
  }
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    storage::Release draft;
    draft.id = "rel-bench-" + std::to_string(round++);
    draft.name = "Release 100";
    draft.status = "draft";
    draft.createdBy = "alice";
    draft.createdAt = "2025-03-04T05:06:07.089Z";
    draft.runIds = runs.ids;
    const bool saved = runs.storage->save_release(draft).ok();
    runs.clock.advance(std::chrono::milliseconds(1));
    state.ResumeTiming();
    if (!saved) {
      state.SkipWithError("the draft was not saved");
      break;
    }
    release::SignInput input;
    input.password = "pw";
    auto signed_release = release::sign(*runs.storage, approver(), draft.id, input, {}, {}, runs.clock);
    if (!signed_release.ok()) {
      state.SkipWithError(("signing failed: " + signed_release.error().text()).c_str());
      break;
    }
    const fs::path pack_dir = runs.dir / "_releases" / draft.id / "pack";
    std::ostringstream out, err;
    if (release::verify_pack_command(pack_dir, out, err) != 0) {
      state.SkipWithError(("the pack does not verify: " + out.str()).c_str());
      break;
    }
  }
}
BENCHMARK(BM_SignAndVerifyReleaseOf100Runs)
    ->ArgName("sqlite")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

release::ReleaseSummary summary_of_100_runs() {
  storage::Release r;
  r.id = "rel-20250304050607-abcd";
  r.name = "Release 100";
  r.status = "signed";
  r.createdBy = "alice";
  r.createdAt = "2025-03-04T05:06:07.089Z";
  r.signedBy = "bob";
  r.signedAt = "2025-03-05T05:06:07.089Z";
  r.meaning = "Approved for release";
  std::vector<release::RunEvidence> runs;
  for (int i = 0; i < kRuns; ++i) {
    release::RunEvidence e;
    e.id = run_id(i);
    r.runIds.push_back(e.id);
    report::SavedRun run;
    run.id = e.id;
    run.timestamp = "2025-03-01T00:00:00+00:00";
    run.workflow_name = "Nightly";
    run.project_version = "abc1234";
    e.run = run;
    for (int t = 0; t < kTestsPerRun; ++t) {
      report::RunTest row;
      row.test_key = "e2e/cart.spec.ts::chromium::cart > adds item " + std::to_string(t);
      row.file = "e2e/cart.spec.ts";
      row.title_path = "cart > adds item " + std::to_string(t);
      row.project = "chromium";
      row.status = t % 17 == 0 ? "unexpected" : (t % 11 == 0 ? "flaky" : "expected");
      row.duration_ms = 1234.5 + t;
      e.tests.push_back(std::move(row));
    }
    runs.push_back(std::move(e));
  }
  return release::build_summary(r, runs, {}, {}, release::AuditHead{7, std::string(64, 'a')},
                                "2025-03-05T05:06:07.089Z");
}

void BM_WriteAndVerifyPackOf100Runs(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("ombrix-bench-pack-" + std::to_string(::getpid()));
  const release::ReleaseSummary summary = summary_of_100_runs();
  std::size_t round = 0;
  for (auto _ : state) {
    const fs::path pack = root / std::to_string(round++) / "pack";
    const std::string summary_json = release::to_pretty(summary);
    const std::string report_html = release::render_report_html(summary);
    auto digest = release::write_pack(pack, summary_json, report_html);
    auto zip = release::zip_pack(pack);
    if (!digest.ok() || !zip.ok()) {
      state.SkipWithError("the pack was not written");
      break;
    }
    const fs::path zip_file = root / (std::to_string(round) + ".zip");
    std::ofstream(zip_file, std::ios::binary) << *zip;
    std::ostringstream out;
    if (release::verify_pack_cli(pack, out) != 0 || release::verify_pack_cli(zip_file, out) != 0) {
      state.SkipWithError("the pack does not verify");
      break;
    }
    state.counters["summary_bytes"] = static_cast<double>(summary_json.size());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_WriteAndVerifyPackOf100Runs)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& runs : made_runs) {
    if (!runs) continue;
    runs->storage.reset();
    std::error_code ec;
    fs::remove_all(runs->dir, ec);
  }
  return 0;
}
