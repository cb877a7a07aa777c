/*
 * Turns each registered secret into a list of spellings that share one mask, then replaces those
 * spellings in text. Registration does the costly work: it derives the mask, collects the variants
 * and keeps the rules sorted. Applying them is a plain pass per rule, each over the result of the
 * one before, so the sort order decides which of two overlapping variants wins.
 */
#include "secrets/redact.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "common/base64.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "common/random.h"
#include "common/utf8.h"
#include "http/http_client.h"

namespace secrets {
namespace {

constexpr std::size_t kMinUnits = 6;

// Text that is not valid UTF-8 is measured by its lossy decoding, so any byte string gets a
// length.
std::size_t units(std::string_view text) {
  return common::is_valid(text) ? common::utf16_length(text) : common::utf16_length(common::decode_lossy(text));
}

// The text as it stands inside a JSON string literal: only '"', '\\' and the control
// characters U+0000..U+001F are escaped.
std::string json_escaped(std::string_view text) {
  std::string out;
  common::append_escaped(out, text);
  return out;
}

void add_variants(std::vector<std::string>& out, std::string_view secret) {
  const std::string padded = common::base64::encode(secret);
  std::string unpadded = padded;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  for (std::string v : {std::string(secret), padded, unpadded, http::percent_encode(secret), json_escaped(secret)}) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  }
}

}  // namespace

Redactor::Redactor() { common::random_source::fill(salt_); }

void Redactor::hide(std::string_view secret) {
  const std::string_view trimmed = common::js_trim(secret);
  // The trimmed length decides: three letters with two spaces on either side make 7 units but are
  // not registered.
  if (units(trimmed) < kMinUnits) return;

  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, salt_.data(), salt_.size());
  EVP_DigestUpdate(ctx, secret.data(), secret.size());
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string mask = "***";
  // Two digest bytes give the four digits: 0x3f and 0xa0 make "***3fa0".
  for (int i = 0; i < 2; ++i) {
    mask += kHex[digest[i] >> 4];
    mask += kHex[digest[i] & 0xF];
  }

  std::vector<std::string> variants;
  add_variants(variants, secret);
  // Padding around a secret is often lost on the way into a log; its trimmed form
  // carries the same mask.
  if (trimmed.size() != secret.size()) add_variants(variants, trimmed);

  for (auto& v : variants) {
    if (units(v) < kMinUnits) continue;
    // A variant that an earlier secret already registered keeps that secret's mask.
    const bool known = std::any_of(rules_.begin(), rules_.end(), [&](const auto& rule) { return rule.first == v; });
    if (!known) rules_.emplace_back(std::move(v), mask);
  }
  // Longer variants must go first: 7 bytes encode to 12 base64 characters ending in "==", and
  // replacing the unpadded 10 first would leave "==" behind the mask.
  std::stable_sort(rules_.begin(), rules_.end(),
                   [](const auto& a, const auto& b) { return units(a.first) > units(b.first); });
}

std::string Redactor::apply(std::string_view text) const {
  std::string out(text);
  for (const auto& [variant, mask] : rules_) {
    std::size_t pos = out.find(variant);
    if (pos == std::string::npos) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t from = 0;
    while (pos != std::string::npos) {
      next.append(out, from, pos - from);
      next += mask;
      // The search resumes behind the match in the old text, so a rule never rescans the mask it
      // has just inserted.
      from = pos + variant.size();
      pos = out.find(variant, from);
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

}  // namespace secrets
