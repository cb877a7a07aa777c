// A small JSON text writer that appends straight to the caller's buffer, in the
// program's compact or pretty layout (two spaces per level, one member or element per
// line, ": " after a key, empty containers as [] and {}, no final line break). Records
// that are written often and large (the report tree, the run record) use it instead of
// building a generic value first. Numbers and strings go through json_text, so the
// output is byte for byte what common::compact / pretty would give.
//
// Usage: open a container, then for each member call key() (objects) or item() (arrays)
// before writing the value, then close it. Not thread-safe; one writer per buffer.
//
// Given a sink, the writer hands it the buffer's bytes whenever they reach kPieceBytes at
// the start of a member or element, and empties the buffer: a large record's text then
// goes out piece by piece (into a file, a compressor) and is never held whole.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_write.h"

namespace report {

class JsonOut {
 public:
  // About the size of the pieces a sink is handed.
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  // `depth` is the level of the line on which the first value starts. `sink`, when given,
  // must outlive the writer; whatever is left in the buffer at the end is the caller's.
  JsonOut(std::string& out, bool pretty, int depth = 0, const std::function<void(std::string_view)>* sink = nullptr)
      : out_(out), pretty_(pretty), depth_(depth), sink_(sink) {}

  void open_object() { open('{'); }
  void close_object() { close('}'); }
  void open_array() { open('['); }
  void close_array() { close(']'); }

  // A member key; `key` must need no escaping (the records' own ASCII keys).
  void key(std::string_view key) {
    next();
    out_ += '"';
    out_ += key;
    // Lengths given: these appends run once per member and must not scan for the end.
    if (pretty_) {
      out_.append("\": ", 3);
    } else {
      out_.append("\":", 2);
    }
  }
  // Before each array element.
  void item() { next(); }

  void string(std::string_view text) { common::append_string(out_, text); }
  void number(double value) { out_ += common::number(value); }
  void uint(std::uint64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, static_cast<std::size_t>(res.ptr - buf));
  }
  void boolean(bool value) {
    if (value) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void null() { out_.append("null", 4); }
  // `text`: a std::optional or a Maybe of a text.
  template <class O>
  void string_or_null(const O& text) {
    if (text) {
      string(*text);
    } else {
      null();
    }
  }
  // Text that is already JSON (a nested record written elsewhere).
  void raw(std::string_view json) { out_ += json; }

  std::string& buffer() { return out_; }
  bool pretty() const { return pretty_; }
  // Level of the line a value written now starts on.
  int depth() const { return depth_ + static_cast<int>(empty_.size()); }

 private:
  void open(char c) {
    out_ += c;
    empty_.push_back(true);
  }
  void close(char c) {
    const bool was_empty = empty_.back();
    empty_.pop_back();
    if (!was_empty && pretty_) newline(depth_ + static_cast<int>(empty_.size()));
    out_ += c;
  }
  void next() {
    if (sink_ != nullptr && out_.size() >= kPieceBytes) {
      (*sink_)(out_);
      out_.clear();
    }
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    if (pretty_) newline(depth_ + static_cast<int>(empty_.size()));
  }
  void newline(int level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  std::string& out_;
  bool pretty_;
  int depth_;
  const std::function<void(std::string_view)>* sink_;
  // One entry per open container: true while nothing was written into it.
  std::vector<bool> empty_;
};

}  // namespace report
