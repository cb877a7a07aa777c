/*
 * Routes secret operations to whichever of two backends the object holds. Reads ask for the exec
 * provider first and otherwise use the Vault client, which is why they dereference vault_client()
 * without a test. Writes need the client: they build a JSON object and end in write_data, which
 * posts it and then drops the cached read of the same URL. source_from_settings picks the backend
 * once, and apply_base_path passes a whole secret to a sink through the same reads.
 */
#include "secrets/secret_source.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/console.h"
#include "common/json_write.h"
#include "executor/env_key.h"

namespace secrets {
namespace {

// Sorting makes the result independent of the map's own iteration order. The order is by bytes, so
// "Z" comes before "a".
std::vector<std::string> sorted_names(const FieldMap& fields) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto& [name, value] : fields) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

const VaultClient* SecretSource::vault_client() const {
  // get_if gives null when the variant holds the other alternative, so this accessor doubles as
  // the test for which backend is in use.
  const auto* client = std::get_if<std::unique_ptr<VaultClient>>(&impl_);
  return client ? client->get() : nullptr;
}

const secrets::ExecProvider* SecretSource::exec_provider() const { return std::get_if<secrets::ExecProvider>(&impl_); }

common::Result<std::string> SecretSource::resolve(std::string_view reference) const {
  if (const auto* exec = exec_provider()) return exec->resolve(reference);
  auto ref = Reference::parse(reference);
  if (!ref.ok()) return std::move(ref).error();
  // Refused before read_path, so a reference without a field causes no request.
  if (!ref->field) return common::Error(std::string(reference) + " names a path, not a field");
  auto fields = vault_client()->read_path(*ref);
  if (!fields.ok()) return std::move(fields).error();
  const auto it = fields->find(*ref->field);
  if (it == fields->end()) {
    return common::Error(fmt::format("Field '{}' is not present at {}/{}", *ref->field, ref->mount, ref->path));
  }
  return it->second;
}

std::optional<std::pair<std::string, std::chrono::nanoseconds>> SecretSource::stale(std::string_view reference) const {
  const VaultClient* client = vault_client();
  if (client == nullptr) return std::nullopt;
  auto ref = Reference::parse(reference);
  // A bad reference gives none instead of an error: resolve_vault asks here only after resolve has
  // failed, and resolve has then already reported the parse error.
  if (!ref.ok() || !ref->field) return std::nullopt;
  return client->stale(*ref, *ref->field);
}

common::Result<FieldMap> SecretSource::fetch_all(std::string_view path) const {
  if (const auto* exec = exec_provider()) return exec->resolve_all(path);
  auto ref = Reference::parse(path);
  if (!ref.ok()) return std::move(ref).error();
  return vault_client()->read_path(*ref);
}

common::Result<std::vector<std::string>> SecretSource::list_fields(std::string_view path) const {
  auto fields = fetch_all(path);
  if (!fields.ok()) return std::move(fields).error();
  return sorted_names(*fields);
}

// The posted object holds `fields` and nothing else, so members stored earlier are absent from the
// new version: writing {a} over {a, b} leaves {a}. update_path is the form that keeps b.
common::Status SecretSource::write_path(std::string_view path, const FieldMap& fields) const {
  const VaultClient* client = vault_client();
  if (client == nullptr) return common::Error(std::string(kExecCannotWrite));
  auto ref = Reference::parse(path);
  if (!ref.ok()) return std::move(ref).error();
  common::SortedJson data = common::SortedJson::object();  // members in byte order
  for (const auto& [name, value] : fields) data[name] = value;
  return write_data(*client, *ref, data);
}

common::Status SecretSource::update_path(std::string_view path, const FieldMap& fields) const {
  const VaultClient* client = vault_client();
  if (client == nullptr) return common::Error(std::string(kExecCannotWrite));
  auto ref = Reference::parse(path);
  if (!ref.ok()) return std::move(ref).error();
  common::SortedJson data = common::SortedJson::object();
  // read_data is used here, not read_path, because a FieldMap holds only strings, and members such
  // as numbers or nested objects must survive the rewrite.
  auto current = client->read_data(*ref);
  if (current.ok()) {
    for (const auto& [name, value] : current->items()) data[name] = common::SortedJson(value);
  } else if (!is_not_found(current.error())) {
    // Only "not found" counts as an empty secret. After any other failure the stored members are
    // unknown, and writing now would create a version without them.
    return std::move(current).error().with_context("Reading the fields already stored there");
  }
  // Laid on last so that the new values win: stored {"A": "1", "N": 5} with fields {"A": "2"}
  // becomes {"A": "2", "N": 5}.
  for (const auto& [name, value] : fields) data[name] = value;
  return write_data(*client, *ref, data);
}

common::Status SecretSource::write_data(const VaultClient& client, const Reference& ref,
                                        const common::SortedJson& data) const {
  // One string serves as the target of the POST and as the key given to forget below, so it must
  // stay the URL that reads use.
  const std::string url = ref.read_url(client.config().addr);
  common::SortedJson body = common::SortedJson::object();
  // Vault's versioned key-value API takes the members under a "data" key, not at the top level.
  body["data"] = data;

  auto headers = client.private_headers();
  if (!headers.ok()) return std::move(headers).error();
  headers->emplace_back("Content-Type", "application/json");
  auto resp = http::request_private("POST", url, *headers, common::compact(body), client.ca_bundle(), kWriteTimeout);
  if (!resp.ok()) return std::move(resp).error();
  const std::string where = ref.mount + "/" + ref.path;
  // Has to come before the general range check, which would also catch 403 but say nothing about
  // the token's policy.
  if (resp->status == 403) {
    return common::Error(
        fmt::format("The vault refused to write {} - the token's policy grants no create/update there", where));
  }
  if (resp->status < 200 || resp->status > 299) {
    return common::Error(fmt::format("Vault returned {} writing {}: {}", resp->status, where, resp->first_line()));
  }
  // The next read must fetch the new version.
  client.forget(url);
  return common::ok_status();
}

common::Result<std::vector<std::string>> SecretSource::apply_base_path(std::string_view base_path,
                                                                       const VariableSink& sink) const {
  auto fields = fetch_all(base_path);
  if (!fields.ok()) return common::Error(fields.error().headline());
  std::vector<std::string> warnings;
  // A name that cannot be a variable costs one warning and does not stop the others. The sink is
  // not called at all when the fetch fails, so no partial set is handed over in that case.
  for (const auto& name : sorted_names(*fields)) {
    if (executor::is_valid_env_key(name)) {
      sink(name, fields->at(name));
    } else {
      warnings.push_back(fmt::format("[secrets] skipping '{}' from {}: not a valid variable name", name, base_path));
    }
  }
  return warnings;
}

std::optional<SecretSource> source_from_settings(const Keys& keys, const config::SecretsConfig& settings,
                                                 std::uint32_t cache_ttl_secs, VaultReads& reads) {
  // Vault settings take precedence, and a failure to build the client ends the search: the exec
  // provider below is not tried in its place, even when it is enabled.
  if (auto config = VaultConfig::from_settings(keys, settings, std::chrono::seconds(cache_ttl_secs))) {
    auto client = VaultClient::create(std::move(*config), reads);
    if (!client.ok()) {
      // Callers only learn that no source is connected; the console keeps the cause.
      common::err_line("  [secrets] Vault is configured, but no client could be built: " + client.error().to_string());
      return std::nullopt;
    }
    return SecretSource(std::move(client).value());
  }
  // Being enabled is not enough: a command whose entries are all empty makes create return none,
  // and the function then ends without a source.
  if (settings.exec.enabled) {
    if (auto provider = secrets::ExecProvider::create(settings.exec.command, settings.exec.timeout_secs)) {
      return SecretSource(std::move(*provider));
    }
  }
  return std::nullopt;
}

}  // namespace secrets
