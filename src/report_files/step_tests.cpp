// Step results files and their flat rows, and the two step routes.
#include <cmath>
#include <limits>

#include "analytics/history_frame.h"
#include "common/file_io.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "common/utf8.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "net/lenient_fields.h"
#include "report/cross_run.h"
#include "report/text_clean.h"
#include "report_files/report_routes.h"
#include "report_files/step_folder.h"

// Written only; `attachments` is served apart.
OMBRIX_WRITTEN_FIELDS(report_files::StepTest,
                      std::make_tuple(field("key", &R::key), field("file", &R::file), field("suite", &R::suite),
                                      field("title", &R::title), field("project", &R::project),
                                      field("status", &R::status), field("duration_ms", &R::duration_ms),
                                      field("errors", &R::errors), field("tags", &R::tags)));
OMBRIX_TS_ANSWER(report_files::StepTest, StepTest);

namespace report_files {
namespace {

using net::Response;

// A count member: a non-negative integer keeps its low 32 bits; anything else counts 0.
std::uint32_t count_of(const common::Json& stats, const char* key) {
  if (!stats.is_object()) return 0;
  const auto it = stats.find(key);
  if (it == stats.end()) return 0;
  // Unsigned values are tested first, because is_number_integer is true for them too and reading
  // one above the signed range as int64 would turn it negative. Keeping the low 32 bits makes
  // 4294967297 count as 1.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    // Negative integers count 0. A number written with a fraction, such as 3.0, is no integer and
    // falls through to 0 as well.
    return v < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  }
  return 0;
}

double duration_of(const common::Json& stats) {
  if (!stats.is_object()) return 0;
  const auto it = stats.find("duration");
  // Integers and fractions are both accepted here, unlike in count_of; a missing or non-numeric
  // duration gives 0.
  return it != stats.end() && it->is_number() ? it->get<double>() : 0;
}

// The "stats" of a step results file as the steps route shows them; none when the file
// cannot be read, is not JSON, or has no top-level "stats".
std::optional<common::Json> step_stats(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  auto text = common::read_file(*file);
  if (!text.ok()) return std::nullopt;
  // With exceptions turned off, broken JSON yields a discarded value, which the next line turns
  // into none.
  const auto doc = common::Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("stats");
  if (it == doc.end()) return std::nullopt;
  // All five members are always written. A "stats" that is not an object still gives a result,
  // with every value 0, because the helpers check the type themselves.
  common::Json s = common::Json::object();
  s["expected"] = count_of(*it, "expected");
  s["unexpected"] = count_of(*it, "unexpected");
  s["flaky"] = count_of(*it, "flaky");
  s["skipped"] = count_of(*it, "skipped");
  s["duration"] = duration_of(*it);
  return s;
}

std::int64_t rounded_ms(double sum) {
  const double r = std::round(sum);  // halves away from zero
  // NaN fails every comparison, so it would pass both range checks below and reach the cast; it
  // has to be caught first.
  if (std::isnan(r)) return 0;
  // As a double this constant is rounded up to 2^63, one more than int64 can hold, so >= is
  // needed. Casting a value outside the range is undefined, hence the clamping at both ends.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

std::optional<report::Report> read_step_results(const std::filesystem::path& file) {
  auto text = common::read_file(file);
  // The text is checked as UTF-8 before it is parsed, so read_report only gets valid text.
  if (!text.ok() || !common::is_valid(*text)) return std::nullopt;
  auto parsed = report::read_report(*text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

std::vector<StepTest> flatten_step_tests(const report::Report& report) {
  std::vector<StepTest> rows;
  report::walk_tests(report, [&](std::string_view file, std::string_view title_path, const report::Spec& spec,
                                 const report::Test& test, const std::vector<std::string>& suite_titles) {
    StepTest row;
    // The key is built from the untrimmed file, whereas row.file below is trimmed for display; a
    // key rebuilt from the row's fields may therefore differ.
    row.key = report::test_key(file, title_path, test.projectName);
    row.file = std::string(common::js_trim(file));
    row.suite = suite_titles;
    row.title = std::string(common::js_trim(spec.title));
    if (row.title.empty()) row.title = "(untitled)";
    row.project = test.projectName;
    row.status = test.status.empty() ? "unknown" : test.status;
    double sum = 0;
    for (const auto& result : test.results) {
      // Durations are added as fractions and rounded once after the loop: 1200.4 and 800.3 give
      // 2000.7, so 2001, where rounding each result first would give 2000.
      sum += result.duration;
      for (const auto& error : result.errors) {
        if (!error.message) continue;
        // Escape codes are removed before trimming, so blanks that stood behind a code go too, and
        // a message made up only of codes and blanks is dropped.
        std::string message(common::js_trim(report::strip_ansi(*error.message)));
        if (message.empty()) continue;
        // Equal messages from several results of one test appear once, in order of first
        // appearance. Comparing after the cleaning lets messages that differ only in colouring
        // match.
        if (std::find(row.errors.begin(), row.errors.end(), message) == row.errors.end()) {
          row.errors.push_back(std::move(message));
        }
      }
      // Attachments of all results are gathered in result order, and unlike errors they are not
      // reduced to distinct ones.
      row.attachments.insert(row.attachments.end(), result.attachments.begin(), result.attachments.end());
    }
    row.duration_ms = rounded_ms(sum);
    for (const auto& tag : spec.tags) {
      std::string t(common::js_trim(tag));
      if (!t.empty()) row.tags.push_back(std::move(t));
    }
    rows.push_back(std::move(row));
  });
  return rows;
}

common::Json to_json(const StepTest& t) { return common::write_fields(t); }

net::Async<Response> api_report_steps(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto id = call.params.decoded("id");
  if (!id.ok()) co_return id.error().to_response();
  auto steps = state->storage->load_steps(*id);
  const auto html = state->storage->html_report_path(*id);
  common::Json out = common::Json::array();
  // A step list that cannot be loaded answers an empty array with status 200, not an error.
  if (steps.ok()) {
    for (const auto& step : *steps) {
      common::Json j = storage::to_json(step);
      // A step whose results file gives no stats stays in the list without them, so one damaged
      // step does not hide the others.
      if (auto stats = step_stats(step_results_file(html, step.dir))) j["stats"] = std::move(*stats);
      out.push_back(std::move(j));
    }
  }
  co_return Response::json(200, common::compact(out));
}

net::Async<Response> api_report_step_tests(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto id = call.params.decoded("id");
  if (!id.ok()) co_return id.error().to_response();
  auto index_text = call.params.decoded("index");
  if (!index_text.ok()) co_return index_text.error().to_response();
  const auto index = net::js_parse_int(*index_text);
  if (!index) co_return net::Refusal::error(400, "Invalid step index").to_response();
  auto steps = state->storage->load_steps(*id);
  if (!steps.ok()) co_return net::Refusal::error(404, "Step not found").to_response();
  const storage::StepInfo* found = nullptr;
  for (const auto& step : *steps) {
    // The index is compared with the number stored in the step, not with its position in the list;
    // if two steps share a number, the first is used.
    if (static_cast<std::int64_t>(step.index) == *index) {
      found = &step;
      break;
    }
  }
  if (!found) co_return net::Refusal::error(404, "Step not found").to_response();
  common::Json out = common::Json::array();
  // From here on the step exists, so a missing folder, an unsuitable folder name or an unreadable
  // results file gives an empty array; 404 is kept for an unknown step.
  if (const auto file = step_results_file(state->storage->html_report_path(*id), found->dir)) {
    if (auto report = read_step_results(*file)) {
      for (const auto& row : flatten_step_tests(*report)) out.push_back(to_json(row));
    }
  }
  co_return Response::json(200, common::compact(out));
}

}  // namespace report_files
