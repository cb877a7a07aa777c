/*
 * Builds the JSON document of a Test Execution import from a saved run. Tests are gathered from
 * the result files of the steps, or from the run's own report when those give none, then merged so
 * that an issue key, or a file and title, appears once with its worst status. Each merged entry
 * becomes one item with a status name and, depending on its result and the settings, an error
 * comment and images as evidence. The run's summary, times, test plan and environment are placed
 * beside the items.
 */
#include "integrations/xray_payload.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <system_error>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/file_io.h"
#include "common/js_trim.h"
#include "common/utf8.h"
#include "report_files/report_routes.h"

namespace integrations {
namespace {

namespace fs = std::filesystem;
using report_files::StepTest;

std::vector<StepTest> collect_tests(const report::SavedRun& run, const std::vector<storage::StepInfo>& steps,
                                    const fs::path& report_folder) {
  std::vector<StepTest> tests;
  for (const auto& step : steps) {
    const auto report = report_files::read_step_results(report_folder / step.dir / "results.json");
    // A step without usable results is left out; the others still count.
    if (!report) continue;
    auto rows = report_files::flatten_step_tests(*report);
    tests.insert(tests.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  // Used only when the steps gave no test at all: a single row from one step is enough to leave
  // the run's report out.
  if (tests.empty()) tests = report_files::flatten_step_tests(run.report);
  return tests;
}

// Entries keep the order in which their keys first appear. The map holds indexes, not pointers,
// because a push_back can move the elements.
std::vector<AggTest> aggregate(std::vector<StepTest> tests, std::string_view key_prefix) {
  std::vector<AggTest> entries;
  std::map<std::string, std::size_t> by_merge_key;
  for (auto& test : tests) {
    auto key = key_from_tags(test.tags, key_prefix);
    std::string definition = test.file + "::" + test.title;
    // The "k:" and "d:" marks keep a tag's key from colliding with a file and title. Built here,
    // before `definition` and `key` are moved into the entry.
    const std::string merge_key = key ? "k:" + *key : "d:" + definition;
    std::string error = test.errors.empty() ? std::string() : test.errors.front();
    const std::uint8_t rank = status_rank(test.status);
    const auto found = by_merge_key.find(merge_key);
    if (found == by_merge_key.end()) {
      by_merge_key.emplace(merge_key, entries.size());
      entries.push_back(AggTest{std::move(definition), std::move(test.title), std::move(test.status), std::move(error),
                                std::move(test.attachments), std::move(key), rank});
      continue;
    }
    AggTest& entry = entries[found->second];
    entry.attachments.insert(entry.attachments.end(), std::make_move_iterator(test.attachments.begin()),
                             std::make_move_iterator(test.attachments.end()));
    // A passed test (1) followed by a failed one (3) becomes failed with the new error; a skipped
    // one (0) after that does not change the status. On equal ranks the first status stays. A
    // worse result without an error text keeps the earlier text.
    if (rank > entry.rank) {
      entry.rank = rank;
      entry.status = std::move(test.status);
      if (!error.empty()) entry.error = std::move(error);
    } else if (entry.error.empty()) {
      entry.error = std::move(error);
    }
  }
  return entries;
}

// Takes the ranks of status_rank(), so the two must change together.
const std::string& status_name(const config::XrayStatusMap& names, std::uint8_t rank) {
  switch (rank) {
    case 0:
      return names.skipped;
    case 1:
      return names.passed;
    case 2:
      return names.flaky;
    default:
      return names.failed;
  }
}

// The file's bytes when it lies inside `run_folder` once links are resolved, is readable
// and is at most kMaxEvidenceBytes long.
std::optional<std::string> evidence_file(const fs::path& path, const fs::path& run_folder) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  const fs::path root = fs::canonical(run_folder, ec);
  if (ec) return std::nullopt;
  const auto rel = real.lexically_relative(root);
  // Both paths are resolved first, so a link leading out of the run folder shows up as a relative
  // path that starts with ".." and is refused.
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  const auto size = fs::file_size(real, ec);
  // The size is checked before the read, so an oversized file is not loaded into memory.
  if (ec || size > kMaxEvidenceBytes) return std::nullopt;
  auto bytes = common::read_file(real);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

common::SortedJson evidence_of(const AggTest& entry, const fs::path& report_folder) {
  common::SortedJson items = common::SortedJson::array();
  std::vector<std::string> taken;
  // The limit is one level above the report folder, so an attachment given as "../images/a.png"
  // relative to the report can still be accepted.
  const fs::path run_folder = report_folder.parent_path();
  for (const auto& a : entry.attachments) {
    // Counts accepted images: skipped and repeated attachments use up none of the limit.
    if (items.size() >= kMaxEvidence) break;
    const std::string type = common::to_lower(a.contentType);
    if (!type.starts_with("image/")) continue;
    std::string data;
    if (a.body && !a.body->empty()) {
      // An inline body is passed on as it stands; only bytes read from a file are base64-encoded
      // here.
      data = *a.body;
    } else {
      if (!a.path) continue;
      const fs::path file = fs::path(*a.path).is_absolute() ? fs::path(*a.path) : report_folder / *a.path;
      auto bytes = evidence_file(file, run_folder);
      if (!bytes) continue;
      data = common::base64::encode(*bytes);
      if (data.empty()) continue;
    }
    std::string filename;
    if (a.path) {
      filename = common::decode_lossy(fs::path(*a.path).filename().string());
    } else {
      // Other image types fall back to png, so an unnamed "image/gif" without a path becomes
      // "screenshot.png".
      const std::string ext = type.find("jpg") != std::string::npos || type.find("jpeg") != std::string::npos ? "jpg"
                              : type.find("webp") != std::string::npos                                        ? "webp"
                                                                                                              : "png";
      filename = (a.name.empty() ? std::string("screenshot") : std::string(a.name)) + "." + ext;
    }
    // Two images count as the same when the file name and the length of the encoded data agree, so
    // one attached by two merged tests is sent once.
    std::string seen = filename + ":" + std::to_string(data.size());
    if (std::find(taken.begin(), taken.end(), seen) != taken.end()) continue;
    taken.push_back(std::move(seen));
    items.push_back({{"contentType", a.contentType}, {"data", std::move(data)}, {"filename", std::move(filename)}});
  }
  return items;
}

// Gives, for example, "Playwright: nightly · staging · retry 2". An empty environment is left out,
// and so is a retry number of 0.
std::string summary_of(const report::SavedRun& run) {
  std::string text = "Playwright: ";
  if (run.workflow_name && !run.workflow_name->empty()) {
    text += *run.workflow_name;
  } else if (run.workflow && !run.workflow->empty()) {
    text += *run.workflow;
  } else {
    text += "ad-hoc run";
  }
  constexpr std::string_view kJoin = " \xC2\xB7 ";
  if (run.env && !run.env->empty()) text += std::string(kJoin) + *run.env;
  if (run.retry_attempt && *run.retry_attempt != 0)
    text += std::string(kJoin) + "retry " + std::to_string(*run.retry_attempt);
  return text;
}

// Tries the report's start time, then the run's timestamp, and takes the clock when neither can be
// parsed.
std::int64_t start_millis(const report::SavedRun& run, const common::Clock& clock) {
  auto t = common::time_text::parse_rfc3339(run.report.stats.startTime);
  if (!t) t = common::time_text::parse_rfc3339(run.timestamp);
  const auto at = t ? *t : clock.wall();
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

// The order decides which status wins a merge, and from 2 upwards a test counts as failing. A
// status not listed here, such as "timedOut", ranks 3 like a failure.
std::uint8_t status_rank(std::string_view status) {
  if (status == "skipped") return 0;
  if (status == "passed" || status == "expected") return 1;
  if (status == "flaky") return 2;
  return 3;
}

// The prefix may be written with or without "@": the tag @ABC-12 matches both ABC- and @ABC-, and
// the key is ABC-12 either way. The first matching tag wins. An empty prefix would match whatever
// tag comes first, so it gives no key.
std::optional<std::string> key_from_tags(const std::vector<std::string>& tags, std::string_view prefix) {
  if (prefix.empty()) return std::nullopt;
  for (const auto& tag : tags) {
    std::string_view bare = tag;
    if (bare.starts_with('@')) bare.remove_prefix(1);
    if (bare.starts_with(prefix) || std::string_view(tag).starts_with(prefix)) return std::string(bare);
  }
  return std::nullopt;
}

std::string millis_text(std::int64_t millis) {
  // Years 0000-9999 only; anything else is written as the epoch.
  constexpr std::int64_t kMin = -62167219200000;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253402300799999;  // 9999-12-31T23:59:59.999Z
  if (millis < kMin || millis > kMax) millis = 0;
  const common::time_text::TimePoint t{std::chrono::milliseconds(millis)};
  return common::time_text::format_utc(t, "%Y-%m-%dT%H:%M:%S.%3fZ");
}

ExecutionPayload build_execution_payload(const config::XrayConfig& settings, const RunPush& job,
                                         const common::Clock& clock) {
  const report::SavedRun& run = job.run;
  const fs::path& report_folder = job.report_folder;
  const std::string evidence_mode = settings.evidence.value_or("none");
  const auto entries = aggregate(collect_tests(run, job.steps, report_folder), job.key_prefix);
  const auto names = settings.status_names();
  common::SortedJson tests = common::SortedJson::array();
  for (const auto& entry : entries) {
    common::SortedJson item = common::SortedJson::object();
    item["status"] = status_name(names, entry.rank);
    if (entry.key) {
      item["testKey"] = *entry.key;
    } else {
      item["testInfo"] = {{"definition", entry.definition},
                          {"projectKey", settings.project_key},
                          {"summary", entry.title},
                          {"type", "Generic"}};
    }
    // Flaky tests count as failing here, so they too get a comment and, under "failed-only",
    // evidence.
    const bool failing = entry.rank >= 2;
    if (failing && !entry.error.empty()) item["comment"] = entry.error;
    if (evidence_mode == "all" || (evidence_mode == "failed-only" && failing)) {
      auto evidence = evidence_of(entry, report_folder);
      if (!evidence.empty()) item["evidence"] = std::move(evidence);
    }
    tests.push_back(std::move(item));
  }

  common::SortedJson info = common::SortedJson::object();
  info["summary"] = summary_of(run);
  info["description"] = "Imported by ombrix (run " + run.id + ").";
  info["project"] = settings.project_key;
  const std::int64_t start = start_millis(run, clock);
  const double duration = run.report.stats.duration;
  // The bound keeps the cast to a 64-bit integer defined. 1500.7 becomes 1500, while a NaN,
  // infinite or huge duration becomes 0 and the run finishes when it starts.
  const std::int64_t span =
      std::isfinite(duration) && std::fabs(duration) < 9.0e15 ? static_cast<std::int64_t>(duration) : 0;
  info["startDate"] = millis_text(start);
  info["finishDate"] = millis_text(start + span);
  const auto given = [](const std::optional<std::string>& v) { return v && !common::js_is_blank(*v); };
  // The job's own plan wins over the default of the settings; a blank one counts as not given.
  if (given(job.test_plan_key)) {
    info["testPlanKey"] = std::string(common::js_trim(*job.test_plan_key));
  } else if (given(settings.default_test_plan_key)) {
    info["testPlanKey"] = std::string(common::js_trim(*settings.default_test_plan_key));
  }
  if (given(job.test_environment)) {
    info["testEnvironments"] = common::SortedJson::array({std::string(common::js_trim(*job.test_environment))});
  }
  ExecutionPayload out;
  // Read before the next line moves `tests` into the document.
  out.count = static_cast<std::uint32_t>(tests.size());
  out.document = {{"info", std::move(info)}, {"tests", std::move(tests)}};
  return out;
}

}  // namespace integrations
