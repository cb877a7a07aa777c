#include "release/evidence.h"

#include <cmath>

#include "common/html.h"
#include "common/json_write.h"

namespace evidence {
namespace {

using common::Json;
using common::text_or_null;

Json counts_json(const Counts& c) {
  Json j;
  j["passed"] = c.passed;
  j["failed"] = c.failed;
  j["flaky"] = c.flaky;
  j["skipped"] = c.skipped;
  j["unknown"] = c.unknown;
  return j;
}

// Whole numbers below 2^53 in magnitude as integers, other finite values as floats.
Json duration_json(double ms) {
  if (!std::isfinite(ms)) return nullptr;
  if (ms == std::trunc(ms) && std::fabs(ms) < 9007199254740992.0) {
    return static_cast<std::int64_t>(ms);
  }
  return ms;
}

std::string or_unknown(const std::optional<std::string>& text) {
  return text ? escape(*text) : std::string("unknown");
}

std::string env_label(std::string_view env) {
  if (env.empty()) return "default (.env)";
  if (env == ".env_blank") return "none";
  return std::string(env);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

void append_cells(std::string& out, std::initializer_list<std::string_view> cells) {
  out += "<tr>";
  for (const auto cell : cells) {
    out += "<td>";
    out += cell;
    out += "</td>";
  }
  out += "</tr>\n";
}

}  // namespace

void count_status(Counts& counts, std::string_view status) {
  if (status == "expected") {
    ++counts.passed;
  } else if (status == "unexpected") {
    ++counts.failed;
  } else if (status == "flaky") {
    ++counts.flaky;
  } else if (status == "skipped") {
    ++counts.skipped;
  } else {
    ++counts.unknown;
  }
}

ReleaseSummary build_summary(const release::Release& release, const std::vector<RunEvidence>& runs,
                             std::vector<requirements::Requirement> requirements, Versions versions,
                             std::optional<AuditHead> audit_head, std::string_view generated_at) {
  ReleaseSummary s;
  s.release = release;
  for (const auto& evidence : runs) {
    if (!evidence.run) {
      s.missingRunIds.push_back(evidence.id);
      continue;
    }
    const report::SavedRun& run = *evidence.run;
    Counts counts;
    for (const auto& t : evidence.tests) {
      count_status(counts, t.status);
      count_status(s.totals, t.status);
      s.tests.push_back({evidence.id, t.test_key, t.file, t.title_path, t.project, t.status, t.duration_ms});
    }
    s.runs.push_back({evidence.id, run.timestamp, run.workflow, run.workflow_name, run.env,
                      run.project_version, counts});
  }
  s.requirements = std::move(requirements);
  s.versions = std::move(versions);
  s.auditHead = std::move(audit_head);
  s.generatedAt = std::string(generated_at);
  return s;
}

Json to_ordered_json(const ReleaseSummary& s) {
  Json runs = Json::array();
  for (const auto& r : s.runs) {
    Json j;
    j["id"] = r.id;
    j["timestamp"] = r.timestamp;
    j["workflow"] = text_or_null(r.workflow);
    j["workflowName"] = text_or_null(r.workflowName);
    j["env"] = text_or_null(r.env);
    j["projectVersion"] = text_or_null(r.projectVersion);
    j["counts"] = counts_json(r.counts);
    runs.push_back(std::move(j));
  }
  Json tests = Json::array();
  for (const auto& t : s.tests) {
    Json j;
    j["runId"] = t.runId;
    j["testKey"] = t.testKey;
    j["file"] = t.file;
    j["titlePath"] = t.titlePath;
    j["project"] = t.project;
    j["status"] = t.status;
    j["durationMs"] = duration_json(t.durationMs);
    tests.push_back(std::move(j));
  }
  Json reqs = Json::array();
  for (const auto& r : s.requirements) reqs.push_back(requirements::to_json(r));
  Json versions;
  versions["ombrix"] = s.versions.ombrix;
  versions["playwright"] = text_or_null(s.versions.playwright);
  versions["browsers"] = common::or_null(s.versions.browsers);
  Json head = nullptr;
  if (s.auditHead) {
    head = Json::object();
    head["seq"] = s.auditHead->seq;
    head["hash"] = s.auditHead->hash;
  }
  Json j;
  j["format"] = s.format;
  j["release"] = release::to_ordered_json(s.release);
  j["runs"] = std::move(runs);
  j["missingRunIds"] = s.missingRunIds;
  j["totals"] = counts_json(s.totals);
  j["tests"] = std::move(tests);
  j["requirements"] = std::move(reqs);
  j["versions"] = std::move(versions);
  j["auditHead"] = std::move(head);
  j["generatedAt"] = s.generatedAt;
  return j;
}

std::string to_pretty(const ReleaseSummary& summary) { return json_text::pretty(to_ordered_json(summary)); }

common::SortedJson to_json(const ReleaseSummary& summary) {
  return common::SortedJson(to_ordered_json(summary));
}

std::string escape(std::string_view text) { return html::escape(text); }

std::string render_report_html(const ReleaseSummary& s) {
  const release::Release& r = s.release;
  const std::string name = escape(r.name);
  std::string out;
  out += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
  out += name;
  out += "</title><style>body{font-family:system-ui,sans-serif;margin:2rem}table{border-collapse:collapse}"
         "td,th{border:1px solid #ccc;padding:.25rem .5rem;text-align:left}</style></head><body>\n";
  out += "<h1>" + name + "</h1>\n";
  out += "<p>Environment: " + escape(env_label(r.env)) + " - status: " + escape(r.status) +
         " - signed by " + or_unknown(r.signedBy) + " at " + or_unknown(r.signedAt) +
         " - meaning: " + or_unknown(r.meaning) + "</p>\n";
  out += "<p>Created by " + escape(r.createdBy) + " at " + escape(r.createdAt) + "</p>\n";
  if (r.comment) out += "<p>Comment: " + escape(*r.comment) + "</p>\n";
  std::string browsers = "unknown";
  if (s.versions.browsers) {
    browsers = s.versions.browsers->empty() ? "none" : escape(joined(*s.versions.browsers, ", "));
  }
  out += "<p>ombrix " + escape(s.versions.ombrix) + " - Playwright " + or_unknown(s.versions.playwright) +
         " - browsers: " + browsers + "</p>\n";
  const Counts& t = s.totals;
  out += "<h2>Totals</h2><p>passed " + std::to_string(t.passed) + " - failed " + std::to_string(t.failed) +
         " - flaky " + std::to_string(t.flaky) + " - skipped " + std::to_string(t.skipped) +
         " - unknown " + std::to_string(t.unknown) + "</p>\n";
  out += "<h2>Runs</h2><table><tr><th>Run</th><th>Workflow</th><th>Code version</th><th>Passed</th>"
         "<th>Failed</th><th>Flaky</th><th>Skipped</th><th>Unknown</th></tr>\n";
  for (const auto& run : s.runs) {
    const Counts& c = run.counts;
    append_cells(out, {escape(run.id), or_unknown(run.workflowName), or_unknown(run.projectVersion),
                       std::to_string(c.passed), std::to_string(c.failed), std::to_string(c.flaky),
                       std::to_string(c.skipped), std::to_string(c.unknown)});
  }
  out += "</table>\n";
  if (!s.missingRunIds.empty()) {
    out += "<p>Runs no longer in storage: " + escape(joined(s.missingRunIds, ", ")) + "</p>\n";
  }
  out += "<h2>Tests that failed or were flaky</h2><table><tr><th>Run</th><th>Test</th><th>File</th>"
         "<th>Project</th><th>Result</th></tr>\n";
  for (const auto& test : s.tests) {
    if (test.status == "expected" || test.status == "skipped") continue;
    append_cells(out, {escape(test.runId), escape(test.titlePath), escape(test.file), escape(test.project),
                       test.status.empty() ? std::string("unknown") : escape(test.status)});
  }
  out += "</table>\n<h2>Requirements</h2><table><tr><th>Requirement</th><th>Status</th><th>Flaky</th></tr>\n";
  for (const auto& req : s.requirements) {
    append_cells(out, {escape(req.id), escape(req.status), req.flaky ? "yes" : "no"});
  }
  out += "</table>\n<p>Generated " + escape(s.generatedAt) + "</p>\n</body></html>\n";
  return out;
}

}  // namespace evidence
