#include "config/secrets_config.h"

#include "config/field_reader.h"

namespace auth {

SecretsConfig SecretsConfig::masked() const {
  SecretsConfig copy = *this;
  if (!copy.vault.auth.secret_id.empty()) copy.vault.auth.secret_id = kSecretMask;
  if (!copy.vault.auth.token.empty()) copy.vault.auth.token = kSecretMask;
  return copy;
}

common::Json to_json(const VaultAuthConfig& v) {
  common::Json j = common::Json::object();
  j["method"] = v.method;
  j["role_id"] = v.role_id;
  j["secret_id"] = v.secret_id;
  j["kubernetes_role"] = v.kubernetes_role;
  j["jwt_path"] = v.jwt_path;
  j["token"] = v.token;
  return j;
}

common::Json to_json(const VaultConfigEntry& v) {
  common::Json j = common::Json::object();
  j["enabled"] = v.enabled;
  j["url"] = v.url;
  j["namespace"] = v.namespace_;
  j["ca_bundle"] = v.ca_bundle;
  j["auth"] = to_json(v.auth);
  return j;
}

common::Json to_json(const ExecConfigEntry& v) {
  common::Json j = common::Json::object();
  j["enabled"] = v.enabled;
  j["command"] = v.command;
  j["timeout_secs"] = v.timeout_secs;
  return j;
}

common::Json to_json(const SecretsConfig& v) {
  common::Json j = common::Json::object();
  j["env_files_default"] = v.env_files_default;
  j["failure_mode"] = v.failure_mode;
  j["cache_ttl_secs_default"] = v.cache_ttl_secs_default;
  j["vault"] = to_json(v.vault);
  j["exec"] = to_json(v.exec);
  return j;
}

}  // namespace auth

namespace record {

using common::Json;
using common::Result;

Result<auth::VaultAuthConfig> Decoder<auth::VaultAuthConfig>::decode(const Json& v,
                                                                     const Context& cx,
                                                                     const std::string& path) {
  auto o = Object::open(v, "VaultAuthConfig", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::VaultAuthConfig out;
  record_fields::Reader r(*o);
  r.or_default("method", out.method);
  r.or_default("role_id", out.role_id);
  r.or_default("secret_id", out.secret_id);
  r.or_default("kubernetes_role", out.kubernetes_role);
  r.or_default("jwt_path", out.jwt_path);
  r.or_default("token", out.token);
  if (r.failed()) return std::move(r).error();
  return out;
}

Result<auth::VaultConfigEntry> Decoder<auth::VaultConfigEntry>::decode(const Json& v,
                                                                       const Context& cx,
                                                                       const std::string& path) {
  auto o = Object::open(v, "VaultConfigEntry", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::VaultConfigEntry out;
  record_fields::Reader r(*o);
  r.or_default("enabled", out.enabled);
  r.or_default("url", out.url);
  r.or_default("namespace", out.namespace_);
  r.or_default("ca_bundle", out.ca_bundle);
  r.or_default("auth", out.auth);
  r.or_default("wrapped_secret_id", out.wrapped_secret_id);
  if (r.failed()) return std::move(r).error();
  return out;
}

Result<auth::ExecConfigEntry> Decoder<auth::ExecConfigEntry>::decode(const Json& v,
                                                                     const Context& cx,
                                                                     const std::string& path) {
  auto o = Object::open(v, "ExecConfigEntry", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::ExecConfigEntry out;
  record_fields::Reader r(*o);
  r.or_default("enabled", out.enabled);
  r.or_default("command", out.command);
  r.or_default("timeout_secs", out.timeout_secs);
  if (r.failed()) return std::move(r).error();
  return out;
}

Result<auth::SecretsConfig> Decoder<auth::SecretsConfig>::decode(const Json& v,
                                                                 const Context& cx,
                                                                 const std::string& path) {
  auto o = Object::open(v, "SecretsConfig", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::SecretsConfig out;
  record_fields::Reader r(*o);
  r.or_default("env_files_default", out.env_files_default);
  r.or_default("failure_mode", out.failure_mode);
  r.or_default("cache_ttl_secs_default", out.cache_ttl_secs_default);
  r.or_default("vault", out.vault);
  r.or_default("exec", out.exec);
  if (r.failed()) return std::move(r).error();
  return out;
}

}  // namespace record
