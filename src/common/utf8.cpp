/*
 * Strict UTF-8 decoding, with validation, lossy repair and counting built on one decoder.
 * sequence_at judges a single character, and the readers below step through a text by the length
 * it reports, either a whole character or an ill-formed subpart. Both are at least one byte, so
 * these loops always end. Utf8Check adds state for texts that arrive in pieces, holding back an
 * unfinished character between calls. The encoder at the end works separately from the decoder.
 */
#include "common/utf8.h"

#include <cstring>

namespace common {
namespace {

// Length of the well-formed sequence at pos, or 0 with `consumed` set to the length of
// the maximal ill-formed subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t pos, char32_t& cp, std::size_t& consumed) {
  // pos must be inside s: the first byte is read without a bounds check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  // Only the second byte has a range that depends on the lead. The narrowed limits refuse
  // overlongs (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) break;
    const unsigned char b = byte(pos + i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (i == need + 1) return need + 1;
  // i counts the lead and the continuation bytes accepted, not the byte that failed, which may
  // start a character itself: E2 82 41 consumes 2 and leaves the 41.
  consumed = i;
  return 0;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Runs of ASCII, the bulk of program output, are checked eight bytes at a time.
    while (pos + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, 8);
      // The mask tests the top bit of all eight bytes, so byte order does not matter. A hit does
      // not advance pos; the code below steps to the non-ASCII byte.
      if ((word & 0x8080808080808080ULL) != 0) break;
      pos += 8;
    }
    if (pos >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp;
    std::size_t consumed;
    const std::size_t n = sequence_at(bytes, pos, cp, consumed);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

void Utf8Check::feed(std::string_view piece) {
  if (!valid_) return;
  if (!carry_.empty()) {
    // At most three bytes are carried: complete the character from the new piece.
    const std::size_t take = std::min<std::size_t>(piece.size(), 4 - carry_.size());
    carry_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    char32_t cp;
    std::size_t consumed;
    const std::size_t whole = sequence_at(carry_, 0, cp, consumed);
    if (whole == 0) {
      // Too few bytes yet for its character, or no UTF-8: the next piece or the end says.
      if (piece.empty() && carry_.size() < 4) return;
      valid_ = false;
      return;
    }
    // Bytes taken beyond the character go back to the piece.
    const std::size_t extra = carry_.size() - whole;
    // The carry held an unfinished character, so a whole one ends within the bytes just taken and
    // stepping back stays inside the caller's piece. With E2 carried and 82 AC 41 taken, extra is
    // 1 and the 41 is returned.
    piece = std::string_view(piece.data() - extra, piece.size() + extra);
    carry_.clear();
  }
  // A character that the piece ends within is carried to the next one.
  std::size_t cut = piece.size();
  // An unfinished character has at most three bytes present, so looking further back is pointless.
  // For a piece ending in E2 82, the second step finds a lead of length 3 and cuts two bytes
  // before the end.
  for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
    const auto b = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (length > back) cut = piece.size() - back;
    break;
  }
  if (!is_valid(piece.substr(0, cut))) {
    valid_ = false;
    return;
  }
  carry_.assign(piece.substr(cut));
}

std::string decode_lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  // A replacement takes three bytes and may stand for a single one, so the result can outgrow this
  // reservation; the string then reallocates.
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp;
    std::size_t consumed;
    const std::size_t n = sequence_at(bytes, pos, cp, consumed);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += consumed;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

char32_t next_code_point(std::string_view bytes, std::size_t& pos) {
  char32_t cp;
  std::size_t consumed;
  const std::size_t n = sequence_at(bytes, pos, cp, consumed);
  if (n == 0) {
    pos += consumed;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

// The caller provides room for up to four bytes; no terminator is written.
char* write_utf8(char* at, char32_t cp) {
  if (cp < 0x80) {
    *at++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *at++ = static_cast<char>(0xC0 | (cp >> 6));
    *at++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *at++ = static_cast<char>(0xE0 | (cp >> 12));
    *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *at++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *at++ = static_cast<char>(0xF0 | (cp >> 18));
    *at++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *at++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return at;
}

void append(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, static_cast<std::size_t>(write_utf8(bytes, cp) - bytes));
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
  return count;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    // Code points from U+10000 up take a surrogate pair; U+FFFD for an ill-formed subpart counts
    // as one unit.
    units += cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) next_code_point(text, pos);
  // The result views the caller's bytes, so it lives only as long as they do.
  return text.substr(0, pos);
}

}  // namespace common
