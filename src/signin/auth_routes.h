// Password sign-in, logout, the current user and the own password change of every
// project dashboard:
//   POST /api/auth/login            anyone; LoginResponse (200, or 429 from the limits)
//   POST /api/auth/logout           anyone; "OK", the "token" cookie cleared
//   GET  /api/auth/me               signed in; the caller's UserInfo
//   POST /api/auth/change-password  signed in; {"success", "message"}
//
// Sign-in is throttled per client address and per user name (signin/login_rate_limit.h);
// every try runs at least one scrypt verification, on the blocking pool, whether or not
// the account exists. A stored plain-text (or bcrypt) password that verifies is replaced
// by its scrypt form in the same sign-in. Logout with a valid session also gives the
// account a new session stamp, so the token it carried is refused from then on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/record.h"
#include "config/settings_fwd.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/answer_bodies.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/json_extract.h"
#include "secrets/keystore.h"

namespace signin {

inline constexpr std::string_view kInvalidCredentials = "Invalid credentials.";
inline constexpr std::string_view kTokenFailed = "Failed to create token.";

struct LoginRequest {
  std::string username;
  std::string password;
};

struct ChangePasswordRequest {
  std::string old_password;
  std::string new_password;
};

using net::SimpleResponse;

// A scrypt hash of a random password nobody knows, drawn once per process: what a sign-in
// for a name without a scrypt-stored account is verified against, so that every try
// costs at least one scrypt verification. The first call hashes (blocking).
const std::string& decoy_hash();

// (status, answer, the account's new session stamp on success).
using ChangeResult = std::tuple<std::uint16_t, SimpleResponse, std::optional<std::string>>;

dashboard::CallFn<net::ObjectJson<LoginRequest>> api_login;
dashboard::CallFn<> api_logout;
dashboard::CallFn<> api_me;
dashboard::CallFn<net::ObjectJson<ChangePasswordRequest>> api_change_password;

// A refused sign-in: `message` in the refusal body the sign-in limits answer with too.
net::Response login_refused(std::uint16_t status, std::string_view message);
// A successful sign-in of `account` with its new session `token`: {"success", "token",
// "user", "error": null} and the "token" cookie for the session length of `root`.
net::Response signed_in(::config::Settings& settings, const std::filesystem::path& root, const std::string& token,
                        const ::config::User& account);

// The change itself for the signed-in `name` under the instance settings of `root`. It
// hashes and reads and writes the settings: callers run it on the blocking pool.
ChangeResult change_own_password(::config::Settings& settings, const std::filesystem::path& root, std::string_view name,
                                 const ChangePasswordRequest& request);
// The answer of a change, with a fresh "token" cookie when it succeeded.
net::Response change_answer(const ::secrets::Keys& keys, ::config::Settings& settings,
                            const std::filesystem::path& root, std::string_view name, const ChangeResult& result);

}  // namespace signin

// Both requests read their two texts leniently: a JSON string as given, anything else as
// the empty text; a key given twice fails.
template <>
struct common::Decoder<signin::LoginRequest> {
  static common::Result<signin::LoginRequest> decode(const common::Json& v, const Context& cx, const std::string& path);
};
template <>
struct common::Decoder<signin::ChangePasswordRequest> {
  static common::Result<signin::ChangePasswordRequest> decode(const common::Json& v, const Context& cx,
                                                              const std::string& path);
};
