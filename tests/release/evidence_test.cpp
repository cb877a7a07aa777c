// The evidence summary of a release (its counts, rows, missing runs and the exact
// summary.json text) and the standalone report page rendered from it.
#include "release/evidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/json_write.h"

namespace {

// A small fixed release is turned into a summary, and the text written from it is compared with
// literals. row makes the test results, signed_release the record, and summary_of passes both
// through build_summary with one saved run and one run that has no data. The JSON tests take that
// summary to to_pretty, to_json and to_ordered_json; the report tests take it to
// render_report_html and look for fragments of the page. Cases vary either the release before
// summary_of or the finished summary after it, so the helpers hold the values that the literals
// rely on.
report::RunTest row(std::string key, std::string status, double duration) {
  report::RunTest t;
  t.test_key = key;
  t.file = "e2e/" + key + ".spec.ts";
  t.title_path = key + " > works";
  t.project = "chromium";
  t.status = std::move(status);
  t.duration_ms = duration;
  return t;
}

// comment and packSha256 stay unset, which is why the expected file text has null for both. The
// second run id has no saved run behind it in summary_of.
storage::Release signed_release() {
  storage::Release r;
  r.id = "rel-20250304050607-abcd";
  r.name = "R1";
  r.env = ".env_staging";
  r.status = "signed";
  r.createdBy = "alice";
  r.createdAt = "2025-03-04T05:06:07.089Z";
  r.signedBy = "bob";
  r.signedAt = "2025-03-05T00:00:00.000Z";
  r.meaning = "Approved for release";
  r.runIds = {"run-a", "run-gone"};
  return r;
}

// The requirement list is passed empty, and of the versions only ombrix is set, so Playwright and
// the browsers count as unknown. A test that needs other values there sets them on the returned
// summary.
release::ReleaseSummary summary_of(const storage::Release& r, std::vector<report::RunTest> tests) {
  report::SavedRun run;
  run.id = "run-a";
  run.timestamp = "2025-03-01T00:00:00+00:00";
  run.workflow = "wf1";
  run.workflow_name = "Nightly <all>";
  // A run without a SavedRun is how a deleted run reaches build_summary: run-gone lands in
  // missingRunIds and gets no entry under runs, while the release's own runIds still name it.
  std::vector<release::RunEvidence> runs = {{"run-a", std::move(tests), run}, {"run-gone", {}, std::nullopt}};
  release::Versions versions;
  versions.ombrix = "1.7.1";
  return release::build_summary(r, runs, {}, versions, release::AuditHead{3, "ab"}, "2025-03-05T00:00:00.000Z");
}

// Statuses are matched exactly, including case. "expected" counts as passed and "unexpected" as
// failed, but "Expected" and the empty status both fall to unknown, giving 1, 1 and 2. The rows
// keep the status text as it came. Durations cover the number forms: 1234.0 is written as 1234,
// 12.5 keeps its fraction, and NaN, which JSON cannot hold, becomes null.
TEST(EvidenceSummary, CountsRowsAndMissingRunsInTheExactFileForm) {
  const auto s = summary_of(signed_release(), {row("a", "expected", 1234.0), row("b", "Expected", 12.5),
                                               row("c", "unexpected", std::nan("")), row("d", "", 0)});
  EXPECT_EQ(s.missingRunIds, std::vector<std::string>{"run-gone"});
  EXPECT_EQ(s.totals, (release::Counts{.passed = 1, .failed = 1, .unknown = 2}));
  // The literal fixes key order, two-space indent and the absence of a final newline, so adding or
  // moving a field in the file form must be matched here.
  EXPECT_EQ(release::to_pretty(s), R"({
  "format": 1,
  "release": {
    "id": "rel-20250304050607-abcd",
    "name": "R1",
    "env": ".env_staging",
    "status": "signed",
    "createdBy": "alice",
    "createdAt": "2025-03-04T05:06:07.089Z",
    "signedBy": "bob",
    "signedAt": "2025-03-05T00:00:00.000Z",
    "meaning": "Approved for release",
    "comment": null,
    "packSha256": null,
    "runIds": [
      "run-a",
      "run-gone"
    ]
  },
  "runs": [
    {
      "id": "run-a",
      "timestamp": "2025-03-01T00:00:00+00:00",
      "workflow": "wf1",
      "workflowName": "Nightly <all>",
      "env": null,
      "projectVersion": null,
      "counts": {
        "passed": 1,
        "failed": 1,
        "flaky": 0,
        "skipped": 0,
        "unknown": 2
      }
    }
  ],
  "missingRunIds": [
    "run-gone"
  ],
  "totals": {
    "passed": 1,
    "failed": 1,
    "flaky": 0,
    "skipped": 0,
    "unknown": 2
  },
  "tests": [
    {
      "runId": "run-a",
      "testKey": "a",
      "file": "e2e/a.spec.ts",
      "titlePath": "a > works",
      "project": "chromium",
      "status": "expected",
      "durationMs": 1234
    },
    {
      "runId": "run-a",
      "testKey": "b",
      "file": "e2e/b.spec.ts",
      "titlePath": "b > works",
      "project": "chromium",
      "status": "Expected",
      "durationMs": 12.5
    },
    {
      "runId": "run-a",
      "testKey": "c",
      "file": "e2e/c.spec.ts",
      "titlePath": "c > works",
      "project": "chromium",
      "status": "unexpected",
      "durationMs": null
    },
    {
      "runId": "run-a",
      "testKey": "d",
      "file": "e2e/d.spec.ts",
      "titlePath": "d > works",
      "project": "chromium",
      "status": "",
      "durationMs": 0
    }
  ],
  "requirements": [],
  "versions": {
    "ombrix": "1.7.1",
    "playwright": null,
    "browsers": null
  },
  "auditHead": {
    "seq": 3,
    "hash": "ab"
  },
  "generatedAt": "2025-03-05T00:00:00.000Z"
})");
  // The live form holds the same values with sorted keys.
  const auto live = release::to_json(s);
  EXPECT_EQ(live["tests"][0]["durationMs"], 1234);
  // With sorted keys auditHead comes first, whereas the file form opens with format.
  EXPECT_EQ(live.begin().key(), "auditHead");
}

// summary.json is written straight into its text; the generic value (the dashboard's form)
// is built apart. Both must say the same, whatever the values hold.
TEST(EvidenceSummary, TheFileFormIsTheGenericFormWrittenPretty) {
  const double inf = std::numeric_limits<double>::infinity();
  // row copies the key into testKey, file and titlePath, so each odd text is written in three
  // fields. The texts cover escapes, control characters, invalid UTF-8 and a valid two-byte
  // character. The durations cover a negative value, negative zero, very large and very small
  // numbers, both infinities, and the two whole numbers 9007199254740991 and 9007199254740992 on
  // either side of the point where doubles stop holding every integer.
  const std::vector<report::RunTest> odd_rows = {row("quote \" back \\ slash", "flaky", -3),
                                                 row("ctl \x01\t\n\x7f", "skipped", -0.0),
                                                 row("bad \xff utf-8 \xC3", "unexpected", 9007199254740992.0),
                                                 row("caf\xC3\xA9", "expected", 1e300),
                                                 row("tiny", "expected", 1e-7),
                                                 row("inf", "expected", inf),
                                                 row("neg inf", "expected", -inf),
                                                 row("whole", "expected", 9007199254740991.0)};
  // An absent signer and a comment with a line break exercise a null and an escape in the release
  // block.
  storage::Release draft = signed_release();
  draft.signedBy.reset();
  draft.comment = "line one\nline two";
  std::vector<release::ReleaseSummary> cases;
  cases.push_back(summary_of(signed_release(), odd_rows));
  cases.push_back(summary_of(draft, {}));
  // Empty and absent are different values here: browsers is an empty list rather than unset,
  // auditHead is absent, and missingRunIds is an empty list.
  release::ReleaseSummary bare = summary_of(draft, {row("a", "expected", 1)});
  bare.auditHead.reset();
  bare.versions.playwright = "1.50.0";
  bare.versions.browsers = std::vector<std::string>{};
  bare.missingRunIds.clear();
  // REQ-1 carries a test with an absent optional field and REQ-2 has no tests, so both a filled
  // and an empty nested list are written.
  storage::Requirement req{"REQ-1", "not_met", true, {}};
  req.tests.push_back({"k", "f \"x\"", "t", "p", "unexpected", "run-a", std::nullopt, "2025-03-01"});
  bare.requirements = {req, storage::Requirement{"REQ-2", "met", false, {}}};
  cases.push_back(bare);
  // The earlier push_back stored a copy, so bare can be changed again for a fourth case. Clearing
  // runs leaves tests and totals behind; that mismatch does not matter, since both writers print
  // what the summary holds.
  bare.versions.browsers = std::vector<std::string>{"Chromium", "Firefox \"nightly\""};
  bare.runs.clear();
  cases.push_back(bare);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // This proves agreement between the two writers, not a particular text; the exact text is
    // fixed by the test above. A new field has to be added to both forms.
    EXPECT_EQ(release::to_pretty(cases[i]), common::pretty(release::to_ordered_json(cases[i])));
  }
}

TEST(EvidenceReport, PageShowsTheReleaseWithEveryValueEscaped) {
  storage::Release r = signed_release();
  // The name already contains "&amp;", which must come out as "&amp;amp;": text that looks escaped
  // is escaped again, so the reader sees the name as it was typed.
  r.name = "A&B <x> \"q\" 'y' &amp;";
  const auto s = summary_of(r, {row("a", "expected", 1), row("b", "skipped", 1), row("c", "Skipped", 1),
                                row("d", "unexpected", 1), row("e", "", 1)});
  const std::string page = release::render_report_html(s);
  const std::string name = "A&amp;B &lt;x&gt; &quot;q&quot; &#39;y&#39; &amp;amp;";
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + name +
                               "</title><style>body{font-family:system-ui,sans-serif;margin:2rem}"))
      << page;
  // The part that starts at the Result heading shows which tests the page lists: its first row is
  // c, so the passed a and the skipped b are left out. "Skipped" is counted as unknown but shown
  // as written, while an empty status is shown as unknown.
  for (const std::string& part : {
           "<h1>" + name + "</h1>\n",
           std::string("<p>Environment: .env_staging - status: signed - signed by bob at 2025-03-05T00:00:00.000Z - "
                       "meaning: Approved for release</p>\n<p>Created by alice at 2025-03-04T05:06:07.089Z</p>\n"
                       "<p>ombrix 1.7.1 - Playwright unknown - browsers: unknown</p>\n"),
           std::string("<h2>Totals</h2><p>passed 1 - failed 1 - flaky 0 - skipped 1 - unknown 2</p>\n"),
           std::string("<tr><td>run-a</td><td>Nightly &lt;all&gt;</td><td>unknown</td><td>1</td><td>1</td><td>0</td>"
                       "<td>1</td><td>2</td></tr>\n</table>\n<p>Runs no longer in storage: run-gone</p>\n"),
           std::string(
               "<th>Result</th></tr>\n"
               "<tr><td>run-a</td><td>c &gt; works</td><td>e2e/c.spec.ts</td><td>chromium</td><td>Skipped</td></tr>\n"
               "<tr><td>run-a</td><td>d &gt; "
               "works</td><td>e2e/d.spec.ts</td><td>chromium</td><td>unexpected</td></tr>\n"
               "<tr><td>run-a</td><td>e &gt; works</td><td>e2e/e.spec.ts</td><td>chromium</td><td>unknown</td></tr>\n"
               "</table>\n<h2>Requirements</h2><table><tr><th>Requirement</th><th>Status</th><th>Flaky</th></tr>\n"
               "</table>\n<p>Generated 2025-03-05T00:00:00.000Z</p>\n</body></html>\n"),
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part << "\n---\n" << page;
  }
  // The release has no comment, so the whole paragraph is left out rather than printed empty.
  EXPECT_EQ(page.find("Comment:"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

// An absent comment drops its paragraph but an empty one keeps it. In the same way, absent
// browsers read "unknown", an empty list reads "none", and names are joined with a comma and a
// space. An empty env and ".env_blank" have labels of their own; another name is shown as it is.
TEST(EvidenceReport, LabelsForEnvironmentsCommentsAndVersions) {
  const struct {
    std::string env;
    std::optional<std::string> comment;
    std::optional<std::vector<std::string>> browsers;
    std::string part;
  } cases[] = {
      {"", std::nullopt, std::nullopt, "<p>Environment: default (.env) - status"},
      {".env_blank", std::nullopt, std::nullopt, "<p>Environment: none - status"},
      {"x", std::string(""), std::nullopt, "</p>\n<p>Comment: </p>\n<p>ombrix"},
      {"x", std::string("ok <b>"), std::vector<std::string>{},
       "<p>Comment: ok &lt;b&gt;</p>\n<p>ombrix 1.7.1 - "
       "Playwright unknown - browsers: none</p>"},
      {"x", std::nullopt, std::vector<std::string>{"chromium", "firefox"}, "browsers: chromium, firefox</p>"},
  };
  for (const auto& c : cases) {
    storage::Release r = signed_release();
    r.env = c.env;
    r.comment = c.comment;
    // env and comment belong to the release and must be set before the summary is built; browsers
    // is replaced afterwards because summary_of fixes the versions.
    auto s = summary_of(r, {});
    s.versions.browsers = c.browsers;
    EXPECT_NE(release::render_report_html(s).find(c.part), std::string::npos) << c.part;
  }
}

}  // namespace
