// The exact bytes of an evidence pack that signing writes for a fixed release, over both
// storages. A pack is proven by its manifest digest, so the bytes of summary.json,
// report.html and manifest.json are a stored format: they are pinned here as SHA-256
// digests, and any change to how signing gathers, orders or writes the evidence shows up
// as a changed digest. The fixture carries what the writers treat specially: texts with
// quotes, markup, control and non-ASCII characters, absent optional values, whole and
// fractional durations, every outcome, a requirement matrix, an audit head.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/password.h"
#include "common/time_text.h"
#include "release/pack.h"
#include "release/release_signing.h"
#include "storage/run_storage.h"
#include "storage/storage.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

report::Test test_of(const std::string& status, double duration) {
  report::Test t;
  t.projectName = "chromium";
  t.expectedStatus = status == "skipped" ? "skipped" : "passed";
  t.status = status;
  report::TestResult res;
  res.status = status == "unexpected" ? "failed" : (status == "skipped" ? "skipped" : "passed");
  res.duration = duration;
  if (status == "unexpected") res.errors.push_back(report::TestError{report::Text("expected <1> to be \"2\"")});
  t.results.push_back(res);
  return t;
}

report::Spec spec_of(const std::string& title, std::vector<std::string> tags, report::Test test) {
  report::Spec s;
  s.title = title;
  s.tags = report::texts_of(tags);
  s.ok = test.status != "unexpected";
  s.tests.push_back(std::move(test));
  return s;
}

report::Report report_a() {
  report::Report r;
  report::Suite suite;
  suite.file = "e2e/cart & <checkout>.spec.ts";
  suite.title = *suite.file;
  suite.specs.push_back(spec_of("adds \"one\" item", {"@REQ-7"}, test_of("expected", 1200)));
  suite.specs.push_back(spec_of("pays <b>now</b> & 'later'", {"@REQ-7", "@smoke"}, test_of("unexpected", 10.25)));
  suite.specs.push_back(
      spec_of("caf\xC3\xA9 \xE2\x9C\x93 tab\there", {"@REQ-8"}, test_of("flaky", 0.30000000000000004)));
  suite.specs.push_back(spec_of("skipped one", {}, test_of("skipped", 0)));
  report::Suite nested;
  nested.title = "nested group";
  nested.specs.push_back(spec_of("unknown outcome", {"@REQ-8"}, test_of("interrupted", 123456789.5)));
  suite.suites.emplace().push_back(std::move(nested));
  r.suites.push_back(std::move(suite));
  r.stats.startTime = "2025-03-01T00:00:00.000Z";
  r.stats.duration = 99.5;
  return r;
}

report::Report report_b() {
  report::Report r;
  report::Suite suite;
  suite.file = "e2e/login.spec.ts";
  suite.title = *suite.file;
  suite.specs.push_back(spec_of("signs in", {"@REQ-8"}, test_of("expected", 5)));
  suite.specs.push_back(spec_of("signs out", {}, test_of("unexpected", 7.125)));
  r.suites.push_back(std::move(suite));
  r.stats.startTime = "2025-03-02T00:00:00.000Z";
  r.stats.duration = 12;
  return r;
}

struct PackDigests {
  std::string summary;
  std::string report;
  std::string manifest;
  std::string pack;
};

// Signs the fixed release in a fresh report folder and answers the digests of its pack.
PackDigests signed_pack(bool sqlite) {
  test_support::TempDir dir;
  test_support::FakeClock clock{*common::time_text::parse_rfc3339("2025-03-04T05:06:07.089Z")};
  auto made = storage::create_storage(dir.path(), sqlite, clock);
  EXPECT_TRUE(made.ok());
  if (!made.ok()) return {};
  auto& storage = **made;

  report::SavedRun a;
  a.id = "2025-03-01_00-00-00";
  a.timestamp = "2025-03-01T00:00:00+00:00";
  a.workflow = "nightly";
  a.workflow_name = "Nightly \"full\" <run>";
  a.env = "staging";
  a.project_version = "abc1234";
  a.report = report_a();
  report::SavedRun b;
  b.id = "2025-03-02_00-00-00";
  b.timestamp = "2025-03-02T00:00:00+00:00";
  b.env = "staging";
  b.report = report_b();
  EXPECT_TRUE(storage.persist_run(a, std::nullopt).ok());
  EXPECT_TRUE(storage.persist_run(b, std::nullopt).ok());

  storage::Release draft;
  draft.id = "rel-20250304050607-pins";
  draft.name = "Release <1.0> & \"final\"";
  draft.env = "staging";
  draft.status = "draft";
  draft.createdBy = "alice";
  draft.createdAt = "2025-03-03T00:00:00.000Z";
  draft.runIds = {b.id, a.id};
  EXPECT_TRUE(storage.record_release(draft, draft.createdAt, "alice", "release.created", "{}").ok());

  config::User bob;
  bob.username = "bob";
  bob.approver = true;
  bob.password = common::hash_password("pw");
  release::Versions versions;
  versions.ombrix = "1.7.1";
  versions.playwright = "1.50.1";
  versions.browsers = std::vector<std::string>{"Chromium 133", "Firefox <134>"};
  release::SignInput input{"pw", std::string("Approved & shipped"), std::string("Known \"flaky\" <test>"),
                           std::nullopt};
  clock.advance(std::chrono::milliseconds(5));
  auto signed_release = release::sign(storage, bob, draft.id, input, {"REQ-"}, versions, clock);
  EXPECT_TRUE(signed_release.ok()) << (signed_release.ok() ? "" : signed_release.error().text());
  if (!signed_release.ok()) return {};

  const fs::path pack_dir = dir.path() / "_releases" / draft.id / "pack";
  const auto digest_of = [&](std::string_view name) {
    auto bytes = release::read_pack_file(pack_dir / name);
    EXPECT_TRUE(bytes.ok()) << name;
    return bytes.ok() ? common::hex::sha256(*bytes) : std::string();
  };
  auto summary = release::read_pack_file(pack_dir / release::kSummaryJson);
  EXPECT_TRUE(summary.ok());
  if (summary.ok()) {
    // The fixture reaches what it is meant to: the matrix and every outcome.
    EXPECT_NE(summary->find("\"id\": \"REQ-7\""), std::string::npos);
    EXPECT_NE(summary->find("\"unknown\": 1"), std::string::npos);
  }
  return {digest_of(release::kSummaryJson), digest_of(release::kReportHtml), digest_of(release::kManifestJson),
          signed_release->packSha256.value_or("")};
}

TEST(PackBytes, SigningAFixedReleaseWritesTheSameBytes) {
  for (const bool sqlite : {false, true}) {
    SCOPED_TRACE(sqlite ? "sqlite" : "files");
    const PackDigests d = signed_pack(sqlite);
    EXPECT_EQ(d.summary, "3b524280cb878882101350bbed8004947696a655b12842a1aa6389d1cf282af1");
    EXPECT_EQ(d.report, "8d217da80628fc5d1d7f52948459c95285edd5b563de765d86cbda024ea8c0a1");
    EXPECT_EQ(d.manifest, "931e12ec636f6dd5f5187827de3eea2d2aa8eaa38b62c3f65ca91699cfd46cab");
    EXPECT_EQ(d.pack, d.manifest);
  }
}

}  // namespace
