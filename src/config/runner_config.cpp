#include "config/runner_config.h"

#include "config/field_reader.h"

namespace auth {

const char* storage_backend_name(StorageBackend b) {
  return b == StorageBackend::kFiles ? "files" : "sqlite";
}

OidcConfig OidcConfig::masked() const {
  OidcConfig copy = *this;
  if (!copy.client_secret.empty()) copy.client_secret = kSecretMask;
  return copy;
}

namespace {

common::Json string_map(const std::map<std::string, std::string>& m) {
  common::Json j = common::Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

common::Json to_json(const ProjectEntry& v) {
  common::Json j = common::Json::object();
  j["name"] = v.name;
  j["path"] = v.path;
  j["port"] = v.port;
  if (v.enabled) j["enabled"] = *v.enabled;
  if (v.runtime) j["runtime"] = *v.runtime;
  return j;
}

common::Json to_json(const InstanceSshKey& v) {
  common::Json j = common::Json::object();
  j["keyType"] = v.key_type;
  j["publicKey"] = v.public_key;
  j["privateKey"] = v.private_key;
  if (v.created_at) j["created_at"] = *v.created_at;
  return j;
}

common::Json to_json(const OidcLastLogin& v) {
  common::Json j = common::Json::object();
  j["at"] = v.at;
  j["ok"] = v.ok;
  if (v.subject) j["subject"] = *v.subject;
  if (v.message) j["message"] = *v.message;
  return j;
}

common::Json to_json(const OidcConfig& v) {
  common::Json j = common::Json::object();
  j["enabled"] = v.enabled;
  j["issuer"] = v.issuer;
  j["clientId"] = v.client_id;
  j["clientSecret"] = v.client_secret;
  j["redirectUri"] = v.redirect_uri;
  if (v.role_claim) j["roleClaim"] = *v.role_claim;
  if (v.role_map) j["roleMap"] = string_map(*v.role_map);
  if (v.default_role) j["defaultRole"] = *v.default_role;
  if (v.project_map) j["projectMap"] = string_map(*v.project_map);
  if (v.provisioning) j["provisioning"] = *v.provisioning;
  if (v.last_login) j["last_login"] = to_json(*v.last_login);
  return j;
}

common::Json to_json(const RunnerConfig& v) {
  common::Json j = common::Json::object();
  common::Json users = common::Json::array();
  for (const auto& u : v.users) users.push_back(to_json(u));
  j["users"] = std::move(users);
  if (v.ssh_key) j["ssh_key"] = to_json(*v.ssh_key);
  common::Json projects = common::Json::array();
  for (const auto& p : v.projects) projects.push_back(to_json(p));
  j["projects"] = std::move(projects);
  if (v.storage) j["storage"] = storage_backend_name(*v.storage);
  if (v.grafana) j["grafana"] = *v.grafana;
  if (v.auth_mode) j["auth_mode"] = *v.auth_mode;
  if (v.session_minutes) j["session_minutes"] = *v.session_minutes;
  if (v.oidc) j["oidc"] = to_json(*v.oidc);
  if (v.secrets) j["secrets"] = to_json(*v.secrets);
  return j;
}

}  // namespace auth

namespace record {

using common::Json;
using common::Result;

Result<auth::ProjectEntry> Decoder<auth::ProjectEntry>::decode(const Json& v, const Context& cx,
                                                               const std::string& path) {
  auto o = Object::open(v, "ProjectEntry", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::ProjectEntry out;
  record_fields::Reader r(*o);
  r.required("name", out.name);
  r.required("path", out.path);
  r.required("port", out.port);
  r.optional("enabled", out.enabled);
  r.optional("runtime", out.runtime);
  if (r.failed()) return std::move(r).error();
  return out;
}

Result<auth::InstanceSshKey> Decoder<auth::InstanceSshKey>::decode(const Json& v,
                                                                   const Context& cx,
                                                                   const std::string& path) {
  auto o = Object::open(v, "InstanceSshKey", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::InstanceSshKey out;
  record_fields::Reader r(*o);
  r.or_default("keyType", out.key_type);
  r.required("publicKey", out.public_key);
  r.required("privateKey", out.private_key);
  r.optional("created_at", out.created_at);
  if (r.failed()) return std::move(r).error();
  return out;
}

Result<auth::StorageBackend> Decoder<auth::StorageBackend>::decode(const Json& v,
                                                                   const Context& cx,
                                                                   const std::string& path) {
  if (!v.is_string()) return invalid_type(v, "enum StorageBackend", cx, path);
  const auto& s = v.get_ref<const std::string&>();
  if (s == "files") return auth::StorageBackend::kFiles;
  if (s == "sqlite") return auth::StorageBackend::kSqlite;
  return unknown_variant(s, {"files", "sqlite"}, cx, path);
}

Result<auth::OidcLastLogin> Decoder<auth::OidcLastLogin>::decode(const Json& v,
                                                                 const Context& cx,
                                                                 const std::string& path) {
  auto o = Object::open(v, "OidcLastLogin", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::OidcLastLogin out;
  record_fields::Reader r(*o);
  r.required("at", out.at);
  r.required("ok", out.ok);
  r.optional("subject", out.subject);
  r.optional("message", out.message);
  if (r.failed()) return std::move(r).error();
  return out;
}

Result<auth::OidcConfig> Decoder<auth::OidcConfig>::decode(const Json& v, const Context& cx,
                                                           const std::string& path) {
  auto o = Object::open(v, "OidcConfig", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::OidcConfig out;
  record_fields::Reader r(*o);
  r.or_default("enabled", out.enabled);
  r.or_default("issuer", out.issuer);
  r.or_default("clientId", out.client_id);
  r.or_default("clientSecret", out.client_secret);
  r.or_default("redirectUri", out.redirect_uri);
  r.optional("roleClaim", out.role_claim);
  r.optional("roleMap", out.role_map);
  r.optional("defaultRole", out.default_role);
  r.optional("projectMap", out.project_map);
  r.optional("provisioning", out.provisioning);
  r.optional("last_login", out.last_login);
  if (r.failed()) return std::move(r).error();
  return out;
}

Result<auth::RunnerConfig> Decoder<auth::RunnerConfig>::decode(const Json& v, const Context& cx,
                                                               const std::string& path) {
  auto o = Object::open(v, "RunnerConfig", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::RunnerConfig out;
  record_fields::Reader r(*o);
  r.or_default("users", out.users);
  r.optional("ssh_key", out.ssh_key);
  r.or_default("projects", out.projects);
  r.optional("storage", out.storage);
  r.opaque_object("grafana", "GrafanaConfig", out.grafana);
  r.optional("auth_mode", out.auth_mode);
  r.optional("session_minutes", out.session_minutes);
  r.optional("oidc", out.oidc);
  r.optional("secrets", out.secrets);
  if (r.failed()) return std::move(r).error();
  return out;
}

}  // namespace record
