// The instance SSH key: one key pair of the instance, kept under "ssh_key" of
// settings.json, which the launcher's cloning uses for SSH repository addresses.
//
//   GET  /api/launcher/ssh-key  superAdmin; whether a key exists, its type and public key
//   POST /api/launcher/ssh-key  superAdmin; a new key, generated on the server or derived
//                               from the pasted "privateKey", replacing the stored one
//
// The private key is stored encrypted and never answered. The key type recorded is the
// real one of the key (read from its public key line), also for an imported key. The key
// tool runs before the settings write lock is taken, so a slow or failing tool never holds
// it; a failure of any step leaves the stored key as it was. All work runs on the blocking
// pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/record.h"
#include "launcher/launcher_state.h"
#include "net/async.h"
#include "net/plain_json.h"

namespace launcher {

// The POST body: an optional "privateKey" text; absent, null or blank generates a key.
struct InstanceKeyRequest {
  std::optional<std::string> private_key;  // key "privateKey"
};

LauncherFn<> api_instance_ssh_key;
LauncherFn<net::PlainJson<InstanceKeyRequest>> api_generate_instance_ssh_key;

}  // namespace launcher

OMBRIX_TABLE_RECORD(launcher::InstanceKeyRequest);
