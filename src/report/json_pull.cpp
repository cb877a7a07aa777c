#include "report/json_pull.h"

#include <array>
#include <charconv>
#include <cmath>

#include "common/utf8.h"

namespace json_pull {
namespace {

// Bytes that a string run can pass over without a closer look: printable ASCII other
// than the quotation mark and the backslash.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = make_plain_table();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_run(std::string& out, const char* from, const char* to, bool ascii_only) {
  const std::string_view piece(from, static_cast<std::size_t>(to - from));
  if (ascii_only || utf8::is_valid(piece)) {
    out.append(piece);
  } else {
    out += utf8::decode_lossy(piece);
  }
}

}  // namespace

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kObject: return "map";
    case Kind::kArray: return "sequence";
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kTrue:
    case Kind::kFalse: return "boolean";
    case Kind::kNull: return "null";
  }
  return "value";
}

void Reader::fail_eof(const char* what) const {
  throw Failure{std::string("EOF while parsing ") + what,
                static_cast<std::size_t>(end_ - begin_)};
}

common::Error Reader::error_of(const Failure& failure) const {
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
  return common::Error(failure.what + " at line " + std::to_string(line) + " column " +
                       std::to_string(col));
}

void Reader::literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (p_ >= end_) fail_eof("a value");
    if (*p_ != word[i]) fail(i == 0 ? "expected value" : "expected ident");
    ++p_;
  }
}

void Reader::read_key(std::string_view& key) {
  if (p_ >= end_) fail_eof("an object");
  if (*p_ != '"') fail("key must be a string");
  // Keys are short and almost never escaped: hand out a view of the text when possible.
  const char* start = p_ + 1;
  const char* q = start;
  while (q < end_ && kPlain[static_cast<unsigned char>(*q)]) ++q;
  if (q < end_ && *q == '"') {
    key = std::string_view(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
  } else {
    key_scratch_.clear();
    append_string(key_scratch_);
    key = key_scratch_;
  }
  skip_ws();
  if (p_ >= end_) fail_eof("an object");
  if (*p_ != ':') fail("expected `:`");
  ++p_;
}

unsigned Reader::read_hex4() {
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

// At the character after a backslash.
void Reader::read_escape(std::string& out) {
  if (p_ >= end_) fail_eof("a string");
  const char e = *p_++;
  switch (e) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': {
      unsigned cp = read_hex4();
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
          const char* save = p_;
          p_ += 2;
          const unsigned lo = read_hex4();
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            p_ = save;
            cp = 0xFFFD;
          }
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      utf8::append(out, cp);
      return;
    }
    default:
      --p_;
      fail("invalid escape");
  }
}

void Reader::append_string(std::string& out) {
  ++p_;  // opening quote
  const char* run = p_;
  bool ascii = true;
  for (;;) {
    while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ >= end_) fail_eof("a string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      append_run(out, run, p_, ascii);
      ++p_;
      return;
    }
    if (c >= 0x80) {
      ascii = false;
      ++p_;
      continue;
    }
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    append_run(out, run, p_, ascii);
    ascii = true;
    ++p_;
    read_escape(out);
    run = p_;
  }
}

void Reader::skip_string() {
  ++p_;
  for (;;) {
    while (p_ < end_ && (kPlain[static_cast<unsigned char>(*p_)] ||
                         static_cast<unsigned char>(*p_) >= 0x80)) {
      ++p_;
    }
    if (p_ >= end_) fail_eof("a string");
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++p_;  // backslash
    if (p_ >= end_) fail_eof("a string");
    const char e = *p_++;
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        read_hex4();
        break;
      default:
        --p_;
        fail("invalid escape");
    }
  }
}

std::string_view Reader::read_number_token() {
  const char* start = p_;
  if (*p_ == '-') ++p_;
  if (p_ >= end_) fail_eof("a value");
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    fail("invalid number");
  }
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ >= end_) fail_eof("a value");
    if (!is_digit(*p_)) fail("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) fail_eof("a value");
    if (!is_digit(*p_)) fail("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  const std::string_view token(start, static_cast<std::size_t>(p_ - start));
  // A value beyond the range of a double has no reading anywhere in the program; refuse
  // it even where the value itself is skipped, as the generic reader does.
  if (is_float || token.size() > 18) {
    double d = 0;
    const auto res = std::from_chars(token.data(), token.data() + token.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      const std::size_t e = token.find_first_of("eE");
      const bool underflow = e != std::string_view::npos && token[e + 1] == '-';
      if (!underflow) fail_at("number out of range", static_cast<std::size_t>(start - begin_) + 1);
    } else if (res.ec != std::errc() || !std::isfinite(d)) {
      fail_at("number out of range", static_cast<std::size_t>(start - begin_) + 1);
    }
  }
  return token;
}

double Reader::read_double() {
  const std::string_view token = read_number_token();
  double d = 0;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), d);
  if (res.ec == std::errc::result_out_of_range) d = token.front() == '-' ? -0.0 : 0.0;
  return d;
}

void Reader::skip_value() {
  switch (peek()) {
    case Kind::kObject: {
      enter_object();
      std::string_view key;
      for (bool more = first_key(key); more; more = next_key(key)) skip_value();
      return;
    }
    case Kind::kArray:
      enter_array();
      for (bool more = first_element(); more; more = next_element()) skip_value();
      return;
    case Kind::kString:
      skip_string();
      return;
    case Kind::kNumber:
      read_number_token();
      return;
    case Kind::kTrue:
      literal("true");
      return;
    case Kind::kFalse:
      literal("false");
      return;
    case Kind::kNull:
      literal("null");
      return;
  }
}

}  // namespace json_pull
