// The program's own strict JSON text reader.
//
// Reads exactly one JSON value (RFC 8259) with optional surrounding white space; any
// other text after it is an error. Strings holding invalid UTF-8 are decoded lossily
// (U+FFFD). "-0" reads as the float -0.0. Integers keep their exact value when they fit 64 bits (signed for negative,
// unsigned otherwise) and become doubles otherwise; a number too large for a double is an
// error. Nesting deeper than max_depth is refused, so hostile input cannot exhaust the
// stack. A key given twice keeps its last value, and every such repeat is reported in
// `duplicates` (object path + key) so that a record reader can refuse a known field
// given twice. Error texts name the problem and the position ("... at line 3 column 7"),
// never the text found. Pure and thread-safe.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/json.h"

namespace common {

// (path of the object, key) pairs; paths are JSON pointers ("" for the root,
// "/workflows/0" for the first element of the root's "workflows").
using Duplicates = std::set<std::pair<std::string, std::string>>;

struct Options {
  std::size_t max_depth = 128;
  // Refuse a \u escape that is half of a surrogate pair ("lone leading surrogate in hex
  // escape", "unexpected end of hex escape") instead of reading it as U+FFFD.
  bool refuse_lone_surrogates = false;
};

struct Document {
  common::Json value;
  Duplicates duplicates;
};

common::Result<Document> parse_document(std::string_view text, const Options& options = {});
common::Result<common::Json> parse(std::string_view text, const Options& options = {});

// JSON pointer of a member or element below `parent`.
std::string child_path(const std::string& parent, std::string_view key);
std::string child_path(const std::string& parent, std::size_t index);

}  // namespace common
