// --clone <git-url>: adds a test project to the instance from the command line. Clones
// the repository with the one clone routine (git::clone: depth 1, the protocol policy,
// its error texts) into the state root's "checkouts" folder, printing what it reports,
// finds the test project in the checkout, registers it in the instance settings with a
// dashboard port of its own, and gives its project settings the git remote and the
// runtime. The running
// server serves it after a restart.
//
// Nothing is written to the settings before the clone has succeeded and the project has
// been found; a checkout whose registration cannot be saved is removed again. URLs that
// carry a password are refused: credentials belong in the credential settings, never in
// a URL that lands in the settings file. The whole command holds the settings write lock.
// Runs on the start-up task, after the instance keystore is loaded (an SSH key is
// decrypted with it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "common/error.h"
#include "secrets/keystore.h"

namespace cli {

inline constexpr std::uint16_t kFirstClonePort = 3001;
inline constexpr std::uint16_t kLastClonePort = 3999;

// The project name from --clone-name (trimmed) or from the URL's last part.
std::string clone_project_name(std::string_view url, const std::optional<std::string>& clone_name);
// 1 to 64 bytes of ASCII letters, digits, blank, ".", "_" and "-".
bool valid_project_name(std::string_view name);
// True when the URL's authority holds "user:password@".
bool url_carries_password(std::string_view url);
// The lowest port of 3001..3999 no project uses; nothing when all are taken.
std::optional<std::uint16_t> free_clone_port(const std::set<std::uint16_t>& used);

// The clone command (see the file comment). Some checks end the process through
// `refuse` (status 2, or 1 for a port that is taken).
common::Status clone_project(const std::filesystem::path& state_root, const secrets::Keys& keys, const std::string& url,
                             const Cli& cli);

}  // namespace cli
