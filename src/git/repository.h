// The repository operations of git sync, each a short run of git commands (git_runner.h):
// a shallow clone into a new folder, a hard pull of an existing checkout to the tip of its
// branch, and the remote test; with the checks of a remote and branch before they reach
// git and the helpers that place a clone and find its test project.
//
// User input reaching git is trimmed and refused when it begins with "-", and stands after
// "--" (or as the value of "-B"). A remote that carries a password or token in its URL
// (any user information in an http(s) URL, a password in an ssh:// URL) is refused before
// anything runs, so that it is neither handed to git nor logged. Every operation blocks
// its caller until git has ended (callers run them on the blocking pool or a thread of
// their own); each has its own credential environment, gone when it returns.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "config/git_config.h"
#include "git/git_runner.h"

namespace git {

inline constexpr std::string_view kRemoteHasCredentials =
    "Remote URL must not contain a user name, password or token - give HTTPS credentials "
    "separately.";
inline constexpr std::string_view kNotARepository =
    "This directory is not inside a git repository - add the project by cloning instead of "
    "pointing at a plain directory.";
inline constexpr std::string_view kCredentialsHint =
    "\n\nThis repository needs credentials. For HTTPS, supply a username and a personal access token.";

// "Remote URL may not begin with "-"." / "Branch ...", for the trimmed text; none when fine.
std::optional<std::string> leading_hyphen(std::string_view what, std::string_view value);
// kRemoteHasCredentials when the remote carries secrets in its URL; none otherwise.
std::optional<std::string> remote_credentials_problem(std::string_view remote);

// An http(s) remote with the user information of its authority taken out, and that
// information as HTTPS credentials: the user before the first ":" and the secret after it
// (empty when there is no ":"), both percent-decoded (an undecodable part stays as given).
// Any other remote, or one without user information, comes back unchanged without
// credentials.
struct SplitRemote {
  std::string remote;
  std::optional<HttpsCreds> creds;
};
SplitRemote split_userinfo(std::string_view remote);

// The transport git uses for a remote (trimmed), named as the protocol policy names it:
// the helper of "<helper>::<address>"; the scheme of "<scheme>://…" ("git+ssh" and
// "ssh+git" are "ssh"); "ssh" for the scp-like "[user@]host:path" (a ":" before any
// "/"); "file" for anything else, a local path.
std::string transport_of(std::string_view remote);
// Why the protocol policy (allowed_protocols()) refuses the remote's transport; none when
// it allows it. One text for every caller that clones.
std::optional<std::string> transport_refusal(std::string_view remote);

// "ssh://…", or the scp-like "user@host:path" (an "@" and a ":" and no "://").
bool is_ssh_url(std::string_view url);
// Why the method does not fit the remote's form; none when it does.
std::optional<std::string> validate_method_url(bool https, std::string_view remote);

// base / "checkouts" / the project name with every character other than ASCII letters,
// digits, "_" and "-" made "-", "-" trimmed at both ends ("project" when nothing is left).
std::filesystem::path checkout_dir(const std::filesystem::path& base, std::string_view project_name);
std::string checkout_name(std::string_view project_name);

// The test project inside a cloned repository: `subfolder` when given, else the root when
// it is one; never a guessed candidate one level down.
common::Result<std::filesystem::path> resolve_project_root(const std::filesystem::path& root,
                                                           const std::optional<std::string>& subfolder);

// The functions that reach a remote decrypt an SSH key of `auth` with `keys`.

// (ok, message) of "ls-remote --heads -- <remote> <branch>" run in `dir`; never fails.
std::pair<bool, std::string> test_connection(const secrets::Keys& keys, const std::filesystem::path& dir,
                                             std::string_view remote, std::string_view branch,
                                             const config::GitAuth& auth, const std::optional<HttpsCreds>& creds);

// A shallow clone of `remote` (at `branch`, or the remote's default branch when it is
// blank) into `destination`, which the clone creates itself and must not exist; on any
// failure after that the destination is removed again. Answers "<short hash> <subject>"
// of the cloned HEAD. The one clone of the system: the command line's --clone, the
// launcher and the setup wizard call it. A remote whose transport the protocol policy
// refuses is refused before anything is created.
common::Result<std::string> clone(const secrets::Keys& keys, std::string_view remote, std::string_view branch,
                                  const std::filesystem::path& destination, const config::GitAuth& auth,
                                  const std::optional<HttpsCreds>& creds, const LogSink& log);

struct PulledHead {
  std::string hash;  // short hash, "unknown" when git printed none
  std::string subject;
};

// fetch --prune, checkout -B <branch> FETCH_HEAD, reset --hard FETCH_HEAD in the project
// folder (after the managed .gitignore upkeep, whose failure is only logged as a warning).
common::Result<PulledHead> pull(const secrets::Keys& keys, const std::filesystem::path& project,
                                std::string_view remote, std::string_view branch, std::string_view env_pattern,
                                const config::GitAuth& auth, const std::optional<HttpsCreds>& creds,
                                const LogSink& log);

}  // namespace git
