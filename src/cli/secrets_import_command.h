// --secrets-import <env>: moves the variables of one env file of a project into a Vault
// path and a workflow. Shows the plan, asks for confirmation on standard input (one
// line; a dry run asks nothing and writes nothing), then writes the secret-like values to
// Vault and the references and plain values into the workflow. The env file is never
// changed. Runs on the start-up task after the instance keystore is loaded.
#pragma once

#include <filesystem>
#include <istream>
#include <string>

#include "cli/cli.h"
#include "secrets/keystore.h"
#include "secrets/vault_client.h"

namespace cli {

// The exit status: 0 done, dry run or cancelled; 1 a failure; 2 a missing or refused
// option. `in` is standard input in the product; `vault_reads` the process's Vault read cache;
// `keys` the instance's keys, which decrypt the stored Vault login.
int run_secrets_import(const Cli& cli, const std::filesystem::path& state_root,
                       const std::filesystem::path& project_dir, const std::string& env_name, std::istream& in,
                       secrets::VaultReads& vault_reads, const secrets::Keys& keys);

}  // namespace cli
