/*
 * Copies text in one pass, putting entities in place of five markup characters; the output is not
 * rescanned, so an entity's own ampersand stays as written.
 */
#include "common/html.h"

namespace common {

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Runs of bytes that need no entity are appended whole.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      // Goes on to the next byte with start unmoved, so the pending run grows.
      default:
        continue;
    }
    out.append(text.data() + start, i - start);
    out += entity;
    start = i + 1;
  }
  // The run after the last entity, or the whole text when there was none.
  out.append(text.data() + start, text.size() - start);
  return out;
}

}  // namespace common
