// Regular expressions over UTF-8 text (PCRE2 with JIT), compiled with Unicode classes and
// `$` matching only at the very end of the text.
//
// A Pattern is compiled when constructed and read-only afterwards, so one instance may be
// shared by every thread; `compiled<SOURCE>()` is the one of a fixed pattern, compiled on
// first use. A pattern that does not compile matches nothing. Subjects must be valid UTF-8; callers decode
// lossily first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

struct Match {
  // [begin, end) of each group, group 0 being the whole match; an unset group is
  // (npos, npos).
  std::vector<std::pair<std::size_t, std::size_t>> groups;

  std::size_t begin() const { return groups[0].first; }
  std::size_t end() const { return groups[0].second; }
  // The text of group i, empty when unset.
  std::string_view group(std::string_view subject, std::size_t i) const;
};

class Pattern {
 public:
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool compiled() const { return code_ != nullptr; }
  // The first match starting at or after `start`, or nothing.
  std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;

 private:
  void* code_ = nullptr;  // pcre2_code*, owned; null when the pattern did not compile
};

// Every match of `pattern` in `subject`, left to right without overlaps, replaced by
// `replacement` taken literally. An empty match replaces nothing and the search moves on
// by one character.
std::string replace_all(const Pattern& pattern, std::string_view subject, std::string_view replacement);

// The process-wide Pattern of a pattern text with static storage, compiled on first use
// and never freed, so that no thread can outlive it.
template <const std::string_view& Source>
const Pattern& compiled() {
  static const Pattern& pattern = *new Pattern(Source);
  return pattern;
}

}  // namespace common
