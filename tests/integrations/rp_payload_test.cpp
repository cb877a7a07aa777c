// The ReportPortal settings records, the launch built from report fixtures and the JUnit
// document of the import.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_write.h"
#include "integrations/rp_payload.h"

namespace {

struct Case1 {
  std::string file;
  std::string title;
  std::vector<std::pair<std::string, std::string>> tests;  // (status, first error) per project
};

// Builds one outer suite per row, with the spec in an inner suite that has no file of its own.
// Each status becomes a test with a single result of 1500 ms.
report::Report report_of(const std::vector<Case1>& specs) {
  report::Report r;
  for (const auto& s : specs) {
    report::Spec spec;
    spec.title = s.title;
    for (const auto& [status, error] : s.tests) {
      report::Test t;
      t.status = status;
      report::TestResult first;
      first.duration = 1500;
      // An empty error text means no error entry at all, which differs from an entry holding only
      // blanks.
      if (!error.empty()) first.errors.push_back({report::Text(error)});
      t.results.push_back(first);
      spec.tests.push_back(t);
    }
    // A child suite without a file inherits it.
    r.suites.push_back({report::Text(s.file),
                        report::Text(s.file),
                        {},
                        report::List<report::Suite>{{"inner", std::nullopt, {spec}, std::nullopt}}});
  }
  return r;
}

// Flattens the launch to "name=STATUS(message);" for each item, with the parentheses only where a
// message is set, so one string checks order, names, statuses and messages.
std::string items_of(const std::vector<Case1>& specs, const config::ReportPortalConfig& cfg = {}) {
  report::SavedRun run;
  run.id = "r";
  run.report = report_of(specs);
  std::string out;
  for (const auto& item : integrations::build_launch(cfg, run, std::nullopt).items) {
    out += item.name + "=" + item.status + (item.message ? "(" + *item.message + ")" : "") + ";";
  }
  return out;
}

TEST(RpRecords, ReadAndWriteInDeclaredOrder) {
  EXPECT_EQ(common::compact(to_json(*common::decode_text<config::ReportPortalConfig>("{}"))),
            R"({"enabled":false,"endpoint":"","project":"","token":""})");
  // The status map is optional as a whole, but once present it needs all four of its fields.
  EXPECT_EQ(common::decode_text<config::ReportPortalConfig>(R"({"statusMap":{"passed":"a","failed":"b","flaky":"c"}})")
                .error()
                .message(),
            "missing field `skipped`");
  EXPECT_EQ(common::decode_text<config::ReportPortalConfig>(R"({"last_push":{"ok":true}})").error().message(),
            "missing field `at`");
  // A null map reads the same as no map and is not written back, and a missing `pushed` count
  // becomes 0. Masking turns the one-letter token into six bullets, so its length does not show.
  auto cfg = *common::decode_text<config::ReportPortalConfig>(
      R"({"token":"t","mode":"JUnit","statusMap":null,"last_push":{"at":"x","ok":false}})");
  EXPECT_EQ(common::compact(to_json(cfg.masked())),
            R"({"enabled":false,"endpoint":"","project":"","token":")"
            "\u2022\u2022\u2022\u2022\u2022\u2022"
            R"(","mode":"JUnit","last_push":{"at":"x","ok":false,"pushed":0}})");
}

TEST(RpLaunch, EachTestOnceWithItsWorstOutcome) {
  struct Case {
    std::vector<Case1> specs;
    // Failure outranks a pass and a pass outranks a skip, so skipped plus expected gives PASSED. A
    // flaky test passes and its error is dropped; of two failures the first error is kept. An
    // empty status counts as failed, a blank error gives no message, and a blank title becomes
    // "(untitled)". The name starts with the last part of the path, split at either kind of slash,
    // or is the bare title when there is no file.
    std::string expected;
  } cases[] = {
      {{{"a/b.spec.ts", "t", {{"expected", ""}, {"flaky", "once"}, {"expected", ""}}}}, "b.spec.ts \u203a t=PASSED;"},
      {{{"a.ts", "t", {{"skipped", ""}, {"expected", ""}}}}, "a.ts \u203a t=PASSED;"},
      {{{"a.ts", "t", {{"unexpected", "first"}, {"unexpected", "second"}}}}, "a.ts \u203a t=FAILED(first);"},
      {{{"a.ts", "  ", {{"", "  "}}}}, "a.ts \u203a (untitled)=FAILED;"},
      {{{"dir\\w.ts", "t", {{"skipped", ""}}}, {"", "bare", {{"unexpected", "x"}}}},
       "w.ts \u203a t=SKIPPED;bare=FAILED(x);"},
  };
  for (const auto& c : cases) EXPECT_EQ(items_of(c.specs), c.expected);
  config::ReportPortalConfig cfg;
  // Only the flaky entry maps to FAILED. The error "e" is still left out, so the message depends
  // on the test's own outcome and not on the mapped word.
  cfg.status_map = config::RpStatusMap{"P", "F", "FAILED", "S"};
  EXPECT_EQ(items_of({{"a.ts", "t", {{"flaky", "e"}}}}, cfg), "a.ts \u203a t=FAILED;");

  report::SavedRun run;
  run.id = "r9";
  run.env = "qa";
  run.workflow_name = "Stored";
  // A blank configured name is passed over in favour of the given one. Further down an empty given
  // name falls back to the stored workflow name and, without that, to "ombrix run"; an empty
  // environment drops its part of the description.
  cfg.launch_name = " ";
  EXPECT_EQ(integrations::launch_meta(cfg, run, std::string("Nightly")),
            std::make_pair(std::string("Nightly"), std::string("Run r9 \u00b7 env qa")));
  EXPECT_EQ(integrations::launch_meta(cfg, run, std::string("")).first, "Stored");
  run.workflow_name.reset();
  run.env = "";
  EXPECT_EQ(integrations::launch_meta(cfg, run, std::nullopt),
            std::make_pair(std::string("ombrix run"), std::string("Run r9")));
}

TEST(RpJUnit, DocumentLinesCasesAndFileNames) {
  report::SavedRun run;
  run.id = "r";
  // The file becomes a class name: "./tests/a.spec.ts" loses its "./" and last extension and turns
  // into "tests.a.spec". No file gives "tests", and ".env" stays whole.
  run.report = report_of({{"./tests/a.spec.ts", "ok <&>", {{"expected", ""}}},
                          {"./tests/a.spec.ts", "bad", {{"unexpected", "line one\r\nline \x1b[31mtwo"}}},
                          {"", "skip", {{"skipped", ""}}},
                          {".env", "flaky", {{"flaky", "x"}}}});
  // A negative duration counts as zero, so the suite's total is 3 x 1.5 = 4.5 seconds.
  run.report.suites[3].suites->at(0).specs[0].tests[0].results[0].duration = -5;
  config::ReportPortalConfig cfg;
  cfg.launch_name = "Nightly run: web/app";
  const auto doc = integrations::build_junit_xml(cfg, run, std::nullopt);
  EXPECT_EQ(doc.file_name, "Nightly-run-web-app.xml");
  EXPECT_EQ(doc.tests, 4u);
  // The flaky test counts as passed, so there is one failure. Its message attribute holds just the
  // first line of the error, while the element text holds all of it. The escape character is
  // removed because XML 1.0 does not allow it; the "[31m" after it is plain text and stays.
  EXPECT_EQ(doc.xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"
            "  <testsuite name=\"Nightly run: web/app\" tests=\"4\" failures=\"1\" errors=\"0\" skipped=\"1\" "
            "time=\"4.500\">\n"
            "    <testcase classname=\"tests.a.spec\" name=\"ok &lt;&amp;&gt;\" time=\"1.500\"/>\n"
            "    <testcase classname=\"tests.a.spec\" name=\"bad\" time=\"1.500\"><failure message=\"line one\" "
            "type=\"AssertionError\">line one\r\nline [31mtwo</failure></testcase>\n"
            "    <testcase classname=\"tests\" name=\"skip\" time=\"1.500\"><skipped/></testcase>\n"
            "    <testcase classname=\".env\" name=\"flaky\" time=\"0.000\"/>\n"
            "  </testsuite>\n</testsuites>\n");
  using integrations::file_name_for;
  // Spaces, punctuation and non-ASCII letters are not kept, so nothing is left here and the
  // fallback name is used. The extension is added even to "report.xml", and the 80-character limit
  // applies before it is added.
  EXPECT_EQ(file_name_for(" :: \u00e9\u00e9 !"), "ombrix-run.xml");
  EXPECT_EQ(file_name_for("report.xml"), "report.xml.xml");
  EXPECT_EQ(file_name_for(std::string(100, 'a')), std::string(80, 'a') + ".xml");
}

}  // namespace
