/*
 * Turns run records, run heads and run-list rows into JSON, reads the first two back, and derives
 * the two smaller records from a full run. Field tables drive the JSON side, and their order is
 * the order of the keys. The label fields are one tuple spliced into the tables of both the run
 * and its summary, so a change to it alters both forms. summary() and head_of take the stats and
 * labels but no suites.
 */
#include "report/saved_run.h"

#include "common/record_shape.h"
#include "report/json_pull.h"
#include "report/record_schema.h"
#include "report/tally_fields.h"

// Written in the order of their members; retry_attempt left out when none.
OMBRIX_WRITTEN_FIELDS(report::RunLabels, std::make_tuple(field("script", &R::script), field("workflow", &R::workflow),
                                                         field("workflow_name", &R::workflow_name),
                                                         field("retry_attempt", &R::retry_attempt, kOmitEmpty),
                                                         field("config", &R::config), field("project", &R::project),
                                                         field("env", &R::env)));

template <>
struct common::Table<report::SavedRun> {
  using R = report::SavedRun;
  static constexpr std::string_view kName = "SavedRun";
  // This tuple, not the layout of the struct, sets the order: the labels stand between timestamp
  // and project_version although they come from a base class. The positional form follows the same
  // order.
  static constexpr auto fields =
      std::tuple_cat(std::make_tuple(field("id", &R::id, kRequired), field("timestamp", &R::timestamp, kRequired)),
                     common::Table<report::RunLabels>::fields,
                     std::make_tuple(field("project_version", &R::project_version, kOmitEmpty),
                                     field("report", &R::report, kRequired)));
  // Two leading fields, seven labels, then project_version and report: 2 + 7 + 2 = 11. A field
  // added to RunLabels lengthens the tuple above by itself, but this number has to be raised by
  // hand.
  static constexpr std::size_t kMinArrayLength = 11;
};
OMBRIX_TS_ANSWER(report::SavedRun, SavedRun);

template <>
struct common::Table<report::RunHead> {
  using H = report::RunHead;
  static constexpr std::string_view kName = "RunHead";
  static constexpr auto fields =
      std::make_tuple(field("stamp", &H::stamp, kRequired), field("run", &H::run, kRequired));
  static constexpr std::size_t kMinArrayLength = 2;
};

// Written only: as a row of the run list (compact) and as a generic value.
OMBRIX_WRITTEN_FIELDS(
    report::RunSummary,
    std::tuple_cat(std::make_tuple(field("id", &R::id), field("timestamp", &R::timestamp), field("total", &R::total)),
                   common::Table<report::Tally>::fields,
                   std::make_tuple(field("duration_ms", &R::duration_ms), field("has_html_report", &R::has_html_report),
                                   field("has_allure_report", &R::has_allure_report)),
                   common::Table<report::RunLabels>::fields));
OMBRIX_TS_ANSWER(report::RunSummary, RunSummary);

namespace report {
namespace {

// Clears attachments in place and leaves statuses, durations and errors alone. Nested suites go
// back through strip, which calls this for each child, so the whole tree below is reached.
void strip_suite(Suite& suite) {
  for (auto& spec : suite.specs) {
    for (auto& test : spec.tests) {
      for (auto& result : test.results) result.attachments.clear();
    }
  }
  if (suite.suites) report::without_attachments::strip(*suite.suites);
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
  // Has to follow the four counts, which it adds up: 5 passed, 1 failed, 1 flaky and 2 skipped
  // give 9.
  s.total = s.outcomes();
  s.duration_ms = st.duration;
  // Assigns just the RunLabels base, all seven labels at once; a label added there is carried
  // along without a change here.
  static_cast<RunLabels&>(s) = *this;
  return s;
}

common::Result<SavedRun> read_saved_run(std::string_view text) { return report::read_document<SavedRun>(text); }

RunHead head_of(const SavedRun& run, std::string stamp) {
  RunHead head;
  head.stamp = std::move(stamp);
  head.run.id = run.id;
  head.run.timestamp = run.timestamp;
  static_cast<RunLabels&>(head.run) = run;
  head.run.project_version = run.project_version;
  // Only the stats are copied, so the suites stay the empty list of a new Report and the tree is
  // never duplicated. project_version needed its own line above because it is not one of the
  // labels.
  head.run.report.stats = run.report.stats;
  return head;
}

common::Result<RunHead> read_run_head(std::string_view text) { return report::read_document<RunHead>(text); }

std::string to_compact(const RunHead& head) { return report::record_text(head, false); }

void append_compact(std::string& out, const SavedRun& run) { report::append_record(out, run, false); }
void append_pretty(std::string& out, const SavedRun& run, int depth) { report::append_record(out, run, true, depth); }
std::string to_compact(const SavedRun& run) { return report::record_text(run, false); }
std::string to_pretty(const SavedRun& run) { return report::record_text(run, true); }
void write_pretty(const SavedRun& run, const PieceSink& put) { report::write_in_pieces(run, true, put); }

void write_pretty(const SavedRun& run, const FlatReport& flat, const PieceSink& put) {
  std::string buffer;
  buffer.reserve(JsonOut::kPieceBytes + JsonOut::kPieceBytes / 4);
  JsonOut w(buffer, true, 0, &put);
  // write_record of the run, its report written from the flat one.
  w.open_object();
  common::for_each_field<SavedRun>([&](const auto& f, auto) {
    const auto& value = run.*f.member;
    // Decided before the key goes out, since a key without a value would break the object.
    if (!common::is_written(f, value)) return;
    w.key(f.key);
    // The choice is made by type at compile time: the one field of type Report is written from the
    // flat report, the others from the run through their codec.
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Report>) {
      write_report(w, flat);
    } else {
      put_field(w, f.codec, value);
    }
  });
  w.close_object();
  // What is still in the buffer after the closing brace is the end of the document and would be
  // lost without this call; an empty rest is not handed on.
  if (!buffer.empty()) put(buffer);
}

void append_compact(std::string& out, const RunSummary& s) { report::append_record(out, s, false); }

std::string summaries_compact(const std::vector<RunSummary>& summaries) {
  // One writer for the whole list: the run list holds every stored run, and a writer per
  // summary would cost an allocation each.
  std::string out;
  JsonOut w(out, false);
  w.open_array();
  for (const RunSummary& s : summaries) {
    w.item();
    report::write_record(w, s);
  }
  w.close_array();
  return out;
}

common::SortedJson to_json(const RunSummary& s) {
  // The same members, with the keys sorted.
  return common::SortedJson(common::write_fields(s));
}

namespace without_attachments {
void strip(List<Suite>& suites) {
  for (auto& suite : suites) strip_suite(suite);
}
}  // namespace without_attachments

}  // namespace report
