// The character level of the program's two strict JSON readers: the document reader
// (json_read) and the pull reader of the report tree (report/json_pull). White space,
// literals, strings with their escapes and surrogate pairs, numbers checked against the
// grammar and the range of a double, and the error texts with their positions are
// written here once. Runs of white space and of string content are found with
// json_scan's block scans.
//
// A Lexer walks one text it does not own. Failures are thrown as common::Failure from
// inside a read; the readers' entry points catch it and return the common::Error built
// by error_of ("<what> at line 3 column 7"). Failure never leaves those modules. One
// Lexer serves one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_scan.h"

namespace common {

struct Failure {
  std::string what;
  // One past the offending byte, as a count of bytes from the start of the text.
  std::size_t pos;
};

struct Dialect {
  // Refuse a \u escape that is half of a surrogate pair ("lone leading surrogate in hex
  // escape", "unexpected end of hex escape") instead of reading it as U+FFFD.
  bool refuse_lone_surrogates = false;
  // A digit right after a leading zero fails as "invalid number" at that digit; without
  // this the number ends at the zero and the digit is the next token.
  bool refuse_digit_after_zero = false;
};

class Lexer {
 public:
  Lexer(std::string_view text, Dialect dialect)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), dialect_(dialect) {}

  // The byte offset just past the current position, for Failure::pos.
  std::size_t here() const { return static_cast<std::size_t>(p_ - begin_) + 1; }
  [[noreturn]] void fail(std::string what) const { throw Failure{std::move(what), here()}; }
  [[noreturn]] void fail_at(std::string what, std::size_t pos) const { throw Failure{std::move(what), pos}; }
  // "EOF while parsing <what>" at the end of the text.
  [[noreturn]] void fail_eof(const char* what) const;

  // The error of a failure met in this text, with its line and column.
  common::Error error_of(const Failure& failure) const;

 protected:
  // Most values are preceded by no white space or by one space (after a colon); longer
  // runs (a line break and its indentation) are scanned in blocks.
  [[gnu::always_inline]] void skip_ws() {
    if (p_ < end_ && common::is_ws(*p_)) {
      ++p_;
      if (p_ < end_ && common::is_ws(*p_)) p_ = common::skip_ws(p_ + 1, end_);
    }
  }
  // At the first letter of `word`.
  void literal(std::string_view word);
  // At the opening quote: appends the decoded string (invalid UTF-8 and, unless refused,
  // lone surrogates become U+FFFD) and stops after the closing quote.
  void append_string(std::string& out);
  // At the opening quote: when the string is printable ASCII without escapes, sets `out`
  // to a view of its content in the text, passes it and answers true; otherwise moves
  // nothing and answers false.
  bool plain_string(std::string_view& out) {
    const char* start = p_ + 1;
    const char* q = common::plain_end(start, end_);
    if (q >= end_ || *q != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
    return true;
  }
  // At the opening quote: passes over a string, checking its grammar (the pairing of
  // surrogate escapes is not looked at).
  void skip_string();
  // At '-' or a digit: the number's text, checked against the grammar and refused
  // ("number out of range") when a double cannot hold its magnitude. `is_float` tells a
  // token with a fraction or an exponent.
  [[gnu::always_inline]] std::string_view number_token(bool& is_float) {
    // The usual number, a whole one of up to 18 digits (which a double always holds),
    // is found inline; the others, and every error, take the general form.
    const char* digits = p_ + (*p_ == '-' ? 1 : 0);
    if (end_ - digits > 16 && *digits >= '1' && *digits <= '9') {
      const char* stop = common::digits_end(digits + 1, end_);
      if (stop < end_ && stop - p_ <= 18 && *stop != '.' && *stop != 'e' && *stop != 'E') {
        const std::string_view token(p_, static_cast<std::size_t>(stop - p_));
        p_ = stop;
        is_float = false;
        return token;
      }
    }
    return number_token_general(is_float);
  }

  const char* begin_;
  const char* p_;  // begin_ <= p_ <= end_
  const char* end_;

 private:
  // The quotation mark that closes the string whose content continues at `from`,
  // passing over escapes without reading them; where the scan stopped (a control
  // character, the end of the text) when the string is malformed.
  const char* text_end(const char* from) const;
  std::string_view number_token_general(bool& is_float);
  bool append_ascii_escaped(std::string& out);
  unsigned read_hex4();
  void read_escape(std::string& out);
  unsigned strict_pair(unsigned first);

  Dialect dialect_;
};

// The value of a token that number_token accepted; a magnitude below the smallest
// subnormal reads as zero of the token's sign.
double token_double(std::string_view token);

}  // namespace common
