// A strict, streaming JSON reader that hands out one token at a time.
//
// Record readers that must not build a generic document first (the report tree is read
// at hundreds of megabytes a second) walk the text with this reader and fill their
// records directly. It enforces the whole JSON grammar (RFC 8259) on everything it
// passes over, skipped values included, so a document that reads is always well-formed.
// Strings holding invalid UTF-8 are decoded lossily (U+FFFD), lone surrogate escapes too.
// Nesting is counted over the whole document: opening a container at a depth above
// `max_depth` fails, so hostile input cannot exhaust the stack.
//
// The characters (white space, literals, strings, numbers) are read by json_lex's Lexer,
// shared with the document reader; failures are thrown as common::Failure inside a
// read, and the public entry points of the modules that use this reader catch it and
// return a common::Error built by error_of, which names the problem and the line and
// column ("... at line 3 column 7"). Failure never leaves such a module. One Reader serves
// one thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json_lex.h"

namespace report {

enum class Kind { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

// How a value of the kind is named in messages: "map", "sequence", "string", ...
const char* kind_name(Kind kind);

// The members of the objects of one record type as the reader last met them: for each
// place in such an object (its first member, its second, ...), the bytes from the opening
// brace or the comma through the key's colon, and what the record reader made of that
// key (its field). Pretty-printed records of one type repeat these bytes exactly, and
// equal bytes are the same key read the same way, so a member whose bytes match is
// passed with one comparison instead of being scanned. Learnt only from members that
// window_key reads (plain keys); a member that does not match is read as usual. Plain
// data; one per record type and thread.
struct KeyLines {
  static constexpr std::size_t kPlaces = 16;
  static constexpr std::size_t kBytes = 48;
  struct Line {
    char bytes[kBytes];
    // One bit per byte of `bytes` that is part of the line.
    std::uint64_t mask;
    // The line's length, 0 while nothing was learnt at this place.
    std::uint8_t length;
    std::uint8_t key_at;
    std::uint8_t key_size;
    std::int8_t field;
    // The plain string value last read after a key at this place: its bytes from the
    // colon through the closing quote (`value_length` of them, 0 while none was learnt)
    // and where its content starts.
    std::uint8_t value_length;
    std::uint8_t value_at;
    char value[16];
  };
  Line lines[kPlaces];
};

class Reader : public common::Lexer {
 public:
  Reader(std::string_view text, std::size_t max_depth)
      : common::Lexer(text, common::Dialect{}), max_depth_(max_depth) {}

  // The kind of the next value, after skipping white space. Fails at the end of the text
  // and on a character that cannot start a value.
  Kind peek() {
    skip_ws();
    if (p_ >= end_) fail_eof("a value");
    switch (*p_) {
      case '{':
        return Kind::kObject;
      case '[':
        return Kind::kArray;
      case '"':
        return Kind::kString;
      case 't':
        return Kind::kTrue;
      case 'f':
        return Kind::kFalse;
      case 'n':
        return Kind::kNull;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Kind::kNumber;
        fail("expected value");
    }
  }

  // Whether the next value, after skipping white space, starts with `c` (a quotation
  // mark, a bracket, a digit): the check a record field makes before reading the value
  // it expects. On false nothing failed yet; peek() then tells the kind or the error.
  [[gnu::always_inline]] bool next_is(char c) {
    skip_ws();
    return p_ < end_ && *p_ == c;
  }
  // Whether the next value is a number (after skipping white space), as next_is.
  [[gnu::always_inline]] bool next_is_number() {
    skip_ws();
    return p_ < end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'));
  }

  // Objects: call after peek() gave kObject.
  //   reader.enter_object();
  //   for (bool more = reader.first_key(key); more; more = reader.next_key(key)) {...}
  // Each key is followed by exactly one value read (or skipped) by the caller. The key
  // view stays valid until the next key is read.
  [[gnu::always_inline]] void enter_object() { enter(); }
  // The usual member (see window_key) is taken inline; anything else goes through the
  // out-of-line general forms.
  [[gnu::always_inline]] bool first_key(std::string_view& key) {
    if (window_key(p_, key)) return true;
    return first_key_general(key);
  }
  [[gnu::always_inline]] bool next_key(std::string_view& key) {
    // A comma right after the value, the usual case, is taken without the white-space
    // check.
    if (p_ < end_ && *p_ == ',' && window_key(p_ + 1, key)) return true;
    return next_key_general(key);
  }

  // The same walk over the members of a record type's object, recalling its key lines:
  //   Reader::Recall recall{lines};
  //   for (bool more = reader.first_key(key, recall); more; more = reader.next_key(key, recall)) {
  //     const int field = recall.recalled ? recall.field : <the field of key>;
  //     if (!recall.recalled) reader.learn(recall, key, field);
  //     ...
  //   }
  struct Recall {
    KeyLines& lines;
    // The place of the current member in its object.
    std::size_t place = 0;
    // Whether the current key matched the line at its place; `field` is then the line's.
    bool recalled = false;
    int field = -1;
    // Where the current member's line began and how long it is, when it may be learnt
    // (0: it may not).
    const char* from = nullptr;
    std::size_t length = 0;
  };
  [[gnu::always_inline]] bool first_key(std::string_view& key, Recall& recall) {
    recall.place = 0;
    recall.length = 0;
    return recalled_key(p_, key, recall) || learnable_key(p_, key, recall) || first_key_general(key);
  }
  [[gnu::always_inline]] bool next_key(std::string_view& key, Recall& recall) {
    ++recall.place;
    recall.length = 0;
    // Cleared here as well: a member whose comma does not follow its value at once is read
    // by the general path, which recalls nothing, and must not keep the previous member's
    // field.
    recall.recalled = false;
    if (p_ < end_ && *p_ == ',' && (recalled_key(p_ + 1, key, recall) || learnable_key(p_ + 1, key, recall))) {
      return true;
    }
    return next_key_general(key);
  }
  // Keeps the current member's line, read as `field` (-1 for a key of no field), at its
  // place, when it may be learnt.
  void learn(const Recall& recall, const std::string_view& key, int field) {
    if (recall.length == 0 || recall.length > KeyLines::kBytes || recall.place >= KeyLines::kPlaces) return;
    KeyLines::Line& line = recall.lines.lines[recall.place];
    // window_key left 64 bytes after the line's start in the text.
    std::memcpy(line.bytes, recall.from, KeyLines::kBytes);
    line.mask = (std::uint64_t{1} << recall.length) - 1;
    line.length = static_cast<std::uint8_t>(recall.length);
    line.key_at = static_cast<std::uint8_t>(key.data() - recall.from);
    line.key_size = static_cast<std::uint8_t>(key.size());
    line.field = static_cast<std::int8_t>(field);
  }

  // A string value after a key of the walk: a value whose bytes are those of the plain
  // string last read at the same place is taken without being scanned; any other is read
  // as read_string reads it (after the type check of `expect`) and, when plain, learnt.
  template <class S, class Expect>
  [[gnu::always_inline]] void read_string_at(S& out, const Recall& recall, Expect expect) {
#if defined(__SSE2__)
    if (recall.place >= KeyLines::kPlaces || end_ - p_ <= 64) {
      expect();
      read_string(out);
      return;
    }
    KeyLines::Line& line = recall.lines.lines[recall.place];
    using common::detail::bits;
    using common::detail::load;
    const unsigned mask = (1u << line.value_length) - 1;
    if (line.value_length != 0 && (~bits(_mm_cmpeq_epi8(load(p_), load(line.value))) & mask) == 0) {
      assign_plain(out, std::string_view(p_ + line.value_at, line.value_length - line.value_at - 1u));
      p_ += line.value_length;
      return;
    }
    const char* from = p_;
    expect();
    const char* open = p_;
    std::string_view plain;
    if (!plain_string(plain)) {
      read_string(out);
      return;
    }
    assign_plain(out, plain);
    const auto length = static_cast<std::size_t>(p_ - from);
    if (length <= sizeof line.value) {
      std::memcpy(line.value, from, sizeof line.value);
      line.value_length = static_cast<std::uint8_t>(length);
      line.value_at = static_cast<std::uint8_t>(open + 1 - from);
    }
#else
    (void)recall;
    expect();
    read_string(out);
#endif
  }

  // Arrays, in the same pattern: enter_array(); first_element(); next_element().
  [[gnu::always_inline]] void enter_array() { enter(); }
  [[gnu::always_inline]] bool first_element() {
    skip_ws_as_before(opening_ws_[depth_ % kWsDepths]);
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return false;
    }
    return true;
  }
  [[gnu::always_inline]] bool next_element() {
    if (p_ >= end_ || *p_ != ',') {
      skip_ws_as_before(closing_ws_[depth_ % kWsDepths]);
      if (p_ >= end_) fail_eof("a list");
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return false;
      }
      if (*p_ != ',') fail("expected `,` or `]`");
    }
    ++p_;
    skip_ws_as_before(opening_ws_[depth_ % kWsDepths]);
    if (p_ < end_ && *p_ == ']') fail("trailing comma");
    return true;
  }

  // Scalars: call after peek() gave the matching kind.
  // `out` is a std::string or a report::Text (whose memory it keeps).
  template <class S>
  void read_string(S& out) {
    // Most strings need no decoding: one copy from the text.
    std::string_view plain;
    if (plain_string(plain)) {
      assign_plain(out, plain);
      return;
    }
    if constexpr (std::is_same_v<S, std::string>) {
      out.clear();
      append_string(out);
    } else {
      // Decoded in the reader's own buffer, then one copy of the exact size.
      decoded_.clear();
      append_string(decoded_);
      assign_plain(out, decoded_);
    }
  }
  // The number of bytes of text not read yet.
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  void read_null() { literal("null"); }
  bool read_bool() {
    if (*p_ == 't') {
      literal("true");
      return true;
    }
    literal("false");
    return false;
  }
  // The number's text, checked against the grammar (and against the range of a double).
  [[gnu::always_inline]] std::string_view read_number_token() {
    bool is_float = false;
    return number_token(is_float);
  }
  double read_double() {
    const std::string_view token = read_number_token();
    // A whole number of up to 15 digits is exactly a double; the general conversion is
    // for the others.
    const bool negative = token.front() == '-';
    const std::size_t digits = token.size() - (negative ? 1 : 0);
    if (digits <= 15) {
      std::uint64_t v = 0;
      for (std::size_t i = negative ? 1 : 0; i < token.size(); ++i) {
        const char c = token[i];
        if (c < '0' || c > '9') return common::token_double(token);
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      const double d = static_cast<double>(v);
      return negative ? -d : d;
    }
    return common::token_double(token);
  }

  // Reads over one value of any kind. Strings, numbers and empty lists, most of what a
  // record does not keep, are passed here; the rest goes through skip_any().
  void skip_value() {
    skip_ws();
    if (p_ < end_) {
      const char c = *p_;
      if (c == '"') {
        skip_string();
        return;
      }
      if (c == '-' || (c >= '0' && c <= '9')) {
        read_number_token();
        return;
      }
      if (c == '[' && end_ - p_ >= 2 && p_[1] == ']' && depth_ < max_depth_) {
        p_ += 2;
        return;
      }
    }
    skip_any();
  }

  // After the top-level value: only white space may follow.
  void finish() {
    skip_ws();
    if (p_ != end_) fail("trailing characters");
  }

  // here(), fail(), fail_at(), fail_eof() and error_of() are the Lexer's.

 private:
  // Into the string's own room when it has enough, else one allocation of the exact size
  // in its memory (assign would go through the general replace).
  template <class S>
  [[gnu::always_inline]] static void assign_plain(S& out, std::string_view plain) {
    if (plain.size() <= out.capacity()) {
      out.clear();
      out.append(plain.data(), plain.size());
    } else {
      out = S(plain.data(), plain.size(), out.get_allocator());
    }
  }
  [[gnu::always_inline]] void enter() {
    if (++depth_ > max_depth_) fail("recursion limit exceeded");
    ++p_;
  }
  // The usual member of pretty-printed text: a line break with an indentation of up to 31
  // bytes and a plain key of up to 15 bytes directly followed by its colon, found from
  // three block masks (the white space of the 32 bytes from `from`, then the end of the key)
  // instead of a scan after a scan. The members of one object share their indentation, so
  // the key is first looked for where the last one began, which lets the two masks be
  // taken at once; the mask of the white space then confirms it. Passes the key and its
  // colon and answers true; anything else (a short text included) moves nothing and
  // answers false, and the caller reads on byte by byte.
  [[gnu::always_inline]] bool window_key(const char* from, std::string_view& key) {
#if defined(__SSE2__)
    // Every block looked at lies within the 64 bytes from `from`, the colon too.
    if (end_ - from <= 64) return false;
    using common::detail::not_ws_bits;
    using common::detail::plain_stop_bits;
    const unsigned other = not_ws_bits(from) | (not_ws_bits(from + 16) << 16);
    unsigned open = indent_;
    unsigned stop = plain_stop_bits(from + open + 1);
    if ((other & ((2u << open) - 1)) != (1u << open) || from[open] != '"') {
      if (!other) return false;
      open = static_cast<unsigned>(__builtin_ctz(other));
      if (from[open] != '"') return false;
      indent_ = open;
      stop = plain_stop_bits(from + open + 1);
    }
    if (!stop) return false;
    const unsigned close = open + 1 + static_cast<unsigned>(__builtin_ctz(stop));
    if (from[close] != '"' || from[close + 1] != ':') return false;
    key = std::string_view(from + open + 1, close - open - 1);
    p_ = from + close + 2;
    return true;
#else
    (void)from;
    (void)key;
    return false;
#endif
  }
  // Passes white space that is most likely as long as `before`, the run met at the same
  // point the last time (pretty-printed text indents everything at one depth alike): the
  // guess is confirmed by the block's mask, so the position does not wait for the count,
  // and a run of another length is counted and becomes the guess.
  [[gnu::always_inline]] void skip_ws_as_before(std::uint8_t& before) {
    if (p_ < end_ && !common::is_ws(*p_)) return;
#if defined(__SSE2__)
    if (end_ - p_ >= 32) {
      using common::detail::not_ws_bits;
      const unsigned other = not_ws_bits(p_) | (not_ws_bits(p_ + 16) << 16);
      const unsigned guess = before;
      if ((other & ((2u << guess) - 1)) == (1u << guess)) {
        p_ += guess;
        return;
      }
      if (other) {
        before = static_cast<std::uint8_t>(__builtin_ctz(other));
        p_ += before;
        return;
      }
    }
#else
    (void)before;
#endif
    skip_ws();
  }
  // Whether the member from `from` is the line learnt at its place: then passes it, as
  // window_key would, and answers true.
  [[gnu::always_inline]] bool recalled_key(const char* from, std::string_view& key, Recall& recall) {
    recall.recalled = false;
#if defined(__SSE2__)
    if (recall.place >= KeyLines::kPlaces || end_ - from <= 64) return false;
    const KeyLines::Line& line = recall.lines.lines[recall.place];
    if (line.length == 0) return false;
    using common::detail::bits;
    using common::detail::load;
    const auto same = [&](std::size_t at) {
      return std::uint64_t{bits(_mm_cmpeq_epi8(load(from + at), load(line.bytes + at)))} << at;
    };
    if ((~(same(0) | same(16) | same(32)) & line.mask) != 0) return false;
    key = std::string_view(from + line.key_at, line.key_size);
    p_ = from + line.length;
    recall.recalled = true;
    recall.field = line.field;
    return true;
#else
    // Without block masks window_key finds no member, so none is learnt or recalled.
    return window_key(from, key);
#endif
  }
  // window_key, noting the line of a member it reads so that it may be learnt.
  [[gnu::always_inline]] bool learnable_key(const char* from, std::string_view& key, Recall& recall) {
    if (!window_key(from, key)) return false;
    recall.from = from;
    recall.length = static_cast<std::size_t>(p_ - from);
    return true;
  }
  // At the key's opening quote (after white space); passes the key and its colon. Plain
  // keys directly followed by the colon, nearly all of them, take the inline path.
  [[gnu::always_inline]] void read_key(std::string_view& key) {
    if (p_ >= end_) fail_eof("an object");
    if (*p_ != '"') fail("key must be a string");
    if (!plain_string(key)) read_escaped_key(key);
    if (p_ < end_ && *p_ == ':') {
      ++p_;
      return;
    }
    read_colon();
  }
  bool first_key_general(std::string_view& key);
  bool next_key_general(std::string_view& key);
  void read_escaped_key(std::string_view& key);
  void read_colon();
  void skip_any();

  std::size_t max_depth_;
  // Containers entered and not yet left.
  std::size_t depth_ = 0;
  // Holds a key that had escapes; plain keys are views into the text.
  std::string key_scratch_;
  // Holds a string value with escapes on its way into a text of the report tree.
  std::string decoded_;
  // Where the last key window_key found began, from 0 to 31.
  unsigned indent_ = 0;
  // The white space last met, at each depth (modulo kWsDepths), before an element and
  // before the closing bracket or brace: each from 0 to 31.
  static constexpr std::size_t kWsDepths = 32;
  std::uint8_t opening_ws_[kWsDepths] = {};
  std::uint8_t closing_ws_[kWsDepths] = {};
};

}  // namespace report
