#include "report/step_report.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/console.h"
#include "common/file_io.h"
#include "common/file_names.h"
#include "common/file_pieces.h"
#include "common/unicode_class.h"
#include "common/utf8.h"
#include "config/paths.h"
#include "report/text_clean.h"

namespace report {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTitle = "  PLAYWRIGHT TEST RESULTS";
constexpr std::string_view kSummary = "  SUMMARY";
constexpr std::string_view kIndentUnit = "  ";
constexpr std::string_view kErrorPrefix = "       ";
constexpr std::size_t kErrorLines = 5;

// Fixed decimals, the nearest value with a tie to the even neighbour: the exact binary
// value rounded, as the C library's "%.*f" prints it, without its format parsing (once
// per printed test). The widest double takes 309 digits.
std::string fixed(double value, int decimals) {
  // A test's whole milliseconds, the common case, as an integer: below 2^53 the fraction
  // v - floor(v) is exact, so the rounding is the same.
  if (decimals == 0 && value >= 0 && !std::signbit(value) && value < 9007199254740992.0) {
    double whole = std::floor(value);
    const double fraction = value - whole;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0)) whole += 1;
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(whole));
    return std::string(buf, end.ptr);
  }
  char buf[512];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, end.ec == std::errc() ? end.ptr : buf);
}

std::string indent(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += kIndentUnit;
  return out;
}

const char* marker(std::string_view status) {
  if (status == "expected") return "[PASS]";
  if (status == "unexpected") return "[FAIL]";
  if (status == "flaky") return "[FLKY]";
  if (status == "skipped") return "[SKIP]";
  return "[????]";
}

void append_error_lines(std::string& out, const std::string& indent_text, std::string_view message) {
  std::size_t start = 0, lines = 0;
  while (start < message.size() && lines < kErrorLines) {
    std::size_t nl = message.find('\n', start);
    std::string_view line = message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += indent_text;
    out += kErrorPrefix;
    out += line;
    out += '\n';
    ++lines;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// The suite's heading line, when it has one.
void render_heading_into(std::string& out, const Suite& suite, std::size_t depth) {
  const std::string suite_indent = indent(depth + 1);
  if (depth == 0) {
    if (suite.file && !suite.file->empty()) {
      out += suite_indent;
      out += '[';
      out += *suite.file;
      out += "]\n";
    }
  } else if (!suite.title.empty()) {
    out += suite_indent;
    out += suite.title;
    out += '\n';
  }
}

// The lines of a spec's tests, `test_indent` before each.
void render_spec_into(std::string& out, const Spec& spec, const std::string& test_indent) {
  for (const auto& test : spec.tests) {
    double ms = 0;
    for (const auto& r : test.results) ms += r.duration;
    out += test_indent;
    out += marker(test.status);
    out += ' ';
    out += spec.title;
    // A report without projects (a config that defines none) names none.
    if (!test.projectName.empty()) {
      out += " [";
      out += test.projectName;
      out += ']';
    }
    out += " (";
    out += fixed(ms, 0);
    out += "ms)\n";
    if (test.status != "unexpected") continue;
    // Each retry of a failing test usually fails alike: a message already printed for the
    // test is not printed again.
    std::vector<std::string_view> printed;
    for (const auto& r : test.results) {
      if (r.status == "passed") continue;
      for (const auto& e : r.errors) {
        if (!e.message || std::find(printed.begin(), printed.end(), *e.message) != printed.end()) continue;
        printed.push_back(*e.message);
        append_error_lines(out, test_indent, *e.message);
      }
    }
  }
}

void render_suite_into(std::string& out, const Suite& suite, std::size_t depth) {
  render_heading_into(out, suite, depth);
  const std::string test_indent = indent(depth + 2);
  for (const auto& spec : suite.specs) render_spec_into(out, spec, test_indent);
  if (suite.suites) {
    for (const auto& child : *suite.suites) render_suite_into(out, child, depth + 1);
  }
}

// Error messages carry the colour codes of the test runner; they reach only a terminal
// that wants colour.
void write_for_terminal(std::string_view text) {
  // Most reports hold no colour code: their text goes out as it is, without a copy.
  if (colour_wanted() || (text.find('\x1b') == std::string_view::npos && common::is_valid(text))) {
    (void)common::write_all(STDOUT_FILENO, text);
    return;
  }
  (void)common::write_all(STDOUT_FILENO, strip_ansi(text));
}

}  // namespace

std::string step_dir_name(std::size_t step_index, std::string_view step_name) {
  std::string safe;
  std::size_t pos = 0;
  while (pos < step_name.size()) {
    const std::size_t start = pos;
    const char32_t cp = common::next_code_point(step_name, pos);
    if (cp == U'-' || (cp != 0xFFFD && common::unicode::is_alphanumeric(cp))) {
      safe.append(step_name, start, pos - start);
    } else {
      safe += '_';
    }
  }
  return std::string(common::kStepReportPrefix) + std::to_string(step_index + 1) + "-" + safe;
}

void copy_step_report(const fs::path& step_folder, const fs::path& run_folder, std::size_t step_index,
                      std::string_view step_name, const Report& report) {
  const fs::path target = run_folder / common::kHtmlReport / step_dir_name(step_index, step_name);
  const fs::path source = step_folder / common::kHtmlReport;
  std::error_code ec;
  const fs::file_status st = fs::status(source, ec);
  if (ec || !fs::exists(st)) {
    fs::create_directories(target, ec);
  } else {
    (void)config::copy_tree(source, target);
  }
  // In pieces: a large step's pretty text is many times the size of its tree.
  (void)common::write_file_in_pieces(target / common::kStepResults,
                                     [&report](const common::Piece& put) { write_pretty(report, put); });
}

std::string render_suite(const Suite& suite, std::size_t depth) {
  std::string out;
  render_suite_into(out, suite, depth);
  return out;
}

namespace {

void render_banner_into(std::string& out) {
  out += common::heavy_rule(48);
  out += '\n';
  out += kTitle;
  out += '\n';
  out += common::heavy_rule(49);
  out += "\n\n";
}

// The summary block and the verdict, from the counts alone.
void render_summary_into(std::string& out, const Stats& s) {
  const std::string wide = common::heavy_rule(49);
  const std::uint32_t total = s.expected + s.unexpected + s.flaky + s.skipped;
  out += '\n';
  out += wide;
  out += '\n';
  out += kSummary;
  out += '\n';
  out += wide;
  out += '\n';
  out += "  Total:    " + std::to_string(total) + "\n";
  out += "  Passed:   " + std::to_string(s.expected) + "\n";
  if (s.unexpected != 0) out += "  Failed:   " + std::to_string(s.unexpected) + "\n";
  if (s.flaky != 0) out += "  Flaky:    " + std::to_string(s.flaky) + "\n";
  if (s.skipped != 0) out += "  Skipped:  " + std::to_string(s.skipped) + "\n";
  out += "  Duration: " + fixed(s.duration / 1000.0, 1) + "s\n";
  out += wide;
  out += '\n';
  out += s.unexpected != 0 ? "\n  Result: FAIL\n" : "\n  Result: OK\n";
}

}  // namespace

std::string render_report(const Report& report) {
  const Stats& s = report.stats;
  const std::uint32_t total = s.expected + s.unexpected + s.flaky + s.skipped;
  std::string out;
  // Room for a line of some 60 bytes per test, so that a large report's text is not
  // copied over and over as it grows; the counts are the report's own, so no more than
  // 16 MiB is asked for on their word.
  out.reserve(std::min(std::size_t{1024} + std::size_t{64} * total, std::size_t{1} << 24));
  render_banner_into(out);
  for (const auto& suite : report.suites) render_suite_into(out, suite, 0);
  render_summary_into(out, s);
  return out;
}

void render_report(const FlatReport& report, const PieceSink& put) {
  constexpr std::size_t kPieceBytes = 64 * 1024;
  std::string out;
  out.reserve(kPieceBytes + kPieceBytes / 4);
  render_banner_into(out);
  const std::string test_indent = indent(2);
  const Suite* last = nullptr;
  std::string last_title;
  report.each_spec([&](const Suite& suite, const Spec& spec) {
    if (last == nullptr || suite.title != last_title) {
      render_heading_into(out, suite, 0);
      last = &suite;
      last_title = suite.title;
    }
    render_spec_into(out, spec, test_indent);
    if (out.size() >= kPieceBytes) {
      put(out);
      out.clear();
    }
  });
  render_summary_into(out, report.stats);
  put(out);
}

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && (no_colour == nullptr || *no_colour == '\0');
}

void display_report(const Report& report) { write_for_terminal(render_report(report)); }

void display_report(const FlatReport& report) {
  // Cut between tests' lines, where no terminal control sequence is cut in two.
  render_report(report, [](std::string_view piece) { write_for_terminal(piece); });
}

void display_suite(const Suite& suite, std::size_t depth) { write_for_terminal(render_suite(suite, depth)); }

}  // namespace report
