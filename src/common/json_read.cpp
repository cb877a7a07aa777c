#include "common/json_read.h"

#include <charconv>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "common/utf8.h"

namespace json_read {
namespace {

using common::Error;
using common::Json;

struct Failure {
  std::string what;
  std::size_t pos;
};

class Parser {
 public:
  Parser(std::string_view text, const Options& options, Duplicates& dups)
      : s_(text), options_(options), dups_(dups) {}

  Json parse_root() {
    skip_ws();
    Json v = parse_value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("trailing characters");
    return v;
  }

  std::string position_text(std::size_t pos) const {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < pos && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
  }

 private:
  [[noreturn]] void fail(std::string what) { throw Failure{std::move(what), pos_ + 1}; }
  [[noreturn]] void fail_eof(const char* what) {
    throw Failure{std::string("EOF while parsing ") + what, s_.size()};
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  Json parse_value(std::size_t depth) {
    if (pos_ >= s_.size()) fail_eof("a value");
    switch (s_[pos_]) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"':
        return Json(parse_string());
      case 't':
        literal("true");
        return Json(true);
      case 'f':
        literal("false");
        return Json(false);
      case 'n':
        literal("null");
        return Json(nullptr);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return parse_number();
        fail("expected value");
    }
  }

  void literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size()) fail_eof("a value");
      if (s_[pos_] != word[i]) fail(i == 0 ? "expected value" : "expected ident");
      ++pos_;
    }
  }

  Json parse_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= s_.size()) fail_eof("a value");
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') fail("invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      fail("invalid number");
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size()) fail_eof("a value");
      if (s_[pos_] < '0' || s_[pos_] > '9') fail("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) fail_eof("a value");
      if (s_[pos_] < '0' || s_[pos_] > '9') fail("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      if (negative) {
        std::int64_t v;
        if (std::from_chars(first, last, v).ec == std::errc()) return v == 0 ? Json(-0.0) : Json(v);
      } else {
        std::uint64_t v;
        if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
      }
    }
    double d = 0;
    const auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow has no double.
      bool big = false;
      for (const char* p = first; p < last; ++p) {
        if (*p == 'e' || *p == 'E') {
          big = p[1] != '-';
          break;
        }
        if (p == last - 1) big = true;
      }
      if (big) {
        pos_ = start;
        fail("number out of range");
      }
      d = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || !std::isfinite(d)) {
      pos_ = start;
      fail("number out of range");
    }
    return Json(d);
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  unsigned read_hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) fail_eof("a string");
      const int h = hex_value(s_[pos_]);
      if (h < 0) fail("invalid escape");
      v = v * 16 + static_cast<unsigned>(h);
      ++pos_;
    }
    return v;
  }

  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    std::size_t run = pos_;
    bool raw_valid = true;
    for (;;) {
      if (pos_ >= s_.size()) fail_eof("a string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        append_raw(out, run, raw_valid);
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) raw_valid = false;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      append_raw(out, run, raw_valid);
      raw_valid = true;
      ++pos_;
      if (pos_ >= s_.size()) fail_eof("a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = read_hex4();
          if (options_.refuse_lone_surrogates) {
            utf8::append(out, strict_surrogates(cp));
            break;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              const std::size_t save = pos_;
              pos_ += 2;
              const unsigned lo = read_hex4();
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          utf8::append(out, cp);
          break;
        }
        default:
          --pos_;
          fail("invalid escape");
      }
      run = pos_;
    }
  }

  // The code point of a \u escape whose four digits were just read, with a second escape
  // completing a leading surrogate; half a pair is an error.
  unsigned strict_surrogates(unsigned cp) {
    // Errors found after the digits point at the last digit read.
    const auto fail_here = [this](const char* what) { throw Failure{what, pos_}; };
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
    if (cp < 0xD800 || cp > 0xDBFF) return cp;
    if (pos_ >= s_.size()) fail_eof("a string");
    if (s_[pos_] != '\\') fail("unexpected end of hex escape");
    ++pos_;
    if (pos_ >= s_.size()) fail_eof("a string");
    if (s_[pos_] != 'u') fail("unexpected end of hex escape");
    ++pos_;
    const unsigned lo = read_hex4();
    if (lo < 0xDC00 || lo > 0xDFFF) fail_here("lone leading surrogate in hex escape");
    return 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }

  void append_raw(std::string& out, std::size_t run, bool ascii_only) {
    const std::string_view piece = s_.substr(run, pos_ - run);
    if (ascii_only || utf8::is_valid(piece)) {
      out.append(piece);
    } else {
      out += utf8::decode_lossy(piece);
    }
  }

  void check_depth(std::size_t depth) {
    if (depth > options_.max_depth) fail("recursion limit exceeded");
  }

  Json parse_array(std::size_t depth) {
    check_depth(depth);
    ++pos_;
    Json arr = Json::array();
    skip_ws();
    if (pos_ >= s_.size()) fail_eof("a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return arr;
    }
    for (std::size_t index = 0;; ++index) {
      path_.push_back(std::to_string(index));
      arr.push_back(parse_value(depth));
      path_.pop_back();
      skip_ws();
      if (pos_ >= s_.size()) fail_eof("a list");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') fail("trailing comma");
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      fail("expected `,` or `]`");
    }
  }

  Json parse_object(std::size_t depth) {
    check_depth(depth);
    ++pos_;
    Json obj = Json::object();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return obj;
    }
    // Linear lookups of the ordered map are fine for small objects; large ones keep a set.
    std::unordered_set<std::string> seen;
    for (bool first = true;; first = false) {
      // After a comma a member must follow: running out there is a missing value.
      if (pos_ >= s_.size()) fail_eof(first ? "an object" : "a value");
      if (s_[pos_] != '"') fail("key must be a string");
      std::string key = parse_string();
      skip_ws();
      if (pos_ >= s_.size()) fail_eof("an object");
      if (s_[pos_] != ':') fail("expected `:`");
      ++pos_;
      skip_ws();
      path_.push_back(key);
      Json value = parse_value(depth);
      path_.pop_back();
      bool repeated;
      if (obj.size() < 16) {
        repeated = obj.contains(key);
        if (obj.size() == 15 && !repeated) {
          for (auto it = obj.begin(); it != obj.end(); ++it) seen.insert(it.key());
          seen.insert(key);
        }
      } else {
        repeated = !seen.insert(key).second;
      }
      if (repeated) {
        dups_.emplace(current_path(), key);
        obj[key] = std::move(value);
      } else {
        obj.emplace(std::move(key), std::move(value));
      }
      skip_ws();
      if (pos_ >= s_.size()) fail_eof("an object");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') fail("trailing comma");
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return obj;
      }
      fail("expected `,` or `}`");
    }
  }

  std::string current_path() const {
    std::string p;
    for (const auto& seg : path_) p = child_path(p, seg);
    return p;
  }

  std::string_view s_;
  const Options& options_;
  Duplicates& dups_;
  std::size_t pos_ = 0;
  // Keys and indices from the root to the value being read (for duplicate reports).
  std::vector<std::string> path_;
};

}  // namespace

common::Result<Document> parse_document(std::string_view text, const Options& options) {
  Document doc;
  Parser parser(text, options, doc.duplicates);
  try {
    doc.value = parser.parse_root();
  } catch (const Failure& f) {
    return Error(f.what + parser.position_text(f.pos));
  }
  return doc;
}

common::Result<common::Json> parse(std::string_view text, const Options& options) {
  auto doc = parse_document(text, options);
  if (!doc.ok()) return std::move(doc).error();
  return std::move(doc->value);
}

std::string child_path(const std::string& parent, std::string_view key) {
  std::string out = parent;
  out += '/';
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string child_path(const std::string& parent, std::size_t index) {
  return parent + "/" + std::to_string(index);
}

}  // namespace json_read
