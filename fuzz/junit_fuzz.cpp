// libFuzzer target: the JUnit XML reader over arbitrary text. Besides crashes and
// sanitizer reports it checks what the reader promises of every report it builds: one
// test with one result per spec, counts that agree with the specs, a case's tags present
// once each, never empty nor padded, a report that reads back unchanged from its own JSON
// form (so that its durations are finite and its texts valid UTF-8), and the same report
// when the text is read in pieces.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "common/js_trim.h"
#include "common/utf8.h"
#include "report/junit.h"
#include "report/report.h"

namespace {

const common::time_text::TimePoint kNow = *common::time_text::parse_rfc3339("2025-02-03T04:05:06.5Z");

void check(bool holds) {
  if (!holds) std::abort();
}

void check_spec(const report::Spec& spec, report::Stats& counted) {
  check(spec.tests.size() == 1 && spec.tests[0].results.size() == 1);
  const report::Test& test = spec.tests[0];
  const report::TestResult& result = test.results[0];
  check(test.expectedStatus == "passed");
  if (test.status == "unexpected") {
    check(result.status == "failed" && !spec.ok && result.errors.size() <= 1);
    ++counted.unexpected;
  } else if (test.status == "skipped") {
    check(result.status == "skipped" && spec.ok && result.errors.empty());
    ++counted.skipped;
  } else {
    check(test.status == "expected" && result.status == "passed" && spec.ok);
    ++counted.expected;
  }
  for (const auto& error : result.errors) {
    check(error.message && !error.message->empty() && common::js_trim(*error.message) == *error.message);
  }
  std::set<std::string_view> seen;
  for (const auto& tag : spec.tags) {
    check(!tag.empty() && common::js_trim(tag) == tag && seen.insert(tag).second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const report::Report r = report::parse_junit_report(text, kNow);

  report::Stats counted;
  std::set<std::string_view> classes;
  for (const auto& suite : r.suites) {
    check(!suite.title.empty() && suite.file == suite.title && !suite.suites);
    check(!suite.specs.empty() && classes.insert(suite.title).second);
    for (const auto& spec : suite.specs) check_spec(spec, counted);
  }
  check(r.stats.expected == counted.expected && r.stats.unexpected == counted.unexpected &&
        r.stats.skipped == counted.skipped && r.stats.flaky == 0 && !r.stats.startTime.empty());

  const auto again = report::read_report(report::to_compact(r));
  check(again.ok() && *again == r);

  // Read in pieces, cut before case start tags wherever those fall, it is the same report.
  check(report::parse_junit_report(text, kNow, 2 + size % 3) == r);

  for (const auto& e : report::scan_events(text)) {
    check(common::is_valid(e.name) && common::is_valid(e.text));
    for (const auto& [name, value] : e.attributes) {
      check(!name.empty() && common::is_valid(name) && common::is_valid(value));
    }
  }
  return 0;
}
