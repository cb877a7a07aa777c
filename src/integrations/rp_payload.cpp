/*
 * Turns a saved run into what a push sends. The suite tree is flattened depth first, then reduced
 * to one entry for each file and title, and both output forms start from that reduced list: launch
 * items with the configured status labels, or one JUnit test suite with a file name. Both forms
 * also take their launch name from the same function, so a run is named alike in either mode. The
 * functions share no state and work on their arguments alone.
 */
#include "integrations/rp_payload.h"

#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "common/js_trim.h"
#include "common/utf8.h"

namespace integrations {
namespace {

// The numbers matter as a ranking: aggregation keeps the higher one, and build_launch attaches an
// error message at 3. A status not listed here ranks as a failure, which matches the fallback in
// map_status.
std::uint8_t severity_of(std::string_view status) {
  if (status == "skipped") return 0;
  if (status == "expected") return 1;
  if (status == "flaky") return 2;
  return 3;
}

std::string base_name(std::string_view file) {
  const auto cut = file.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? file : file.substr(cut + 1));
}

}  // namespace

// Appends to out in walk order: a suite's own specs first, then its nested suites. A suite without
// a usable file takes the one of its nearest ancestor that has one, or "" at the top.
void collect(const report::List<report::Suite>& suites, const std::string& inherited_file, std::vector<RpTest>& out) {
  for (const auto& suite : suites) {
    std::string file = inherited_file;
    if (suite.file && !common::js_is_blank(*suite.file)) file = std::string(common::js_trim(*suite.file));
    for (const auto& spec : suite.specs) {
      std::string title(common::js_trim(spec.title));
      if (title.empty()) title = "(untitled)";
      const std::string base = base_name(file);
      for (const auto& test : spec.tests) {
        RpTest t;
        t.file = file;
        t.title = title;
        t.name = base.empty() ? title : base + " \xE2\x80\xBA " + title;
        // A missing status counts as a failure, so the test shows up in the report instead of
        // passing unnoticed.
        t.status = test.status.empty() ? "unexpected" : test.status;
        // Duration and error come from the first result, also when the test has several. A test
        // without results keeps 0 ms and no error.
        if (!test.results.empty()) {
          const auto& first = test.results.front();
          t.duration_ms = first.duration;
          if (!first.errors.empty() && first.errors.front().message) {
            const auto message = common::js_trim(*first.errors.front().message);
            if (!message.empty()) t.error = std::string(message);
          }
        }
        t.severity = severity_of(t.status);
        out.push_back(std::move(t));
      }
    }
    if (suite.suites) collect(*suite.suites, file, out);
  }
}

// The map finds duplicates, while the separate key list remembers first-seen order, which an
// unordered_map does not keep.
std::vector<RpTest> aggregate_run_tests(const report::Report& report) {
  std::vector<RpTest> walked;
  collect(report.suites, "", walked);
  std::vector<std::string> order;
  std::unordered_map<std::string, RpTest> kept;
  for (auto& t : walked) {
    std::string key = t.file + "::" + t.title;
    const auto it = kept.find(key);
    if (it == kept.end()) {
      // The key is copied here before the next line moves it into the map; swapping the two would
      // store an empty or unspecified key.
      order.push_back(key);
      kept.emplace(std::move(key), std::move(t));
    } else if (t.severity > it->second.severity) {
      // Equal severity keeps the earlier entry. With expected (1), unexpected (3) and flaky (2) in
      // that order, the second replaces the first and the third is dropped; the test keeps its
      // original position because the order list is untouched.
      it->second = std::move(t);
    }
  }
  std::vector<RpTest> out;
  out.reserve(order.size());
  for (const auto& key : order) out.push_back(std::move(kept.at(key)));
  return out;
}

std::string map_status(std::string_view status, const config::RpStatusMap& map) {
  if (status == "expected") return map.passed;
  if (status == "flaky") return map.flaky;
  if (status == "skipped") return map.skipped;
  return map.failed;
}

// The first usable name wins: the configured one, the caller's workflow name, the name saved with
// the run, then a fixed text. The configured name alone is trimmed; the workflow names are just
// tested for being empty.
std::pair<std::string, std::string> launch_meta(const config::ReportPortalConfig& settings, const report::SavedRun& run,
                                                const std::optional<std::string>& workflow_name) {
  std::string name;
  if (settings.launch_name && !common::js_is_blank(*settings.launch_name)) {
    name = std::string(common::js_trim(*settings.launch_name));
  } else if (workflow_name && !workflow_name->empty()) {
    name = *workflow_name;
  } else if (run.workflow_name && !run.workflow_name->empty()) {
    name = *run.workflow_name;
  } else {
    name = "ombrix run";
  }
  std::string description = "Run " + run.id;
  if (run.env && !run.env->empty()) description += " \xC2\xB7 env " + *run.env;
  return {std::move(name), std::move(description)};
}

RpLaunch build_launch(const config::ReportPortalConfig& settings, const report::SavedRun& run,
                      const std::optional<std::string>& workflow_name) {
  const config::RpStatusMap map = settings.status_map.value_or(config::RpStatusMap{});
  RpLaunch launch;
  for (auto& t : aggregate_run_tests(run.report)) {
    RpItem item{t.name, map_status(t.status, map), std::nullopt};
    // A flaky test may carry an error from its first result; it is left out here because the item
    // is not reported as failed.
    if (t.severity == 3) item.message = t.error;
    launch.items.push_back(std::move(item));
  }
  std::tie(launch.name, launch.description) = launch_meta(settings, run, workflow_name);
  return launch;
}

namespace {

// Negative and NaN durations both fail the comparison and become "0.000"; 1534 ms gives "1.534".
std::string seconds_text(double ms) { return fmt::format("{:.3f}", (ms > 0 ? ms : 0.0) / 1000.0); }

// Builds a dotted name from a path: "./tests/login.spec.ts" becomes "tests.login.spec".
// Backslashes are converted first so that the prefix and extension checks need to know one
// separator.
std::string class_name(std::string file) {
  for (auto& c : file) {
    if (c == '\\') c = '/';
  }
  if (file.starts_with("./")) file.erase(0, 2);
  const auto dot = file.rfind('.');
  // Cuts an extension only when no slash follows the dot, so "v1.2/login" keeps its directory name
  // whole. A leading dot is not taken for an extension.
  if (dot != std::string::npos && dot != 0 && file.find('/', dot) == std::string::npos) file.resize(dot);
  for (auto& c : file) {
    if (c == '/') c = '.';
  }
  return file.empty() ? "tests" : file;
}

}  // namespace

// Working byte by byte is fine for UTF-8, since the bytes of a multi-byte character never equal
// one of these ASCII characters.
std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string case_xml(const RpTest& test) {
  const std::string attrs = "classname=\"" + esc(class_name(test.file)) + "\" name=\"" + esc(test.title) +
                            "\" time=\"" + seconds_text(test.duration_ms) + "\"";
  if (test.status == "skipped") return "    <testcase " + attrs + "><skipped/></testcase>";
  // Flaky tests are written like passed ones, as a bare testcase without a failure.
  if (test.status != "unexpected") return "    <testcase " + attrs + "/>";
  std::string text;
  for (char c : test.error.value_or("Test failed")) {
    // XML 1.0 forbids the other control characters, and one of them would make the whole document
    // unparsable. The cast keeps UTF-8 bytes above 127 from comparing as negative where char is
    // signed.
    if (static_cast<unsigned char>(c) >= 32 || c == '\t' || c == '\n' || c == '\r') text += c;
  }
  std::string first = text.substr(0, text.find('\n'));
  // Drops the carriage return of a CRLF line end: "Expected 1\r\nReceived 2" gives the message
  // "Expected 1".
  if (text.find('\n') != std::string::npos && first.ends_with('\r')) first.pop_back();
  if (text.empty()) first = "Test failed";
  // Both texts are shortened before escaping, so a cut cannot split an entity, and by code points,
  // so it cannot split a character.
  return "    <testcase " + attrs + "><failure message=\"" + esc(std::string(common::first_code_points(first, 500))) +
         "\" type=\"AssertionError\">" + esc(std::string(common::first_code_points(text, 4000))) +
         "</failure></testcase>";
}

std::string file_name_for(std::string_view launch_name) {
  std::string stem;
  std::size_t pos = 0;
  while (pos < launch_name.size()) {
    const std::size_t at = pos;
    const char32_t cp = common::next_code_point(launch_name, pos);
    // A character is kept when it took exactly one byte and is in the listed ASCII set. Everything
    // else becomes a dash, and runs of dashes shrink to one: "Nightly run: 7" gives
    // "Nightly-run-7.xml".
    const bool keep = pos == at + 1 && ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                                        (cp >= '0' && cp <= '9') || cp == '_' || cp == '.');
    const char c = keep ? static_cast<char>(cp) : '-';
    if (c == '-' && !stem.empty() && stem.back() == '-') continue;
    stem += c;
  }
  while (!stem.empty() && stem.front() == '-') stem.erase(0, 1);
  while (!stem.empty() && stem.back() == '-') stem.pop_back();
  if (stem.size() > 80) stem.resize(80);
  if (stem.empty()) stem = "ombrix-run";
  return stem + ".xml";
}

JUnitDoc build_junit_xml(const config::ReportPortalConfig& settings, const report::SavedRun& run,
                         const std::optional<std::string>& workflow_name) {
  const auto tests = aggregate_run_tests(run.report);
  const std::string name = launch_meta(settings, run, workflow_name).first;
  std::size_t failures = 0;
  std::size_t skipped = 0;
  double total = 0;
  std::string cases;
  for (const auto& t : tests) {
    // These conditions must stay the same as those in case_xml, or the suite totals would disagree
    // with the cases below them.
    failures += t.status == "unexpected" ? 1 : 0;
    skipped += t.status == "skipped" ? 1 : 0;
    total += t.duration_ms > 0 ? t.duration_ms : 0;
    cases += case_xml(t) + "\n";
  }
  JUnitDoc doc;
  doc.xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite name=\"" + esc(name) +
            "\" tests=\"" + std::to_string(tests.size()) + "\" failures=\"" + std::to_string(failures) +
            "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + seconds_text(total) + "\">\n" +
            cases + "  </testsuite>\n</testsuites>\n";
  doc.file_name = file_name_for(name);
  doc.tests = static_cast<std::uint32_t>(tests.size());
  return doc;
}

}  // namespace integrations
