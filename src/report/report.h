// The report tree: the results of one test run or one workflow step, in the shape of
// Playwright's JSON report, and its one JSON form.
//
// Suites hold specs and nested suites, specs hold one test per project, tests hold one
// result per attempt. Every record owns its children by value; nothing ties the parts
// together (the counts in Stats need not agree with the tree, and statuses are kept as the
// producer wrote them). Fields are declared in the order they are written. The texts and
// lists are Text and List (tree_memory.h): a tree read from text is held in a few blocks
// that its Report owns and drops whole. A part put into a list of a tree is copied into
// that tree's memory when it is in other memory; a part moved (not copied) out of a tree
// into anything but a list of a tree must not outlive that tree.
//
// Reading is strict and all-or-nothing: a key given twice in one record, a value of the
// wrong JSON type (null included, except for the optional fields), a count that is not an
// integer from 0 to 4294967295, malformed JSON anywhere (inside skipped keys too), text
// after the top-level value, or nesting deeper than 127 containers fails the whole read.
// Unknown keys are read over and dropped. Any record but Attachment may also be given
// positionally, as an array of its field values in declaration order. Only `attachments`
// is lenient: wrong shapes there yield an empty list or drop the element.
//
// The text reader makes one pass and builds the records directly. Writers append to the
// caller's buffer. Everything here is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "common/record_table.h"
#include "report/tree_memory.h"

namespace report {
class Reader;
}

// The optional fields of the records read, written and shaped as std::optional ones.
namespace common {
template <class T>
inline constexpr bool kIsOptional<report::Maybe<T>> = true;
template <class T>
struct Decoder<report::Maybe<T>> {
  static Result<report::Maybe<T>> decode(const Json& v, const Context& cx, const std::string& path) {
    if (v.is_null()) return report::Maybe<T>();
    auto r = common::decode<T>(v, cx, path);
    if (!r.ok()) return std::move(r).error();
    return report::Maybe<T>(std::move(r).value());
  }
};
}  // namespace common

namespace report {

struct Stats {
  std::string startTime;
  double duration = 0;  // milliseconds
  std::uint32_t expected = 0;
  std::uint32_t unexpected = 0;
  std::uint32_t flaky = 0;
  std::uint32_t skipped = 0;
  bool operator==(const Stats&) const = default;
};

struct Attachment {
  Text name;
  Text contentType;
  Maybe<Text> path;
  Maybe<Text> body;
  bool operator==(const Attachment&) const = default;
};

struct TestError {
  Maybe<Text> message;
  bool operator==(const TestError&) const = default;
};

struct TestResult {
  Text status;
  double duration = 0;  // milliseconds
  List<TestError> errors;
  List<Attachment> attachments;
  bool operator==(const TestResult&) const = default;
};

struct Test {
  Text expectedStatus;
  Text projectName;
  Text status;
  List<TestResult> results;
  bool operator==(const Test&) const = default;
};

struct Spec {
  Text title;
  bool ok = false;
  List<Test> tests;
  List<Text> tags;
  bool operator==(const Spec&) const = default;
};

struct Suite {
  Text title;
  Maybe<Text> file;
  List<Spec> specs;
  // None and an empty list are distinct and both survive a write and read.
  Maybe<List<Suite>> suites;
  bool operator==(const Suite&) const = default;
};

// Rehoming (tree_memory.h): the structured binding names every member, so a record that
// gains one fails to build until it is named here.
#define OMBRIX_REHOMED_MEMBERS(Rec, ...)         \
  inline void rehome(Rec& r, TreeArena* arena) { \
    auto& [__VA_ARGS__] = r;                     \
    rehome_members(arena, __VA_ARGS__);          \
  }
OMBRIX_REHOMED_MEMBERS(Attachment, name, contentType, path, body)
OMBRIX_REHOMED_MEMBERS(TestError, message)
OMBRIX_REHOMED_MEMBERS(TestResult, status, duration, errors, attachments)
OMBRIX_REHOMED_MEMBERS(Test, expectedStatus, projectName, status, results)
OMBRIX_REHOMED_MEMBERS(Spec, title, ok, tests, tags)
OMBRIX_REHOMED_MEMBERS(Suite, title, file, specs, suites)
#undef OMBRIX_REHOMED_MEMBERS

struct Report {
  // Declared first, so that the tree it may hold is gone before it.
  TreeMemory memory;
  List<Suite> suites;
  Stats stats;

  Report() = default;
  Report(const Report&) = default;
  Report& operator=(const Report&) = default;
  // A moved-from report is empty, its list on the heap.
  Report(Report&& other) noexcept;
  Report& operator=(Report&& other) noexcept;
  bool operator==(const Report&) const = default;
};

// Deepest nesting of arrays and objects a document may have.
inline constexpr std::size_t kMaxDepth = 127;

// Reads a whole document holding one report.
common::Result<Report> read_report(std::string_view text);

// Reads a report as a value inside a document another reader is walking (the `report`
// member of a run record): same rules, same nesting count. Throws common::Failure,
// which that reader's entry point turns into its error.
void read_report_value(report::Reader& reader, Report& out);

// The lenient reading of `attachments` over a generic JSON value: anything but an array
// gives an empty list; elements that are not objects, or whose name, contentType, path or
// body is neither absent, null nor a string, are dropped.
List<Attachment> lenient_attachments(const common::Json& value);
std::optional<Attachment> attachment_of(const common::Json& value);

// Writers. The pretty forms indent with two spaces per level, `depth` being the level of
// the line the value starts on (0 for a document of its own); no final line break.
void append_compact(std::string& out, const Report& report);
void append_pretty(std::string& out, const Report& report, int depth = 0);
std::string to_compact(const Report& report);
std::string to_pretty(const Report& report);
// Takes each piece of a text written in pieces, in order.
using PieceSink = std::function<void(std::string_view piece)>;
// The pretty and compact documents handed to `put` piece by piece as they are made (a
// piece of about 64 KiB at a time), byte for byte the texts above: a large tree's text is
// never held whole on its way into a file or a compressor.
void write_pretty(const Report& report, const PieceSink& put);
void write_compact(const Report& report, const PieceSink& put);

}  // namespace report

// Readers of the same records from an already parsed JSON value, with the same rules
// (duplicate keys are refused when the context carries the document's duplicates).
OMBRIX_TABLE_RECORD(report::Report);
OMBRIX_TABLE_RECORD(report::Stats);
OMBRIX_TABLE_RECORD(report::Suite);
OMBRIX_TABLE_RECORD(report::Spec);
OMBRIX_TABLE_RECORD(report::Test);
OMBRIX_TABLE_RECORD(report::TestResult);
OMBRIX_TABLE_RECORD(report::TestError);
