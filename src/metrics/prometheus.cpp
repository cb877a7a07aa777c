/*
 * Builds the whole page as one string, family by family, each opened by head and filled by sample.
 * The stored rows are sorted newest first and grouped by workflow in one pass, which yields the
 * latest run and the count of each group. The groups are then walked once per family, because the
 * format wants all samples of a family together. Keys and row pointers refer into the caller's
 * rows, which must stay unchanged until the text is done.
 */
#include "metrics/prometheus.h"

#include <algorithm>
#include <map>

#include "common/js_number.h"
#include "common/time_text.h"

namespace metrics {
namespace {

struct Family {
  std::string_view name;
  std::string_view help;
  std::string_view type;
};

constexpr Family kBuildInfo{"ombrix_build_info", "ombrix version, always 1.", "gauge"};
constexpr Family kInProgress{"ombrix_run_in_progress", "1 while a run is executing, else 0.", "gauge"};
constexpr Family kStarted{"ombrix_run_started_timestamp_seconds", "Start time of the run in progress (unix seconds).",
                          "gauge"};
constexpr Family kRunsTotal{"ombrix_runs_total", "Total recorded runs per workflow.", "counter"};

// Pairs a family with the function that reads its value from a summary, so a further latest-run
// metric needs only another row in kLastRun.
struct LastRunFamily {
  Family family;
  double (*value)(const report::RunSummary&);
};

// A timestamp that does not parse gives 0, so the workflow keeps its sample instead of dropping
// out of the family.
double timestamp_secs(const report::RunSummary& r) {
  const auto t = common::time_text::parse_rfc3339(r.timestamp);
  return t ? static_cast<double>(common::time_text::unix_seconds(*t)) : 0.0;
}

const LastRunFamily kLastRun[] = {
    {{"ombrix_last_run_passed", "Passed tests in the latest run of each workflow.", "gauge"},
     [](const report::RunSummary& r) { return static_cast<double>(r.passed); }},
    {{"ombrix_last_run_failed", "Failed (unexpected) tests in the latest run.", "gauge"},
     [](const report::RunSummary& r) { return static_cast<double>(r.failed); }},
    {{"ombrix_last_run_flaky", "Flaky tests in the latest run.", "gauge"},
     [](const report::RunSummary& r) { return static_cast<double>(r.flaky); }},
    {{"ombrix_last_run_skipped", "Skipped tests in the latest run.", "gauge"},
     [](const report::RunSummary& r) { return static_cast<double>(r.skipped); }},
    {{"ombrix_last_run_duration_ms", "Duration of the latest run (ms).", "gauge"},
     [](const report::RunSummary& r) { return r.duration_ms; }},
    {{"ombrix_last_run_timestamp_seconds", "Timestamp of the latest run (unix seconds).", "gauge"}, timestamp_secs},
};

// Written once per family, ahead of its samples. The help text goes out unescaped, so it must not
// contain a backslash or a line feed.
void head(std::string& out, const Family& f) {
  out.append("# HELP ").append(f.name).append(" ").append(f.help).append("\n");
  out.append("# TYPE ").append(f.name).append(" ").append(f.type).append("\n");
}

// The label set must already be formatted and escaped by labels. No time is written, so the
// scraper uses its own.
void sample(std::string& out, std::string_view name, const std::string& label_set, std::string_view value) {
  out.append(name).append(label_set).append(" ").append(value).append("\n");
}

// The view points into the row or at a literal, so it lasts only as long as the row. Runs without
// a workflow share the key "ad-hoc", together with any workflow really named so.
std::string_view key_of(const report::RunSummary& r) {
  if (r.workflow_name && !r.workflow_name->empty()) return *r.workflow_name;
  if (r.workflow && !r.workflow->empty()) return *r.workflow;
  return "ad-hoc";
}

struct WorkflowKey {
  std::string_view key;
  const report::RunSummary* latest = nullptr;
  std::uint64_t count = 0;
};

}  // namespace

// One pass over the input, so the backslashes it adds are not escaped again: a"b becomes a\"b.
// Bytes of multi-byte UTF-8 characters never match these three and pass through unchanged.
std::string esc(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Label names are written as they stand, so callers must pass valid ones; only the values are
// escaped.
std::string labels(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  if (pairs.empty()) return "";
  std::string out = "{";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ',';
    out.append(pairs[i].first).append("=\"").append(esc(pairs[i].second)).append("\"");
  }
  return out + "}";
}

std::string build_exposition(const std::vector<report::RunSummary>& rows, const PageContext& context) {
  std::string out;
  head(out, kBuildInfo);
  sample(out, kBuildInfo.name, labels({{"version", context.version}, {"project", context.project}}), "1");

  head(out, kInProgress);
  const RunningRun idle;
  const RunningRun& run = context.running ? *context.running : idle;
  // A running run without a workflow is shown as "ad-hoc", while an idle page keeps the label
  // empty, so the two states have different label sets.
  const std::string running_workflow = context.running && run.workflow.empty() ? "ad-hoc" : run.workflow;
  sample(out, kInProgress.name,
         labels({{"project", context.project}, {"workflow", running_workflow}, {"env", run.env}}),
         context.running ? "1" : "0");
  // While nothing runs the start time is left out entirely, since a 0 would read as a real time.
  if (context.running) {
    head(out, kStarted);
    sample(out, kStarted.name, labels({{"project", context.project}, {"workflow", running_workflow}}),
           std::to_string(run.started_secs));
  }

  // Newest first by timestamp text; equal texts keep the storage's order.
  std::vector<const report::RunSummary*> ordered;
  ordered.reserve(rows.size());
  for (const auto& r : rows) ordered.push_back(&r);
  std::stable_sort(ordered.begin(), ordered.end(), [](const report::RunSummary* a, const report::RunSummary* b) {
    // Text order equals time order only while the timestamps share one format and one offset.
    return a->timestamp > b->timestamp;
  });
  std::vector<WorkflowKey> keys;
  std::map<std::string_view, std::size_t> index;
  for (const auto* r : ordered) {
    const std::string_view key = key_of(*r);
    // keys.size() is the slot a new key is about to get; a known key keeps its old slot. For rows
    // A, B, A, newest first, A gets slot 0 with the first row as its latest and count 2, and B
    // gets slot 1 with count 1.
    auto [it, inserted] = index.try_emplace(key, keys.size());
    if (inserted) keys.push_back({key, r, 0});
    ++keys[it->second].count;
  }
  // Built once and reused for each family below; the positions match those in keys.
  std::vector<std::string> label_sets;
  label_sets.reserve(keys.size());
  for (const auto& k : keys) label_sets.push_back(labels({{"project", context.project}, {"workflow", k.key}}));

  // Without stored rows the heads are still written, followed by no samples.
  for (const auto& family : kLastRun) {
    head(out, family.family);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      sample(out, family.family.name, label_sets[i], common::js_number_string(family.value(*keys[i].latest)));
    }
  }
  head(out, kRunsTotal);
  for (std::size_t i = 0; i < keys.size(); ++i)
    sample(out, kRunsTotal.name, label_sets[i], std::to_string(keys[i].count));
  return out;
}

}  // namespace metrics
