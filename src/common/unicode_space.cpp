#include "common/unicode_space.h"

#include "common/utf8.h"

namespace common::unicode {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(common::next_code_point(s, next))) break;
    begin = next;
  }
  // Walk forward and remember the end of the last character that is not white space.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    if (!is_white_space(common::next_code_point(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

}  // namespace common::unicode
