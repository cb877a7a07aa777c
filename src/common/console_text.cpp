/*
 * Blanks control bytes in a copy of the text, keeping its length.
 */
#include "common/console_text.h"

namespace common {

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Compared as unsigned, so UTF-8 bytes from 0x80 up are kept.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

}  // namespace common
