/*
 * Reduces what storage holds for a release to one ReleaseSummary and renders that as JSON and as
 * an HTML page. build_summary does the counting and moves the rows in; the writers after it only
 * read the summary. The JSON has two writers: to_ordered_json builds a value from the field
 * tables, while to_pretty writes the text directly, by hand at the top level and by table for the
 * test rows. Their results have to agree, so a change to a table, a form or a member must be
 * carried through both.
 */
#include "release/evidence.h"

#include <cmath>
#include <utility>

#include "common/html.h"
#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "config/project_settings.h"
#include "report/json_out.h"
#include "report/record_schema.h"
#include "report/tally_fields.h"

namespace release {
namespace {

using common::Json;

// Whole numbers below 2^53 in magnitude as integers, other finite values as floats, the
// rest as null.
std::optional<std::int64_t> whole_ms(double ms) {
  // 1500.0 gives 1500 and 12.5 gives none; -0.0 passes too and loses its sign. Below the bound a
  // double holds whole numbers exactly, and the cast cannot overflow.
  if (std::isfinite(ms) && ms == std::trunc(ms) && std::fabs(ms) < 9007199254740992.0) {
    return static_cast<std::int64_t>(ms);
  }
  return std::nullopt;
}

// The codecs of summary.json's fields.
struct CountsForm {};  // the tally with its unknown count
// An empty tag carried by a table's field; the overloads of write_value, shape_value and put_field
// that take it decide how the duration is written and described.
struct DurationForm {};
struct ReleaseForm {};

// Starts from the tally's own table, so a counter added there appears here too, ahead of unknown.
constexpr auto kCountsFields =
    std::tuple_cat(common::Table<report::Tally>::fields, std::make_tuple(common::field("unknown", &Counts::unknown)));

Json write_value(const CountsForm&, const Counts& c) { return common::write_field_list(c, kCountsFields); }

// Gives the integer 1500 for 1500.0, the float 12.5 for 12.5 and null for NaN or infinity.
// put_field must give the same text for the same value.
Json write_value(const DurationForm&, double ms) {
  if (const auto whole = whole_ms(ms)) return *whole;
  if (!std::isfinite(ms)) return nullptr;
  return ms;
}

Json write_value(const ReleaseForm&, const storage::Release& r) { return storage::to_ordered_json(r); }

// Uses the same field list as write_value, so the described shape follows what is written.
common::TypeShape shape_value(const CountsForm&, common::ShapeTag<Counts>, common::ShapeMode mode) {
  common::TypeShape out = common::shape_of(common::TypeShape::Kind::kFields);
  out.fields = common::field_shapes(kCountsFields, mode);
  return out;
}

// Nullable because write_value turns a non-finite duration into null.
common::TypeShape shape_value(const DurationForm&, common::ShapeTag<double>, common::ShapeMode) {
  return common::shape_around(common::TypeShape::Kind::kNullable, common::shape_of(common::TypeShape::Kind::kNumber));
}

common::TypeShape shape_value(const ReleaseForm&, common::ShapeTag<storage::Release>, common::ShapeMode) {
  return common::type_shape<storage::Release>();
}

}  // namespace
}  // namespace release

// Written only, as summary.json: every key always present, a value that is none as null.
OMBRIX_WRITTEN_FIELDS(release::SummaryRun,
                      std::make_tuple(field("id", &R::id), field("timestamp", &R::timestamp),
                                      field("workflow", &R::workflow), field("workflowName", &R::workflowName),
                                      field("env", &R::env), field("projectVersion", &R::projectVersion),
                                      field("counts", &R::counts, 0, release::CountsForm{})));
OMBRIX_TS_ANSWER(release::SummaryRun, ReleaseSummaryRun);

// to_pretty writes each test row from this table through write_record, so a field added here
// reaches both JSON forms.
OMBRIX_WRITTEN_FIELDS(release::SummaryTest,
                      std::make_tuple(field("runId", &R::runId), field("testKey", &R::testKey), field("file", &R::file),
                                      field("titlePath", &R::titlePath), field("project", &R::project),
                                      field("status", &R::status),
                                      field("durationMs", &R::durationMs, 0, release::DurationForm{})));
OMBRIX_TS_ANSWER(release::SummaryTest, ReleaseSummaryTest);

OMBRIX_WRITTEN_FIELDS(release::Versions,
                      std::make_tuple(field("ombrix", &R::ombrix), field("playwright", &R::playwright),
                                      field("browsers", &R::browsers)));
OMBRIX_TS_ANSWER(release::Versions, ReleaseVersions);

OMBRIX_WRITTEN_FIELDS(release::AuditHead, std::make_tuple(field("seq", &R::seq), field("hash", &R::hash)));
OMBRIX_TS_ANSWER(release::AuditHead, ReleaseAuditHead);

// The order here is the member order of summary.json. to_pretty names the same keys by hand, so a
// field added, moved or renamed here needs the same change there.
OMBRIX_WRITTEN_FIELDS(
    release::ReleaseSummary,
    std::make_tuple(field("format", &R::format), field("release", &R::release, 0, release::ReleaseForm{}),
                    field("runs", &R::runs, 0, ByTable{}), field("missingRunIds", &R::missingRunIds),
                    field("totals", &R::totals, 0, release::CountsForm{}), field("tests", &R::tests, 0, ByTable{}),
                    field("requirements", &R::requirements), field("versions", &R::versions, 0, ByTable{}),
                    field("auditHead", &R::auditHead, 0, ByTable{}), field("generatedAt", &R::generatedAt)));
OMBRIX_TS_ANSWER(release::ReleaseSummary, ReleaseSummary);

namespace release {
namespace {

// The duration as summary.json holds it, for the test rows written by their table.
void put_field(report::JsonOut& w, const DurationForm&, double ms) {
  // Shares whole_ms with write_value, so 1500.0 comes out as 1500 in both JSON forms.
  if (const auto whole = whole_ms(ms)) {
    w.raw(std::to_string(*whole));
  } else {
    w.number(ms);  // json_text writes a non-finite value as null
  }
}

// A generic value at the writer's current level: its pretty text with every inner line
// indented to that level (its strings hold no raw line feed; json_text escapes them).
void put_json(report::JsonOut& w, const Json& value) {
  // At depth 1, a member line that the pretty text indents by two spaces ends up at four, and the
  // closing brace at two. The first line gets no indent, because it follows the key or array item
  // already written.
  const std::string text = common::pretty(value);
  const std::string indent(static_cast<std::size_t>(w.depth()) * 2, ' ');
  // The text bypasses the writer and goes straight into its buffer, so the caller must have called
  // key() or item() for it first.
  std::string& out = w.buffer();
  for (const char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

// Returns text already escaped, so callers add it as it is. Only an absent value becomes
// "unknown"; an empty one stays empty.
std::string or_unknown(const std::optional<std::string>& text) { return text ? escape(*text) : std::string("unknown"); }

// The result is plain text that may be the environment's own name, so the page has to escape it.
std::string env_label(std::string_view env) {
  if (env.empty()) return "default (.env)";
  if (env == config::kBlankEnv) return "none";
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

// Adds the cells as they are: the caller escapes each value. The views may point to temporary
// strings, which live until the call has ended.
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

void count_status(Counts& counts, std::string_view status) { counts.add_or_unknown(status); }

ReleaseSummary build_summary(const storage::Release& release, std::vector<RunEvidence> runs,
                             std::vector<storage::Requirement> requirements, Versions versions,
                             std::optional<AuditHead> audit_head, std::string_view generated_at) {
  ReleaseSummary s;
  s.release = release;
  // Counts the rows of found runs only, the same ones the loop below appends, so one reserve
  // covers them all.
  std::size_t rows = 0;
  for (const auto& evidence : runs) rows += evidence.run ? evidence.tests.size() : 0;
  s.tests.reserve(rows);
  for (auto& evidence : runs) {
    // Only the id of a missing run is kept; tests that came with it enter neither the rows nor the
    // totals.
    if (!evidence.run) {
      s.missingRunIds.push_back(evidence.id);
      continue;
    }
    const report::SavedRun& run = *evidence.run;
    Counts counts;
    for (auto& t : evidence.tests) {
      // Both counts are taken before the push below, which moves the status out of t; afterwards
      // they would read a moved-from string. Each row adds one to its run and one to the totals,
      // so the totals are the sum over the listed runs.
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

Json to_ordered_json(const ReleaseSummary& s) { return common::write_fields(s); }

// Written straight into the text, member for member what common::pretty of
// to_ordered_json gives, without the generic value of every test row in between.
std::string to_pretty(const ReleaseSummary& s) {
  std::string out;
  // A test row takes about 250 bytes: one allocation for the usual summary.
  out.reserve(4096 + s.runs.size() * 400 + s.tests.size() * 256);
  report::JsonOut w(out, true);
  w.open_object();
  // The keys from here on follow the order of the ReleaseSummary table, and each key() is followed
  // by exactly one value.
  w.key("format");
  w.uint(s.format);
  w.key("release");
  put_json(w, storage::to_ordered_json(s.release));
  // The few runs, the counts and the versions through generic values of their tables; the
  // many test rows by their table straight into the text.
  w.key("runs");
  put_json(w, common::write_value(common::ByTable{}, s.runs));
  w.key("missingRunIds");
  put_json(w, common::encode(s.missingRunIds));
  w.key("totals");
  put_json(w, write_value(CountsForm{}, s.totals));
  w.key("tests");
  w.open_array();
  for (const auto& t : s.tests) {
    w.item();
    report::write_record(w, t);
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
  put_json(w, common::write_fields(s.versions));
  w.key("auditHead");
  // Without an audit head the key is still written, with null as its value.
  put_json(w, common::write_value(common::ByTable{}, s.auditHead));
  w.key("generatedAt");
  w.string(s.generatedAt);
  w.close_object();
  return out;
}

common::SortedJson to_json(const ReleaseSummary& summary) { return common::SortedJson(to_ordered_json(summary)); }

std::string escape(std::string_view text) { return common::escape(text); }

// Text from the summary is escaped once: directly, through or_unknown, or after joined. The markup
// around it adds no escaping of its own, so a new value must be escaped where it is put in.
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
  // Three cases: no browser list is "unknown", an empty list is "none", and otherwise the joined
  // names are escaped as one text.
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
    // Leaves out two outcomes instead of picking the wanted ones, so "unexpected", "flaky" and any
    // unrecognised status get a row; an empty status is shown as "unknown".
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
