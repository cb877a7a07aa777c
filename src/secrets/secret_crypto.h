// Encryption of the secrets that settings documents keep in recoverable form.
//
// A stored value is "$enc$", the 12-byte nonce in lower-case hex, "$", and the AES-256-GCM
// ciphertext followed by its 16-byte tag in lower-case hex; no associated data. The key is
// the instance keystore's encryption key. Decryption is lenient: a text that is not a
// value this instance can decrypt (a plain value written by hand, a value sealed under
// other keys, anything malformed) comes back unchanged, so callers simply use what they
// get. Pure apart from the process-wide keys of the one-argument forms; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "secrets/keystore.h"

namespace secrets {

using SecretKey = std::array<std::uint8_t, 32>;

// Under the keystore's encryption key of the process (secrets::keys()).
std::string encrypt_secret(std::string_view plaintext);
std::string decrypt_secret(std::string_view stored);

// Under the encryption key of the instance's keys (the form the servers and commands use).
std::string encrypt_secret(const Keys& keys, std::string_view plaintext);
std::string decrypt_secret(const Keys& keys, std::string_view stored);

// The same under an explicit key.
std::string encrypt_secret_with(const SecretKey& key, std::string_view plaintext);
std::string decrypt_secret_with(const SecretKey& key, std::string_view stored);

}  // namespace secrets
