#include "report/junit.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "common/js_trim.h"
#include "common/text_hash.h"
#include "common/unicode_case.h"
#include "common/utf8.h"

namespace report {
namespace {

using Kind = Event::Kind;

// Characters with the Unicode White_Space property.
bool is_unicode_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The ASCII characters with the White_Space property (tested first for the common
// answer: anything above the space is not one).
bool is_ascii_ws(unsigned char b) { return b <= 0x20 && (b == 0x20 || (b >= 0x09 && b <= 0x0D)); }

// Whether the code point at `pos` is white space; moves `pos` past it. ASCII, nearly all
// of a report, is decided without decoding.
inline bool ws_at(std::string_view s, std::size_t& pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    ++pos;
    return is_ascii_ws(b);
  }
  return is_unicode_ws(common::next_code_point(s, pos));
}

// Byte length of the leading Unicode white space.
inline std::size_t ws_prefix(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!ws_at(s, next)) break;
    pos = next;
  }
  return pos;
}

// Byte offset of the first Unicode white-space character, or the length.
inline std::size_t first_ws(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (ws_at(s, next)) return pos;
    pos = next;
  }
  return s.size();
}

std::string_view trim_unicode_ws(std::string_view s) {
  s.remove_prefix(ws_prefix(s));
  // Trailing: an ASCII last byte is a whole character of valid UTF-8, so those are
  // judged from the back; from the first other one, walk forward and remember the end of
  // the last non-white character.
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80) {
    if (!is_ascii_ws(static_cast<unsigned char>(s.back()))) return s;
    s.remove_suffix(1);
  }
  std::size_t pos = 0, keep = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!ws_at(s, next)) keep = next;
    pos = next;
  }
  return s.substr(0, keep);
}

// common::js_trim, answering at once for text that begins and ends with ASCII other than
// white space (the only ASCII characters JavaScript trims are those of is_ascii_ws).
std::string_view js_trim_quick(std::string_view s) {
  if (!s.empty()) {
    const auto first = static_cast<unsigned char>(s.front());
    const auto last = static_cast<unsigned char>(s.back());
    if (first < 0x80 && last < 0x80 && !is_ascii_ws(first) && !is_ascii_ws(last)) return s;
  }
  return common::js_trim(s);
}

// Calls visit(name, value) for each attribute of a start tag, `s` being the tag's text
// after its name, until visit returns true; whether it did. Names are trimmed, values
// are the text between the quotes, not yet decoded. Reading stops at the first value
// that is not quoted; pairs without a name are passed over. Nothing is kept, so a tag
// costs no memory however many attributes it holds.
template <class Visit>
bool each_attribute(std::string_view s, Visit&& visit) {
  for (;;) {
    const std::size_t eq = s.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = trim_unicode_ws(s.substr(0, eq));
    std::string_view after = s.substr(eq + 1);
    after.remove_prefix(ws_prefix(after));
    if (after.empty() || (after[0] != '"' && after[0] != '\'')) return false;
    const std::size_t close = after.find(after[0], 1);
    if (close == std::string_view::npos) return false;
    if (!name.empty() && visit(name, after.substr(1, close - 1))) return true;
    s = after.substr(close + 1);
  }
}

// One event as the scanner meets it; every view points into the scanned text.
struct EventView {
  Kind kind = Kind::kText;
  std::string_view name;        // start and end
  std::string_view attributes;  // start: the text after the name, read on demand
  bool self_closing = false;    // start
  std::string_view text;        // text: character data as written, or a CDATA section's content
  bool cdata = false;           // text: `text` is verbatim and takes no decoding

  // The raw value of the first attribute of that name.
  std::optional<std::string_view> attribute(std::string_view key) const { return attributes_named<1>({key})[0]; }

  // The same for several names at once, in one reading of the tag.
  template <std::size_t N>
  std::array<std::optional<std::string_view>, N> attributes_named(const std::array<std::string_view, N>& keys) const {
    std::array<std::optional<std::string_view>, N> found;
    std::size_t missing = N;
    each_attribute(attributes, [&](std::string_view name, std::string_view value) {
      for (std::size_t i = 0; i < N; ++i) {
        if (!found[i] && name == keys[i]) {
          found[i] = value;
          --missing;
        }
      }
      return missing == 0;
    });
    return found;
  }
};

// Character data with its references resolved. Text without a '&' is only viewed, so
// that most values are never copied: it must then outlive this object.
class Decoded {
 public:
  Decoded() = default;
  explicit Decoded(std::string_view raw) {
    if (raw.find('&') == std::string_view::npos) {
      view_ = raw;
    } else {
      owned_ = decode_entities(raw);
      is_owned_ = true;
    }
  }
  std::string_view view() const { return is_owned_ ? std::string_view(owned_) : view_; }
  // Holds a copy of the text it views, so that it no longer needs the text to stay.
  void own() {
    if (is_owned_) return;
    owned_.assign(view_);
    is_owned_ = true;
  }

 private:
  std::string owned_;
  std::string_view view_;  // the raw text, when !is_owned_
  bool is_owned_ = false;
};

bool starts_with_at(std::string_view s, std::size_t pos, std::string_view prefix) {
  return s.size() - pos >= prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
}

// Where a scan stopped: the offset of the first byte it did not scan, and whether every
// tag, comment and CDATA section it opened was closed.
struct ScanEnd {
  std::size_t stop = 0;
  bool clean = true;
};

// Cuts valid UTF-8 text into events and hands each to `visit` as it is met, so that
// nothing of an event outlives its call. Text events are not filtered: blank character
// data is passed on like any other. When `more` (the text goes on past the end of this
// part), the scan stops before the first event that this part does not hold whole (a
// construct not closed within it, and the character data after the last '<'), which the
// scan of the text from there then reads as the scan of the whole text would; otherwise
// the rest of an unclosed construct is passed over.
template <class Visit>
ScanEnd scan_part(std::string_view text, bool more, Visit&& visit) {
  const auto visit_text = [&](std::string_view raw, bool cdata) {
    EventView e;
    e.kind = Kind::kText;
    e.text = raw;
    e.cdata = cdata;
    visit(static_cast<const EventView&>(e));
  };
  const auto visit_tag = [&](std::string_view content) {
    if (!content.empty() && (content[0] == '!' || content[0] == '?')) return;
    EventView e;
    if (!content.empty() && content[0] == '/') {
      e.kind = Kind::kEnd;
      e.name = trim_unicode_ws(content.substr(1));
      visit(static_cast<const EventView&>(e));
      return;
    }
    e.kind = Kind::kStart;
    if (!content.empty() && content.back() == '/') {
      e.self_closing = true;
      content.remove_suffix(1);
    }
    const std::size_t name_end = first_ws(content);
    e.name = content.substr(0, name_end);
    e.attributes = content.substr(name_end);
    e.attributes.remove_prefix(ws_prefix(e.attributes));
    visit(static_cast<const EventView&>(e));
  };

  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) {
      if (more) return ScanEnd{pos, true};
      if (pos < text.size()) visit_text(text.substr(pos), false);
      break;
    }
    if (lt > pos) visit_text(text.substr(pos, lt - pos), false);
    const auto unclosed = [&] { return more ? ScanEnd{lt, true} : ScanEnd{lt, false}; };
    // Both begin "<!", which an element's tag never does.
    const bool markup = lt + 1 < text.size() && text[lt + 1] == '!';
    if (markup && starts_with_at(text, lt, "<![CDATA[")) {
      const std::size_t end = text.find("]]>", lt + 9);
      if (end == std::string_view::npos) return unclosed();
      visit_text(text.substr(lt + 9, end - lt - 9), true);
      pos = end + 3;
      continue;
    }
    if (markup && starts_with_at(text, lt, "<!--")) {
      const std::size_t end = text.find("-->", lt);
      if (end == std::string_view::npos) return unclosed();
      pos = end + 3;
      continue;
    }
    const std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) return unclosed();
    visit_tag(text.substr(lt + 1, gt - lt - 1));
    pos = gt + 1;
  }
  return ScanEnd{text.size(), true};
}

// The whole text's scan: whether it ended with every construct it opened closed.
template <class Visit>
bool scan(std::string_view text, Visit&& visit) {
  return scan_part(text, false, std::forward<Visit>(visit)).clean;
}

// The text to scan: the input itself when it is valid UTF-8, else its repair in `storage`.
std::string_view repaired(std::string_view input, std::string& storage) {
  if (common::is_valid(input)) return input;
  storage = common::decode_lossy(input);
  return storage;
}

// A whole decimal floating-point text ("+1.5", "2", ".5", "3.", "1e-3"); infinities,
// NaN and values beyond a double's range are not durations and read as nothing.
std::optional<double> parse_seconds(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t mantissa = i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  const auto res = std::from_chars(s.data() + mantissa, s.data() + s.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow is a zero; overflow has no finite reading.
    const std::size_t e = s.find_first_of("eE");
    if (e == std::string_view::npos || s[e + 1] != '-') return std::nullopt;
    v = 0;
  } else if (res.ec != std::errc() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

using common::unicode_case::lower;

// Whole milliseconds, halves away from zero. A time too large to be held in
// milliseconds reads as 0 like any other time that is not a usable number, so that
// every duration of the report stays finite (JSON has no infinities to store).
double round_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  return std::isfinite(ms) ? ms : 0.0;
}

// The tags of the open case in the order first offered, each once. A short list is
// searched in place; from kIndexFrom tags on a hash set beside it keeps every offer O(1),
// however many tags one case carries. One list serves every case of a walk in turn.
class TagList {
 public:
  // Offers one tag, which has no JavaScript white space at either end; empty or already
  // present tags are dropped.
  void offer(std::string_view t) {
    if (t.empty()) return;
    if (index_.empty()) {
      for (const auto& have : tags_) {
        if (have == t) return;
      }
      tags_.emplace_back(t);
      if (tags_.size() == kIndexFrom) index_.insert(tags_.begin(), tags_.end());
      return;
    }
    if (!index_.emplace(t).second) return;
    tags_.emplace_back(t);
  }

  // The tags offered since the last take or clear, in order.
  const std::vector<std::string>& list() const { return tags_; }
  void clear() {
    tags_.clear();
    index_.clear();
  }

  // The tags offered since the last take, in a list of just their size; starts over.
  report::List<report::Text> take() {
    report::List<report::Text> out(tags_.begin(), tags_.end());
    tags_.clear();  // keeps its capacity for the next case
    index_.clear();
    return out;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  std::vector<std::string> tags_;
  // Empty while tags_ is shorter than kIndexFrom, else the same strings as tags_.
  common::TextSet index_;
};

struct PendingCase {
  Decoded class_name;
  Decoded name;
  std::string message;
  double time = 0;
  bool failed = false;
  bool skipped = false;
  bool capturing = false;
};

bool is_tag_list_key(std::string_view key) { return key == "tag" || key == "tags" || key == "labels"; }

bool is_test_key_key(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"testkey",   "test_id",     "jira_id",      "test_key",     "xray_key",
                                               "issue_key", "testcase_id", "test_case_id", "xray_test_key"};
  for (const auto k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

void read_property(TagList& tags, const EventView& e) {
  const auto [raw_name, raw_value] = e.attributes_named<2>({"name", "value"});
  if (!raw_name || !raw_value) return;
  const Decoded name(*raw_name), value(*raw_value);
  const std::string_view n = js_trim_quick(name.view());
  const std::string_view v = js_trim_quick(value.view());
  if (n.empty() || v.empty()) return;
  const std::string key = lower(n);
  if (is_tag_list_key(key)) {
    // Pieces between commas and JavaScript white space (which, within ASCII, is the
    // white space of is_ascii_ws).
    std::size_t pos = 0, start = 0;
    while (pos < v.size()) {
      std::size_t next = pos;
      const auto b = static_cast<unsigned char>(v[pos]);
      bool cut;
      if (b < 0x80) {
        ++next;
        cut = b == ',' || is_ascii_ws(b);
      } else {
        cut = common::is_js_trim_char(common::next_code_point(v, next));
      }
      if (cut) {
        tags.offer(v.substr(start, pos - start));
        start = next;
      }
      pos = next;
    }
    tags.offer(v.substr(start));
  } else if (is_test_key_key(key)) {
    tags.offer(v);
  }
}

// Walks the events of one document, or of a piece of one that begins with a case, into
// suites as they are scanned. Views held in the open case point into the scanned text,
// which outlives the walk.
struct Walk {
  std::optional<PendingCase> open;
  TagList tags;  // of the open case
  std::vector<std::string> class_order;
  common::TextMap<report::Suite> suites;
  report::Stats stats;
  // The sum of the cases' times; for a piece after the first, each time instead, to be
  // added on to the sum of the pieces before it in the order of the text (adding the
  // pieces' sums would round differently).
  double total_seconds = 0;
  bool keep_each_time = false;
  std::vector<double> case_seconds;
  // When set, each case goes there instead of into `suites`, and the open case holds its
  // own copies of its names (the text it was read from may go before it is finished).
  FlatReport* flat = nullptr;

  // Turns the open case into a spec of its class's suite and counts it.
  void finish_case() {
    if (!open) return;
    const PendingCase& c = *open;
    if (keep_each_time) {
      case_seconds.push_back(c.time);
    } else {
      total_seconds += c.time;
    }
    const std::string_view cls = c.class_name.view();
    if (flat != nullptr) {
      add_flat(c);
      return;
    }
    auto suite = suites.find(cls);
    if (suite == suites.end()) {
      suite = suites.try_emplace(std::string(cls)).first;
      suite->second.title = cls;
      suite->second.file = std::string(cls);
      class_order.emplace_back(cls);
    }
    // Built in place: a report holds one spec, test and result per case.
    report::Spec& spec = suite->second.specs.emplace_back();
    spec.title = c.name.view();
    spec.ok = !c.failed;
    spec.tags = tags.take();
    report::Test& test = spec.tests.emplace_back();
    report::TestResult& result = test.results.emplace_back();
    result.duration = round_ms(c.time);
    test.expectedStatus = "passed";
    test.projectName = project_name_of(c.name.view());
    if (c.failed) {
      test.status = "unexpected";
      result.status = "failed";
      if (!c.message.empty()) result.errors.push_back(report::TestError{report::Text(open->message)});
      ++stats.unexpected;
    } else if (c.skipped) {
      test.status = "skipped";
      result.status = "skipped";
      ++stats.skipped;
    } else {
      test.status = "expected";
      result.status = "passed";
      ++stats.expected;
    }
    open.reset();
  }

  // finish_case into `flat`.
  void add_flat(const PendingCase& c) {
    FlatReport::SpecFields spec;
    spec.title = c.name.view();
    const std::string project = project_name_of(c.name.view());
    spec.project = project;
    spec.duration_ms = round_ms(c.time);
    spec.tags = &tags.list();
    if (c.failed) {
      spec.outcome = FlatReport::Outcome::kFailed;
      spec.message = c.message;
      ++stats.unexpected;
    } else if (c.skipped) {
      spec.outcome = FlatReport::Outcome::kSkipped;
      ++stats.skipped;
    } else {
      ++stats.expected;
    }
    flat->add(c.class_name.view(), spec);
    tags.clear();
    open.reset();
  }

  void start_case(const EventView& e) {
    finish_case();
    PendingCase& c = open.emplace();
    const auto [cls, name, time] = e.attributes_named<3>({"classname", "name", "time"});
    if (cls) c.class_name = Decoded(*cls);
    if (c.class_name.view().empty()) c.class_name = Decoded("(no class)");
    c.name = Decoded(name ? *name : std::string_view("(unnamed)"));
    if (time) c.time = parse_seconds(Decoded(*time).view()).value_or(0.0);
    if (flat != nullptr) {
      c.class_name.own();
      c.name.own();
    }
    if (e.self_closing) finish_case();
  }

  void on(const EventView& e) {
    if (e.kind == Kind::kStart) {
      if (e.name == "testcase") {
        start_case(e);
      } else if (e.name == "failure" || e.name == "error") {
        if (!open) return;
        open->failed = true;
        if (open->message.empty()) {
          if (const auto m = e.attribute("message")) {
            open->message = js_trim_quick(Decoded(*m).view());
          }
        }
        open->capturing = !e.self_closing && open->message.empty();
      } else if (e.name == "skipped") {
        if (open) open->skipped = true;
      } else if (e.name == "property") {
        if (open) read_property(tags, e);
      } else if (e.name == "testsuite") {
        if (stats.startTime.empty()) {
          if (const auto ts = e.attribute("timestamp")) stats.startTime = Decoded(*ts).view();
        }
      }
    } else if (e.kind == Kind::kEnd) {
      if (e.name == "testcase") {
        finish_case();
      } else if ((e.name == "failure" || e.name == "error") && open) {
        open->capturing = false;
      }
    } else if (open && open->capturing && open->message.empty()) {
      // Blank text leaves the message empty and the capture open, as if it were absent.
      const Decoded text = e.cdata ? Decoded() : Decoded(e.text);
      open->message = js_trim_quick(e.cdata ? e.text : text.view());
    }
  }

  // Takes in the walk of the piece of text that follows this walk's (both finished): its
  // suites after these, a class met in both adding its specs after those already here,
  // which is what one walk over both pieces builds.
  void absorb(Walk&& next) {
    for (const std::string& cls : next.class_order) {
      report::Suite& from = next.suites.find(cls)->second;
      auto [at, added] = suites.try_emplace(cls);
      if (added) {
        at->second = std::move(from);
        class_order.push_back(cls);
        continue;
      }
      report::List<report::Spec>& specs = at->second.specs;
      specs.insert(specs.end(), std::make_move_iterator(from.specs.begin()), std::make_move_iterator(from.specs.end()));
    }
    for (const double seconds : next.case_seconds) total_seconds += seconds;
    if (stats.startTime.empty()) stats.startTime = std::move(next.stats.startTime);
    stats.expected += next.stats.expected;
    stats.unexpected += next.stats.unexpected;
    stats.skipped += next.stats.skipped;
  }
};

// A large report is read in pieces at once, on threads of their own: the text is cut
// just before a case's start tag near each of some even cuts, and one walk over the
// whole text builds what the walks of its pieces build, taken in one after another. A
// walk's state between cases is only its open case, which the next case's start tag
// finishes; a piece ends where its walk would meet that tag. A cut that lands within a
// comment, a CDATA section or a tag (a piece whose scan ends with one of them open) is
// found when its piece is read, and the text is then read whole instead.
constexpr std::size_t kPieceBytes = 160 * 1024;
constexpr std::size_t kMaxPieces = 8;

// How many pieces a text of this size is read in (the cores are asked only of a text
// large enough to cut).
std::size_t pieces_for(std::size_t bytes) {
  const std::size_t by_size = std::min(bytes / kPieceBytes, kMaxPieces);
  if (by_size < 2) return 1;
  return std::min<std::size_t>(by_size, std::max(1U, std::thread::hardware_concurrency()));
}

constexpr std::string_view kCaseOpen = "<testcase";

// Whether the kCaseOpen found at `at` begins a case's start tag as the walk reads one
// (then white space, '>' or "/>").
bool case_tag_at(std::string_view text, std::size_t at) {
  const std::size_t after = at + kCaseOpen.size();
  if (after >= text.size()) return false;
  const auto b = static_cast<unsigned char>(text[after]);
  return is_ascii_ws(b) || b == '>' || (b == '/' && starts_with_at(text, after, "/>"));
}

// Where the pieces begin: 0, then a case's start tag within a piece's length after each
// even cut; fewer where the cases are few or far apart (a text that holds none is looked
// through only that far past each cut).
std::vector<std::size_t> piece_starts(std::string_view text, std::size_t pieces) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < pieces; ++i) {
    std::size_t at = std::max(text.size() / pieces * i, starts.back() + 1);
    const std::string_view near = text.substr(0, std::min(text.size(), at + kPieceBytes));
    while ((at = near.find(kCaseOpen, at)) != std::string_view::npos && !case_tag_at(text, at)) ++at;
    if (at != std::string_view::npos) starts.push_back(at);
  }
  return starts;
}

// The walk of the whole text from those of its pieces, which begin at `starts` (two or
// more); none when a piece before the last did not end cleanly.
std::unique_ptr<Walk> walk_in_pieces(std::string_view text, const std::vector<std::size_t>& starts) {
  const auto piece = [&](std::size_t i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    auto walk = std::make_unique<Walk>();
    walk->keep_each_time = i > 0;
    const bool clean = scan(text.substr(starts[i], end - starts[i]), [&](const EventView& e) { walk->on(e); });
    walk->finish_case();
    // The last piece ends where the text does, as a whole reading would.
    if (!clean && i + 1 < starts.size()) walk.reset();
    return walk;
  };
  // Where no thread can be started, a piece is read when it is needed.
  std::vector<std::future<std::unique_ptr<Walk>>> rest;
  for (std::size_t i = 1; i < starts.size(); ++i) {
    rest.push_back(std::async(std::launch::async | std::launch::deferred, piece, i));
  }
  std::unique_ptr<Walk> whole = piece(0);
  for (auto& next : rest) {
    std::unique_ptr<Walk> walk = next.get();
    if (whole && walk) {
      whole->absorb(std::move(*walk));
    } else {
      whole.reset();
    }
  }
  return whole;
}

}  // namespace

const std::string* Event::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string decode_entities(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (amp != std::string_view::npos) {
    out.append(text, i, amp - i);
    const std::size_t semi = text.find(';', amp + 1);
    if (semi == std::string_view::npos) {
      i = amp;
      break;
    }
    const std::string_view name = text.substr(amp + 1, semi - amp - 1);
    const std::string_view whole = text.substr(amp, semi - amp + 1);
    if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name.size() > 1 && name[0] == '#') {
      std::string_view digits = name.substr(1);
      int base = 10;
      if (digits[0] == 'x' || digits[0] == 'X') {
        base = 16;
        digits.remove_prefix(1);
      }
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      std::uint32_t cp = 0;
      const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
      const bool whole_number = !digits.empty() && res.ec == std::errc() && res.ptr == digits.data() + digits.size();
      if (whole_number && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        common::append(out, cp);
      } else {
        out += whole;
      }
    } else {
      out += whole;
    }
    i = semi + 1;
    amp = text.find('&', i);
  }
  out.append(text, i, std::string_view::npos);
  return out;
}

std::vector<Event> scan_events(std::string_view input) {
  std::string storage;
  std::vector<Event> events;
  scan(repaired(input, storage), [&](const EventView& v) {
    Event e;
    e.kind = v.kind;
    if (v.kind == Kind::kText) {
      e.text = v.cdata ? std::string(v.text) : decode_entities(v.text);
      if (!v.cdata && common::js_is_blank(e.text)) return;
    } else {
      e.name = v.name;
      e.self_closing = v.self_closing;
      each_attribute(v.attributes, [&](std::string_view name, std::string_view value) {
        e.attributes.emplace_back(std::string(name), decode_entities(value));
        return false;
      });
    }
    events.push_back(std::move(e));
  });
  return events;
}

std::string project_name_of(std::string_view name) {
  const std::size_t open = name.rfind('[');
  if (open == std::string_view::npos) return "";
  const std::size_t close = name.find(']', open);
  if (close == std::string_view::npos) return "";
  const std::string_view inner = name.substr(open + 1, close - open - 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = inner.find('-', start);
    const std::string_view part =
        common::js_trim(inner.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (part == "chromium" || part == "firefox" || part == "webkit") return std::string(part);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return std::string(inner);
}

report::Report parse_junit_report(std::string_view text) {
  return parse_junit_report(text, common::time_text::TimePoint(common::time_text::Clock::now()));
}

report::Report parse_junit_report(std::string_view input, common::time_text::TimePoint now) {
  return parse_junit_report(input, now, 0);
}

namespace {

// The report's Stats once the walk is done.
report::Stats finished_stats(Walk& walk, common::time_text::TimePoint now) {
  report::Stats stats = std::move(walk.stats);
  if (stats.startTime.empty()) stats.startTime = common::time_text::rfc3339_utc(now);
  stats.duration = round_ms(walk.total_seconds);
  stats.flaky = 0;
  return stats;
}

}  // namespace

struct JunitStream::State {
  Walk walk;
  FlatReport flat;
  common::time_text::TimePoint now;
  // The text from the first event not yet scanned.
  std::string pending;
  // A part that held no whole event is scanned again only once it has doubled.
  std::size_t scan_from_size = 0;
};

JunitStream::JunitStream(common::time_text::TimePoint now) : state_(std::make_unique<State>()) {
  state_->now = now;
  state_->walk.flat = &state_->flat;
}

JunitStream::~JunitStream() = default;

void JunitStream::feed(std::string_view piece) {
  State& s = *state_;
  s.pending.append(piece);
  if (s.pending.size() < s.scan_from_size) return;
  const ScanEnd end = scan_part(s.pending, true, [&](const EventView& e) { s.walk.on(e); });
  s.pending.erase(0, end.stop);
  s.scan_from_size = end.stop == 0 ? s.pending.size() * 2 : 0;
}

FlatReport JunitStream::finish() {
  State& s = *state_;
  scan_part(s.pending, false, [&](const EventView& e) { s.walk.on(e); });
  s.pending.clear();
  s.walk.finish_case();
  s.flat.stats = finished_stats(s.walk, s.now);
  return std::move(s.flat);
}

report::Report parse_junit_report(std::string_view input, common::time_text::TimePoint now, std::size_t pieces) {
  std::string storage;
  const std::string_view text = repaired(input, storage);
  if (pieces == 0) pieces = pieces_for(text.size());
  Walk walk;
  bool walked = false;
  if (pieces > 1) {
    const std::vector<std::size_t> starts = piece_starts(text, pieces);
    if (starts.size() > 1) {
      if (std::unique_ptr<Walk> read = walk_in_pieces(text, starts)) {
        walk = std::move(*read);
        walked = true;
      }
    }
  }
  if (!walked) {
    scan(text, [&](const EventView& e) { walk.on(e); });
    walk.finish_case();
  }
  report::Report out;
  out.suites.reserve(walk.class_order.size());
  for (const auto& cls : walk.class_order) {
    out.suites.push_back(std::move(walk.suites.find(cls)->second));
  }
  out.stats = finished_stats(walk, now);
  return out;
}

}  // namespace report
