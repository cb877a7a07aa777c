// Signing a release of 100 runs of 1,000 tests each (100,000 test rows), through the real
// paths: the runs stored in a real storage (SQLite and files), a draft release, then
// release::sign (password check, summary from storage, summary.json and
// report.html, the pack written with its manifest, every file flushed, the release and
// its audit event recorded) and the offline check `--verify-pack` of the written pack
// folder. Signing and the check together must stay within one second.
//
// BM_SignAndVerifyOverHttp makes the same request through the built server: POST
// /api/releases/{id}/sign of a fresh draft of the 100 runs (the password check, the
// approver read from the settings and the project's versions included), then GET
// /api/releases/{id}/verify, each on a connection of its own, the pair timed from the
// client; the counters give the spread over the rounds (p95 within one second).
//
// BM_WriteAndVerifyPackOf100Runs times the pack work alone on a summary built in memory:
// summary.json and report.html, the pack written and zipped, the folder and the ZIP
// checked.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/file_names.h"
#include "common/password.h"
#include "common/time_text.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "net/http_test_support.h"
#include "release/evidence.h"
#include "release/pack.h"
#include "release/pack_verify.h"
#include "release/release_signing.h"
#include "secrets/keystore.h"
#include "storage/run_storage.h"
#include "storage/storage.h"
#include "support/fake_clock.h"
#include "tokens/session_token.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 100;
constexpr int kTestsPerRun = 1000;

std::string run_id(int i) { return "2025-03-01_00-" + std::to_string(10 + i / 60) + "-" + std::to_string(10 + i % 60); }

// The i-th stored run of the release: one nightly run of `report`, all of one version.
report::SavedRun nightly_run(int i, const report::Report& report) {
  report::SavedRun run;
  run.id = run_id(i);
  run.timestamp = "2025-03-01T00:00:00+00:00";
  run.workflow = "nightly";
  run.workflow_name = "Nightly";
  run.project_version = "abc1234";
  run.report = report;
  return run;
}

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
      if (test.status == "unexpected") res.errors.push_back(report::TestError{report::Text("expected 1 to be 2")});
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
    const report::SavedRun run = nightly_run(i, report);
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

// One request on a connection of its own; the answer as read until the server closes.
std::string http_exchange(int port, const std::string& request) {
  return test_support::raw_exchange(port, request, std::chrono::seconds(60));
}

std::string http_request(const std::string& method, const std::string& path, const std::string& cookie,
                         const std::string& body = {}) {
  std::string r =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: token=" + cookie + "\r\n";
  if (!body.empty()) {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

bool answered_ok(const std::string& answer) { return answer.starts_with("HTTP/1.1 200"); }

// The built server over an instance whose report folder holds the 100 runs, and a session
// of its approver. The server is started once to lay out the instance (its keystore and
// the project's report folder), stopped while the runs are stored, and started again.
struct ServedRuns {
  fs::path root;
  std::vector<std::string> ids;
  std::unique_ptr<test_support::ServerProcess> server;
  // Sessions of the release's author (alice) and of its approver (bob).
  std::string author;
  std::string cookie;
  std::string failure;
};

std::unique_ptr<ServedRuns> served_runs() {
  auto out = std::make_unique<ServedRuns>();
  out->root = fs::temp_directory_path() / ("ombrix-bench-sign-http-" + std::to_string(::getpid()));
  fs::remove_all(out->root);
  fs::create_directories(out->root);
  config::RunnerConfig cfg;
  config::User signer = approver();
  signer.role = "superAdmin";
  config::User author = signer;
  author.username = "alice";
  author.approver = false;
  cfg.users = {author, signer};
  if (!config::settings().save_runner_config(out->root, cfg).ok()) {
    out->failure = "the settings were not saved";
    return out;
  }
  test_support::ServerProcess(out->root, {});
  fs::path report_dir;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(out->root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == common::kDatabase) report_dir = it->path().parent_path();
  }
  const auto keys = secrets::parse(common::read_file(out->root / secrets::kKeystoreFile).value_or(""));
  if (report_dir.empty() || !keys) {
    out->failure = "the server laid out no report folder or keystore";
    return out;
  }
  {
    auto s = storage::create_storage(report_dir, true);
    if (!s.ok()) {
      out->failure = s.error().to_string();
      return out;
    }
    const report::Report report = report_of_1000_tests();
    for (int i = 0; i < kRuns; ++i) {
      report::SavedRun run = nightly_run(i, report);
      if (!(*s)->persist_run(run, std::nullopt).ok()) {
        out->failure = "the runs were not stored";
        return out;
      }
      out->ids.push_back(run.id);
    }
  }
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const std::string secret(keys->jwt_secret.begin(), keys->jwt_secret.end());
  const auto session = [&](const std::string& user) {
    tokens::Claims claims;
    claims.sub = user;
    claims.iat = now;
    claims.exp = now + 24 * 3600;
    return tokens::sign_token(claims, secret).value_or("");
  };
  out->author = session("alice");
  out->cookie = session("bob");
  out->server = std::make_unique<test_support::ServerProcess>(out->root, std::vector<std::string>{});
  if (out->server->port() == 0) out->failure = "the server did not start again";
  return out;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void BM_SignAndVerifyOverHttp(benchmark::State& state) {
  const auto served = served_runs();
  if (!served->failure.empty()) {
    state.SkipWithError(served->failure.c_str());
    return;
  }
  const int port = served->server->port();
  std::string run_list;
  for (const auto& id : served->ids) run_list += (run_list.empty() ? "\"" : ",\"") + id + "\"";
  std::vector<double> ms;
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string created = http_exchange(
        port, http_request("POST", "/api/releases", served->author,
                           R"({"name":"Release )" + std::to_string(round++) + R"(","runIds":[)" + run_list + "]}"));
    const auto at = created.find(R"("id":")");
    const std::string id = at == std::string::npos ? "" : created.substr(at + 6, created.find('"', at + 6) - at - 6);
    state.ResumeTiming();
    if (!answered_ok(created) || id.empty()) {
      state.SkipWithError(("the draft was not made: " + created.substr(0, 300)).c_str());
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string signed_answer = http_exchange(
        port, http_request("POST", "/api/releases/" + id + "/sign", served->cookie, R"({"password":"pw"})"));
    const std::string verified =
        http_exchange(port, http_request("GET", "/api/releases/" + id + "/verify", served->cookie));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!answered_ok(signed_answer) || !answered_ok(verified)) {
      state.SkipWithError(("signing failed: " + signed_answer.substr(0, 300) + verified.substr(0, 300)).c_str());
      break;
    }
  }
  if (!ms.empty()) {
    state.counters["min_ms"] = percentile(ms, 0);
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["max_ms"] = percentile(ms, 1);
  }
  served->server.reset();
  std::error_code ec;
  fs::remove_all(served->root, ec);
}
BENCHMARK(BM_SignAndVerifyOverHttp)->Unit(benchmark::kMillisecond)->Iterations(20);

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
