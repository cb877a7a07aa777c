#include "common/json_lex.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/utf8.h"

namespace common {
namespace {

constexpr const char* kControlInString = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits from `from`, all before `limit`.
bool hex4(const char* from, const char* limit, unsigned& out) {
  if (limit - from < 4) return false;
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(from[i]);
    if (h < 0) return false;
    v = v * 16 + static_cast<unsigned>(h);
  }
  out = v;
  return true;
}

// The character a one-letter escape stands for ('"' for `\"`), or 0 for any other letter.
char simple_escape(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

bool is_leading_surrogate(unsigned cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_trailing_surrogate(unsigned cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }
unsigned combine(unsigned hi, unsigned lo) { return 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00); }

void append_run(std::string& out, const char* from, const char* to, bool ascii_only) {
  const std::string_view piece(from, static_cast<std::size_t>(to - from));
  if (ascii_only || common::is_valid(piece)) {
    out.append(piece);
  } else {
    out += common::decode_lossy(piece);
  }
}

// Whether a number token that a double cannot hold is too small (rather than too
// large): the power of ten of its first significant digit, exponent included, is
// negative. Out-of-range tokens are either below the smallest subnormal or above the
// largest double, so the sign of that power decides.
bool underflows(std::string_view token) {
  std::size_t i = token.front() == '-' ? 1 : 0;
  long long magnitude = 0;
  bool found = false;
  std::size_t int_digits = 0;
  while (i < token.size() && is_digit(token[i])) {
    if (!found && token[i] != '0') {
      found = true;
      int_digits = 0;
    }
    if (found) ++int_digits;
    ++i;
  }
  if (found) magnitude = static_cast<long long>(int_digits) - 1;
  if (i < token.size() && token[i] == '.') {
    ++i;
    long long place = -1;
    while (i < token.size() && is_digit(token[i])) {
      if (!found && token[i] != '0') {
        found = true;
        magnitude = place;
      }
      --place;
      ++i;
    }
  }
  if (!found) return true;  // zero cannot overflow
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool negative = i < token.size() && token[i] == '-';
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    long long exponent = 0;
    for (; i < token.size(); ++i) {
      // Saturate: any exponent this large decides the answer by its sign alone.
      if (exponent < 1000000000LL) exponent = exponent * 10 + (token[i] - '0');
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude < 0;
}

}  // namespace

void Lexer::fail_eof(const char* what) const {
  throw Failure{std::string("EOF while parsing ") + what, static_cast<std::size_t>(end_ - begin_)};
}

common::Error Lexer::error_of(const Failure& failure) const {
  std::size_t line = 1, col = 0;
  const std::size_t size = static_cast<std::size_t>(end_ - begin_);
  for (std::size_t i = 0; i < failure.pos && i < size; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return common::Error(failure.what + " at line " + std::to_string(line) + " column " + std::to_string(col));
}

void Lexer::literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (p_ >= end_) fail_eof("a value");
    if (*p_ != word[i]) fail(i == 0 ? "expected value" : "expected ident");
    ++p_;
  }
}

unsigned Lexer::read_hex4() {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ >= end_) fail_eof("a string");
    const int h = hex_value(*p_);
    if (h < 0) fail("invalid escape");
    v = v * 16 + static_cast<unsigned>(h);
    ++p_;
  }
  return v;
}

// The code point of a \u escape whose four digits were just read, with a second escape
// completing a leading surrogate; half a pair is an error. Errors found after the digits
// point at the last digit read.
unsigned Lexer::strict_pair(unsigned first) {
  constexpr const char* kLone = "lone leading surrogate in hex escape";
  if (is_trailing_surrogate(first)) fail_at(kLone, here() - 1);
  if (!is_leading_surrogate(first)) return first;
  if (p_ >= end_) fail_eof("a string");
  if (*p_ != '\\') fail("unexpected end of hex escape");
  ++p_;
  if (p_ >= end_) fail_eof("a string");
  if (*p_ != 'u') fail("unexpected end of hex escape");
  ++p_;
  const unsigned lo = read_hex4();
  if (!is_trailing_surrogate(lo)) fail_at(kLone, here() - 1);
  return combine(first, lo);
}

// At the character after a backslash.
void Lexer::read_escape(std::string& out) {
  if (p_ >= end_) fail_eof("a string");
  const char e = *p_++;
  if (const char simple = simple_escape(e)) {
    out += simple;
    return;
  }
  if (e != 'u') {
    --p_;
    fail("invalid escape");
  }
  unsigned cp = read_hex4();
  if (dialect_.refuse_lone_surrogates) {
    common::append(out, strict_pair(cp));
    return;
  }
  if (is_leading_surrogate(cp)) {
    if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
      const char* save = p_;
      p_ += 2;
      const unsigned lo = read_hex4();
      if (is_trailing_surrogate(lo)) {
        cp = combine(cp, lo);
      } else {
        p_ = save;
        cp = 0xFFFD;
      }
    } else {
      cp = 0xFFFD;
    }
  } else if (is_trailing_surrogate(cp)) {
    cp = 0xFFFD;
  }
  common::append(out, cp);
}

const char* Lexer::text_end(const char* from) const {
  for (;;) {
    from = common::string_stop(from, end_);
    if (from >= end_ || *from != '\\') return from;
    from = end_ - from > 2 ? from + 2 : end_;
  }
}

// Decoding into the string's own buffer: the text of an ASCII string is at least as long
// as what it decodes to (an escape is never shorter than its character), so the string
// is sized once to the text and cut to what was written. Anything this form does not
// decode alone (a byte from 0x80 up, which may decode longer; half a surrogate pair, read
// by the dialect; any error) leaves `out` and the position as they were and answers false.
// A string whose first stop is no escape (a byte from 0x80 up, most often) is given up
// before anything is sized or copied.
bool Lexer::append_ascii_escaped(std::string& out) {
  const char* run_end = common::plain_end(p_, end_);
  if (run_end >= end_ || *run_end != '\\') return false;
  const char* const close = text_end(run_end);
  if (close >= end_ || *close != '"') return false;
  const std::size_t base = out.size();
  out.resize(base + static_cast<std::size_t>(close - p_));
  char* w = out.data() + base;
  const char* s = p_;
  for (;; run_end = common::plain_end(s, close)) {
    std::memcpy(w, s, static_cast<std::size_t>(run_end - s));
    w += run_end - s;
    s = run_end;
    if (s == close || *s != '\\') break;
    // text_end passed each escape whole, so the byte after a backslash is before `close`.
    const char simple = simple_escape(s[1]);
    if (simple != 0) {
      *w++ = simple;
      s += 2;
      continue;
    }
    unsigned cp = 0;
    if (s[1] != 'u' || !hex4(s + 2, close, cp) || is_trailing_surrogate(cp)) break;
    if (is_leading_surrogate(cp)) {
      const char* t = s + 6;
      unsigned lo = 0;
      if (close - t < 2 || t[0] != '\\' || t[1] != 'u' || !hex4(t + 2, close, lo) || !is_trailing_surrogate(lo)) {
        break;
      }
      cp = combine(cp, lo);
      s += 6;
    }
    s += 6;
    w = common::write_utf8(w, cp);
  }
  if (s != close) {
    out.resize(base);
    return false;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  p_ = close + 1;
  return true;
}

void Lexer::append_string(std::string& out) {
  ++p_;  // opening quote
  if (append_ascii_escaped(out)) return;
  const char* run = p_;
  bool ascii = true;
  bool reserved = false;
  for (;;) {
    // Once a byte from 0x80 up is met, the rest of the run is checked as UTF-8 when it
    // is appended, so the scan only looks for its end.
    p_ = ascii ? common::plain_end(p_, end_) : common::string_stop(p_, end_);
    if (p_ >= end_) fail_eof("a string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      append_run(out, run, p_, ascii);
      ++p_;
      return;
    }
    if (c >= 0x80) {
      ascii = false;
      continue;
    }
    if (c < 0x20) fail(kControlInString);
    if (!reserved) {
      // The first escape: the decoded string is about as long as its text (shorter
      // unless bytes are replaced), so one allocation holds it instead of a few.
      reserved = true;
      out.reserve(out.size() + static_cast<std::size_t>(text_end(p_) - run));
    }
    append_run(out, run, p_, ascii);
    ascii = true;
    ++p_;
    read_escape(out);
    run = p_;
  }
}

void Lexer::skip_string() {
  ++p_;
  for (;;) {
    p_ = common::string_stop(p_, end_);
    if (p_ >= end_) fail_eof("a string");
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return;
    }
    if (static_cast<unsigned char>(c) < 0x20) fail(kControlInString);
    ++p_;  // backslash
    if (p_ >= end_) fail_eof("a string");
    const char e = *p_++;
    if (simple_escape(e) != 0) continue;
    if (e != 'u') {
      --p_;
      fail("invalid escape");
    }
    read_hex4();
  }
}

std::string_view Lexer::number_token_general(bool& is_float) {
  const char* start = p_;
  if (*p_ == '-') ++p_;
  if (p_ >= end_) fail_eof("a value");
  if (*p_ == '0') {
    ++p_;
    if (dialect_.refuse_digit_after_zero && p_ < end_ && is_digit(*p_)) fail("invalid number");
  } else if (*p_ >= '1' && *p_ <= '9') {
    p_ = common::digits_end(p_ + 1, end_);
  } else {
    fail("invalid number");
  }
  is_float = false;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ >= end_) fail_eof("a value");
    if (!is_digit(*p_)) fail("invalid number");
    p_ = common::digits_end(p_ + 1, end_);
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) fail_eof("a value");
    if (!is_digit(*p_)) fail("invalid number");
    p_ = common::digits_end(p_ + 1, end_);
  }
  const std::string_view token(start, static_cast<std::size_t>(p_ - start));
  // A value beyond the range of a double has no reading anywhere in the program; refuse
  // it even where the value itself is skipped. Integers of up to 18 digits always fit.
  if (is_float || token.size() > 18) {
    double d = 0;
    const auto res = std::from_chars(token.data(), token.data() + token.size(), d);
    const std::size_t at = static_cast<std::size_t>(start - begin_) + 1;
    if (res.ec == std::errc::result_out_of_range) {
      if (!underflows(token)) fail_at("number out of range", at);
    } else if (res.ec != std::errc() || !std::isfinite(d)) {
      fail_at("number out of range", at);
    }
  }
  return token;
}

double token_double(std::string_view token) {
  double d = 0;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), d);
  if (res.ec == std::errc::result_out_of_range) d = token.front() == '-' ? -0.0 : 0.0;
  return d;
}

}  // namespace common
