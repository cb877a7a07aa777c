/*
 * Pins the JSON form of a saved run: read_saved_run turns text into a SavedRun, and to_pretty or
 * to_compact turns it back, so key names, key order and the wording of read errors are all
 * compared exactly. read_ok serves the cases that need the parsed record. The summary cases carry
 * a parsed run on to summary() and its two JSON forms, one in a fixed field order and one with
 * sorted keys. The last two cases are tables for the helpers that take terminal codes and retry
 * suffixes out of text.
 */
#include "report/saved_run.h"

#include <gtest/gtest.h>

#include "common/json_write.h"
#include "report/text_clean.h"

namespace {

using report::SavedRun;

// Compact form of a report left at its defaults. The duration is a floating value, so zero is
// written as 0.0, while the four counts stay whole numbers.
constexpr const char* kEmptyReport =
    R"({"suites":[],"stats":{"startTime":"","duration":0.0,"expected":0,"unexpected":0,"flaky":0,"skipped":0}})";

// A failed read is recorded with its input and error, then an empty record is returned, so the
// calling test carries on without touching a missing value.
SavedRun read_ok(const std::string& text) {
  auto r = report::read_saved_run(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : SavedRun{};
}

// Six absent fields are written as null, while retry_attempt and project_version leave no key at
// all. The empty report object comes back filled in with an empty suite list and zero stats.
TEST(SavedRunJson, MinimalRecordWritesNullsAndOmitsTheTwoOptionalKeys) {
  const SavedRun run = read_ok(R"({"id":"2024-03-05_14-07-09","timestamp":"2024-03-05T14:07:09+00:00","report":{}})");
  EXPECT_FALSE(run.script || run.workflow || run.workflow_name || run.retry_attempt || run.config || run.project ||
               run.env || run.project_version);
  EXPECT_EQ(report::to_pretty(run),
            "{\n"
            "  \"id\": \"2024-03-05_14-07-09\",\n"
            "  \"timestamp\": \"2024-03-05T14:07:09+00:00\",\n"
            "  \"script\": null,\n"
            "  \"workflow\": null,\n"
            "  \"workflow_name\": null,\n"
            "  \"config\": null,\n"
            "  \"project\": null,\n"
            "  \"env\": null,\n"
            "  \"report\": {\n"
            "    \"suites\": [],\n"
            "    \"stats\": {\n"
            "      \"startTime\": \"\",\n"
            "      \"duration\": 0.0,\n"
            "      \"expected\": 0,\n"
            "      \"unexpected\": 0,\n"
            "      \"flaky\": 0,\n"
            "      \"skipped\": 0\n"
            "    }\n"
            "  }\n"
            "}");
}

// retry_attempt belongs between workflow_name and config, project_version between env and report.
// The comparison is on text, so moving a field in the writer breaks it, although the reader
// accepts keys in another order.
TEST(SavedRunJson, RetryAttemptAndVersionTakeTheirPlaces) {
  SavedRun run;
  run.id = "r";
  run.timestamp = "t";
  run.workflow = "wf";
  run.workflow_name = "Nightly";
  run.retry_attempt = 1;
  run.project_version = "abc123";
  run.env = ".env_staging";
  EXPECT_EQ(report::to_compact(run),
            std::string(R"({"id":"r","timestamp":"t","script":null,"workflow":"wf","workflow_name":"Nightly",)"
                        R"("retry_attempt":1,"config":null,"project":null,"env":".env_staging",)"
                        R"("project_version":"abc123","report":)") +
                kEmptyReport + "}");
  EXPECT_EQ(read_ok(report::to_pretty(run)), run);
  EXPECT_EQ(read_ok(report::to_compact(run)), run);
}

TEST(SavedRunJson, ReadRules) {
  // Refused here: a missing id, timestamp or report; null for id or report; a repeated key; a
  // retry_attempt that is text, negative or 4294967296, one past the 32-bit unsigned range; a
  // fractional count; arrays of 10 or 12 elements where 11 are needed; and text after the closing
  // brace.
  const char* bad[] = {
      R"({"timestamp":"t","report":{}})",
      R"({"id":"r","report":{}})",
      R"({"id":"r","timestamp":"t"})",
      R"({"id":"r","timestamp":"t","report":null})",
      R"({"id":null,"timestamp":"t","report":{}})",
      R"({"id":"r","id":"s","timestamp":"t","report":{}})",
      R"({"id":"r","timestamp":"t","report":{},"retry_attempt":"1"})",
      R"({"id":"r","timestamp":"t","report":{},"retry_attempt":-1})",
      R"({"id":"r","timestamp":"t","report":{},"retry_attempt":4294967296})",
      R"({"id":"r","timestamp":"t","report":{"stats":{"flaky":1.5}}})",
      R"(["r","t",null,null,null,null,null,null,null,null])",
      R"(["r","t",null,null,null,null,null,null,null,null,{},1])",
      R"({"id":"r","timestamp":"t","report":{}} trailing)",
  };
  for (const char* text : bad) EXPECT_FALSE(report::read_saved_run(text).ok()) << text;

  auto missing = report::read_saved_run(R"({"id":"r","timestamp":"t"})");
  EXPECT_NE(missing.error().to_string().find("missing field `report`"), std::string::npos);

  EXPECT_FALSE(read_ok(R"({"id":"r","timestamp":"t","report":{},"retry_attempt":null})").retry_attempt);
  // Zero is a value, not an absence, so it must be kept and written again. The unknown key is
  // accepted on reading but not stored, so writing the record drops it.
  const SavedRun zero = read_ok(R"({"id":"r","timestamp":"t","report":{},"retry_attempt":0,"extra":{"a":[1]}})");
  EXPECT_EQ(zero.retry_attempt, std::optional<std::uint32_t>(0));
  const std::string again = report::to_compact(zero);
  EXPECT_NE(again.find(R"("retry_attempt":0)"), std::string::npos);
  EXPECT_EQ(again.find("extra"), std::string::npos);
  // Columns count from 1. The first text is 26 characters long, and the lack of report is known
  // only at its closing brace, hence column 26. The repeated id is reported at column 16, the
  // opening quote of its second value, and the wrong type at column 55, again where the value
  // starts.
  const std::pair<const char*, const char*> texts[] = {
      {R"({"id":"r","timestamp":"t"})", "missing field `report` at line 1 column 26"},
      {R"({"timestamp":"t","report":{}})", "missing field `id` at line 1 column 29"},
      {R"({"id":"r","id":"s","timestamp":"t","report":{}})", "duplicate field `id` at line 1 column 16"},
      {R"({"id":"r","timestamp":"t","report":{},"retry_attempt":"1"})",
       "invalid type: string, expected u32 at line 1 column 55"},
      {R"(["r","t",null,null,null,null,null,null,null,null])",
       "invalid length 10, expected struct SavedRun with 11 elements at line 1 column 49"},
      {R"(5)", "invalid type: number, expected struct SavedRun at line 1 column 1"},
  };
  for (const auto& [text, message] : texts) {
    auto r = report::read_saved_run(text);
    // Leaves the test when a read succeeds, because the next line asks the result for its error.
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), message) << text;
  }
  // The array form follows the writing order and keeps a slot even for the two keys that objects
  // may omit: workflow is fourth, retry_attempt sixth, report eleventh. An absent field needs a
  // null to hold its place.
  const SavedRun positional = read_ok(R"(["r","t",null,"wf",null,2,null,null,"e",null,{}])");
  EXPECT_EQ(positional.workflow, std::optional<std::string>("wf"));
  EXPECT_EQ(positional.retry_attempt, std::optional<std::uint32_t>(2));
}

TEST(SavedRunJson, TheReportCountsTowardsTheSameNestingLimit) {
  // Run object (1) + report (2) + unknown key array levels.
  const auto run_with = [](int extra) {
    return R"({"id":"r","timestamp":"t","report":{"x":)" + std::string(static_cast<std::size_t>(extra), '[') +
           std::string(static_cast<std::size_t>(extra), ']') + "}}";
  };
  // 125 arrays make 127 levels in all, which is accepted; 126 make 128, which is not.
  EXPECT_TRUE(report::read_saved_run(run_with(125)).ok());
  EXPECT_FALSE(report::read_saved_run(run_with(126)).ok());
}

// The total is 3 + 1 + 2 + 4 = 10, although the only suite in the tree holds no tests. Flaky tests
// have their own count and are not added to passed.
TEST(RunSummary, CountsComeFromStatsAlone) {
  SavedRun run = read_ok(
      R"({"id":"r","timestamp":"t","workflow_name":"N","project_version":"v","report":{"suites":[{"title":"x"}],)"
      R"("stats":{"expected":3,"unexpected":1,"flaky":2,"skipped":4,"duration":1500}}})");
  const report::RunSummary s = run.summary();
  EXPECT_EQ(s.total, 10u);
  EXPECT_EQ(s.passed, 3u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.flaky, 2u);
  EXPECT_EQ(s.skipped, 4u);
  EXPECT_EQ(s.duration_ms, 1500.0);
  std::string text;
  report::append_compact(text, s);
  EXPECT_EQ(text, R"({"id":"r","timestamp":"t","total":10,"passed":3,"failed":1,"flaky":2,"skipped":4,)"
                  R"("duration_ms":1500.0,"has_html_report":false,"has_allure_report":false,"script":null,)"
                  R"("workflow":null,"workflow_name":"N","config":null,"project":null,"env":null})");
  EXPECT_EQ(report::summaries_compact({}), "[]");
  EXPECT_EQ(report::summaries_compact({s, s}), "[" + text + "," + text + "]");
  report::RunSummary retried = s;
  retried.retry_attempt = 2;
  // This form sorts keys by name, so config comes first where the text form starts with id. The
  // retry is set on a copy because s must stay without one for the contains check.
  const common::SortedJson j = report::to_json(retried);
  EXPECT_EQ(j.begin().key(), "config");
  EXPECT_EQ(j["retry_attempt"], 2);
  EXPECT_FALSE(report::to_json(s).contains("retry_attempt"));
  EXPECT_EQ(common::compact(report::to_json(retried)),
            R"({"config":null,"duration_ms":1500.0,"env":null,"failed":1,"flaky":2,)"
            R"("has_allure_report":false,"has_html_report":false,"id":"r","passed":3,"project":null,)"
            R"("retry_attempt":2,"script":null,"skipped":4,"timestamp":"t","total":10,)"
            R"("workflow":null,"workflow_name":"N"})");
}

TEST(RunSummary, StripRemovesAttachmentsAtEveryDepth) {
  const std::string result = R"({"results":[{"attachments":[{"name":"a","contentType":"t"}]}]})";
  const std::string spec = R"({"title":"s","tests":[)" + result + "]}";
  SavedRun run = read_ok(R"({"id":"r","timestamp":"t","report":{"suites":[{"specs":[)" + spec +
                         R"(],"suites":[{"specs":[)" + spec + R"(],"suites":[{"specs":[)" + spec + "]}]}]}]}}");
  // Without this check the one after the strip would also pass on a tree that never had
  // attachments.
  ASSERT_NE(report::to_compact(run).find("attachments"), std::string::npos);
  report::without_attachments::strip(run.report.suites);
  EXPECT_EQ(report::to_compact(run).find("attachments"), std::string::npos);
  EXPECT_EQ(run.report.suites[0].suites->at(0).suites->at(0).specs[0].title, "s");
}

// A sequence is removed only when it opens with ESC and a square bracket. ESC followed by a round
// bracket stays, and so does [31m with no ESC before it.
TEST(TextClean, StripAnsi) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\x1b[31mFAIL\x1b[0m", "FAIL"},
      {"\x1b[?25l", ""},
      {"\x1b(B", "\x1b(B"},
      {"[31m", "[31m"},
      {"a\x1b[1;32;40mb\x1b[Kc", "abc"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(report::strip_ansi(c.in), c.out) << c.in;
}

// One suffix is cut, and only at the very end, so (retry 3) survives when (retry 4) follows it.
// Case is ignored, but a number is required.
TEST(TextClean, CleanWorkflowName) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Nightly (retry 3)", "Nightly"},
      {"Nightly   (RETRY   3)   ", "Nightly"},
      {"Nightly (Retry 10)  ", "Nightly"},
      {"(retry 1)", ""},
      {"Nightly (retry 3) (retry 4)", "Nightly (retry 3)"},
      {"Nightly (retry)", "Nightly (retry)"},
      {"Nightly (retry 2) extra", "Nightly (retry 2) extra"},
      {"Nightly\u00A0(retry\u20032)\n", "Nightly"},
      {"Nightly (retry \u0663)", "Nightly"},
      {"Nightly (retry 2)\n", "Nightly"},
  };
  for (const auto& c : cases) EXPECT_EQ(report::clean_workflow_name(c.in), c.out) << c.in;
}

}  // namespace
