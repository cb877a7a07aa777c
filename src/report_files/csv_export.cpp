// The CSV export of a run's results: UTF-8 with a byte order mark, CRLF lines, twelve
// columns, and a guard that keeps spreadsheet programs from evaluating cell texts that
// begin like formulas.
#include <string>

#include "analytics/history_frame.h"
#include "common/js_trim.h"
#include "common/utf8.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "report_files/report_routes.h"
#include "report_files/step_folder.h"

namespace report_files {
namespace {

using net::Response;

// The order of the names must match the cells array in api_export_csv.
constexpr std::string_view kHeader =
    "Run ID,Workflow,Step,Project,Suite,Title,Status,TestCaseID,Duration (ms),Tags,File,Errors\r\n";

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The errors on one line: joined with " | ", then every run of JavaScript white space
// (line breaks included) squeezed to one space, with none at either end.
std::string errors_cell(const std::vector<std::string>& errors) {
  const std::string all = joined(errors, " | ");
  std::string out;
  std::string piece;
  std::size_t pos = 0;
  // Ends the current word. The space goes in only between two words, so white space at either end
  // leaves nothing: "a\n  b" and "c" give "a b | c".
  const auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  while (pos < all.size()) {
    const std::size_t start = pos;
    const char32_t cp = common::next_code_point(all, pos);
    if (common::is_js_trim_char(cp)) {
      flush();
    } else {
      // Copies the source bytes the decoder stepped over, not a re-encoded character.
      piece.append(all, start, pos - start);
    }
  }
  flush();
  return out;
}

// test borrows from a list held by api_export_csv, which must stay alive and unchanged while rows
// are read. step is empty for a row from the run's own report.
struct Row {
  const StepTest* test;
  std::string step;
};

}  // namespace

// Puts an apostrophe before a guarded character at the start of the text or right after a
// semicolon or line break, then quotes the cell if CSV needs it. For example, =1;+2 becomes
// '=1;'+2 and stays unquoted, while =a,b becomes "'=a,b".
std::string csv_cell(std::string_view text) {
  const auto guarded = [](char c) { return c == '\t' || c == '+' || c == '-' || c == '=' || c == '@'; };
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out += c;
    bool boundary = c == ';' || c == '\n';
    if (c == '\r') {
      // A CR LF pair counts as one break: i moves onto the LF, so the check below looks at the
      // character after the pair.
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        out += '\n';
        ++i;
      }
      boundary = true;
    }
    if (boundary && i + 1 < text.size() && guarded(text[i + 1])) out += '\'';
  }
  // Must come before the quoting, so that the apostrophe lands inside the quotes.
  if (!text.empty() && (guarded(text[0]) || text[0] == '\r')) out.insert(out.begin(), '\'');
  if (out.find_first_of(",\"\r\n") == std::string::npos) return out;
  std::string quoted = "\"";
  for (const char c : out) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Keeps whole tags, prefix included, in their order and with duplicates: prefix TC- picks TC-12
// from smoke and TC-12. An empty prefix would match every tag, so it picks none.
std::vector<std::string> testcase_id(const std::vector<std::string>& tags, std::string_view prefix) {
  std::vector<std::string> out;
  if (prefix.empty()) return out;
  for (const auto& tag : tags) {
    if (std::string_view(tag).starts_with(prefix)) out.push_back(tag);
  }
  return out;
}

// Gives one underscore per replaced code point, not per byte, so "run é/1" becomes "run___1". An
// empty text stays empty.
std::string safe_file_name(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
      ++pos;
    } else {
      common::next_code_point(text, pos);
      out += '_';
    }
  }
  return out;
}

// Prefers the tests of the separate steps and falls back to the run's own report. A run that
// cannot be loaded answers 500, an absent one 404; trouble with steps does not fail the export.
net::Async<Response> api_export_csv(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto id = call.params.decoded("id");
  if (!id.ok()) co_return id.error().to_response();
  auto run = state->storage->load_run(*id);
  if (!run.ok()) co_return net::Refusal::error(500, run.error().to_string()).to_response();
  if (!*run) co_return net::Refusal::error(404, "Run not found").to_response();
  const report::SavedRun& saved = **run;
  const std::string prefix = state->settings->load_velmora(state->project_dir).project_settings.testcase_id_prefix;
  const std::string workflow = saved.workflow_name ? *saved.workflow_name : saved.workflow.value_or("");

  std::vector<std::vector<StepTest>> step_rows;
  std::vector<Row> rows;
  auto steps = state->storage->load_steps(*id);
  if (steps.ok()) {
    const auto html = state->storage->html_report_path(*id);
    step_rows.reserve(steps->size());
    for (const auto& step : *steps) {
      const auto file = step_results_file(html, step.dir);
      // A step without a results file, or with one that cannot be read, is left out while the
      // others still give rows.
      if (!file) continue;
      auto report = read_step_results(*file);
      if (!report) continue;
      const std::string label = std::to_string(step.index) + ": " + step.project;
      step_rows.push_back(flatten_step_tests(*report));
      // The pointers go into the list just stored in step_rows, not into a temporary.
      for (const auto& t : step_rows.back()) rows.push_back({&t, label});
    }
  }
  std::vector<StepTest> own;
  // Reached when the steps failed to load, or when none of them gave a test. Step rows and own
  // rows are therefore never mixed.
  if (rows.empty()) {
    own = flatten_step_tests(saved.report);
    for (const auto& t : own) rows.push_back({&t, std::string()});
  }

  // The byte order mark must be the first bytes of the body. A run without tests still yields it
  // and the header line.
  std::string body = "\xEF\xBB\xBF";
  body += kHeader;
  for (const auto& row : rows) {
    const StepTest& t = *row.test;
    // Values are raw here and escaped once in the loop below. Two tags joined with ", " contain a
    // comma, so that cell comes out quoted.
    const std::string cells[] = {saved.id,
                                 workflow,
                                 row.step,
                                 t.project,
                                 joined(t.suite, " > "),
                                 t.title,
                                 t.status,
                                 joined(testcase_id(t.tags, prefix), ", "),
                                 std::to_string(t.duration_ms),
                                 joined(t.tags, ", "),
                                 t.file,
                                 errors_cell(t.errors)};
    for (std::size_t i = 0; i < std::size(cells); ++i) {
      if (i) body += ',';
      body += csv_cell(cells[i]);
    }
    body += "\r\n";
  }
  Response answer = Response::text(200, std::move(body), "text/csv; charset=utf-8");
  // The cleaned id holds no quote or line break, so it cannot end the quoted file name early.
  answer.headers.set("Content-Disposition", "attachment; filename=\"" + safe_file_name(saved.id) + "_results.csv\"");
  co_return answer;
}

}  // namespace report_files
