/*
 * Turns JSON text into a Json tree by recursive descent over the lexer's p_ and end_. parse_value
 * picks a branch from one byte, and the array and object branches call it back, one level deeper,
 * for what they hold. path_ follows the value being read, so that a repeated key can be recorded
 * with the path of its object. A failure at any depth unwinds as an exception to parse_document,
 * which turns it into the returned error.
 */
#include "common/json_read.h"

#include <charconv>
#include <unordered_set>
#include <vector>

#include "common/json_lex.h"

namespace common {
namespace {

using common::Json;

// Only the surrogate rule is the caller's to choose; the digit rule is set for every read.
common::Dialect dialect_of(const Options& options) {
  common::Dialect d;
  d.refuse_lone_surrogates = options.refuse_lone_surrogates;
  d.refuse_digit_after_zero = true;
  return d;
}

class Parser : public common::Lexer {
 public:
  Parser(std::string_view text, const Options& options, Duplicates& dups)
      : common::Lexer(text, dialect_of(options)), options_(options), dups_(dups) {}

  Json parse_root() {
    skip_ws();
    Json v = parse_value(0);
    skip_ws();
    if (p_ != end_) fail("trailing characters");
    return v;
  }

 private:
  // Callers have skipped white space, so the first byte decides the kind. Only containers add to
  // the depth: a root array is at depth 1.
  Json parse_value(std::size_t depth) {
    if (p_ >= end_) fail_eof("a value");
    switch (*p_) {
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
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number();
        fail("expected value");
    }
  }

  // Integers are tried first, with the double as fallback: 18446744073709551615 fits the unsigned
  // form, while 18446744073709551616 makes from_chars report a range error and goes on to
  // token_double.
  Json parse_number() {
    bool is_float = false;
    const std::string_view token = number_token(is_float);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (!is_float) {
      if (token.front() == '-') {
        std::int64_t v;
        // An integer has no negative zero, so -0 becomes a double to keep its sign.
        if (std::from_chars(first, last, v).ec == std::errc()) return v == 0 ? Json(-0.0) : Json(v);
      } else {
        std::uint64_t v;
        if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
      }
    }
    return Json(common::token_double(token));
  }

  std::string parse_string() {
    std::string out;
    append_string(out);
    return out;
  }

  // With max_depth 2, [[1]] is read, but the third bracket of [[[1]]] is refused before any
  // further recursion.
  void check_depth(std::size_t depth) {
    if (depth > options_.max_depth) fail("recursion limit exceeded");
  }

  Json parse_array(std::size_t depth) {
    check_depth(depth);
    ++p_;
    Json arr = Json::array();
    skip_ws();
    if (p_ >= end_) fail_eof("a list");
    if (*p_ == ']') {
      ++p_;
      return arr;
    }
    for (std::size_t index = 0;; ++index) {
      // The index stays on path_ only while its element is read; without the pop, later paths
      // would carry stale segments.
      path_.push_back(std::to_string(index));
      arr.push_back(parse_value(depth));
      path_.pop_back();
      skip_ws();
      if (p_ >= end_) fail_eof("a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        // Text that runs out after the comma is left to the next parse_value, which reports the
        // missing value.
        if (p_ < end_ && *p_ == ']') fail("trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return arr;
      }
      fail("expected `,` or `]`");
    }
  }

  Json parse_object(std::size_t depth) {
    check_depth(depth);
    ++p_;
    Json obj = Json::object();
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return obj;
    }
    // Linear lookups of the ordered map are fine for small objects; large ones keep a set.
    std::unordered_set<std::string> seen;
    for (bool first = true;; first = false) {
      // After a comma a member must follow: running out there is a missing value.
      if (p_ >= end_) fail_eof(first ? "an object" : "a value");
      if (*p_ != '"') fail("key must be a string");
      std::string key = parse_string();
      skip_ws();
      if (p_ >= end_) fail_eof("an object");
      if (*p_ != ':') fail("expected `:`");
      ++p_;
      skip_ws();
      // Pushed as a copy, since the key is needed again once its value is read.
      path_.push_back(key);
      Json value = parse_value(depth);
      path_.pop_back();
      bool repeated;
      if (obj.size() < 16) {
        repeated = obj.contains(key);
        // The 16th distinct key is about to go in: the set takes the 15 held keys and this one,
        // and from then on mirrors the object. A repeat at size 15 leaves the object at 15 and the
        // set empty.
        if (obj.size() == 15 && !repeated) {
          for (auto it = obj.begin(); it != obj.end(); ++it) seen.insert(it.key());
          seen.insert(key);
        }
      } else {
        repeated = !seen.insert(key).second;
      }
      if (repeated) {
        // path_ has already dropped this key, so the path names the enclosing object:
        // {"a":{"b":1,"b":2}} records ("/a", "b").
        dups_.emplace(current_path(), key);
        obj[key] = std::move(value);
      } else {
        obj.emplace(std::move(key), std::move(value));
      }
      skip_ws();
      if (p_ >= end_) fail_eof("an object");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == '}') fail("trailing comma");
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return obj;
      }
      fail("expected `,` or `}`");
    }
  }

  // Runs only when a repeat is found; path_ holds raw segments, which child_path escapes here.
  std::string current_path() const {
    std::string p;
    for (const auto& seg : path_) p = child_path(p, seg);
    return p;
  }

  const Options& options_;
  Duplicates& dups_;
  // Keys and indices from the root to the value being read (for duplicate reports).
  std::vector<std::string> path_;
};

}  // namespace

common::Result<Document> parse_document(std::string_view text, const Options& options) {
  Document doc;
  // The parser fills doc.duplicates through a reference, so doc must be declared before it.
  Parser parser(text, options, doc.duplicates);
  try {
    doc.value = parser.parse_root();
  } catch (const common::Failure& f) {
    return parser.error_of(f);
  }
  return doc;
}

// Repeats go unreported here: the duplicates are dropped with the Document and the last value
// stands.
common::Result<common::Json> parse(std::string_view text, const Options& options) {
  auto doc = parse_document(text, options);
  if (!doc.ok()) return std::move(doc).error();
  return std::move(doc->value);
}

// One pass over the key, so the tilde of an added escape is not escaped again: a/b~c below the
// root gives /a~1b~0c.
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

std::string child_path(const std::string& parent, std::size_t index) { return parent + "/" + std::to_string(index); }

}  // namespace common
