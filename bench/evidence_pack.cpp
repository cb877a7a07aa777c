// Signing's evidence work for a release of 100 runs of 50 tests each (5,000 test rows):
// building the summary, writing summary.json and report.html, writing the pack with its
// manifest (every file flushed to disk), zipping it, and checking the folder and the ZIP
// offline. The whole round must stay within one second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "release/evidence.h"
#include "release/pack.h"
#include "release/pack_verify.h"

namespace {

namespace fs = std::filesystem;

evidence::ReleaseSummary summary_of_100_runs() {
  release::Release r;
  r.id = "rel-20250304050607-abcd";
  r.name = "Release 100";
  r.status = "signed";
  r.createdBy = "alice";
  r.createdAt = "2025-03-04T05:06:07.089Z";
  r.signedBy = "bob";
  r.signedAt = "2025-03-05T05:06:07.089Z";
  r.meaning = "Approved for release";
  std::vector<evidence::RunEvidence> runs;
  for (int i = 0; i < 100; ++i) {
    evidence::RunEvidence e;
    e.id = "2025-03-01_00-00-" + std::to_string(10 + i);
    r.runIds.push_back(e.id);
    report::SavedRun run;
    run.id = e.id;
    run.timestamp = "2025-03-01T00:00:00+00:00";
    run.workflow_name = "Nightly";
    run.project_version = "abc1234";
    e.run = run;
    for (int t = 0; t < 50; ++t) {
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
  return evidence::build_summary(r, runs, {}, {}, evidence::AuditHead{7, std::string(64, 'a')},
                                 "2025-03-05T05:06:07.089Z");
}

void BM_WriteAndVerifyPackOf100Runs(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("ombrix-bench-pack-" + std::to_string(::getpid()));
  const evidence::ReleaseSummary summary = summary_of_100_runs();
  std::size_t round = 0;
  for (auto _ : state) {
    const fs::path pack = root / std::to_string(round++) / "pack";
    const std::string summary_json = evidence::to_pretty(summary);
    const std::string report_html = evidence::render_report_html(summary);
    auto digest = pack::write_pack(pack, summary_json, report_html);
    auto zip = pack::zip_pack(pack);
    if (!digest.ok() || !zip.ok()) {
      state.SkipWithError("the pack was not written");
      break;
    }
    const fs::path zip_file = root / (std::to_string(round) + ".zip");
    std::ofstream(zip_file, std::ios::binary) << *zip;
    std::ostringstream out;
    if (pack::verify_pack_cli(pack, out) != 0 || pack::verify_pack_cli(zip_file, out) != 0) {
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

BENCHMARK_MAIN();
