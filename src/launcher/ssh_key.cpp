/*
 * Reports the instance's SSH key and replaces it with a generated or pasted one. A new key passes
 * from the request through make_key into an encrypted record, which is then put into freshly
 * loaded settings under the write lock. Both routes answer with a KeyAnswer, filling just the
 * fields that apply to them. The private half is never copied into that answer.
 */
#include "launcher/ssh_key.h"

#include <fmt/format.h>

#include <utility>

#include "common/clock.h"
#include "common/js_trim.h"
#include "common/json.h"
#include "common/json_write.h"
#include "common/record_table.h"
#include "common/time_text.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "dashboard/access.h"
#include "executor/capabilities.h"
#include "git/ssh_keys.h"
#include "net/blocking.h"
#include "net/plain_json.h"
#include "secrets/secret_crypto.h"

OMBRIX_FIELDS(launcher::InstanceKeyRequest, std::make_tuple(field("privateKey", &R::private_key)));

namespace launcher {
namespace {

// Passed for generated and imported keys alike, so their public lines carry the same comment.
constexpr std::string_view kInstanceKeyComment = "ombrix-instance";
constexpr std::string_view kKeyGenerationFailed = "Key generation failed: {}";
constexpr std::string_view kKeyNew =
    "Add this key to your repository or organisation as a deploy key with read access.";
constexpr std::string_view kKeyReplaced =
    "Replaced the previous key - the old one no longer works. Add this key to every repository that used it.";
constexpr std::string_view kKeyImported =
    "Imported your key. It must already be a deploy key on the repositories you want to clone.";
constexpr std::string_view kKeyImportedReplacing = "Imported your key, replacing the previous one.";

// The instance key as the two key routes answer it: whether one is configured, its public
// half and, per route, when it was made or what the import did.
struct KeyAnswer {
  // Written even when false, unlike the optional fields below.
  bool configured = false;
  // The outer optional decides whether the key appears in the answer; the inner one leaves room
  // for a stored key without a recorded time.
  std::optional<std::optional<std::string>> createdAt;
  std::optional<bool> imported;
  std::optional<std::string> keyType;
  std::optional<std::string> message;
  std::optional<std::string> publicKey;
  std::optional<bool> replaced;
};

}  // namespace
}  // namespace launcher

// Its keys in ascending byte order, as the launcher's other answers; absent ones left out.
OMBRIX_WRITTEN_FIELDS(launcher::KeyAnswer, std::make_tuple(field("configured", &R::configured),
                                                           field("createdAt", &R::createdAt, kOmitEmpty),
                                                           field("imported", &R::imported, kOmitEmpty),
                                                           field("keyType", &R::keyType, kOmitEmpty),
                                                           field("message", &R::message, kOmitEmpty),
                                                           field("publicKey", &R::publicKey, kOmitEmpty),
                                                           field("replaced", &R::replaced, kOmitEmpty)));

namespace launcher {
namespace {

using dashboard::PathParams;
using net::Request;
using net::Response;

// Picks one of four texts. For example, imported = false with replaced = true warns that the
// previous key no longer works.
std::string_view message_for(bool imported, bool replaced) {
  if (imported) return replaced ? kKeyImportedReplacing : kKeyImported;
  return replaced ? kKeyReplaced : kKeyNew;
}

// The key pair to store: imported from the pasted text, or generated.
struct NewKey {
  std::string public_key;
  // Held in plain text here; post_key encrypts it on the way into the record.
  std::string private_key;
};

// Returns the tool's error unchanged and leaves the choice of status to post_key, which knows
// whether the text came from the caller.
common::Result<NewKey> make_key(const std::optional<std::string_view>& pasted) {
  if (pasted) {
    auto public_key = git::public_key_from_private(*pasted, kInstanceKeyComment);
    if (!public_key.ok()) return std::move(public_key).error();
    // The pasted view belongs to the request body, so the key takes its own copy, already trimmed.
    return NewKey{std::move(public_key).value(), std::string(*pasted)};
  }
  auto pair = git::generate_ssh_keypair(kInstanceKeyComment);
  if (!pair.ok()) return std::move(pair).error();
  return NewKey{std::move(pair->public_key), std::move(pair->private_key)};
}

Response post_key(const LauncherState& state, const InstanceKeyRequest& body) {
  // Applies to imports as well as to generation, and is asked first so that nothing else is tried
  // without the tool.
  if (!executor::is_ssh_keygen_available()) return err(400, executor::kSshKeygenMissing);
  std::optional<std::string_view> pasted;
  if (body.private_key) {
    // A text of spaces alone trims to nothing and leaves `pasted` empty, so it generates a key
    // just as a missing field does. The view stays valid because the body outlives this call.
    const std::string_view trimmed = common::js_trim(*body.private_key);
    if (!trimmed.empty()) pasted = trimmed;
  }
  const bool imported = pasted.has_value();
  auto key = make_key(pasted);
  if (!key.ok()) {
    // A pasted key that cannot be read is the caller's input, hence 400; a failed generation is
    // the server's own failure, hence 500.
    if (imported) return err(400, key.error().to_string());
    return err(500, fmt::format(fmt::runtime(kKeyGenerationFailed), key.error().to_string()));
  }
  config::InstanceSshKey record;
  record.key_type = git::key_type_of(key->public_key);
  record.public_key = key->public_key;
  // The record is finished, encryption included, before the lock is taken, so the locked part is
  // just load, change and save.
  record.private_key = secrets::encrypt_secret(*state.keys, key->private_key);
  record.created_at = common::time_text::rfc3339_utc(common::real_clock().wall());

  bool replaced = false;
  {
    // Loading under the same lock as saving keeps a concurrent settings change from being
    // overwritten with an older copy. The block releases the lock before the answer is built.
    auto lock = state.settings->config_write();
    config::RunnerConfig cfg = state.settings->load_runner_config(state.root);
    // Must be read before the assignment below, after which a key is present in every case.
    replaced = cfg.ssh_key.has_value();
    cfg.ssh_key = record;
    auto saved = state.settings->save_runner_config(state.root, cfg);
    if (!saved.ok()) return save_refused(saved.error());
  }
  KeyAnswer a;
  a.configured = true;
  // Set on both paths, false for a generated key, so the client can tell what was done.
  a.imported = imported;
  a.keyType = record.key_type;
  a.message = std::string(message_for(imported, replaced));
  a.publicKey = record.public_key;
  a.replaced = replaced;
  return Response::json(200, common::compact(common::write_fields(a)));
}

}  // namespace

net::Async<Response> api_instance_ssh_key(LauncherCall<> call) {
  // Without a stored key the answer is just {"configured": false}.
  const config::RunnerConfig cfg = call.state->settings->load_runner_config(call.state->root);
  KeyAnswer a;
  if (cfg.ssh_key) {
    a.configured = true;
    a.createdAt = cfg.ssh_key->created_at;
    a.keyType = cfg.ssh_key->key_type;
    a.publicKey = cfg.ssh_key->public_key;
  }
  co_return Response::json(200, common::compact(common::write_fields(a)));
}

// Read by the plain JSON extraction: only the server's own body cap applies, not the
// launcher's JSON limit.
net::Async<Response> api_generate_instance_ssh_key(LauncherCall<net::PlainJson<InstanceKeyRequest>> call) {
  // A request without a body value counts as an empty one and therefore generates a key.
  co_return post_key(*call.state, call.body.value.value_or(InstanceKeyRequest{}));
}

}  // namespace launcher
