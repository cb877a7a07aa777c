/*
 * Reads, writes and masks a project's Xray settings. Plain records go through field tables, while
 * XrayAuth has a decoder and a to_json written by hand, because its "deployment" tag decides which
 * other keys belong to it. xray_section is the way in from a settings document: it decodes the
 * section, and with it the credentials, into one XrayConfig. The methods of XrayConfig then derive
 * the masked copy and the status names from that value.
 */
#include "config/xray_config.h"

#include "common/record_shape.h"
#include "common/record_table.h"
#include "config/form_fields.h"

using common::field;
using common::kOmitEmpty;
using common::kRequired;

OMBRIX_FIELDS(config::XrayStatusMap, config::status_map_fields<R>());
OMBRIX_TS_ANSWER(config::XrayStatusMap, XrayStatusMap);

OMBRIX_FIELDS(config::XrayLastPush,
              std::make_tuple(field("at", &R::at, kRequired), field("execKey", &R::exec_key, kOmitEmpty),
                              field("ok", &R::ok, kRequired), field("pushed", &R::pushed),
                              field("message", &R::message, kOmitEmpty)));
OMBRIX_TS_ANSWER(config::XrayLastPush, XrayLastPush);

// The stored keys mix two styles ("projectKey", "last_push"); changing one would leave the values
// already saved under the old key unread. A section without "auth" is refused, since that key is
// required.
OMBRIX_FIELDS(config::XrayConfig,
              std::make_tuple(field("enabled", &R::enabled), field("projectKey", &R::project_key),
                              field("defaultTestPlanKey", &R::default_test_plan_key, kOmitEmpty),
                              field("statusMap", &R::status_map, kOmitEmpty),
                              field("evidence", &R::evidence, kOmitEmpty), field("auth", &R::auth, kRequired),
                              field("last_push", &R::last_push, kOmitEmpty)));
OMBRIX_TS_ANSWER(config::XrayConfig, XrayConfig);

// The tag is read first and picks the variant. An object with only "deployment": "cloud" decodes
// to a Cloud with empty id and secret, but one without the tag, or with another tag, is an error.
// Keys of the other variant are not looked up.
common::Result<config::XrayAuth> common::Decoder<config::XrayAuth>::decode(const common::Json& v, const Context& cx,
                                                                           const std::string& path) {
  auto obj = Object::open(v, "XrayAuth", cx, path);
  if (!obj.ok()) return std::move(obj).error();
  auto tag = obj->required<std::string>("deployment");
  if (!tag.ok()) return std::move(tag).error();
  // A field of the chosen variant that never came reads as empty text.
  auto text = [&](std::string_view key) { return obj->or_default<std::string>(key, std::string()); };
  config::XrayAuth out;
  if (*tag == "cloud") {
    auto id = text("clientId");
    if (!id.ok()) return std::move(id).error();
    auto secret = text("clientSecret");
    if (!secret.ok()) return std::move(secret).error();
    out.v = config::XrayAuth::Cloud{std::move(id).value(), std::move(secret).value()};
  } else if (*tag == "server") {
    auto url = text("baseUrl");
    if (!url.ok()) return std::move(url).error();
    auto token = text("token");
    if (!token.ok()) return std::move(token).error();
    out.v = config::XrayAuth::Server{std::move(url).value(), std::move(token).value()};
  } else {
    return common::unknown_variant(*tag, {"cloud", "server"}, cx, obj->child("deployment"));
  }
  return out;
}

namespace config {

// With two alternatives, a variant that is not Cloud holds Server, so the std::get below finds its
// value.
const std::string& XrayAuth::secret() const {
  if (const auto* c = std::get_if<Cloud>(&v)) return c->client_secret;
  return std::get<Server>(v).token;
}
std::string& XrayAuth::secret() {
  if (auto* c = std::get_if<Cloud>(&v)) return c->client_secret;
  return std::get<Server>(v).token;
}

// Works on a copy, so the stored secret stays as it is. An empty secret stays empty, which lets a
// reader of the copy tell "not set" from "set".
XrayConfig XrayConfig::masked() const {
  XrayConfig copy = *this;
  if (!copy.auth.secret().empty()) copy.auth.secret() = std::string(kSecretMask);
  return copy;
}

// A stored map is used whole and not merged with the preset, so an empty name in it stays empty.
// Without a map, a flaky test is "PASSED" on Cloud and "PASS" on Server.
XrayStatusMap XrayConfig::status_names() const {
  if (status_map) return *status_map;
  return auth.is_cloud() ? XrayStatusMap::default_cloud() : XrayStatusMap::default_server();
}

common::Json to_json(const XrayStatusMap& m) { return common::write_fields(m); }
common::Json to_json(const XrayLastPush& p) { return common::write_fields(p); }
common::Json to_json(const XrayConfig& c) { return common::write_fields(c); }

// Mirrors the decoder above: a key or tag changed here must change there too, or saved credentials
// no longer load. The secret is written as held, so output meant for display has to start from
// masked().
common::Json to_json(const XrayAuth& a) {
  common::Json out = common::Json::object();
  if (const auto* c = std::get_if<XrayAuth::Cloud>(&a.v)) {
    out["deployment"] = "cloud";
    out["clientId"] = c->client_id;
    out["clientSecret"] = c->client_secret;
  } else {
    const auto& s = std::get<XrayAuth::Server>(a.v);
    out["deployment"] = "server";
    out["baseUrl"] = s.base_url;
    out["token"] = s.token;
  }
  return out;
}

common::Result<std::optional<XrayConfig>> xray_section(const std::optional<common::Json>& section) {
  // A JSON null counts as no section, while a section that fails to decode is returned as an error
  // and not as none.
  if (!section || section->is_null()) return std::optional<XrayConfig>();
  auto cfg = common::decode<XrayConfig>(*section);
  if (!cfg.ok()) return std::move(cfg).error();
  return std::optional<XrayConfig>(std::move(cfg).value());
}

}  // namespace config

OMBRIX_TS_HANDWRITTEN(config::XrayAuth, XrayAuth);
