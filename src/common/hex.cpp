/*
 * Turns bytes into hex text and hex digits back into values; percent_decode reads its digits
 * through digit_value, and sha256 writes its digest through lower.
 */
#include "common/hex.h"

#include <openssl/evp.h>

namespace common::hex {

std::string lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned char, since a negative char would index outside kDigits.
  for (const unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both digits must lie inside the text: for "%4", i + 2 equals the size.
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = digit_value(raw[i + 1]);
    const int lo = digit_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // With the loop's ++i this passes the whole escape, so a decoded "%" is not read again:
    // "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return lower({reinterpret_cast<const char*>(digest), len});
}

}  // namespace common::hex
