/*
 * Takes over where the inline fast paths decline: members outside the usual layout, keys with
 * escapes, and skipped containers or literals. A declined fast path leaves the position unmoved,
 * so reading restarts at the same byte, and a closing brace gives back the depth its opening took.
 */
#include "report/json_pull.h"

namespace report {

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kObject:
      return "map";
    case Kind::kArray:
      return "sequence";
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kTrue:
    case Kind::kFalse:
      return "boolean";
    case Kind::kNull:
      return "null";
  }
  return "value";
}

bool Reader::first_key_general(std::string_view& key) {
  skip_ws();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    --depth_;
    return false;
  }
  read_key(key);
  return true;
}

bool Reader::next_key_general(std::string_view& key) {
  // A comma already here means the inline caller's window_key has declined this member; only a
  // comma found after white space, as in `1 ,`, earns another try.
  if (p_ >= end_ || *p_ != ',') {
    skip_ws_as_before(closing_ws_[depth_ % kWsDepths]);
    if (p_ >= end_) fail_eof("an object");
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return false;
    }
    if (*p_ != ',') fail("expected `,` or `}`");
    if (window_key(p_ + 1, key)) return true;
  }
  ++p_;
  skip_ws();
  // Checked before read_key, which would report `{"a":1,}` as a key that is not a string.
  if (p_ < end_ && *p_ == '}') fail("trailing comma");
  read_key(key);
  return true;
}

void Reader::read_escaped_key(std::string_view& key) {
  key_scratch_.clear();
  append_string(key_scratch_);
  // The view points into the scratch buffer, so the next escaped key overwrites it.
  key = key_scratch_;
}

void Reader::read_colon() {
  skip_ws();
  if (p_ >= end_) fail_eof("an object");
  if (*p_ != ':') fail("expected `:`");
  ++p_;
}

void Reader::skip_any() {
  switch (peek()) {
    case Kind::kObject: {
      enter_object();
      std::string_view key;
      // Recursion through skip_value is bounded because enter_object fails beyond max_depth_.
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

}  // namespace report
