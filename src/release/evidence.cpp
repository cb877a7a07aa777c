#include "release/evidence.h"

#include <cmath>
#include <utility>

#include "common/html.h"
#include "common/json_write.h"
#include "report/json_out.h"

namespace release {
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

void put_counts(report::JsonOut& w, const Counts& c) {
  w.open_object();
  for (const auto& [key, count] : {std::pair<std::string_view, std::uint32_t>{"passed", c.passed},
                                   {"failed", c.failed},
                                   {"flaky", c.flaky},
                                   {"skipped", c.skipped},
                                   {"unknown", c.unknown}}) {
    w.key(key);
    w.uint(count);
  }
  w.close_object();
}

// Whole numbers below 2^53 in magnitude as integers, other finite values as floats, the
// rest as null.
std::optional<std::int64_t> whole_ms(double ms) {
  if (std::isfinite(ms) && ms == std::trunc(ms) && std::fabs(ms) < 9007199254740992.0) {
    return static_cast<std::int64_t>(ms);
  }
  return std::nullopt;
}

Json duration_json(double ms) {
  if (const auto whole = whole_ms(ms)) return *whole;
  if (!std::isfinite(ms)) return nullptr;
  return ms;
}

void put_duration(report::JsonOut& w, double ms) {
  if (const auto whole = whole_ms(ms)) {
    w.raw(std::to_string(*whole));
  } else {
    w.number(ms);  // json_text writes a non-finite value as null
  }
}

// A generic value at the writer's current level: its pretty text with every inner line
// indented to that level (its strings hold no raw line feed; json_text escapes them).
void put_json(report::JsonOut& w, const Json& value) {
  const std::string text = common::pretty(value);
  const std::string indent(static_cast<std::size_t>(w.depth()) * 2, ' ');
  std::string& out = w.buffer();
  for (const char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

void put_texts(report::JsonOut& w, const std::vector<std::string>& texts) {
  w.open_array();
  for (const auto& text : texts) {
    w.item();
    w.string(text);
  }
  w.close_array();
}

std::string or_unknown(const std::optional<std::string>& text) { return text ? escape(*text) : std::string("unknown"); }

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

ReleaseSummary build_summary(const storage::Release& release, std::vector<RunEvidence> runs,
                             std::vector<storage::Requirement> requirements, Versions versions,
                             std::optional<AuditHead> audit_head, std::string_view generated_at) {
  ReleaseSummary s;
  s.release = release;
  std::size_t rows = 0;
  for (const auto& evidence : runs) rows += evidence.run ? evidence.tests.size() : 0;
  s.tests.reserve(rows);
  for (auto& evidence : runs) {
    if (!evidence.run) {
      s.missingRunIds.push_back(evidence.id);
      continue;
    }
    const report::SavedRun& run = *evidence.run;
    Counts counts;
    for (auto& t : evidence.tests) {
      count_status(counts, t.status);
      count_status(s.totals, t.status);
      s.tests.push_back({evidence.id, std::move(t.test_key), std::move(t.file), std::move(t.title_path),
                         std::move(t.project), std::move(t.status), t.duration_ms});
    }
    s.runs.push_back(
        {evidence.id, run.timestamp, run.workflow, run.workflow_name, run.env, run.project_version, counts});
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
  for (const auto& r : s.requirements) reqs.push_back(storage::to_json(r));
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
  j["release"] = storage::to_ordered_json(s.release);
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

// Written straight into the text, member for member what common::pretty of
// to_ordered_json gives, without the generic value of every test row in between.
std::string to_pretty(const ReleaseSummary& s) {
  std::string out;
  // A test row takes about 250 bytes: one allocation for the usual summary.
  out.reserve(4096 + s.runs.size() * 400 + s.tests.size() * 256);
  report::JsonOut w(out, true);
  w.open_object();
  w.key("format");
  w.uint(s.format);
  w.key("release");
  put_json(w, storage::to_ordered_json(s.release));
  w.key("runs");
  w.open_array();
  for (const auto& r : s.runs) {
    w.item();
    w.open_object();
    w.key("id");
    w.string(r.id);
    w.key("timestamp");
    w.string(r.timestamp);
    w.key("workflow");
    w.string_or_null(r.workflow);
    w.key("workflowName");
    w.string_or_null(r.workflowName);
    w.key("env");
    w.string_or_null(r.env);
    w.key("projectVersion");
    w.string_or_null(r.projectVersion);
    w.key("counts");
    put_counts(w, r.counts);
    w.close_object();
  }
  w.close_array();
  w.key("missingRunIds");
  put_texts(w, s.missingRunIds);
  w.key("totals");
  put_counts(w, s.totals);
  w.key("tests");
  w.open_array();
  for (const auto& t : s.tests) {
    w.item();
    w.open_object();
    w.key("runId");
    w.string(t.runId);
    w.key("testKey");
    w.string(t.testKey);
    w.key("file");
    w.string(t.file);
    w.key("titlePath");
    w.string(t.titlePath);
    w.key("project");
    w.string(t.project);
    w.key("status");
    w.string(t.status);
    w.key("durationMs");
    put_duration(w, t.durationMs);
    w.close_object();
  }
  w.close_array();
  w.key("requirements");
  w.open_array();
  for (const auto& r : s.requirements) {
    w.item();
    put_json(w, storage::to_json(r));
  }
  w.close_array();
  w.key("versions");
  w.open_object();
  w.key("ombrix");
  w.string(s.versions.ombrix);
  w.key("playwright");
  w.string_or_null(s.versions.playwright);
  w.key("browsers");
  if (s.versions.browsers) {
    put_texts(w, *s.versions.browsers);
  } else {
    w.null();
  }
  w.close_object();
  w.key("auditHead");
  if (s.auditHead) {
    w.open_object();
    w.key("seq");
    w.uint(s.auditHead->seq);
    w.key("hash");
    w.string(s.auditHead->hash);
    w.close_object();
  } else {
    w.null();
  }
  w.key("generatedAt");
  w.string(s.generatedAt);
  w.close_object();
  return out;
}

common::SortedJson to_json(const ReleaseSummary& summary) { return common::SortedJson(to_ordered_json(summary)); }

std::string escape(std::string_view text) { return common::escape(text); }

std::string render_report_html(const ReleaseSummary& s) {
  const storage::Release& r = s.release;
  const std::string name = escape(r.name);
  std::string out;
  out += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
  out += name;
  out +=
      "</title><style>body{font-family:system-ui,sans-serif;margin:2rem}table{border-collapse:collapse}"
      "td,th{border:1px solid #ccc;padding:.25rem .5rem;text-align:left}</style></head><body>\n";
  out += "<h1>" + name + "</h1>\n";
  out += "<p>Environment: " + escape(env_label(r.env)) + " - status: " + escape(r.status) + " - signed by " +
         or_unknown(r.signedBy) + " at " + or_unknown(r.signedAt) + " - meaning: " + or_unknown(r.meaning) + "</p>\n";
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
         " - flaky " + std::to_string(t.flaky) + " - skipped " + std::to_string(t.skipped) + " - unknown " +
         std::to_string(t.unknown) + "</p>\n";
  out +=
      "<h2>Runs</h2><table><tr><th>Run</th><th>Workflow</th><th>Code version</th><th>Passed</th>"
      "<th>Failed</th><th>Flaky</th><th>Skipped</th><th>Unknown</th></tr>\n";
  for (const auto& run : s.runs) {
    const Counts& c = run.counts;
    append_cells(
        out, {escape(run.id), or_unknown(run.workflowName), or_unknown(run.projectVersion), std::to_string(c.passed),
              std::to_string(c.failed), std::to_string(c.flaky), std::to_string(c.skipped), std::to_string(c.unknown)});
  }
  out += "</table>\n";
  if (!s.missingRunIds.empty()) {
    out += "<p>Runs no longer in storage: " + escape(joined(s.missingRunIds, ", ")) + "</p>\n";
  }
  out +=
      "<h2>Tests that failed or were flaky</h2><table><tr><th>Run</th><th>Test</th><th>File</th>"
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

}  // namespace release
