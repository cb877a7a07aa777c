// The reader of pytest's JUnit XML reports: turns the text of one document into the
// program's report tree, so that pytest runs are stored, analysed and shown like any
// other run.
//
// It is a small scanner for exactly what pytest writes, not a general XML parser, and it
// never fails: the text is cut into start, end and text events in one pass, and each
// event is walked as it is met. Events view the text instead of copying it (only values
// holding references are decoded into copies), so beyond the text itself a read holds
// the report it builds and the tags of one case. Mapping: one suite per test class (in
// first-finished order), one spec with one test and one result per `testcase`, the
// browser project taken from the bracketed parameter id of the test name, tags and
// test-management keys from the case's `property` elements. The counts come from the
// cases alone. A large text is read in pieces at once, on threads of their own, cut just
// before cases' start tags; the report is the one a single reading builds (where a cut
// turns out to lie within a comment, a CDATA section or a tag, the text is read whole).
//
// Safe on hostile input by construction: only the five predefined entities and numeric
// character references are decoded; document type declarations are skipped unread, so a
// declared entity is never expanded (its reference stays as written); nothing recurses,
// and the work is linear in the size of the text, however many tags one case carries.
// Invalid UTF-8 is repaired (U+FFFD) before scanning. Pure apart from reading the clock
// for a missing start time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time_text.h"
#include "report/flat_report.h"
#include "report/report.h"

namespace report {

struct Event {
  enum class Kind { kStart, kEnd, kText };
  Kind kind = Kind::kText;
  std::string name;                                             // start and end
  std::vector<std::pair<std::string, std::string>> attributes;  // start; values decoded
  bool self_closing = false;                                    // start
  std::string text;  // text: decoded character data, or a CDATA section verbatim

  // The value of the first attribute of that name.
  const std::string* attribute(std::string_view key) const;
};

// The event list of a document, blank character data left out (exposed for tests;
// parse_junit_report walks the same events without keeping them).
std::vector<Event> scan_events(std::string_view text);

// Resolves &quot; &apos; &amp; &lt; &gt; and &#N; / &#xN; references; anything else,
// a reference to a surrogate or beyond U+10FFFF included, is kept as written.
std::string decode_entities(std::string_view text);

// The browser project of a test from its name: within the last "[...]" the first
// "-"-separated part that is chromium, firefox or webkit, else the whole bracket text;
// empty without brackets.
std::string project_name_of(std::string_view test_name);

report::Report parse_junit_report(std::string_view text);
// The same, with the time used when no testsuite names its start.
report::Report parse_junit_report(std::string_view text, common::time_text::TimePoint now);
// The same, read in that many pieces at once where the text has cases to cut it before
// (0: as many as its size calls for); the report is the same whatever the number.
report::Report parse_junit_report(std::string_view text, common::time_text::TimePoint now, std::size_t pieces);

// The same reading of a document handed over in pieces, cut anywhere, into the compact
// form of the same tree: finish().to_report() equals what parse_junit_report builds of
// the whole text, while of the text only what one unfinished event spans is held (a
// case's names are copied for as long as it is open). The pieces must make valid UTF-8
// (a caller checks the file first: this reading repairs nothing). One thread at a time.
class JunitStream {
 public:
  explicit JunitStream(common::time_text::TimePoint now);
  ~JunitStream();
  JunitStream(const JunitStream&) = delete;
  JunitStream& operator=(const JunitStream&) = delete;

  void feed(std::string_view piece);
  // The report; the reader is done with.
  FlatReport finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace report
