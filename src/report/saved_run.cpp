#include "report/saved_run.h"

#include "report/json_out.h"
#include "report/json_pull.h"
#include "report/record_schema.h"

namespace report::schema {

template <>
struct Schema<SavedRun> {
  static constexpr const char* kName = "SavedRun";
  static constexpr auto fields = std::make_tuple(
      field("id", &SavedRun::id), field("timestamp", &SavedRun::timestamp),
      field("script", &SavedRun::script), field("workflow", &SavedRun::workflow),
      field("workflow_name", &SavedRun::workflow_name),
      field("retry_attempt", &SavedRun::retry_attempt), field("config", &SavedRun::config),
      field("project", &SavedRun::project), field("env", &SavedRun::env),
      field("project_version", &SavedRun::project_version),
      field("report", &SavedRun::report));
  // id, timestamp and report.
  static constexpr unsigned kRequired = (1u << 0) | (1u << 1) | (1u << 10);
  static constexpr std::size_t kMinArrayLength = 11;
};

}  // namespace report::schema

namespace report {
namespace {

void write_run(JsonOut& w, const SavedRun& run) {
  w.open_object();
  w.key("id");
  w.string(run.id);
  w.key("timestamp");
  w.string(run.timestamp);
  w.key("script");
  w.string_or_null(run.script);
  w.key("workflow");
  w.string_or_null(run.workflow);
  w.key("workflow_name");
  w.string_or_null(run.workflow_name);
  if (run.retry_attempt) {
    w.key("retry_attempt");
    w.uint(*run.retry_attempt);
  }
  w.key("config");
  w.string_or_null(run.config);
  w.key("project");
  w.string_or_null(run.project);
  w.key("env");
  w.string_or_null(run.env);
  if (run.project_version) {
    w.key("project_version");
    w.string(*run.project_version);
  }
  w.key("report");
  if (w.pretty()) {
    append_pretty(w.buffer(), run.report, w.depth());
  } else {
    append_compact(w.buffer(), run.report);
  }
  w.close_object();
}

void strip_suite(Suite& suite) {
  for (auto& spec : suite.specs) {
    for (auto& test : spec.tests) {
      for (auto& result : test.results) result.attachments.clear();
    }
  }
  if (suite.suites) without_attachments::strip(*suite.suites);
}

}  // namespace

RunSummary SavedRun::summary() const {
  RunSummary s;
  s.id = id;
  s.timestamp = timestamp;
  const Stats& st = report.stats;
  s.passed = st.expected;
  s.failed = st.unexpected;
  s.flaky = st.flaky;
  s.skipped = st.skipped;
  s.total = st.expected + st.unexpected + st.flaky + st.skipped;
  s.duration_ms = st.duration;
  s.script = script;
  s.workflow = workflow;
  s.workflow_name = workflow_name;
  s.retry_attempt = retry_attempt;
  s.config = config;
  s.project = project;
  s.env = env;
  return s;
}

common::Result<SavedRun> read_saved_run(std::string_view text) {
  json_pull::Reader reader(text, kMaxDepth);
  SavedRun out;
  try {
    schema::read_record(reader, out);
    reader.finish();
  } catch (const json_lex::Failure& f) {
    return reader.error_of(f);
  }
  return out;
}

void append_compact(std::string& out, const SavedRun& run) {
  JsonOut w(out, false);
  write_run(w, run);
}

void append_pretty(std::string& out, const SavedRun& run, int depth) {
  JsonOut w(out, true, depth);
  write_run(w, run);
}

std::string to_compact(const SavedRun& run) {
  std::string out;
  append_compact(out, run);
  return out;
}

std::string to_pretty(const SavedRun& run) {
  std::string out;
  append_pretty(out, run);
  return out;
}

void append_compact(std::string& out, const RunSummary& s) {
  JsonOut w(out, false);
  w.open_object();
  w.key("id");
  w.string(s.id);
  w.key("timestamp");
  w.string(s.timestamp);
  w.key("total");
  w.uint(s.total);
  w.key("passed");
  w.uint(s.passed);
  w.key("failed");
  w.uint(s.failed);
  w.key("flaky");
  w.uint(s.flaky);
  w.key("skipped");
  w.uint(s.skipped);
  w.key("duration_ms");
  w.number(s.duration_ms);
  w.key("has_html_report");
  w.boolean(s.has_html_report);
  w.key("has_allure_report");
  w.boolean(s.has_allure_report);
  w.key("script");
  w.string_or_null(s.script);
  w.key("workflow");
  w.string_or_null(s.workflow);
  w.key("workflow_name");
  w.string_or_null(s.workflow_name);
  if (s.retry_attempt) {
    w.key("retry_attempt");
    w.uint(*s.retry_attempt);
  }
  w.key("config");
  w.string_or_null(s.config);
  w.key("project");
  w.string_or_null(s.project);
  w.key("env");
  w.string_or_null(s.env);
  w.close_object();
}

std::string summaries_compact(const std::vector<RunSummary>& summaries) {
  std::string out = "[";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i) out += ',';
    append_compact(out, summaries[i]);
  }
  out += ']';
  return out;
}

common::SortedJson to_json(const RunSummary& s) {
  const auto text = [](const std::optional<std::string>& t) {
    return t ? common::SortedJson(*t) : common::SortedJson(nullptr);
  };
  common::SortedJson j = common::SortedJson::object();
  j["id"] = s.id;
  j["timestamp"] = s.timestamp;
  j["total"] = s.total;
  j["passed"] = s.passed;
  j["failed"] = s.failed;
  j["flaky"] = s.flaky;
  j["skipped"] = s.skipped;
  j["duration_ms"] = s.duration_ms;
  j["has_html_report"] = s.has_html_report;
  j["has_allure_report"] = s.has_allure_report;
  j["script"] = text(s.script);
  j["workflow"] = text(s.workflow);
  j["workflow_name"] = text(s.workflow_name);
  if (s.retry_attempt) j["retry_attempt"] = *s.retry_attempt;
  j["config"] = text(s.config);
  j["project"] = text(s.project);
  j["env"] = text(s.env);
  return j;
}

namespace without_attachments {
void strip(std::vector<Suite>& suites) {
  for (auto& suite : suites) strip_suite(suite);
}
}  // namespace without_attachments

}  // namespace report
