/*
 * Adds a project from the command line: checks the name and URL, picks a port, clones the
 * repository below the state root, and only then records the project in the instance settings and
 * in the project's own file. The name, URL and port checks come before the clone, so a refusal
 * there leaves no checkout behind. Once the clone has succeeded, a failure up to and including the
 * settings save removes it again.
 */
#include "cli/clone.h"

#include <fmt/format.h>

#include "adapters/adapters.h"
#include "cli/rules.h"
#include "common/ascii.h"
#include "common/console.h"
#include "common/js_trim.h"
#include "config/git_config.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "git/repository.h"
#include "launcher/clone.h"
#include "net/query.h"

namespace cli {

namespace fs = std::filesystem;

// A clone name that is blank after trimming counts as not given, and the name is derived from the
// URL.
std::string clone_project_name(std::string_view url, const std::optional<std::string>& clone_name) {
  if (clone_name) {
    const std::string_view trimmed = common::js_trim(*clone_name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return launcher::derived_project_name(url);
}

bool valid_project_name(std::string_view name) {
  // The limit of 64 counts bytes.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!common::is_alnum(c) && c != ' ' && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Looks only between the scheme and the first slash, question mark or hash, so an @ in the path
// does not count. For user:pw@host:8443 the part before the last @ is user:pw, whose colon gives
// true; host:8443 has no @ and gives false. Without a scheme the answer is false.
bool url_carries_password(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  return authority.substr(0, at).find(':') != std::string_view::npos;
}

// Both ends are included; the 32-bit counter still ends the loop if the last port is 65535, where
// a 16-bit one would wrap to 0.
std::optional<std::uint16_t> free_clone_port(const std::set<std::uint16_t>& used) {
  for (std::uint32_t p = kFirstClonePort; p <= kLastClonePort; ++p) {
    if (!used.contains(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
  }
  return std::nullopt;
}

common::Status clone_project(const fs::path& state_root, const secrets::Keys& keys, const std::string& url,
                             const Cli& cli) {
  const std::string name = clone_project_name(url, cli.clone_name);
  if (!valid_project_name(name))
    refuse(2, "Name must be 1-64 chars (letters, digits, space, . _ -). Pass --clone-name.");
  if (url_carries_password(url)) {
    refuse(2,
           "The clone URL carries a password (user:password@). Clone with the URL alone and store the "
           "credentials in the project's Git settings (Settings -> Git) instead.");
  }

  // Held until the function returns, clone included, so no other holder of this lock can change
  // the project list between the checks here and the save.
  auto lock = config::settings().config_write();
  auto settings = config::settings().load_runner_config(state_root);
  // Going on would save a list built from a failed read over the registered projects.
  if (settings.unreadable) {
    return common::Error(
        "settings.json could not be read and was set aside; restore it from its .corrupt- copy, "
        "then clone again.");
  }
  for (const auto& p : settings.projects) {
    if (common::iequals(p.name, name)) {
      return common::Error("A project named '" + name + "' already exists - pass --clone-name to pick another.");
    }
  }

  config::GitAuth git_auth = config::GitAuth::https();
  if (git::is_ssh_url(url)) {
    if (!settings.ssh_key) {
      return common::Error(
          "This is an SSH URL, but no instance SSH key has been generated yet. Generate one in the "
          "launcher and add it to the repository as a deploy key.");
    }
    git_auth = config::GitAuth::instance_key(*settings.ssh_key);
  }

  std::set<std::uint16_t> used;
  for (const auto& p : settings.projects) used.insert(p.port);
  std::uint16_t port = 0;
  if (cli.clone_port && !cli.clone_port->empty()) {
    // The range is checked on the 64-bit value before narrowing, since 68536 would become 3000 as
    // a 16-bit port. The fallback 0 lies below 1024 and is refused too.
    const std::int64_t asked = net::query_int(cli.clone_port, 0);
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
  common::out_line("Cloning " + url);
  common::out_line("  into " + dest.string());
  // The clone reports the command it runs and git's output, printed as they come.
  const git::LogSink print = [](std::string_view text) { common::out_text(text); };
  auto summary = git::clone(keys, url, cli.clone_branch.value_or(""), dest, git_auth, std::nullopt, print);
  if (!summary.ok()) return std::move(summary).error();
  common::out_line("  HEAD is now at " + *summary);

  auto root = git::resolve_project_root(dest, cli.clone_subdir);
  if (!root.ok()) {
    // The settings do not name this checkout yet, so it can be removed before the error goes back.
    git::remove_quietly(dest);
    return std::move(root).error();
  }
  const auto runtime = adapters::detect_runtime(*root);
  config::ProjectEntry entry;
  entry.name = name;
  entry.path = root->string();
  entry.port = port;
  entry.enabled = true;
  entry.runtime = runtime;
  settings.projects.push_back(entry);
  if (auto saved = config::settings().save_runner_config(state_root, settings); !saved.ok()) {
    git::remove_quietly(dest);
    return saved.error().to_error();
  }

  std::error_code ec;
  const bool had_legacy = fs::exists(*root / ".velmora.json", ec);
  auto doc = config::settings().load_velmora(*root);
  // A checkout that brings its own .velmora.json keeps the runtime load_velmora returned;
  // otherwise the detected one is set, or node when none was found. The settings entry above
  // leaves an undetected runtime empty.
  if (!had_legacy) doc.project_settings.runtime = common::Word<config::Runtime>(runtime.value_or("node"));
  const std::string branch = launcher::read_current_branch(dest).value_or(cli.clone_branch.value_or(""));
  doc.git = to_json(config::GitConfig::cloned(url, branch, git_auth));
  (void)config::settings().save_velmora(*root, doc);

  common::out_line(fmt::format("\n  Added project '{}' on port {} ({})", name, port, runtime.value_or("node")));
  common::out_line("  Restart the server for it to be served.");
  return common::ok_status();
}

}  // namespace cli
