/*
 * Turns the bodies of the sign-in settings routes into checked OIDC settings, then saves them or
 * tries them out. A body passes the decoders, which settle JSON types only; build_oidc then
 * normalises and checks the values, and the save and the test share it, so a tested form is read
 * exactly as a saved one. The save calls it twice, first on a snapshot for the slow checks and
 * then on settings reloaded under the lock. Each handler works on the settings it loads itself,
 * and stored OIDC settings leave only through masked_oidc.
 */
#include "signin/auth_config_routes.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "common/js_trim.h"
#include "common/record.h"
#include "config/runner_config_file.h"
#include "config/secrets_config.h"
#include "config/settings.h"
#include "dashboard/access.h"
#include "dashboard/admin_gate.h"
#include "dashboard/app_state.h"
#include "dashboard/save_refusal.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "secrets/secret_crypto.h"
#include "signin/oidc_discovery.h"
#include "signin/oidc_mapping.h"

namespace {

using signin::OidcInput;

// Must match the number of steps in each_oidc_member; the refusal text of the array form spells
// the same number out.
constexpr std::size_t kOidcFields = 10;

// The ten members in their declared order; an array form gives them by position.
template <class F>
common::Status each_oidc_member(OidcInput& in, F&& read) {
  // Starts as ok and holds the first failure: later steps are then skipped, so the error reported
  // is the first in declared order.
  common::Status s;
  const auto step = [&](auto& member, std::string_view key, std::size_t index) {
    if (s.ok()) s = read(member, key, index);
  };
  // The indexes are part of the accepted format: an array body [true, "x", "app"] sets enabled,
  // issuer and client_id, so moving a step or renumbering it changes what existing array bodies
  // mean.
  step(in.enabled, "enabled", 0);
  step(in.issuer, "issuer", 1);
  step(in.client_id, "clientId", 2);
  step(in.client_secret, "clientSecret", 3);
  step(in.redirect_uri, "redirectUri", 4);
  step(in.role_claim, "roleClaim", 5);
  step(in.role_map, "roleMap", 6);
  step(in.default_role, "defaultRole", 7);
  step(in.project_map, "projectMap", 8);
  step(in.provisioning, "provisioning", 9);
  return s;
}

}  // namespace

common::Result<OidcInput> common::Decoder<OidcInput>::decode(const common::Json& v, const Context& cx,
                                                             const std::string& path) {
  OidcInput in;
  if (v.is_array()) {
    if (v.size() > kOidcFields) {
      return common::custom(
          "invalid length " + std::to_string(v.size()) + ", expected struct OidcInput with 10 elements", cx, path);
    }
    auto s = each_oidc_member(in, [&](auto& member, std::string_view, std::size_t index) -> common::Status {
      // A short array is fine: with three elements, index 3 and above return ok here and those
      // members keep their initial values.
      if (index >= v.size()) return {};
      using T = std::remove_reference_t<decltype(member)>;
      auto r = common::decode<T>(v[index], cx, common::child_path(path, index));
      if (!r.ok()) return std::move(r).error();
      member = std::move(r).value();
      return {};
    });
    if (!s.ok()) return std::move(s).error();
    return in;
  }
  auto o = common::Object::open(v, "OidcInput", cx, path);
  if (!o.ok()) return std::move(o).error();
  auto s = each_oidc_member(in, [&](auto& member, std::string_view key, std::size_t) -> common::Status {
    using T = std::remove_reference_t<decltype(member)>;
    // The member's own initial value is handed over as the default, so the defaults are set in one
    // place, the initialisers of OidcInput.
    auto r = o->or_default<T>(key, std::move(member));
    if (!r.ok()) return std::move(r).error();
    member = std::move(r).value();
    return {};
  });
  if (!s.ok()) return std::move(s).error();
  return in;
}

common::Result<signin::AuthConfigInput> common::Decoder<signin::AuthConfigInput>::decode(const common::Json& v,
                                                                                         const Context& cx,
                                                                                         const std::string& path) {
  auto o = common::Object::open(v, "AuthConfigInput", cx, path);
  if (!o.ok()) return std::move(o).error();
  // The mode is taken as plain text here. An unknown word passes the decoder and is refused with
  // 400 by the save, while a number or a list fails at this point.
  auto mode = o->optional<std::string>("auth_mode");
  if (!mode.ok()) return std::move(mode).error();
  auto oidc = o->optional<OidcInput>("oidc");
  if (!oidc.ok()) return std::move(oidc).error();
  // Only the type is settled here; the range is checked in the save, which answers it in its own
  // form.
  auto minutes = o->optional<std::int64_t>("session_minutes");
  if (!minutes.ok()) return std::move(minutes).error();
  return signin::AuthConfigInput{std::move(mode).value(), std::move(oidc).value(), std::move(minutes).value()};
}

namespace signin {
namespace {

constexpr std::string_view kClientIdRequired = "Client ID is required.";
constexpr std::string_view kBadRedirectUri = "Redirect URI is required and must be a URL.";
constexpr std::string_view kEnableOidcFirst = "Enable OIDC before selecting an SSO login mode.";
constexpr std::string_view kNoBreakGlass =
    "Cannot switch to SSO-only: no local superAdmin with a password exists (break-glass required).";
constexpr std::string_view kTestFailedPrefix = "OIDC connection test failed: ";
constexpr std::string_view kCheckDidNotRun = "Discovery check failed to run.";
constexpr std::string_view kSessionRange = "Session timeout must be between {} and {} minutes.";
constexpr std::string_view kIssuerRequired = "Issuer is required.";

using net::Refusal;
using net::Response;

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which bytes above 127 can be where char is
  // signed, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Goes through the text form, so that nested objects are rebuilt as sorted maps too.
common::SortedJson sorted(const common::Json& j) { return common::SortedJson::parse(j.dump()); }

// Masks before the conversion to JSON, so the stored secret never enters an answer; null when no
// OIDC settings are stored.
common::SortedJson masked_oidc(const std::optional<::config::OidcConfig>& oidc) {
  if (!oidc) return nullptr;
  return sorted(to_json(oidc->masked()));
}

Response sorted_answer(std::uint16_t status, const common::SortedJson& j) { return Response::json(status, j.dump()); }

// The provider's discovery check, or none when the check itself failed to run (it
// threw): the routes answer that apart from a check that ran and found a fault.
std::optional<std::pair<bool, std::string>> checked_connection(const ::config::OidcConfig& config) {
  try {
    return ::signin::test_connection(config);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// `current` supplies the stored secret and the last login, nothing else. Other fields missing from
// the input are not inherited from it: the result starts from a fresh OidcConfig, so a caller has
// to send the whole form to keep them.
std::variant<::config::OidcConfig, std::string> build_oidc(const ::secrets::Keys& keys, OidcInput input,
                                                           const std::optional<::config::OidcConfig>& current) {
  ::config::OidcConfig out;
  // Blanks go first, then slashes: in "idp/ " the slash is last only once the blank is gone. The
  // result is "idp".
  out.issuer = std::string(::signin::without_trailing_slashes(::common::js_trim(input.issuer)));
  out.client_id = ::common::js_trimmed(input.client_id);
  out.redirect_uri = ::common::js_trimmed(input.redirect_uri);
  // The checks apply to enabled settings only, so a half-filled form can be stored while OIDC is
  // off. A caller that needs a usable issuer regardless has to check it itself, as the test route
  // does.
  if (input.enabled) {
    if (!::signin::is_allowed_issuer(out.issuer) || out.issuer.empty()) return std::string(kBadIssuer);
    if (out.client_id.empty()) return std::string(kClientIdRequired);
    const std::string uri = lower(out.redirect_uri);
    if (!uri.starts_with("http://") && !uri.starts_with("https://")) return std::string(kBadRedirectUri);
  }
  // The dereference below relies on keeps_stored_secret being true for an absent secret. A kept
  // secret is copied as stored, without another round of encryption.
  if (!config::keeps_stored_secret(input.client_secret)) {
    out.client_secret = ::secrets::encrypt_secret(keys, ::common::js_trimmed(*input.client_secret));
  } else {
    out.client_secret = current ? current->client_secret : std::string();
  }
  if (input.role_claim && !::common::js_is_blank(*input.role_claim))
    out.role_claim = ::common::js_trimmed(*input.role_claim);
  if (input.role_map) out.role_map = ::signin::sanitize_role_map(*input.role_map);
  // An unknown role is not refused: it is dropped, and the default of OidcConfig stays.
  if (input.default_role && ::config::is_valid_role(::common::js_trim(*input.default_role))) {
    out.default_role = ::common::js_trimmed(*input.default_role);
  }
  out.project_map = std::move(input.project_map);
  // Exact match without trimming or case folding: "Additive" is ignored, and an absent value
  // equals neither word, so both leave the default.
  if (input.provisioning == "additive" || input.provisioning == "authoritative") out.provisioning = input.provisioning;
  // The form has no such field, so without this copy each save would erase the record.
  if (current) out.last_login = current->last_login;
  out.enabled = input.enabled;
  return out;
}

net::Async<Response> api_get_auth_config(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  const ::config::RunnerConfig cfg = state->settings->load_runner_config(state->state_root);
  common::SortedJson j;
  j["auth_mode"] = std::string(common::choice_name(cfg.sign_in_mode()));
  // The same test that decides in the save whether SSO-only is allowed.
  j["has_local_superadmin"] = ::config::has_local_super_admin(cfg.users);
  j["oidc"] = masked_oidc(cfg.oidc);
  j["session_minutes"] = ::config::session_minutes_of(cfg);
  j["session_minutes_max"] = kSessionMinutesMax;
  j["session_minutes_min"] = kSessionMinutesMin;
  co_return sorted_answer(200, j);
}

net::Async<Response> api_set_auth_config(dashboard::Call<net::JsonObject<AuthConfigInput>> call) {
  auto save = [](const dashboard::AppState& s, AuthConfigInput& in) -> Response {
    const ::config::RunnerConfig snapshot = s.settings->load_runner_config(s.state_root);
    using ::config::AuthMode;
    // A body without auth_mode counts as "local", and the mode is written on every save: sending
    // just session_minutes also sets local sign-in.
    const common::Word<AuthMode> mode(in.auth_mode.value_or("local"));
    if (mode == AuthMode::kOther) return Refusal::failure(400, std::string(kBadMode)).to_response();
    // Starts from the stored settings, so a body that only changes the mode is checked against
    // what is already saved.
    std::optional<::config::OidcConfig> candidate = snapshot.oidc;
    if (in.oidc) {
      auto built = build_oidc(*s.keys, *in.oidc, snapshot.oidc);
      if (auto* message = std::get_if<std::string>(&built)) return Refusal::failure(400, *message).to_response();
      candidate = std::get<::config::OidcConfig>(std::move(built));
    }
    if (mode != AuthMode::kLocal && (!candidate || !candidate->enabled)) {
      return Refusal::failure(400, std::string(kEnableOidcFirst)).to_response();
    }
    if (mode == AuthMode::kSso && !::config::has_local_super_admin(snapshot.users)) {
      return Refusal::failure(409, std::string(kNoBreakGlass)).to_response();
    }
    // Local mode skips the discovery call, so enabled OIDC settings can be saved while the
    // provider is unreachable.
    if (candidate && candidate->enabled && mode != AuthMode::kLocal) {
      const auto checked = checked_connection(*candidate);
      if (!checked)
        return Refusal::failure(400, std::string(kTestFailedPrefix) + std::string(kCheckDidNotRun)).to_response();
      if (!checked->first) return Refusal::failure(400, std::string(kTestFailedPrefix) + checked->second).to_response();
    }
    // Both limits are allowed: 5 and 10080 pass, 4 and 10081 do not. Unlike the refusals above,
    // this one is answered with status 200 and "success": false.
    if (in.session_minutes && (*in.session_minutes < kSessionMinutesMin || *in.session_minutes > kSessionMinutesMax)) {
      common::SortedJson j;
      j["message"] = fmt::format(fmt::runtime(kSessionRange), kSessionMinutesMin, kSessionMinutesMax);
      j["success"] = false;
      return sorted_answer(200, j);
    }
    ::config::RunnerConfig fresh;
    {
      // Held from the reload to the save, so that no other holder of this lock can write in
      // between and have its change overwritten. The block ends before the answer is built.
      auto lock = s.settings->config_write();
      fresh = s.settings->load_runner_config(s.state_root);
      // The last local superAdmin may have gone while the discovery call ran.
      if (mode == AuthMode::kSso && !::config::has_local_super_admin(fresh.users)) {
        return Refusal::failure(409, std::string(kNoBreakGlass)).to_response();
      }
      if (in.oidc) {
        // build_oidc takes its input by value, so the first build left in.oidc whole for this one.
        // Without OIDC settings in the body the stored ones stay untouched.
        auto built = build_oidc(*s.keys, *in.oidc, fresh.oidc);
        if (auto* message = std::get_if<std::string>(&built)) return Refusal::failure(400, *message).to_response();
        fresh.oidc = std::get<::config::OidcConfig>(std::move(built));
      }
      if (in.session_minutes) fresh.session_minutes = in.session_minutes;
      fresh.auth_mode = mode;
      // A failed save returns at once, leaving the cache as it was.
      auto saved = s.settings->save_runner_config(s.state_root, fresh);
      if (!saved.ok()) return dashboard::save_refusal(saved.error());
    }
    ::signin::invalidate_cache();
    common::SortedJson j;
    j["auth_mode"] = mode.text();
    j["message"] = kSaved;
    j["oidc"] = masked_oidc(fresh.oidc);
    j["session_minutes"] = ::config::session_minutes_of(fresh);
    j["success"] = true;
    return sorted_answer(200, j);
  };
  co_return dashboard::admin::form_answer(*call.state, call.body.value, save);
}

net::Async<Response> api_test_auth_config(dashboard::Call<net::JsonObject<OidcInput>> call) {
  auto test = [](const dashboard::AppState& s, OidcInput& in) -> Response {
    const ::config::RunnerConfig cfg = s.settings->load_runner_config(s.state_root);
    const auto answer = [](std::uint16_t status, std::string_view message, bool ok) {
      common::SortedJson j;
      j["message"] = std::string(message);
      j["ok"] = ok;
      return sorted_answer(status, j);
    };
    // Built on the stored settings, so a form that leaves the secret out is tested with the saved
    // one. The result is used for this test and not stored.
    auto built = build_oidc(*s.keys, in, cfg.oidc);
    if (auto* message = std::get_if<std::string>(&built)) return answer(400, *message, false);
    const auto& oidc = std::get<::config::OidcConfig>(built);
    // Needed for a form with enabled false, whose issuer build_oidc does not check.
    if (oidc.issuer.empty()) return answer(400, kIssuerRequired, false);
    if (!::signin::is_allowed_issuer(oidc.issuer)) return answer(400, kBadIssuer, false);
    const auto checked = checked_connection(oidc);
    // Status 400 is for a form that fails its checks; once the discovery is attempted the status
    // is 200, and "ok" tells the outcome.
    if (!checked) return answer(200, dashboard::kConnectionTestNotRun, false);
    return answer(200, checked->second, checked->first);
  };
  co_return dashboard::admin::form_answer(*call.state, call.body.value, test);
}

}  // namespace signin
