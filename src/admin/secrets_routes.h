// The instance's secret-source settings (the `secrets` member of settings.json): reading
// them masked, saving them, trying the Vault connection they describe, and listing the
// fields stored at a Vault path for the project's test authors.
//
// The secret sources are instance-wide and one of them runs a command of the settings'
// choosing, so reading, saving and testing them is for superAdmin alone; the field listing
// is open to executors and stays inside the project's vault base path when one is set.
// A masked secret stands for the stored one only while the vault address, namespace,
// login method and role stay the same: a mask sent with any of them changed is refused, so
// a stored credential can never be sent to another server. Plain http:// is accepted only
// for a loopback address.
//
// Handlers run their work on the blocking pool. Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/record.h"
#include "config/secrets_config.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/json_extract.h"
#include "net/plain_json.h"
#include "secrets/keystore.h"

namespace admin {

inline constexpr std::string_view kNeedsUrl = "A vault needs a URL.";
inline constexpr std::string_view kNeedsScheme = "The vault URL must start with http:// or https://.";
inline constexpr std::string_view kNeedsHttps =
    "The vault URL must use https:// - plain http:// is accepted only for a loopback address.";
inline constexpr std::string_view kCacheNeedsTtl =
    "Failure mode 'cache' needs a cache TTL above zero - with the TTL at 0 nothing is stored to fall back to.";
inline constexpr std::string_view kNamespaceIgnored =
    "A namespace is set, but this server is not an Enterprise build - it will be ignored.";
inline constexpr std::string_view kNotRenewable =
    "This token is not renewable: it will stop working at some point with an error that does not point back here.";
inline constexpr std::string_view kWrappingLeftAlone =
    "The response-wrapping token was left alone: it can only be redeemed once, so this tested the stored "
    "secret_id. Save to redeem it.";

// The body of the save route and the optional body of the test route.
struct SecretsInput {
  config::SecretsConfig config;
  bool has_exec = false;  // the body carried a non-null "exec"

  // The input's settings, with the stored exec provider when the body carried none.
  config::SecretsConfig with_stored_exec(const config::SecretsConfig& stored) const;
};

// The query of the field listing.
struct FieldsQuery {
  std::optional<std::string> path;
};

// The settings to keep: candidate checked and completed against the stored ones (masks
// resolved, secrets encrypted, a wrapping token redeemed, choices normalised), or the
// message of the first failed check. Secrets are sealed with `keys`. `redeemed` is set once a
// wrapping token was spent.
common::Result<config::SecretsConfig> merge_config(const secrets::Keys& keys, config::SecretsConfig candidate,
                                                   const config::SecretsConfig& stored, bool* redeemed = nullptr);

dashboard::CallFn<> api_get_config;
dashboard::CallFn<net::JsonObject<SecretsInput>> api_set_config;
// The test's body: the plain JSON extraction, held to the dashboard's JSON limit.
using TestBody = net::PlainJson<SecretsInput, net::kDefaultJsonBodyLimit>;
dashboard::CallFn<TestBody> api_test;
dashboard::CallFn<> api_fields;

}  // namespace admin

template <>
struct common::Decoder<admin::FieldsQuery> {
  static common::Result<admin::FieldsQuery> decode(const common::Json& v, const Context& cx, const std::string& path);
};

template <>
struct common::Decoder<admin::SecretsInput> {
  static common::Result<admin::SecretsInput> decode(const common::Json& v, const Context& cx, const std::string& path);
};
