// SSH deploy keys made and read with the ssh-keygen program: a new ed25519 key pair
// without a passphrase, and the public key line of a pasted private key. Each call works
// in a private temporary folder of its own (git_runner.h), removed before it returns
// whatever the outcome. The project key route and the launcher's instance key call
// these. Blocks its caller; any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace git {

inline constexpr std::string_view kImportPrefix = "ombrix-import";

struct KeyPair {
  std::string public_key;   // the ".pub" file, trailing white space removed
  std::string private_key;  // the key file exactly as written
};

common::Result<KeyPair> generate_ssh_keypair(std::string_view comment);

// "<public key> <comment>" for a pasted OpenSSH private key without passphrase.
common::Result<std::string> public_key_from_private(std::string_view private_key, std::string_view comment);

// The key type of a public key line, by its first word, as ssh-keygen's -t names it:
// "ssh-ed25519" "ed25519", "ssh-rsa" "rsa", "ssh-dss" "dsa", "ecdsa-sha2-*" "ecdsa",
// "sk-ssh-ed25519@openssh.com" "ed25519-sk", "sk-ecdsa-sha2-*" "ecdsa-sk"; any other
// first word as it is (certificates and unknown algorithms are not renamed).
std::string key_type_of(std::string_view public_key_line);

}  // namespace git
