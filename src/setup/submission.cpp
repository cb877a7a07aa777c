/*
 * Carries out the one submission that completes setup. `submit` refuses cheap mistakes first, then
 * walks the projects in order, cloning or locating each folder, and at the end saves the
 * administrator, projects, storage and sign-in mode in one write under the config lock. Checkouts
 * made on the way belong to a guard that deletes them unless that write succeeded. `post_setup`
 * turns the outcome into an answer and, after a success only, hands over the stop of the wizard's
 * server.
 */
#include "setup/submission.h"

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <utility>

#include "accounts/account_changes.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "common/record_table.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "config/paths.h"
#include "config/project_settings.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/user.h"
#include "config/velmora_file.h"
#include "dashboard/save_refusal.h"
#include "git/repository.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/refusal.h"
#include "setup/login_method.h"

OMBRIX_ARRAY_FIELDS(setup::AdminInput, 2,
                    std::make_tuple(field("username", &R::username), field("password", &R::password)));
OMBRIX_ARRAY_FIELDS(setup::ProjectInput, 10,
                    std::make_tuple(field("name", &R::name), field("path", &R::path), field("port", &R::port),
                                    field("runtime", &R::runtime), field("package_manager", &R::package_manager),
                                    field("git_url", &R::git_url), field("branch", &R::branch),
                                    field("subdir", &R::subdir), field("username", &R::username),
                                    field("password", &R::password)));

OMBRIX_FIELDS(setup::SetupBody,
              std::make_tuple(field("projects", &R::projects), field("admin", &R::admin), field("storage", &R::storage),
                              field("auth_mode", &R::auth_mode), field("oidc", &R::oidc)));

OMBRIX_WRITTEN_FIELDS(setup::ProjectOut, std::make_tuple(field("name", &R::name), field("port", &R::port)));

OMBRIX_WRITTEN_FIELDS(setup::SetupOk, std::make_tuple(field("success", &R::success), field("projects", &R::projects)));

namespace setup {

common::Json to_json(const ProjectOut& p) { return common::write_fields(p); }

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSetAsideBeforeSetup =
    "settings.json could not be read and was set aside; restore it from its .corrupt- copy instead of running "
    "setup again.";
constexpr std::string_view kAlreadyDone = "Setup has already been completed; sign in instead.";
constexpr std::string_view kNoAdmin = "Admin credentials are required.";
constexpr std::string_view kNoProjects = "At least one project is required.";
constexpr std::string_view kNoUsername = "Admin username is required.";
constexpr std::string_view kNoPassword = "Admin password is required.";

// A clone can log a lot; the refusal quotes just the end of it, after the error's own text.
constexpr std::size_t kCloneTailLines = 8;

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(common::js_trim(*text)) : std::string();
}

// Something is at the path (a dangling link counts).
bool occupied(const fs::path& p) {
  // Looks at the link itself, unlike `has_metadata`, which follows it. A name taken by a dangling
  // link must count as taken here, while a project folder behind such a link must count as
  // missing.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The default status suits bad input; callers pass another one when the instance's own state or a
// failed save is the cause.
SetupRefusal refusal(std::string message, std::uint16_t status = 400) {
  return SetupRefusal{status, std::move(message)};
}

// The checkouts this submission cloned; removed when it ends without having saved.
struct ClonedHere {
  std::vector<fs::path> dirs;
  bool keep = false;
  ClonedHere() = default;
  // A copy would delete the same folders a second time, even after the original had been told to
  // keep them.
  ClonedHere(const ClonedHere&) = delete;
  ClonedHere& operator=(const ClonedHere&) = delete;
  ~ClonedHere() {
    if (keep) return;
    for (const auto& d : dirs) git::remove_quietly(d);
  }
};

// The last `count` lines of the text, in order, joined with line feeds; a final line
// feed ends the last line rather than starting an empty one, and a line's trailing
// carriage return is dropped.
std::string last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // With 10 lines and a count of 8 this starts at index 2; with fewer lines than the count it
  // starts at 0, which also keeps the unsigned subtraction from wrapping.
  const std::size_t from = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// Writes the project settings document of a folder that carries no legacy one.
void write_project_settings(config::Settings& settings, const fs::path& root, const fs::path& folder,
                            const std::string& runtime, const std::string& package_manager) {
  // A folder that brings its own document keeps it, and the runtime and package manager from the
  // form are not written there.
  if (occupied(folder / ".velmora.json")) return;
  config::Velmora doc;
  doc.project_settings = config::ProjectSettings();
  doc.project_settings.runtime = common::Word<config::Runtime>(runtime);
  doc.project_settings.package_manager = package_manager;
  // A failed write is printed by the saver and does not stop setup.
  (void)settings.save_velmora_in(root, folder, doc);
}

}  // namespace

// Returns 0 for everything that is not a port, so callers need a single test. The number 8080 and
// the text " +8080 " both give 8080; a negative number, a fraction such as 80.5, "80a" and 65536
// give 0.
std::uint16_t port_of(const std::optional<common::Json>& port) {
  if (!port) return 0;
  if (port->is_number_unsigned()) {
    const auto n = port->get<std::uint64_t>();
    return n <= 65535 ? static_cast<std::uint16_t>(n) : 0;
  }
  if (!port->is_string()) return 0;
  std::string_view t = common::js_trim(port->get_ref<const std::string&>());
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint32_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so `n` is at most 65535 before the next step and 655359 after it.
    // Text of any length therefore cannot overflow the 32 bits.
    if (n > 65535) return 0;
  }
  return static_cast<std::uint16_t>(n);
}

// Clones into the checkout folder derived from the name and returns the project root inside it,
// which may be a subfolder. After a failed clone or a failed root lookup it removes the target
// itself, so the caller has to track only successful clones.
common::Result<fs::path, SetupRefusal> clone_during_setup(
    const secrets::Keys& keys, const fs::path& root, std::string_view prefix, std::string_view name,
    std::string_view url, const std::optional<std::string>& branch, const std::optional<std::string>& subdir,
    const std::optional<std::string>& username, const std::optional<std::string>& password) {
  const std::string p(prefix);
  const fs::path target = git::checkout_dir(root, name);
  // Must come before the clone: the failure paths below delete the target, and without this test
  // they would delete a folder that was there before the submission.
  if (occupied(target)) {
    return refusal(p + ": " + target.string() +
                   " already exists. It may be this project's earlier checkout, with its workflows; register it as "
                   "a local path, move it away, or pick another name.");
  }
  std::optional<git::HttpsCreds> creds;
  // The password decides whether credentials are used. A username alone is ignored, and a password
  // alone goes with an empty username.
  if (password) creds = git::HttpsCreds{username.value_or(""), *password};

  std::mutex mu;
  std::string log;
  // The sink appends under the mutex, and the tail is read under the same one, so pieces may
  // arrive from another thread.
  const git::LogSink sink = [&](std::string_view piece) {
    std::lock_guard lock(mu);
    log.append(piece);
  };
  auto cloned = git::clone(keys, url, branch.value_or(""), target, config::GitAuth::https(), creds, sink);
  if (!cloned.ok()) {
    git::remove_quietly(target);
    std::string tail;
    {
      std::lock_guard lock(mu);
      tail = last_lines(log, kCloneTailLines);
    }
    return refusal(p + ": " + cloned.error().to_string() + "\n" + tail);
  }
  std::optional<std::string> sub;
  // A blank subfolder counts as none given; any other text is passed on untrimmed.
  if (subdir && !common::js_is_blank(*subdir)) sub = *subdir;
  auto found = git::resolve_project_root(target, sub);
  if (!found.ok()) {
    git::remove_quietly(target);
    return refusal(p + ": " + found.error().to_string());
  }
  return *found;
}

// Validation that needs no disk changes comes before the project loop, and the save comes last.
// Each early return destroys `cloned`, which removes the checkouts made so far.
common::Result<SetupOk, SetupRefusal> submit(const secrets::Keys& keys, config::Settings& settings,
                                             const fs::path& root, SetupBody body) {
  // This first look is taken without the config lock, to refuse before slow clones begin. It does
  // not settle the matter, so the users are checked again under the lock.
  const config::RunnerConfig first = settings.load_runner_config(root);
  if (first.unreadable) return refusal(std::string(kSetAsideBeforeSetup), 503);
  if (!first.users.empty()) return refusal(std::string(kAlreadyDone), 409);
  if (!body.admin) return refusal(std::string(kNoAdmin));
  if (!body.projects || body.projects->empty()) return refusal(std::string(kNoProjects));

  const std::string username = trimmed(body.admin->username);
  // Unlike the username, the password is kept exactly as sent, so blanks at its ends are part of
  // it.
  const std::string password = body.admin->password.value_or("");
  // Only the exact text "files" selects file storage; an absent or unknown value gives SQLite.
  const config::StorageBackend storage = body.storage == std::optional<std::string>("files")
                                             ? config::StorageBackend::kFiles
                                             : config::StorageBackend::kSqlite;
  if (username.empty()) return refusal(std::string(kNoUsername));
  // Counted in code points, not bytes, so an accented letter stored as one code point uses one
  // place of the limit though it takes two bytes in UTF-8.
  if (common::code_point_count(username) > config::kMaxUsernameChars) {
    return refusal(std::string(config::kUsernameTooLong));
  }
  if (password.empty()) return refusal(std::string(kNoPassword));

  // Settled before the loop, so a bad sign-in setting is refused before anything is cloned or
  // written.
  auto method = setup_login_method(keys, body.auth_mode, body.oidc);
  if (!method.ok()) return refusal(method.error());

  ClonedHere cloned;
  std::vector<config::ProjectEntry> entries;
  std::set<std::string> names;
  std::set<std::uint16_t> ports;
  for (std::size_t i = 0; i < body.projects->size(); ++i) {
    const ProjectInput& in = (*body.projects)[i];
    const std::string prefix = "Project #" + std::to_string(i + 1);
    const std::string name = trimmed(in.name);
    const std::string path = trimmed(in.path);
    // When both a path and a repository URL are given, the URL wins and the path is not used.
    const std::string git_url = trimmed(in.git_url);
    const std::string runtime = in.runtime.value_or("node");
    // An unknown package manager silently becomes npm, whereas an unknown runtime is refused
    // further down.
    const std::string package_manager = in.package_manager == std::optional<std::string>("bun") ? "bun" : "npm";
    const std::uint16_t port = port_of(in.port);

    if (name.empty()) return refusal(prefix + ": name is required.");
    if (path.empty() && git_url.empty()) return refusal(prefix + ": give a path or a repository URL.");
    // Tested before the general transport check so that an SSH address gets the message explaining
    // what to do instead.
    if (!git_url.empty() && git::is_ssh_url(git_url)) {
      return refusal(prefix +
                     ": SSH repositories cannot be cloned during setup, because the instance key does not exist "
                     "yet. Use an https:// URL here, or finish setup and add the project from the launcher.");
    }
    if (!git_url.empty()) {
      if (auto refused = git::transport_refusal(git_url)) return refusal(prefix + ": " + *refused);
    }
    if (!config::is_supported_runtime(runtime)) return refusal(prefix + ": runtime must be 'node' or 'python'.");
    if (port == 0) return refusal(prefix + ": port must be between 1 and 65535.");
    // Names are compared in lower case, so "App" and "app" in one submission are duplicates; the
    // entry keeps the spelling sent. Both duplicate tests run before this project's clone, though
    // earlier projects may already be cloned and are then removed by the guard.
    if (!names.insert(common::unicode_case::lower(name)).second) return refusal("Duplicate project name: " + name);
    if (!ports.insert(port).second) return refusal("Duplicate port: " + std::to_string(port));

    fs::path folder;
    if (!git_url.empty()) {
      auto found =
          clone_during_setup(keys, root, prefix, name, git_url, in.branch, in.subdir, in.username, in.password);
      if (!found.ok()) return std::move(found).error();
      // The whole checkout is recorded, not `*found`, which may be a subfolder of it; deleting
      // only that would leave the rest behind.
      cloned.dirs.push_back(git::checkout_dir(root, name));
      // The same text serving resolves the registered path to, so both name one state folder.
      folder = config::node_resolve(*found);
    } else {
      folder = config::node_resolve(fs::path(path));
      if (!has_metadata(folder)) return refusal(prefix + ": path does not exist (" + folder.string() + ").");
    }
    write_project_settings(settings, root, folder, runtime, package_manager);

    config::ProjectEntry entry;
    entry.name = name;
    entry.path = folder.string();
    entry.port = port;
    entry.runtime = runtime;
    entries.push_back(std::move(entry));
  }

  // Built before the config lock is taken, so the lock is not held during this work.
  config::User account = accounts::local_account(username, password, std::string(config::kRoleSuperAdmin));

  SetupOk ok;
  {
    // Held from the second load to the save. Two submissions can both pass the first check; the
    // later one then finds the users saved by the earlier, is answered with 409, and loses its
    // checkouts.
    auto lock = settings.config_write();
    // Loaded afresh so that the save starts from the current document and replaces only the
    // members assigned below.
    config::RunnerConfig cfg = settings.load_runner_config(root);
    if (!cfg.users.empty()) return refusal(std::string(kAlreadyDone), 409);
    cfg.users = {std::move(account)};
    // Copied, not moved, because the answer is built from `entries` after the save.
    cfg.projects = entries;
    cfg.storage = storage;
    cfg.auth_mode = method->mode;
    cfg.oidc = method->oidc;
    if (auto saved = settings.save_runner_config(root, cfg); !saved.ok()) {
      const net::Refusal r = dashboard::save_error_refusal(saved.error());
      return refusal(r.text(), r.code());
    }
    // Set only once the save has succeeded. From here on the saved projects point into the
    // checkouts, and removing them would break those entries.
    cloned.keep = true;
  }
  for (const auto& e : entries) ok.projects.push_back(ProjectOut{e.name, e.port});
  return ok;
}

net::Async<net::Response> post_setup(SetupCall<net::JsonObject<SetupBody>> call) {
  SetupState& state = *call.state;
  auto outcome = submit(*state.keys, *state.settings, state.root, std::move(call.body.value));
  // A refusal leaves the stop in the state, so the wizard keeps serving and the form can be sent
  // again.
  if (!outcome.ok()) co_return err(outcome.error().status, outcome.error().message);
  // Called before the answer is returned; this works because the stop fires after a delay on its
  // own task.
  hand_over(state);
  co_return net::Response::json(200, common::compact(common::write_fields(*outcome)));
}

}  // namespace setup
