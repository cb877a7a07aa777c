/*
 * Issues and checks HMAC-signed session tokens, finds them in request headers and writes the
 * cookie that holds them. sign_token and verify_token meet in hmac_sha256, computed over the
 * encoded "header.payload" text. find_token yields the text verify_token takes, and the resulting
 * claims are what find_session_user matches against the accounts, so a valid signature alone names
 * no account: the stamp must agree as well. No function keeps state between calls.
 */
#include "tokens/session_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base64.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/random.h"
#include "common/record.h"

namespace tokens {

using config::User;
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// An empty secret gives nothing, which makes both signing and verifying fail instead of working
// with a key anyone could use. On success the result is 32 raw bytes, not hex.
std::optional<std::string> hmac_sha256(std::string_view secret, std::string_view data) {
  if (secret.empty()) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::optional<common::Json> decode_part(std::string_view part) {
  auto bytes = common::base64::decode_url_strict(part);
  if (!bytes) return std::nullopt;
  auto json = common::parse(*bytes);
  if (!json.ok() || !json->is_object()) return std::nullopt;
  return std::move(*json);
}

// "iat" and "stamp" may be missing, but a read error in one of the four fields rejects the payload
// as a whole.
std::optional<Claims> read_claims(const common::Json& payload) {
  auto obj = common::Object::open(payload, "Claims", {}, "");
  if (!obj.ok()) return std::nullopt;
  auto sub = obj->required<std::string>("sub");
  auto iat = obj->optional<std::uint64_t>("iat");
  auto exp = obj->required<std::uint64_t>("exp");
  auto stamp = obj->optional<std::string>("stamp");
  if (!sub.ok() || !iat.ok() || !exp.ok() || !stamp.ok()) return std::nullopt;
  return Claims{std::move(*sub), *iat, *exp, std::move(*stamp)};
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> sign_token(const Claims& claims, std::string_view secret) {
  common::Json payload = common::Json::object();
  payload["sub"] = claims.sub;
  // An absent "iat" or "stamp" leaves its key out instead of writing null.
  if (claims.iat) payload["iat"] = *claims.iat;
  payload["exp"] = claims.exp;
  if (claims.stamp) payload["stamp"] = *claims.stamp;
  // The payload is serialized once, and this same string is both signed and sent; serializing it
  // again for the output could break the match if the text differed.
  std::string signing_input =
      common::base64::encode_url(kHeader) + "." + common::base64::encode_url(common::compact(payload));
  auto signature = hmac_sha256(secret, signing_input);
  if (!signature) return std::nullopt;
  return signing_input + "." + common::base64::encode_url(*signature);
}

std::optional<Claims> verify_token(std::string_view token, std::string_view secret, std::uint64_t now_secs) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto header = decode_part(token.substr(0, first));
  if (!header) return std::nullopt;
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return std::nullopt;
  }
  auto given = common::base64::decode_url_strict(token.substr(second + 1));
  auto expected = hmac_sha256(secret, token.substr(0, second));
  // The sizes must match first, since the comparison reads expected->size() bytes from both
  // buffers. CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show
  // how much of a guess was right.
  if (!given || !expected || given->size() != expected->size() ||
      CRYPTO_memcmp(given->data(), expected->data(), expected->size()) != 0) {
    return std::nullopt;
  }
  // Decoded only after the signature matched, so the claims are read from signed text alone.
  auto payload = decode_part(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = read_claims(*payload);
  if (!claims) return std::nullopt;
  // The first test keeps the unsigned subtraction from wrapping for a token not yet expired. With
  // exp 1000, a time of 1060 is accepted and 1061 is refused.
  if (now_secs > claims->exp && now_secs - claims->exp > kExpiryLeewaySecs) return std::nullopt;
  return claims;
}

std::optional<std::string> find_token(std::optional<std::string_view> cookie,
                                      std::optional<std::string_view> authorization) {
  constexpr std::string_view kPrefix = "token=";
  if (cookie && common::is_visible_header_value(*cookie)) {
    std::string_view rest = *cookie;
    while (true) {
      const auto semi = rest.find(';');
      // Without a further ";" semi is npos and substr takes all that remains, so the last piece is
      // examined before the loop ends.
      const std::string_view piece = trim(rest.substr(0, semi));
      // The strict size test skips a piece with no value: "token=; token=abc" gives "abc".
      if (piece.size() > kPrefix.size() && piece.starts_with(kPrefix)) {
        return std::string(piece.substr(kPrefix.size()));
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  if (authorization && !authorization->empty() && common::is_visible_header_value(*authorization) &&
      authorization->starts_with(kBearerPrefix)) {
    return std::string(authorization->substr(kBearerPrefix.size()));
  }
  return std::nullopt;
}

std::optional<std::string> cookie_value(std::optional<std::string_view> cookie, std::string_view name) {
  if (!cookie || !common::is_visible_header_value(*cookie)) return std::nullopt;
  std::string_view rest = *cookie;
  while (true) {
    const auto semi = rest.find(';');
    const std::string_view piece = trim(rest.substr(0, semi));
    const auto eq = piece.find('=');
    // Only the first "=" separates, so "a=b=c" gives "b=c" for the name "a". Unlike find_token, an
    // empty value is returned as found.
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

// The pointer leads into `users` and holds only while that vector is alive and unchanged. An
// account with a stamp does not match a token without one, nor the reverse.
const User* find_session_user(const std::vector<User>& users, const Claims& claims) {
  for (const User& u : users) {
    if (u.username == claims.sub && u.session_stamp == claims.stamp) return &u;
  }
  return nullptr;
}

std::string new_session_stamp() { return common::random_source::hex(16); }

std::string cookie_text(std::string_view name, std::string_view value, bool secure, std::uint64_t max_age_secs) {
  std::string out;
  out.append(name).append("=").append(value).append("; ").append(kCookieAttributes);
  if (secure) out += "; Secure";
  out += "; Max-Age=" + std::to_string(max_age_secs);
  return out;
}

// Browsers replace a cookie only when name and path agree, so this uses the same kCookieAttributes
// as cookie_text; Max-Age=0 then expires it at once.
std::string clear_cookie_text(std::string_view name, bool secure) {
  std::string out;
  out.append(name).append("=; ").append(kCookieAttributes);
  if (secure) out += "; Secure";
  out += "; Max-Age=0";
  return out;
}

}  // namespace tokens
