// How every git command of git sync runs, and how credentials reach it.
//
// git runs as a child process through the one spawn routine: found on PATH, arguments
// passed one by one (never through a shell), standard input on the null device, both
// outputs captured whole, under a time limit (network commands kNetworkLimit, local ones
// kLocalLimit); a command still running at its limit has its process group killed and
// counts as ended by a signal. Output becomes text with invalid UTF-8 replaced.
//
// Every clone, pull and remote test child gets, over the server's environment, the pairs
// of its `GitCredEnv`, then GIT_TERMINAL_PROMPT=0, then the call policy: no credential
// helper (GIT_CONFIG_COUNT/KEY/VALUE resetting credential.helper) and GIT_ALLOW_PROTOCOL
// set to allowed_protocols(). Purely local calls (repository_root, the index commands of
// the .gitignore upkeep) run with the server's environment unchanged.
//
// A `GitCredEnv` owns a private temporary folder (mode 0700, created exclusively) with
// either the askpass script (0700) that answers git's prompts from GIT_TRV_USER and
// GIT_TRV_SECRET, or the decrypted SSH key (0600) that GIT_SSH_COMMAND points to; files
// are created exclusively and never through a link. Dropping it deletes both. One per
// operation, never shared. All functions block their caller; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/git_config.h"
#include "secrets/keystore.h"

namespace git {

inline constexpr std::chrono::seconds kNetworkLimit{900};
inline constexpr std::chrono::seconds kLocalLimit{120};

inline constexpr std::string_view kAskpassPrefix = "trevane-askpass";
inline constexpr std::string_view kSshKeyPrefix = "trevane-sshkey";
inline constexpr std::string_view kAskpassScript =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  *[Uu]sername*) printf '%s' \"$GIT_TRV_USER\" ;;\n"
    "  *) printf '%s' \"$GIT_TRV_SECRET\" ;;\n"
    "esac\n";
inline constexpr std::string_view kNoSshKey = "No SSH private key configured - generate one first.";
inline constexpr std::string_view kDefaultProtocols = "https:http:ssh";
// The operator's variable that replaces kDefaultProtocols (read once at start-up).
inline constexpr std::string_view kProtocolPolicyEnv = "OMBRIX_GIT_ALLOW_PROTOCOL";

// Receives pieces of log text, each already ending with its own line feed where wanted.
using LogSink = std::function<void(std::string_view)>;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The HTTPS user name and password (or token) of one operation.
struct HttpsCreds {
  std::string username;
  std::string secret;
};

// The value of GIT_ALLOW_PROTOCOL for clone, pull and remote test: kDefaultProtocols
// unless replaced. Replace it only at start-up or in tests (local "file" remotes).
std::string allowed_protocols();
void set_allowed_protocols(std::string protocols);
// Whether allowed_protocols() names `protocol` ("file", "https", ...) as one of its
// colon-separated entries.
bool allows_protocol(std::string_view protocol);

// `<system temp folder>/<prefix>-<nanoseconds since the epoch>-<process counter>`; nothing
// is created.
std::filesystem::path unique_temp_dir(std::string_view prefix);
// Creates `dir` (missing parents too, then the folder itself exclusively, mode 0700).
// The error is the operating system's text.
common::Status create_private_dir(const std::filesystem::path& dir);
// Writes a new file exclusively with `mode`, never through a link.
common::Status write_private_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// Removes a path and everything under it; failures ignored.
void remove_quietly(const std::filesystem::path& path);

class GitCredEnv {
 public:
  // An SSH key of `auth` is decrypted with `keys`.
  static common::Result<GitCredEnv> setup(const secrets::Keys& keys, const config::GitAuth& auth,
                                          const std::optional<HttpsCreds>& creds);

  GitCredEnv(GitCredEnv&& other) noexcept : paths_(std::exchange(other.paths_, {})), env_(std::move(other.env_)) {}
  GitCredEnv& operator=(GitCredEnv&&) = delete;
  GitCredEnv(const GitCredEnv&) = delete;
  GitCredEnv& operator=(const GitCredEnv&) = delete;
  ~GitCredEnv();

  // Owned paths in creation order: the file, then its folder.
  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  // The pairs for every git child of the operation, in order.
  const EnvPairs& env() const { return env_; }

 private:
  GitCredEnv() = default;
  std::vector<std::filesystem::path> paths_;
  EnvPairs env_;
};

// GIT_SSH_COMMAND for a key file: the path in double quotes, with the characters a shell
// treats specially inside them escaped.
std::string ssh_command(const std::filesystem::path& key_file);

// One finished git (or ssh-keygen) child.
struct ToolRun {
  std::optional<int> code;  // none when it ended by a signal or was killed at its limit
  std::string out;
  std::string err;
  bool success() const { return code == 0; }
};

// Runs `program` with `args` in `dir` (none: the server's working folder) with `env` added.
// The error is the operating system's text of a failed start.
common::Result<ToolRun> run_tool(std::string program, const std::vector<std::string>& args,
                                 const std::optional<std::filesystem::path>& dir, const EnvPairs& env,
                                 std::chrono::seconds limit);

// The pairs of a clone, pull or remote test: the credential pairs, GIT_TERMINAL_PROMPT=0,
// then the call policy.
EnvPairs remote_env(const GitCredEnv& creds);

// The top of the working tree that holds `dir`, or none (not a repository, git missing).
std::optional<std::filesystem::path> repository_root(const std::filesystem::path& dir);

// A fingerprint of what repository_root(dir) and the resolved form of `dir` depend on, as
// far as the file system shows it without running git: for `dir` and every folder above
// it, the entry itself (inode, owner, type: a link swapped or retargeted shows) and its
// ".git" entry (absent, or its inode, owner, modification and change times: a repository
// made, removed, moved or reconfigured shows). Equal fingerprints give the same root.
std::string repository_fingerprint(const std::filesystem::path& dir);

// Logs "$ git <args>", runs git in `dir` with `env` (from remote_env), logs the trimmed
// output and then the trimmed error when not empty. Fails with "Failed to run git" (over
// the system's error) or "git <subcommand> failed".
common::Status logged_step(const std::filesystem::path& dir, const EnvPairs& env, const std::vector<std::string>& args,
                           const LogSink& log);

}  // namespace git
