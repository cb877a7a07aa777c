// ASCII-only case handling for protocol names, variable names and keywords, where Unicode
// case rules must not apply. Pure, any thread.
#pragma once

#include <string>
#include <string_view>

namespace common {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// An ASCII letter or digit.
constexpr bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Equal when of the same length and equal byte by byte with A-Z folded to a-z.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// True when the text starts with "http://" or "https://", the scheme in any ASCII case.
constexpr bool has_http_scheme(std::string_view text) {
  const auto starts = [text](std::string_view scheme) {
    return text.size() >= scheme.size() && iequals(text.substr(0, scheme.size()), scheme);
  };
  return starts("http://") || starts("https://");
}

// The two-byte backslash escape of a double quote, a backslash, a line feed, a carriage
// return or a tab, which JSON texts and curl's configuration files read alike; empty for
// any other byte.
constexpr std::string_view backslash_escape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

// The text with A-Z folded to a-z; every other byte unchanged.
inline std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// The text without the ASCII white space (space, tab, CR, LF, FF, VT) at both ends.
constexpr std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// True when every byte is below 0x80.
constexpr bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A space or a tab: the optional white space around HTTP header values and their parts.
constexpr bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The text without the spaces and tabs at its end.
constexpr std::string_view trim_spaces_and_tabs_end(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
  return text;
}

// The text without the spaces and tabs at both ends.
constexpr std::string_view trim_spaces_and_tabs(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
  return trim_spaces_and_tabs_end(text);
}

// True for a header value made only of tab and the printable ASCII bytes 0x20 to 0x7E.
constexpr bool is_visible_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace common
