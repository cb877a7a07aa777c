#include "report/junit.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "common/utf8.h"
#include "config/js_trim.h"

namespace adapters::junit {
namespace {

using Kind = Event::Kind;

// Characters with the Unicode White_Space property.
bool is_unicode_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Byte length of the leading Unicode white space.
std::size_t ws_prefix(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_unicode_ws(utf8::next_code_point(s, next))) break;
    pos = next;
  }
  return pos;
}

// Byte offset of the first Unicode white-space character, or the length.
std::size_t first_ws(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (is_unicode_ws(utf8::next_code_point(s, next))) return pos;
    pos = next;
  }
  return s.size();
}

std::string_view trim_unicode_ws(std::string_view s) {
  s.remove_prefix(ws_prefix(s));
  // Trailing: walk forward and remember the end of the last non-white character.
  std::size_t pos = 0, keep = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_unicode_ws(utf8::next_code_point(s, next))) keep = next;
    pos = next;
  }
  return s.substr(0, keep);
}

// Appends the text event of raw character data unless it is blank once decoded.
void push_text(std::vector<Event>& events, std::string_view raw) {
  std::string decoded = decode_entities(raw);
  if (auth::js_is_blank(decoded)) return;
  Event e;
  e.kind = Kind::kText;
  e.text = std::move(decoded);
  events.push_back(std::move(e));
}

void read_attributes(std::string_view s, Event& e) {
  for (;;) {
    const std::size_t eq = s.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view name = trim_unicode_ws(s.substr(0, eq));
    std::string_view after = s.substr(eq + 1);
    after.remove_prefix(ws_prefix(after));
    if (after.empty() || (after[0] != '"' && after[0] != '\'')) return;
    const std::size_t close = after.find(after[0], 1);
    if (close == std::string_view::npos) return;
    if (!name.empty()) {
      e.attributes.emplace_back(std::string(name), decode_entities(after.substr(1, close - 1)));
    }
    s = after.substr(close + 1);
  }
}

void push_tag_event(std::vector<Event>& events, std::string_view content) {
  if (!content.empty() && (content[0] == '!' || content[0] == '?')) return;
  Event e;
  if (!content.empty() && content[0] == '/') {
    e.kind = Kind::kEnd;
    e.name = std::string(trim_unicode_ws(content.substr(1)));
    events.push_back(std::move(e));
    return;
  }
  e.kind = Kind::kStart;
  if (!content.empty() && content.back() == '/') {
    e.self_closing = true;
    content.remove_suffix(1);
  }
  const std::size_t name_end = first_ws(content);
  e.name = std::string(content.substr(0, name_end));
  std::string_view rest = content.substr(name_end);
  rest.remove_prefix(ws_prefix(rest));
  read_attributes(rest, e);
  events.push_back(std::move(e));
}

bool starts_with_at(std::string_view s, std::size_t pos, std::string_view prefix) {
  return s.size() - pos >= prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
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

std::string lower_case(std::string_view s) {
  bool ascii = true;
  for (const char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

double round_ms(double seconds) { return std::round(seconds * 1000.0); }

struct PendingCase {
  std::string class_name;
  std::string name;
  std::string message;
  std::vector<std::string> tags;
  double time = 0;
  bool failed = false;
  bool skipped = false;
  bool capturing = false;
};

// Offers one tag to a case: trimmed; empty or already present tags are dropped.
void push_tag(PendingCase& c, std::string_view tag) {
  const std::string_view t = auth::js_trim(tag);
  if (t.empty()) return;
  for (const auto& have : c.tags) {
    if (have == t) return;
  }
  c.tags.emplace_back(t);
}

bool is_tag_list_key(std::string_view key) {
  return key == "tag" || key == "tags" || key == "labels";
}

bool is_test_key_key(std::string_view key) {
  static constexpr std::string_view kKeys[] = {
      "testkey",     "test_id",      "jira_id",      "test_key",     "xray_key",
      "issue_key",   "testcase_id",  "test_case_id", "xray_test_key"};
  for (const auto k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

void read_property(PendingCase& c, const Event& e) {
  const std::string* name = e.attribute("name");
  const std::string* value = e.attribute("value");
  if (name == nullptr || value == nullptr) return;
  const std::string_view n = auth::js_trim(*name);
  const std::string_view v = auth::js_trim(*value);
  if (n.empty() || v.empty()) return;
  const std::string key = lower_case(n);
  if (is_tag_list_key(key)) {
    // Pieces between commas and JavaScript white space.
    std::size_t pos = 0, start = 0;
    while (pos < v.size()) {
      std::size_t next = pos;
      const char32_t cp = utf8::next_code_point(v, next);
      if (cp == U',' || auth::is_js_trim_char(cp)) {
        push_tag(c, v.substr(start, pos - start));
        start = next;
      }
      pos = next;
    }
    push_tag(c, v.substr(start));
  } else if (is_test_key_key(key)) {
    push_tag(c, v);
  }
}

struct Walk {
  std::optional<PendingCase> open;
  std::vector<std::string> class_order;
  std::unordered_map<std::string, report::Suite> suites;
  report::Stats stats;
  double total_seconds = 0;

  // Turns the open case into a spec of its class's suite and counts it.
  void finish_case() {
    if (!open) return;
    PendingCase c = std::move(*open);
    open.reset();
    total_seconds += c.time;
    report::TestResult result;
    result.duration = round_ms(c.time);
    report::Test test;
    test.expectedStatus = "passed";
    test.projectName = project_name_of(c.name);
    if (c.failed) {
      test.status = "unexpected";
      result.status = "failed";
      if (!c.message.empty()) result.errors.push_back(report::TestError{c.message});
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
    test.results.push_back(std::move(result));
    report::Spec spec;
    spec.title = std::move(c.name);
    spec.ok = !c.failed;
    spec.tests.push_back(std::move(test));
    spec.tags = std::move(c.tags);
    auto [it, inserted] = suites.try_emplace(c.class_name);
    if (inserted) {
      it->second.title = c.class_name;
      it->second.file = c.class_name;
      class_order.push_back(c.class_name);
    }
    it->second.specs.push_back(std::move(spec));
  }

  void start_case(const Event& e) {
    finish_case();
    PendingCase c;
    const std::string* cls = e.attribute("classname");
    c.class_name = (cls != nullptr && !cls->empty()) ? *cls : "(no class)";
    const std::string* name = e.attribute("name");
    c.name = name != nullptr ? *name : "(unnamed)";
    if (const std::string* t = e.attribute("time")) c.time = parse_seconds(*t).value_or(0.0);
    open = std::move(c);
    if (e.self_closing) finish_case();
  }

  void on(const Event& e) {
    if (e.kind == Kind::kStart) {
      if (e.name == "testcase") {
        start_case(e);
      } else if (e.name == "failure" || e.name == "error") {
        if (!open) return;
        open->failed = true;
        if (open->message.empty()) {
          if (const std::string* m = e.attribute("message")) open->message = auth::js_trim(*m);
        }
        open->capturing = !e.self_closing && open->message.empty();
      } else if (e.name == "skipped") {
        if (open) open->skipped = true;
      } else if (e.name == "property") {
        if (open) read_property(*open, e);
      } else if (e.name == "testsuite") {
        if (stats.startTime.empty()) {
          if (const std::string* ts = e.attribute("timestamp")) stats.startTime = *ts;
        }
      }
    } else if (e.kind == Kind::kEnd) {
      if (e.name == "testcase") {
        finish_case();
      } else if ((e.name == "failure" || e.name == "error") && open) {
        open->capturing = false;
      }
    } else if (open && open->capturing && open->message.empty()) {
      open->message = auth::js_trim(e.text);
    }
  }
};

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
      const bool whole_number = !digits.empty() && res.ec == std::errc() &&
                                res.ptr == digits.data() + digits.size();
      if (whole_number && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        utf8::append(out, cp);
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
  std::string repaired;
  if (!utf8::is_valid(input)) {
    repaired = utf8::decode_lossy(input);
    input = repaired;
  }
  const std::string_view text = input;
  std::vector<Event> events;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) {
      if (pos < text.size()) push_text(events, text.substr(pos));
      break;
    }
    if (lt > pos) push_text(events, text.substr(pos, lt - pos));
    if (starts_with_at(text, lt, "<![CDATA[")) {
      const std::size_t end = text.find("]]>", lt + 9);
      if (end == std::string_view::npos) break;
      Event e;
      e.kind = Kind::kText;
      e.text = std::string(text.substr(lt + 9, end - lt - 9));
      events.push_back(std::move(e));
      pos = end + 3;
      continue;
    }
    if (starts_with_at(text, lt, "<!--")) {
      const std::size_t end = text.find("-->", lt);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    const std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    push_tag_event(events, text.substr(lt + 1, gt - lt - 1));
    pos = gt + 1;
  }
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
        auth::js_trim(inner.substr(start, dash == std::string_view::npos ? std::string_view::npos
                                                                          : dash - start));
    if (part == "chromium" || part == "firefox" || part == "webkit") return std::string(part);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return std::string(inner);
}

report::Report parse_junit_report(std::string_view text) {
  return parse_junit_report(text, time_text::TimePoint(time_text::Clock::now()));
}

report::Report parse_junit_report(std::string_view text, time_text::TimePoint now) {
  Walk walk;
  for (const Event& e : scan_events(text)) walk.on(e);
  walk.finish_case();
  report::Report out;
  out.suites.reserve(walk.class_order.size());
  for (const auto& cls : walk.class_order) out.suites.push_back(std::move(walk.suites[cls]));
  out.stats = std::move(walk.stats);
  if (out.stats.startTime.empty()) out.stats.startTime = time_text::rfc3339_utc(now);
  out.stats.duration = round_ms(walk.total_seconds);
  out.stats.flaky = 0;
  return out;
}

}  // namespace adapters::junit
