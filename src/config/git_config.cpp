/*
 * Reads and writes the git settings of a project. The last pull and the settings record are driven
 * by field tables, which write_fields walks when writing. The authentication has a decoder and a
 * to_json of its own, because the keys it carries depend on the value of "method". Stored keys
 * pass through as they are in both directions, and only masked() replaces one, in a copy.
 */
#include "config/git_config.h"

#include "common/record_shape.h"
#include "common/record_table.h"
#include "config/secrets_config.h"

OMBRIX_FIELDS(config::GitLastPull,
              std::make_tuple(field("at", &R::at, kRequired), field("commit", &R::commit),
                              field("ok", &R::ok, kRequired), field("message", &R::message, kOmitEmpty)));
OMBRIX_TS_ANSWER(config::GitLastPull, GitLastPull);

OMBRIX_FIELDS(config::GitConfig, std::make_tuple(field("enabled", &R::enabled), field("remote", &R::remote),
                                                 field("branch", &R::branch), field("auth", &R::auth, kRequired),
                                                 field("allow_remember_credentials", &R::allow_remember_credentials),
                                                 field("last_pull", &R::last_pull, kOmitEmpty)));
OMBRIX_TS_ANSWER(config::GitConfig, GitConfig);

// The method is decided before any key field is looked at. With "https" the decoder returns at
// once, so {"method":"https","keyType":5} is accepted although 5 is not a string, and the key
// fields keep their defaults.
common::Result<config::GitAuth> common::Decoder<config::GitAuth>::decode(const common::Json& v,
                                                                         const common::Context& cx,
                                                                         const std::string& path) {
  auto obj = common::Object::open(v, "GitAuth", cx, path);
  if (!obj.ok()) return std::move(obj).error();
  auto method = obj->required<std::string>("method");
  if (!method.ok()) return std::move(method).error();
  config::GitAuth out;
  if (*method == config::kMethodHttps) return out;
  // The comparison is exact, so "SSH" ends here with an error that points at the "method" child.
  if (*method != config::kMethodSsh) {
    return common::unknown_variant(*method, {config::kMethodHttps, config::kMethodSsh}, cx, obj->child("method"));
  }
  out.method = config::GitAuth::Method::kSsh;
  // Absent fields fall back instead of failing: {"method":"ssh"} alone reads as an SSH login of
  // the default key type with both key halves empty. A field of the wrong JSON type still fails
  // the record.
  auto key_type = obj->or_default<std::string>("keyType", std::string(config::kDefaultKeyType));
  if (!key_type.ok()) return std::move(key_type).error();
  auto public_key = obj->or_default<std::string>("publicKey", "");
  if (!public_key.ok()) return std::move(public_key).error();
  auto private_key = obj->or_default<std::string>("privateKey", "");
  if (!private_key.ok()) return std::move(private_key).error();
  out.key_type = std::move(key_type).value();
  out.public_key = std::move(public_key).value();
  out.private_key = std::move(private_key).value();
  return out;
}

namespace config {

// Nothing is encrypted here, so the caller must pass the private half already in its stored form.
// The key type stays at the struct's default, and a caller with another type sets it afterwards,
// as instance_key does.
GitAuth GitAuth::ssh(std::string public_key, std::string encrypted_private_key) {
  GitAuth a;
  a.method = Method::kSsh;
  a.public_key = std::move(public_key);
  a.private_key = std::move(encrypted_private_key);
  return a;
}

GitAuth GitAuth::instance_key(const InstanceSshKey& key) {
  GitAuth a = ssh(key.public_key, key.private_key);
  a.key_type = key.key_type;
  return a;
}

GitConfig GitConfig::cloned(std::string remote, std::string branch, GitAuth auth) {
  GitConfig c;
  c.enabled = true;
  c.remote = std::move(remote);
  c.branch = std::move(branch);
  c.auth = std::move(auth);
  c.allow_remember_credentials = false;
  return c;
}

GitConfig GitConfig::masked() const {
  GitConfig copy = *this;
  // An empty key stays empty, so a reply can still show that none is stored. The result is for
  // display only: writing it back would put the mask in place of the key.
  if (copy.auth.is_ssh() && !copy.auth.private_key.empty()) copy.auth.private_key = kSecretMask;
  return copy;
}

// For HTTPS only "method" is written, so key material still held in the struct does not reach the
// document.
common::Json to_json(const GitAuth& a) {
  common::Json out = common::Json::object();
  if (!a.is_ssh()) {
    out["method"] = kMethodHttps;
    return out;
  }
  out["method"] = kMethodSsh;
  out["keyType"] = a.key_type;
  out["publicKey"] = a.public_key;
  out["privateKey"] = a.private_key;
  return out;
}

common::Json to_json(const GitLastPull& p) { return common::write_fields(p); }
common::Json to_json(const GitConfig& c) { return common::write_fields(c); }

}  // namespace config

OMBRIX_TS_HANDWRITTEN(config::GitAuth, GitAuth);
