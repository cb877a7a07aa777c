// Session tokens: the HS256 JSON Web Token a signed-in user carries in the "token" cookie
// or as a Bearer credential, its claims, where a request keeps it, which account it names,
// the session stamp, and the Set-Cookie texts.
//
// Everything here is pure or reads only the operating system's random source: the signing
// secret, the current time, the secure-cookie decision and the session length are passed
// in by the caller (dashboard/session.h binds them to the keystore, the clock and the settings).
// Any thread may call these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "config/user.h"

namespace tokens {

using config::User;

// A token that expired less than this long ago is still accepted.
inline constexpr std::uint64_t kExpiryLeewaySecs = 60;
inline constexpr std::string_view kTokenCookie = "token";
inline constexpr std::string_view kCookieAttributes = "HttpOnly; SameSite=Lax; Path=/";

// The payload, written with its keys in this order ("stamp" only when present).
struct Claims {
  std::string sub;
  std::optional<std::uint64_t> iat;
  std::uint64_t exp = 0;
  std::optional<std::string> stamp;
};

// The compact token: base64url header {"alg":"HS256","typ":"JWT"}, payload and HMAC-SHA-256
// signature, joined by ".". Nothing when the secret is empty or signing fails.
std::optional<std::string> sign_token(const Claims& claims, std::string_view secret);

// The claims of a token whose header names HS256 (and no other algorithm), whose signature
// verifies under `secret`, which carries "sub" and "exp" (unknown keys ignored), and which
// is not more than kExpiryLeewaySecs past "exp" at `now_secs`; nothing otherwise.
std::optional<Claims> verify_token(std::string_view token, std::string_view secret, std::uint64_t now_secs);

// The scheme word that opens an Authorization header value carrying a Bearer credential.
inline constexpr std::string_view kBearerPrefix = "Bearer ";

// The request's token: from the first Cookie header value (its first "token=" piece with a
// value, pieces split at ";" and trimmed), else from the first Authorization header value
// when it starts with exactly "Bearer " (the rest, possibly empty). A header value with
// other characters is not read. A token found in the cookie wins even when it is invalid.
std::optional<std::string> find_token(std::optional<std::string_view> cookie,
                                      std::optional<std::string_view> authorization);

// The value of the first piece of a Cookie header (split at ";", pieces trimmed) whose
// text before its first "=" is exactly `name`: the rest after that "=", possibly empty.
// Nothing without such a piece, or when the header has bytes outside tab and 0x20-0x7E.
std::optional<std::string> cookie_value(std::optional<std::string_view> cookie, std::string_view name);
// The first account named by "sub" whose session stamp equals the token's (both absent
// counts as equal), or nullptr.
const User* find_session_user(const std::vector<User>& users, const Claims& claims);

// 32 lower-case hex digits from 16 random bytes.
std::string new_session_stamp();

// "name=value; HttpOnly; SameSite=Lax; Path=/[; Secure]; Max-Age=N".
std::string cookie_text(std::string_view name, std::string_view value, bool secure, std::uint64_t max_age_secs);
// "name=; HttpOnly; SameSite=Lax; Path=/[; Secure]; Max-Age=0".
std::string clear_cookie_text(std::string_view name, bool secure);

}  // namespace tokens
