/*
 * Serves the settings of the instance's secret sources and lists the field names found at a Vault
 * path. Save and test share one route through the code: the decoded body gets the stored exec
 * provider when it brought none, then merge_config checks it and resolves masks against the stored
 * settings. Saving writes the result back under the config write lock; testing passes it to the
 * probe and saves nothing. A response-wrapping token can be redeemed once only, so merge_config
 * runs its checks before the redemption and the test route removes the token beforehand.
 */
#include "admin/secrets_routes.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "admin/admin_access.h"
#include "common/js_trim.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/app_state.h"
#include "dashboard/save_refusal.h"
#include "net/json_body.h"
#include "net/json_extract.h"
#include "net/plain_json.h"
#include "net/query.h"
#include "net/refusal.h"
#include "secrets/secret_crypto.h"
#include "secrets/secret_source.h"
#include "secrets/vault_client.h"
#include "secrets/vault_config.h"
#include "secrets/vault_reference.h"

namespace admin {
namespace {

constexpr std::string_view kSecretsSaved = "Secrets settings saved.";
constexpr std::string_view kCaUnreadable = "The CA bundle at {} cannot be read.";
constexpr std::string_view kMaskNeedsSameVault =
    "The stored {} is kept only for the same vault URL, namespace, login method and role. Enter it again.";
// Begins with a space because api_set_config appends it to the text of a save refusal.
constexpr std::string_view kWrappingTokenSpent =
    " The response-wrapping token was redeemed and cannot be used again: enter the secret_id itself, or "
    "issue a new wrapping token.";
constexpr std::string_view kNoVault = "No vault is configured.";
constexpr std::string_view kExecNotProbed =
    "The exec provider is configured. It cannot be probed without reading a real secret, so use a workflow dry "
    "run instead.";
constexpr std::string_view kLoginFailed = "Vault is reachable, but the login failed: {}";

using net::Response;

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host of an http(s) URL already lower-cased: the authority without user
// information and port, an IPv6 literal without its brackets.
std::string url_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  rest = rest.substr(0, std::min(rest.size(), rest.find_first_of("/?#")));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 literal contains colons itself, so it is handled before the port is cut at the first
  // ':'. "[::1]:8200" gives "::1".
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// Judges the text alone and looks up no name, so "localhost" is the one host name accepted.
// Expects lower-cased input.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 2;  // "127" and the part after its dot
  bool digit = false;
  for (std::size_t i = 4; i < host.size(); ++i) {
    if (host[i] == '.') {
      if (!digit) return false;
      ++parts;
      digit = false;
    } else if (std::isdigit(static_cast<unsigned char>(host[i]))) {
      digit = true;
    } else {
      return false;
    }
  }
  // A trailing dot resets `digit`, so "127.0.0." is refused although it counts four parts.
  return digit && parts == 4;
}

// Where a credential may be sent: https://, or http:// to this machine only.
std::optional<std::string> url_problem(const std::string& url) {
  const std::string check = lower_ascii(common::js_trim(url));
  if (check.starts_with("https://")) return std::nullopt;
  if (!check.starts_with("http://")) return std::string(kNeedsScheme);
  if (!is_loopback_host(url_host(check))) return std::string(kNeedsHttps);
  return std::nullopt;
}

// The secret_id is compared with the role, because a login uses the two together; a token stands
// without a role. URLs are compared as text, so an added trailing slash already counts as another
// vault.
bool same_vault(const config::SecretsConfig& a, const config::SecretsConfig& b, bool with_role) {
  return a.vault.url == b.vault.url && a.vault.namespace_ == b.vault.namespace_ &&
         a.vault.auth.method == b.vault.auth.method && (!with_role || a.vault.auth.role_id == b.vault.auth.role_id);
}

// Mask: the stored value; empty stays empty; anything else is encrypted.
void keep_or_encrypt(const secrets::Keys& keys, std::string& value, const std::string& stored) {
  if (value.empty()) return;
  // The stored value is copied as it is, since encrypting it again would wrap it twice. When
  // nothing is stored, a mask resolves to the empty string.
  value = value == config::kSecretMask ? stored : secrets::encrypt_secret(keys, value);
}

// A document without a `secrets` member reads as default settings, so callers need no case for a
// first save.
config::SecretsConfig stored_secrets(config::Settings& settings, const std::filesystem::path& state_root) {
  return settings.load_runner_config(state_root).secrets.value_or(config::SecretsConfig{});
}

Response json_answer(const common::Json& body) { return Response::json(200, common::compact(body)); }

// A failed check or probe is answered with HTTP 200 and success false; the message carries the
// reason.
Response failed(std::string message) { return admin::simple(200, false, std::move(message)); }

// The Vault probe of settings T; the answer in either case.
Response probe(const secrets::Keys& keys, const config::SecretsConfig& t, bool had_wrapping_token,
               secrets::VaultReads& reads) {
  auto config = secrets::VaultConfig::from_settings(keys, t, std::chrono::seconds(t.cache_ttl_secs_default));
  if (!config) return failed(std::string(t.exec.enabled ? kExecNotProbed : kNoVault));
  // Read here because the next line moves the configuration into the client.
  const bool has_namespace = !config->namespace_.empty();
  auto client = secrets::VaultClient::create(std::move(*config), reads);
  if (!client.ok()) return failed(client.error().to_string());
  // Health is asked before the login, so an unreachable server and a refused login give different
  // answers; kLoginFailed relies on this when it says that Vault is reachable.
  auto health = (*client)->health();
  if (!health.ok()) return failed(health.error().to_string());
  auto token = (*client)->client_token();
  if (!token.ok()) return failed(fmt::format(fmt::runtime(kLoginFailed), token.error().to_string()));
  std::vector<std::string_view> notes;
  if (has_namespace && !health->enterprise) notes.push_back(kNamespaceIgnored);
  // Only a definite false earns the note; an empty optional, where renewability is not known, adds
  // nothing.
  if ((*client)->token_is_renewable() == std::optional<bool>(false)) notes.push_back(kNotRenewable);
  if (had_wrapping_token) notes.push_back(kWrappingLeftAlone);
  common::Json body = common::Json::object();
  body["enterprise"] = health->enterprise;
  body["sealed"] = health->sealed;
  body["success"] = true;
  body["version"] = health->version;
  body["warning"] = notes.empty() ? common::Json(nullptr) : common::Json(fmt::format("{}", fmt::join(notes, " ")));
  return json_answer(body);
}

// True when the path names the base path or a secret below it. Both must be references;
// references never hold "." or ".." segments, so a prefix test is enough.
bool inside_base(std::string_view path, const std::string& base) {
  auto want = secrets::Reference::parse(path);
  auto root = secrets::Reference::parse(base);
  if (!want.ok() || !root.ok()) return false;
  // The added "/" keeps siblings out: below the base path "team", "team/app" is inside and
  // "team2/app" is not.
  return want->mount == root->mount && (want->path == root->path || want->path.starts_with(root->path + "/"));
}

}  // namespace

// Without this, a body that leaves out "exec" would replace the stored provider with a default
// one.
config::SecretsConfig SecretsInput::with_stored_exec(const config::SecretsConfig& stored) const {
  config::SecretsConfig out = config;
  if (!has_exec) out.exec = stored.exec;
  return out;
}

// Works on its own copy `c`, so a failed check leaves the caller's settings as they were. The
// result holds secrets only in encrypted form, ready to be saved or probed.
common::Result<config::SecretsConfig> merge_config(const secrets::Keys& keys, config::SecretsConfig c,
                                                   const config::SecretsConfig& s, bool* redeemed) {
  auto& v = c.vault;
  if (v.enabled) {
    if (v.url.empty()) return common::Error(std::string(kNeedsUrl));
    if (auto problem = url_problem(v.url)) return common::Error(std::move(*problem));
    struct stat st {};
    if (!v.ca_bundle.empty() && ::stat(v.ca_bundle.c_str(), &st) != 0) {
      return common::Error(fmt::format(fmt::runtime(kCaUnreadable), v.ca_bundle));
    }
  }
  if (c.failure_mode == "cache" && c.cache_ttl_secs_default == 0) return common::Error(std::string(kCacheNeedsTtl));
  // A mask stands for the stored secret only towards the vault it was entered for.
  const bool wrapped = !v.wrapped_secret_id.empty();
  // A wrapping token lifts this check, because the redeemed secret_id replaces the mask. With no
  // stored secret_id the mask passes too and becomes empty later.
  if (!wrapped && v.auth.secret_id == config::kSecretMask && !s.vault.auth.secret_id.empty() &&
      !same_vault(c, s, true)) {
    return common::Error(fmt::format(fmt::runtime(kMaskNeedsSameVault), "secret_id"));
  }
  // The redemption does not touch the token, so a wrapping token gives no exemption here. A
  // changed role_id is accepted.
  if (v.auth.token == config::kSecretMask && !s.vault.auth.token.empty() && !same_vault(c, s, false)) {
    return common::Error(fmt::format(fmt::runtime(kMaskNeedsSameVault), "token"));
  }
  if (wrapped) {
    // The wrapping token is as good as the secret it carries.
    if (v.url.empty()) return common::Error(std::string(kNeedsUrl));
    // Checked again because the checks at the top run only for an enabled vault, while the
    // redemption contacts the server either way.
    if (auto problem = url_problem(v.url)) return common::Error(std::move(*problem));
    const std::optional<std::string_view> ca =
        v.ca_bundle.empty() ? std::nullopt : std::optional<std::string_view>(v.ca_bundle);
    auto secret_id = secrets::unwrap_secret_id(v.url, v.namespace_, ca, v.wrapped_secret_id);
    if (!secret_id.ok()) return common::Error(secret_id.error().to_string());
    // No check below returns an error, so once the token is spent only the save itself can still
    // fail.
    if (redeemed) *redeemed = true;
    v.auth.secret_id = std::move(secret_id).value();
    // A spent token must not reach the settings file, where it would be of no further use.
    v.wrapped_secret_id.clear();
  }
  // Runs after the redemption so that an unwrapped secret_id is encrypted just like one typed into
  // the form.
  keep_or_encrypt(keys, v.auth.secret_id, s.vault.auth.secret_id);
  keep_or_encrypt(keys, v.auth.token, s.vault.auth.token);
  // Any value not known here falls back to "fail", and env files count as enabled unless the text
  // is exactly "disabled".
  if (c.failure_mode != "fallback" && c.failure_mode != "cache") c.failure_mode = "fail";
  if (c.env_files_default != "disabled") c.env_files_default = "enabled";
  return c;
}

net::Async<Response> api_get_config(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  co_return json_answer(to_json(stored_secrets(*state->settings, state->state_root).masked()));
}

net::Async<Response> api_set_config(dashboard::Call<net::JsonObject<SecretsInput>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  const SecretsInput input = std::move(call.body.value);
  // Taken before the load and held until the handler ends, so no other holder of this lock can
  // save between the load and the write and have its change overwritten.
  const auto lock = state->settings->config_write();
  config::RunnerConfig doc = state->settings->load_runner_config(state->state_root);
  // Refused before a wrapping token is spent on a save that cannot happen.
  if (doc.unreadable) co_return net::Refusal::settings_set_aside().to_response();
  const config::SecretsConfig stored = doc.secrets.value_or(config::SecretsConfig{});
  bool redeemed = false;
  auto merged = merge_config(*state->keys, input.with_stored_exec(stored), stored, &redeemed);
  if (!merged.ok()) co_return failed(merged.error().to_string());
  doc.secrets = std::move(merged).value();
  auto saved = state->settings->save_runner_config(state->state_root, doc);
  if (!saved.ok()) {
    // After a redemption the refusal keeps its code but gains the warning, since sending the same
    // form again would present a spent token.
    const net::Refusal refusal = dashboard::save_error_refusal(saved.error());
    if (!redeemed) co_return refusal.to_response();
    co_return net::Refusal::failure(refusal.code(), refusal.text() + std::string(kWrappingTokenSpent)).to_response();
  }
  co_return admin::simple(200, true, std::string(kSecretsSaved));
}

net::Async<Response> api_test(dashboard::Call<TestBody> call) {
  const dashboard::AppState& state = *call.state;
  const std::optional<SecretsInput>& input = call.body.value;
  const config::SecretsConfig stored = stored_secrets(*state.settings, state.state_root);
  // Without a body the stored settings are probed as they are; their secrets are already encrypted
  // and need no merge.
  if (!input) co_return probe(*state.keys, stored, false, *state.vault_reads);
  config::SecretsConfig candidate = input->with_stored_exec(stored);
  const bool had_wrapping_token = !candidate.vault.wrapped_secret_id.empty();
  // Must be cleared before the merge, which would otherwise redeem the token. A masked secret_id
  // then resolves to the stored one.
  candidate.vault.wrapped_secret_id.clear();
  auto merged = merge_config(*state.keys, std::move(candidate), stored);
  if (!merged.ok()) co_return failed(merged.error().to_string());
  co_return probe(*state.keys, *merged, had_wrapping_token, *state.vault_reads);
}

// A project with vault access off, a path outside the base path, no usable source and a failed
// listing are all answered with an empty array, so the caller cannot tell them apart.
net::Async<Response> api_fields(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<FieldsQuery>::from_request(call.request);
  if (!query) co_return query.error().to_response();
  const std::string path = query->value.path.value_or("");
  const config::SecretsConfig secrets = stored_secrets(*state->settings, state->state_root);
  const config::ProjectSettings project = state->settings->load_velmora(state->project_dir).project_settings;
  common::Json names = common::Json::array();
  if (!project.vault_enabled) co_return json_answer(names);
  // A project's test authors see only the secrets of their own base path.
  if (!project.vault_base_path.empty() && !inside_base(path, project.vault_base_path)) co_return json_answer(names);
  // A TTL set by the project wins, even when it is 0; the instance default applies only when none
  // is set.
  const std::uint32_t ttl = project.vault_cache_ttl_secs.value_or(secrets.cache_ttl_secs_default);
  const auto source = secrets::source_from_settings(*state->keys, secrets, ttl, *state->vault_reads);
  if (!source) co_return json_answer(names);
  auto fields = source->list_fields(path);
  if (fields.ok()) {
    for (auto& name : *fields) names.push_back(std::move(name));
  }
  co_return json_answer(names);
}

}  // namespace admin

// Opening the object serves to reject a body that is not one; the fields are then read by the
// SecretsConfig decoder from an edited copy.
common::Result<admin::SecretsInput> common::Decoder<admin::SecretsInput>::decode(const common::Json& v,
                                                                                 const Context& cx,
                                                                                 const std::string& path) {
  auto o = common::Object::open(v, "SecretsInput", cx, path);
  if (!o.ok()) return std::move(o).error();
  common::Json object = v;
  // A null "exec" is removed so that it counts as left out. This must happen before has_exec is
  // computed, or the stored provider would be replaced.
  if (const auto it = object.find("exec"); it != object.end() && it->is_null()) object.erase(it);
  admin::SecretsInput input;
  input.has_exec = object.contains("exec");
  auto config = common::decode<config::SecretsConfig>(object, cx, path);
  if (!config.ok()) return std::move(config).error();
  input.config = std::move(config).value();
  return input;
}

common::Result<admin::FieldsQuery> common::Decoder<admin::FieldsQuery>::decode(const common::Json& v, const Context& cx,
                                                                               const std::string& path) {
  auto o = common::Object::open(v, "FieldsQuery", cx, path);
  if (!o.ok()) return std::move(o).error();
  auto p = o->optional<std::string>("path");
  if (!p.ok()) return std::move(p).error();
  return admin::FieldsQuery{std::move(p).value()};
}
