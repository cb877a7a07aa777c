/*
 * Clones a repository into the state root and registers it as a project. clone_project first
 * settles the name, the SSH key and the port against the current settings, then runs git, and only
 * then saves the new entry, so a failed clone leaves the settings untouched. The settings lock is
 * held throughout, which keeps the chosen name and port free until they are saved. Failures up to
 * that save remove the checkout again, so the same command can be repeated.
 */
#include "startup/clone.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/ascii.h"
#include "common/console.h"
#include "common/file_io.h"
#include "common/js_trim.h"
#include "config/runner_config_file.h"
#include "config/velmora_file.h"
#include "git/repository.h"
#include "launcher/clone.h"
#include "executor/adapters/adapters.h"
#include "executor/capture.h"
#include "executor/local_process.h"
#include "executor/runner/workspace.h"
#include "secrets/secret_crypto.h"
#include "startup/rules.h"
#include "web/query.h"

namespace startup {
namespace {

namespace fs = std::filesystem;
using adapters::TaskSpec;

// A shallow clone of a large repository over a slow link still ends well within this.
constexpr std::chrono::minutes kCloneLimit{30};
// For short git queries, as opposed to the clone itself.
constexpr std::chrono::seconds kQueryLimit{30};

// git never asks on the terminal and ssh never waits for a host-key answer or a pass
// phrase: a clone that needs either fails instead of hanging the command.
TaskSpec git_spec(const fs::path& cwd) {
  TaskSpec spec("git", cwd);
  spec.add_env("GIT_TERMINAL_PROMPT", "0");
  return spec;
}

// Runs git, handing the command line and every line of its output to the console
// unchanged.
common::Result<executor::Outcome> run_reported(const TaskSpec& spec) {
  console::out_line(spec.display());
  return executor::LocalProcess{}.run(spec, [](std::string_view line) { console::out_text(line); });
}

// Blank output counts as no output, so callers have a single case to test.
std::optional<std::string> git_output(const fs::path& folder, std::initializer_list<std::string_view> args) {
  auto command = git_spec(folder).add_args(args).to_command();
  auto out = executor::stdout_within(std::move(command), kQueryLimit);
  if (!out) return std::nullopt;
  std::string text(auth::js_trim(*out));
  if (text.empty()) return std::nullopt;
  return text;
}

void remove_quietly(const fs::path& dir) {
  std::error_code ec;
  // The error code overload does not throw on a file system error, so the caller can still return
  // the failure that led here.
  fs::remove_all(dir, ec);
}

// The shallow clone; the destination is removed again when it fails or the repository
// turns out empty. `ssh_key` is the decrypted private key for an SSH URL.
common::Result<std::string> git_clone(const std::string& url, const std::string& branch, const fs::path& dest,
                                      const std::optional<std::string>& ssh_key) {
  if (url.empty()) return common::Error("The repository URL is empty.");
  // git would read a leading dash as an option and not as a repository; the branch is held to the
  // same rule.
  if (url.front() == '-') return common::Error("The repository URL must not begin with '-'.");
  const std::string_view wanted = auth::js_trim(branch);
  if (!wanted.empty() && wanted.front() == '-') return common::Error("The branch must not begin with '-'.");
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as existing. The check
  // matters for the cleanup too: past this point, whatever is removed at the destination was not
  // there before.
  if (fs::exists(fs::symlink_status(dest, ec))) {
    return common::Error(dest.string() + " already exists - pick another name or remove it first.");
  }
  // The parent is also git's working directory, so it has to exist before the run.
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return common::Error::from_errno("Could not create " + dest.parent_path().string(), ec.value());

  // Declared outside the branch below so that the workspace with the key file outlives the git run
  // that reads it.
  std::optional<runner::Workspace> key_dir;
  TaskSpec spec = git_spec(dest.parent_path());
  if (ssh_key) {
    auto ws = runner::Workspace::create("ssh");
    if (!ws.ok()) return std::move(ws).error();
    key_dir.emplace(std::move(*ws));
    const fs::path key_file = key_dir->path() / "id";
    file_io::WriteOptions private_file;
    private_file.mode = 0600;
    if (auto st = file_io::write_file(key_file, *ssh_key, private_file); !st.ok()) return std::move(st).error();
    // git passes this command to a shell, so the quotes keep a path with spaces together.
    // IdentitiesOnly keeps ssh from offering other keys of an agent, and accept-new takes the key
    // of an unknown host but refuses a changed one.
    spec.add_env("GIT_SSH_COMMAND", "ssh -i '" + key_file.string() +
                                        "' -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=accept-new");
  }
  spec.add_args({"clone", "--depth", "1"});
  if (!wanted.empty()) spec.arg("--branch").arg(wanted);
  // The "--" ends the options, so the URL and the destination are taken as plain arguments.
  spec.arg("--").arg(url).arg(dest);
  spec.timeout = kCloneLimit;

  auto ran = run_reported(spec);
  if (!ran.ok() || !ran->success) {
    // A failed run may leave a partial checkout, which would make the next attempt stop at the
    // existence check.
    remove_quietly(dest);
    if (!ran.ok()) return std::move(ran).error();
    return common::Error("git clone failed (" + (ran->code ? "exit status: " + std::to_string(*ran->code)
                                                           : std::string("killed")) + ")");
  }
  // Cloning a repository without commits succeeds, so the missing log entry is what shows that it
  // is empty.
  auto summary = git_output(dest, {"log", "-1", "--format=%h %s"});
  if (!summary) {
    remove_quietly(dest);
    return common::Error("The repository is empty - push a first commit, then clone again.");
  }
  return *summary;
}

common::Json git_settings(const std::string& url, const std::string& branch,
                          const std::optional<auth::InstanceSshKey>& ssh) {
  common::Json auth = common::Json::object();
  if (ssh) {
    auth["method"] = "ssh";
    auth["keyType"] = ssh->key_type;
    auth["publicKey"] = ssh->public_key;
    auth["privateKey"] = ssh->private_key;  // stays in its stored, encrypted form
  } else {
    auth["method"] = "https";
  }
  common::Json git = common::Json::object();
  git["enabled"] = true;
  git["remote"] = url;
  git["branch"] = branch;
  git["auth"] = std::move(auth);
  git["allow_remember_credentials"] = false;
  return git;
}

}  // namespace

std::string clone_project_name(std::string_view url, const std::optional<std::string>& clone_name) {
  if (clone_name) {
    const std::string_view trimmed = auth::js_trim(*clone_name);
    // A name of only white space counts as not given, and the name is then derived from the URL.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return launcher::derived_project_name(url);
}

bool valid_project_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // The test goes byte by byte, so the bytes of a non-ASCII letter are refused and the limit of
    // 64 counts bytes and characters alike.
    if (!ascii::is_alnum(c) && c != ' ' && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool url_carries_password(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme + 3);
  // Cutting at the path first keeps an "@" further on from counting. With user:pw@host the part
  // before the "@" holds a colon, so the answer is true; host:8443 has no "@", so its port is not
  // taken for a password.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  return authority.substr(0, at).find(':') != std::string_view::npos;
}

std::optional<std::uint16_t> free_clone_port(const std::set<std::uint16_t>& used) {
  // The counter is wider than a port, so the loop would still end if the range reached 65535,
  // where a 16-bit counter wraps to 0.
  for (std::uint32_t p = kFirstClonePort; p <= kLastClonePort; ++p) {
    if (!used.contains(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
  }
  return std::nullopt;
}

common::Status clone_project(const fs::path& state_root, const std::string& url, const Cli& cli) {
  const std::string name = clone_project_name(url, cli.clone_name);
  if (!valid_project_name(name)) refuse(2, "Name must be 1-64 chars (letters, digits, space, . _ -). Pass --clone-name.");
  if (url_carries_password(url)) {
    refuse(2, "The clone URL carries a password (user:password@). Clone with the URL alone and store the "
              "credentials in the project's Git settings (Settings -> Git) instead.");
  }

  auto lock = auth::config_write();
  auto settings = auth::load_runner_config(state_root);
  // Saving after a failed read would write a project list that lacks the entries which could not
  // be read.
  if (settings.unreadable) {
    return common::Error("settings.json could not be read and was set aside; restore it from its .corrupt- copy, "
                         "then clone again.");
  }
  for (const auto& p : settings.projects) {
    // Letter case is ignored, so "App" is refused when "app" exists.
    if (ascii::iequals(p.name, name)) {
      return common::Error("A project named '" + name + "' already exists - pass --clone-name to pick another.");
    }
  }

  std::optional<auth::InstanceSshKey> ssh;
  if (git::is_ssh_url(url)) {
    // Checked before any work is done, since the clone is run so that ssh cannot ask for
    // credentials.
    if (!settings.ssh_key) {
      return common::Error("This is an SSH URL, but no instance SSH key has been generated yet. Generate one in the "
                           "launcher and add it to the repository as a deploy key.");
    }
    ssh = settings.ssh_key;
  }

  std::set<std::uint16_t> used;
  for (const auto& p : settings.projects) used.insert(p.port);
  std::uint16_t port = 0;
  if (cli.clone_port && !cli.clone_port->empty()) {
    // The range is tested on the 64-bit value before it is narrowed, as 70000 would otherwise turn
    // into port 4464. The fallback of 0 lies below the range and is refused.
    const std::int64_t asked = web::query_int(cli.clone_port, 0);
    if (asked < 1024 || asked > 65535) refuse(2, "--clone-port must be an integer between 1024 and 65535.");
    port = static_cast<std::uint16_t>(asked);
    if (port == cli.port || used.contains(port)) {
      refuse(1, fmt::format("Port {} is already used by the launcher or another project.", port));
    }
  } else if (auto free = free_clone_port(used)) {
    port = *free;
  } else {
    return common::Error(fmt::format("Every port from {} to {} is taken by a project - pass --clone-port to pick one.",
                                     kFirstClonePort, kLastClonePort));
  }

  const fs::path dest = git::checkout_dir(state_root, name);
  console::out_line("Cloning " + url);
  console::out_line("  into " + dest.string());
  std::optional<std::string> key;
  // The key is decrypted only for the git run; the settings written later take the stored form
  // from the SSH record.
  if (ssh) key = auth::decrypt_secret(ssh->private_key);
  auto summary = git_clone(url, cli.clone_branch.value_or(""), dest, key);
  if (!summary.ok()) return std::move(summary).error();
  console::out_line("  HEAD is now at " + *summary);

  // The project may lie in a subfolder of the checkout, so the entry's path can differ from the
  // destination, while cleanup removes the whole checkout.
  auto root = git::resolve_project_root(dest, cli.clone_subdir);
  if (!root.ok()) {
    remove_quietly(dest);
    return std::move(root).error();
  }
  const auto runtime = adapters::detect_runtime(*root);
  auth::ProjectEntry entry;
  entry.name = name;
  entry.path = root->string();
  entry.port = port;
  entry.enabled = true;
  entry.runtime = runtime;
  settings.projects.push_back(entry);
  if (auto saved = auth::save_runner_config(state_root, settings); !saved.ok()) {
    // Without a saved entry the checkout would belong to no project and block the next attempt
    // under this name.
    remove_quietly(dest);
    return saved.error().to_error();
  }

  std::error_code ec;
  // Looked up before the project file is saved below, to tell whether the repository brought its
  // own; in that case its runtime setting is kept.
  const bool had_legacy = fs::exists(*root / ".velmora.json", ec);
  auto doc = auth::load_velmora(*root);
  if (!had_legacy) doc.project_settings.runtime = runtime.value_or("node");
  // The branch that was checked out is preferred, since the user may have named none; the option
  // is the fallback, and failing that the branch stays empty.
  const std::string branch = launcher::read_current_branch(dest).value_or(cli.clone_branch.value_or(""));
  doc.git = git_settings(url, branch, ssh);
  (void)auth::save_velmora(*root, doc);

  console::out_line(fmt::format("\n  Added project '{}' on port {} ({})", name, port, runtime.value_or("node")));
  console::out_line("  Restart the server for it to be served.");
  return common::ok_status();
}

}  // namespace startup
