/*
 * Holds the field tables that tie the report tree's records to their JSON keys, and the functions
 * that read and write that tree through them. Text is read by read_report, which reaches
 * read_report_value; that sets up the tree's memory before read_record walks the tables, and the
 * writers walk the same tables through write_record. Attachments are read outside their table, by
 * read_attachments from text and by attachment_of from a parsed value, and the two must keep the
 * same rules. A report owns the memory its lists lie in, so its move operations take both
 * together.
 */
#include "report/report.h"

#include "common/record_shape.h"
#include "report/json_out.h"
#include "report/json_pull.h"
#include "report/record_schema.h"

namespace report {

// Attachments are written by their type.
template <class T>
common::TypeShape shape_value(const LenientAttachments&, common::ShapeTag<T>, common::ShapeMode) {
  // The codec only loosens reading, so the shape is that of the plain list.
  return common::type_shape<T>();
}

}  // namespace report

// The order of the fields is part of the format: the positional form is matched by index, so a
// field moved or inserted changes what existing arrays mean. With a minimum length of 0, an array
// of two elements sets startTime and duration and leaves the four others at their defaults.
OMBRIX_ARRAY_FIELDS(report::Stats, 0,
                    std::make_tuple(field("startTime", &R::startTime), field("duration", &R::duration),
                                    field("expected", &R::expected), field("unexpected", &R::unexpected),
                                    field("flaky", &R::flaky), field("skipped", &R::skipped)));
OMBRIX_TS_ANSWER(report::Stats, ReportStats);
// The message has no default in the positional form.
OMBRIX_ARRAY_FIELDS(report::TestError, 1, std::make_tuple(field("message", &R::message)));
OMBRIX_TS_ANSWER(report::TestError, ReportTestError);
// The codec given for attachments makes pull_value choose read_attachments over the strict list
// reader, which would fail the whole report on a malformed entry.
OMBRIX_ARRAY_FIELDS(report::TestResult, 0,
                    std::make_tuple(field("status", &R::status), field("duration", &R::duration),
                                    field("errors", &R::errors),
                                    field("attachments", &R::attachments, kOmitEmpty, report::LenientAttachments{})));
OMBRIX_TS_ANSWER(report::TestResult, ReportTestResult);
OMBRIX_ARRAY_FIELDS(report::Test, 0,
                    std::make_tuple(field("expectedStatus", &R::expectedStatus), field("projectName", &R::projectName),
                                    field("status", &R::status), field("results", &R::results)));
OMBRIX_TS_ANSWER(report::Test, ReportTest);
OMBRIX_ARRAY_FIELDS(report::Spec, 0,
                    std::make_tuple(field("title", &R::title), field("ok", &R::ok), field("tests", &R::tests),
                                    field("tags", &R::tags, kOmitEmpty)));
OMBRIX_TS_ANSWER(report::Spec, ReportSpec);
// `file` (second) and `suites` (fourth) have no default in the positional form.
OMBRIX_ARRAY_FIELDS(report::Suite, 4,
                    std::make_tuple(field("title", &R::title), field("file", &R::file), field("specs", &R::specs),
                                    field("suites", &R::suites)));
OMBRIX_TS_ANSWER(report::Suite, ReportSuite);
OMBRIX_ARRAY_FIELDS(report::Report, 0, std::make_tuple(field("suites", &R::suites), field("stats", &R::stats)));
OMBRIX_TS_ANSWER(report::Report, Report);

// Written only: attachments are read leniently (report::attachment_of).
OMBRIX_WRITTEN_FIELDS(report::Attachment,
                      std::make_tuple(field("name", &R::name), field("contentType", &R::contentType),
                                      field("path", &R::path, kOmitEmpty), field("body", &R::body, kOmitEmpty)));
OMBRIX_TS_ANSWER(report::Attachment, ReportAttachment);

namespace report {

namespace {

// One of the four attachment fields as last given: absent or null, a string, or a value
// of another type (which drops the attachment).
enum class Given { kDefault, kText, kWrong };

// The last value given for a key decides: a null after a string clears the text again, and a
// string after a number makes the field good.
void read_lenient_text(Reader& r, Text& text, Given& given) {
  const Kind k = r.peek();
  if (k == Kind::kString) {
    r.read_string(text);
    given = Given::kText;
  } else if (k == Kind::kNull) {
    r.read_null();
    text.clear();
    given = Given::kDefault;
  } else {
    r.skip_value();
    given = Given::kWrong;
  }
}

}  // namespace

// A value that is no array is read over and leaves the list empty. Unlike in read_record, a
// repeated key is no error here.
void read_attachments(Reader& r, List<Attachment>& out) {
  out.clear();
  if (r.peek() != Kind::kArray) {
    r.skip_value();
    return;
  }
  r.enter_array();
  // Shared by all elements, so a dropped element can leave its text behind. The flags start afresh
  // for each element, which keeps an old path from reaching a later attachment that has none.
  Text path, body;
  for (bool more = r.first_element(); more; more = r.next_element()) {
    if (r.peek() != Kind::kObject) {
      r.skip_value();
      continue;
    }
    Attachment a;
    Given name = Given::kDefault, type = Given::kDefault, path_given = Given::kDefault, body_given = Given::kDefault;
    r.enter_object();
    std::string_view key;
    for (bool m = r.first_key(key); m; m = r.next_key(key)) {
      if (key == "name") {
        read_lenient_text(r, a.name, name);
      } else if (key == "contentType") {
        read_lenient_text(r, a.contentType, type);
      } else if (key == "path") {
        read_lenient_text(r, path, path_given);
      } else if (key == "body") {
        read_lenient_text(r, body, body_given);
      } else {
        r.skip_value();
      }
    }
    // Decided only after the whole object is read, so that the reader stands at its end and can go
    // on to the next element.
    if (name == Given::kWrong || type == Given::kWrong || path_given == Given::kWrong || body_given == Given::kWrong) {
      continue;
    }
    if (path_given == Given::kText) a.path = std::move(path);
    if (body_given == Given::kText) a.body = std::move(body);
    out.push_back(std::move(a));
  }
}

}  // namespace report

namespace report {

Report::Report(Report&& other) noexcept
    : memory(std::move(other.memory)), suites(std::move(other.suites)), stats(std::move(other.stats)) {
  // The list has gone over with its buffer, so the emptied one left in `other` must stop pointing
  // to memory it no longer holds.
  reseat(other.suites, nullptr);
}

Report& Report::operator=(Report&& other) noexcept {
  // Without this check the list would be destroyed before being moved from itself.
  if (this == &other) return *this;
  // The tree this report held goes first, while the memory it is in is still held; the
  // other's list is taken with its memory (assignment would copy it into this one's).
  std::destroy_at(&suites);
  std::construct_at(&suites, std::move(other.suites));
  stats = std::move(other.stats);
  memory = std::move(other.memory);
  reseat(other.suites, nullptr);
  return *this;
}

// read_document picks the read_value overload for Report, so a whole document gets its tree memory
// the same way as a report nested in another record.
common::Result<Report> read_report(std::string_view text) { return report::read_document<Report>(text); }

void read_report_value(report::Reader& reader, Report& out) {
  out = Report();
  // The rest of the document bounds the size of the tree.
  TreeArena& arena = out.memory.start(reader.left());
  // While this stands, TreeArena::reading() is set, and the list reader leaves its staged records
  // undestroyed because all they hold lies in the arena.
  const ReadingInto reading(arena);
  // `suites` was made before the arena was started, so it has to be pointed there while still
  // empty.
  reseat(out.suites, &arena);
  // Calls read_record directly, since read_value for a Report leads back to this function.
  report::read_record(reader, out);
}

// Absent and null fields count alike: {"name": null, "path": "a.png"} gives an empty name and that
// path, while {"name": 7} gives nothing.
std::optional<Attachment> attachment_of(const common::Json& value) {
  if (!value.is_object()) return std::nullopt;
  Attachment a;
  const auto text = [&](const char* key, auto& slot) {
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    slot = Text(it->get_ref<const std::string&>());
    return true;
  };
  std::optional<Text> name, type;
  if (!text("name", name) || !text("contentType", type) || !text("path", a.path) || !text("body", a.body)) {
    return std::nullopt;
  }
  a.name = name.value_or("");
  a.contentType = type.value_or("");
  return a;
}

void append_compact(std::string& out, const Report& report) { report::append_record(out, report, false); }
// `depth` is the nesting level the report starts at, for text placed inside an already indented
// document.
void append_pretty(std::string& out, const Report& report, int depth) {
  report::append_record(out, report, true, depth);
}
std::string to_compact(const Report& report) { return report::record_text(report, false); }

std::string to_pretty(const Report& report) { return report::record_text(report, true); }
// The text goes through one buffer whose remainder is handed over last, so the output is complete
// only when the call returns.
void write_pretty(const Report& report, const PieceSink& put) { report::write_in_pieces(report, true, put); }
void write_compact(const Report& report, const PieceSink& put) { report::write_in_pieces(report, false, put); }
// Uses write_record, as put_value for a Report would come straight back here.
void write_report(JsonOut& w, const Report& r) { write_record(w, r); }
void write_spec(JsonOut& w, const Spec& spec) { write_record(w, spec); }
void write_stats(JsonOut& w, const Stats& stats) { write_record(w, stats); }

// Dropped entries leave no gap and the others keep their order: an object, a number and another
// object give two attachments.
List<Attachment> lenient_attachments(const common::Json& value) {
  List<Attachment> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (auto a = attachment_of(item)) out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace report
