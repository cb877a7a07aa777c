/*
 * Trims and splits UTF-8 text by code point, giving views that share the input's storage. Forward
 * scans let next_code_point move an offset past each character; the backward scan finds a likely
 * start with prev_start, then decodes forward from it to confirm.
 */
#include "common/js_trim.h"

#include "common/utf8.h"

namespace common {
namespace {

// Start of the code point that ends at `end` (exclusive), for a backward scan.
std::size_t prev_start(std::string_view s, std::size_t end) {
  // Needs end > 0, or the subtraction wraps. Steps back over continuation bytes (10xxxxxx),
  // spanning at most four bytes.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool is_js_trim_char(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  // Settles 0x21 to 0x9F at once, before the rarer ranges are tested.
  if (cp < 0xA0) return false;
  if (cp == 0xA0 || cp == 0x1680 || cp == 0x3000 || cp == 0xFEFF) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F;
}

std::string_view js_trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_js_trim_char(common::next_code_point(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view js_trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = prev_start(s, end);
    std::size_t probe = start;
    const char32_t cp = common::next_code_point(s, probe);
    // If the decode does not finish exactly at end, the bytes there are not one whole character,
    // and trimming stops.
    if (probe != end || !is_js_trim_char(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view js_trim(std::string_view s) { return js_trim_end(js_trim_start(s)); }

std::vector<std::string_view> js_split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, word_start = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    const char32_t cp = common::next_code_point(s, next);
    if (is_js_trim_char(cp)) {
      // White space at the start or in a row leaves pos equal to word_start, so no empty word is
      // stored.
      if (pos > word_start) words.push_back(s.substr(word_start, pos - word_start));
      word_start = next;
    }
    pos = next;
  }
  // A last word with no white space after it is still pending here.
  if (s.size() > word_start) words.push_back(s.substr(word_start));
  return words;
}

}  // namespace common
