/*
 * Lists, creates and edits the projects of an instance, working on the settings document loaded
 * for each request. A create has two stages: register_project checks, saves and fills a Created,
 * then create_project spawns the dashboard task from it once the settings lock is released. An
 * edit goes through update_project, which finishes its checks, moves the run history, saves, and
 * moves the history back if the save fails. Both hold the config write lock from load to save, so
 * their name and port checks still hold when the list is written. The listing takes no such lock
 * and probes the ports of enabled projects.
 */
#include "launcher/projects.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "admin/workflows.h"
#include "common/ascii.h"
#include "common/console.h"
#include "common/env.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "common/unicode_class.h"
#include "common/utf8.h"
#include "config/paths.h"
#include "config/project_settings.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/runtime.h"

OMBRIX_WRITTEN_FIELDS(launcher::ProjectStatus,
                      std::make_tuple(field("name", &R::name), field("port", &R::port), field("path", &R::path),
                                      field("online", &R::online), field("enabled", &R::enabled),
                                      field("runtime", &R::runtime)));
OMBRIX_TS_ANSWER(launcher::ProjectStatus, ProjectStatus);

OMBRIX_FIELDS(launcher::CreateProjectRequest,
              std::make_tuple(field("name", &R::name, kRequired), field("path", &R::path, kRequired),
                              field("port", &R::port), field("runtime", &R::runtime)));
OMBRIX_TS_BODY(launcher::CreateProjectRequest, ProjectCreate);

OMBRIX_FIELDS(launcher::UpdateProjectRequest, std::make_tuple(field("name", &R::name), field("path", &R::path),
                                                              field("port", &R::port), field("enabled", &R::enabled)));
OMBRIX_TS_BODY(launcher::UpdateProjectRequest, ProjectEdit);

OMBRIX_WRITTEN_FIELDS(launcher::UpdateProjectResponse,
                      std::make_tuple(field("name", &R::name), field("port", &R::port), field("path", &R::path),
                                      field("enabled", &R::enabled), field("requires_restart", &R::requires_restart)));
OMBRIX_TS_ANSWER(launcher::UpdateProjectResponse, ProjectEditResult);

namespace launcher {

common::Json to_json(const ProjectStatus& s) { return common::write_fields(s); }
common::Json to_json(const UpdateProjectResponse& r) { return common::write_fields(r); }

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRuntimeRule = "Runtime must be 'node' or 'python'.";
constexpr std::string_view kPathNotAbsolute = "Path must be absolute.";
constexpr std::string_view kPathMissing = "Path does not exist.";
constexpr std::string_view kPathNotDirectory = "Path must be a directory.";
constexpr std::string_view kNameTaken = "A project with this name already exists.";
constexpr std::string_view kPathTaken = "A project with this path already exists.";
constexpr std::string_view kPortRange = "Port must be an integer between 1024 and 65535.";
constexpr std::string_view kPortUsed = "Port is already in use by the launcher or another project.";
constexpr std::string_view kPortIsLaunchers = "Port is already in use by the launcher.";
constexpr std::string_view kPortIsProjects = "Port is already in use by another project.";
constexpr std::string_view kNoFreePort = "No free port is left above the launcher's port.";
constexpr std::string_view kProjectNotFound = "Project not found.";
constexpr std::string_view kHistoryTaken = "Another project's run history already uses that name.";

constexpr int kProbeMillis = 400;
// Ports below 1024 are privileged on Unix systems. The upper end needs no check, because the
// body's port is a 16-bit number.
constexpr std::uint16_t kLowestPort = 1024;

net::Response json_answer(std::uint16_t status, const common::Json& body) {
  return net::Response::json(status, common::compact(body));
}

ProjectStatus card_of(const config::ProjectEntry& p, bool online) {
  return ProjectStatus{p.name, p.port, p.path, online, p.is_enabled(), p.runtime.value_or(config::default_runtime())};
}

// The folder checks shared by create and edit, on the trimmed path.
std::optional<std::string_view> path_problem(std::string_view path) {
  // A blank path arrives here empty after trimming; without this test it would be answered as not
  // absolute.
  if (path.empty()) return kPathRequired;
  const fs::path p{std::string(path)};
  if (!p.is_absolute()) return kPathNotAbsolute;
  std::error_code ec;
  const auto st = fs::status(p, ec);
  // fs::status follows symbolic links, so a link to a folder passes. A failed lookup, such as a
  // parent folder without search permission, is answered as a missing path too.
  if (ec || st.type() == fs::file_type::not_found) return kPathMissing;
  if (st.type() != fs::file_type::directory) return kPathNotDirectory;
  return std::nullopt;
}

bool same_folder(std::string_view a, std::string_view b) {
  return config::node_resolve(std::string(a)) == config::node_resolve(std::string(b));
}

// The dashboard limits of the environment, as start-up applies them to every dashboard.
net::ServeOptions dashboard_options() {
  auto limits = net::with_limit_overrides(net::ServeOptions{}, common::var);
  // Overrides that cannot be used are dropped as a whole in favour of the defaults, so a bad value
  // does not keep the dashboard from starting.
  return limits.ok() ? *limits : net::ServeOptions{};
}

// Takes everything by value because the coroutine outlives create_project, which answers the
// request without waiting for it; references to that function's locals would dangle.
net::Async<void> dashboard_task(StartDashboard start, std::string name, fs::path project_dir, fs::path report_dir,
                                fs::path root, std::uint16_t launcher_port, std::uint16_t port,
                                std::shared_ptr<secrets::VaultReads> vault_reads,
                                std::shared_ptr<const secrets::Keys> keys, std::shared_ptr<config::Settings> settings) {
  auto served = co_await start(std::move(project_dir), std::move(report_dir), std::move(root), port, launcher_port,
                               std::move(vault_reads), std::move(keys), std::move(settings), dashboard_options());
  if (!served.ok()) {
    common::err_line(
        fmt::format("  [launcher] failed to auto-spawn '{}' on :{} - {}", name, port, served.error().to_string()));
  } else {
    common::out_line(fmt::format("  [launcher] auto-spawned dashboard for '{}' on :{}", name, port));
  }
}

// What the blocking part of a create hands back: the answer, and for a registered
// project what its dashboard needs.
struct Created {
  net::Response answer;
  // Stays false on every refusal and on a failed save, which is how create_project knows to spawn
  // nothing.
  bool registered = false;
  std::string name;
  std::uint16_t port = 0;
  fs::path project_dir;
  fs::path report_dir;
};

Created register_project(const LauncherState& state, const CreateProjectRequest& body) {
  Created out;
  auto refuse = [&](std::uint16_t status, std::string_view message) {
    out.answer = err(status, message);
    return std::move(out);
  };
  const std::string name(common::js_trim(body.name));
  const std::string path(common::js_trim(body.path));
  if (name.empty()) return refuse(400, admin::kNameRequired);
  if (!name_is_valid(name)) return refuse(400, kNameRule);
  const std::string runtime = body.runtime.value_or(config::default_runtime());
  if (!config::is_supported_runtime(runtime)) return refuse(400, kRuntimeRule);
  if (auto problem = path_problem(path)) return refuse(400, *problem);

  // Held from the load to the save: the name, path and port checks are about this list, and
  // another create in between could make them stale. The checks above need no settings and run
  // without it.
  auto lock = state.settings->config_write();
  config::RunnerConfig settings = state.settings->load_runner_config(state.root);
  for (const auto& p : settings.projects) {
    if (common::iequals(p.name, name)) return refuse(409, kNameTaken);
  }
  for (const auto& p : settings.projects) {
    if (same_folder(p.path, path)) return refuse(409, kPathTaken);
  }
  std::set<std::uint32_t> used = {state.port};
  for (const auto& p : settings.projects) used.insert(p.port);
  std::uint16_t port = 0;
  if (body.port) {
    if (*body.port < kLowestPort) return refuse(400, kPortRange);
    if (used.contains(*body.port)) return refuse(409, kPortUsed);
    port = *body.port;
  } else {
    // Only ports above the launcher's are offered; when none is left the create is refused
    // rather than registering a port that is already in use.
    std::uint32_t candidate = std::uint32_t{state.port} + 1;
    while (candidate <= 65535 && used.contains(candidate)) ++candidate;
    // With the launcher on 8000 and projects on 8001 and 8002, the search starts at 8001 and ends
    // on 8003. The 32-bit candidate matters at the top: a launcher on 65535 starts at 65536, which
    // is refused here instead of wrapping to 0.
    if (candidate > 65535) return refuse(409, kNoFreePort);
    port = static_cast<std::uint16_t>(candidate);
  }

  const fs::path project_dir = config::node_resolve(path);
  std::error_code ec;
  // A project that already has its settings file keeps it untouched; the requested runtime then
  // goes only into the entry saved below.
  if (!fs::exists(project_dir / ".velmora.json", ec)) {
    // A second lock, taken inside the config lock and released at the end of this block. Code that
    // needs both should take them in the same order to avoid a deadlock.
    auto doc_lock = state.settings->velmora_write_in(state.root, project_dir);
    config::Velmora doc = state.settings->load_velmora_in(state.root, project_dir);
    doc.project_settings.runtime = common::Word<config::Runtime>(runtime);
    (void)state.settings->save_velmora_in(state.root, project_dir, doc);  // a failed write is printed by the saver
  }

  config::ProjectEntry entry;
  entry.name = name;
  entry.path = path;
  entry.port = port;
  entry.runtime = runtime;
  settings.projects.push_back(entry);
  if (auto saved = state.settings->save_runner_config(state.root, settings); !saved.ok()) {
    out.answer = save_refused(saved.error());
    return out;
  }
  lock.unlock();

  // Reached only once the entry is saved, so a refused create leaves the project's own run-history
  // folder where it is. The lock is already released, as nothing below touches the settings.
  out.report_dir = config::project_report_dir(state.root, name);
  config::migrate_report_dir(project_dir / "run-history", out.report_dir);
  out.answer = json_answer(201, to_json(card_of(entry, false)));
  out.registered = true;
  out.name = name;
  out.port = port;
  out.project_dir = project_dir;
  return out;
}

// Moves a renamed project's run history to the folder of its new name; undone by
// move_back when the settings cannot be saved.
struct HistoryMove {
  fs::path from;
  fs::path to;
  bool moved = false;

  void move_back() const {
    if (!moved) return;
    std::error_code ec;
    fs::rename(to, from, ec);
    if (ec) common::err_line("  Could not move " + to.string() + " back to " + from.string() + ": " + ec.message());
  }
};

// Refuses a rename onto a run history that is not the project's own; otherwise moves it.
common::Result<HistoryMove, net::Response> move_history(const fs::path& root, std::string_view old_name,
                                                        std::string_view new_name) {
  HistoryMove move{config::project_report_dir(root, old_name), config::project_report_dir(root, new_name)};
  if (move.from == move.to) return move;
  std::error_code ec;
  const bool has_old = fs::exists(move.from, ec);
  const bool has_new = fs::exists(move.to, ec);
  if (has_new) {
    // On a file system that ignores case, renaming "shop" to "Shop" can find both paths present as
    // one folder; nothing is moved then and the rename goes ahead.
    if (has_old && fs::equivalent(move.from, move.to, ec)) return move;
    return err(409, kHistoryTaken);
  }
  if (!has_old) return move;
  fs::create_directories(move.to.parent_path(), ec);
  fs::rename(move.from, move.to, ec);
  if (ec) return err(500, "The run history could not be moved: " + ec.message());
  move.moved = true;
  return move;
}

net::Response update_project(const LauncherState& state, const std::string& target, const UpdateProjectRequest& body) {
  auto lock = state.settings->config_write();
  config::RunnerConfig settings = state.settings->load_runner_config(state.root);
  auto it = std::find_if(settings.projects.begin(), settings.projects.end(),
                         [&](const config::ProjectEntry& p) { return p.name == target; });
  if (it == settings.projects.end()) return err(404, kProjectNotFound);
  // Refers into settings.projects, so the list must not grow or shrink while entry is in use; the
  // path check below also tells this entry apart by its address.
  config::ProjectEntry& entry = *it;

  std::string name = entry.name;
  bool name_changed = false;
  if (body.name) {
    name = std::string(common::js_trim(*body.name));
    if (name.empty()) return err(400, admin::kNameRequired);
    if (!name_is_valid(name)) return err(400, kNameRule);
    // A change of case alone, "shop" to "Shop", skips the search, which would otherwise find the
    // entry itself. It still counts as a changed name, so move_history runs for it.
    if (!common::iequals(name, entry.name)) {
      for (const auto& p : settings.projects) {
        if (common::iequals(p.name, name)) return err(409, kNameTaken);
      }
    }
    name_changed = name != entry.name;
  }

  std::string path = entry.path;
  if (body.path) {
    path = std::string(common::js_trim(*body.path));
    if (auto problem = path_problem(path)) return err(400, *problem);
    for (const auto& p : settings.projects) {
      if (&p != &entry && same_folder(p.path, path)) return err(409, kPathTaken);
    }
  }
  const bool path_changed = path != entry.path;

  std::uint16_t port = entry.port;
  if (body.port) {
    if (*body.port < kLowestPort) return err(400, kPortRange);
    // Sending the stored port again is accepted; without this test the loop would report the
    // entry's own port as taken. The lower bound above applies even then.
    if (*body.port != entry.port) {
      if (*body.port == state.port) return err(409, kPortIsLaunchers);
      for (const auto& p : settings.projects) {
        if (p.port == *body.port) return err(409, kPortIsProjects);
      }
    }
    port = *body.port;
  }
  const bool port_changed = port != entry.port;

  const bool was_enabled = entry.is_enabled();
  const bool enabled = body.enabled.value_or(was_enabled);

  // Comes after the last check, so a refused request has nothing to undo. From here on only the
  // move itself or the save can fail.
  HistoryMove history;
  if (name_changed) {
    auto moved = move_history(state.root, entry.name, name);
    if (!moved.ok()) return std::move(moved).error();
    history = std::move(moved).value();
  }

  entry.name = name;
  entry.path = path;
  entry.port = port;
  entry.enabled = enabled ? std::nullopt : std::optional<bool>(false);
  if (auto saved = state.settings->save_runner_config(state.root, settings); !saved.ok()) {
    // The lock is still held here, so no other edit can claim the old folder before the history is
    // back in it.
    history.move_back();
    return save_refused(saved.error());
  }
  const UpdateProjectResponse answer{name, port, path, enabled,
                                     name_changed || path_changed || port_changed || (was_enabled && !enabled)};
  return json_answer(200, to_json(answer));
}

}  // namespace

bool name_is_valid(std::string_view name) {
  // The limit counts bytes, not characters: 32 two-byte letters fit exactly, while 33 make 66
  // bytes and are refused.
  if (name.empty() || name.size() > 64) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    // Moves pos past the character it returns, which is what ends the loop. In "a/b" the slash is
    // neither one of the four listed signs nor alphanumeric, so the name is refused.
    const char32_t cp = common::next_code_point(name, pos);
    if (cp == U' ' || cp == U'.' || cp == U'_' || cp == U'-') continue;
    if (cp == 0xFFFD || !common::unicode::is_alphanumeric(cp)) return false;
  }
  return true;
}

bool probe_port(std::uint16_t port) {
  // Non-blocking, so that connect can return at once with EINPROGRESS and the wait below can be
  // limited; a blocking connect would wait as long as the system allows.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (!open && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, kProbeMillis);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof error;
    // poll also wakes for a refused connection, so its return alone proves nothing: SO_ERROR holds
    // the outcome, 0 for connected. A timeout leaves ready at 0, and the port counts as closed.
    open = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  ::close(fd);
  return open;
}

// Works on one copy of the settings and holds no lock while probing. The waits add up: five
// enabled projects whose ports stay silent take about 5 x 400 ms, or 2 s, so this belongs on the
// blocking pool.
net::Async<net::Response> api_projects(LauncherCall<> call) {
  const config::User& user = call.caller;
  const config::RunnerConfig settings = call.state->settings->load_runner_config(call.state->root);
  const bool sees_all = user.role == "superAdmin";
  // Unless its role is superAdmin, an account without a project list sees no cards rather than all
  // of them.
  const std::vector<std::string> listed = user.projects.value_or(std::vector<std::string>{});
  common::Json cards = common::Json::array();
  for (const auto& p : settings.projects) {
    if (!sees_all && std::find(listed.begin(), listed.end(), p.name) == listed.end()) continue;
    // One probe after the other; a disabled project's port is never tried.
    cards.push_back(to_json(card_of(p, p.is_enabled() && probe_port(p.port))));
  }
  co_return json_answer(200, cards);
}

net::Async<net::Response> api_projects_list(LauncherCall<> call) {
  common::Json names = common::Json::array();
  for (const auto& p : call.state->settings->load_runner_config(call.state->root).projects) names.push_back(p.name);
  co_return json_answer(200, names);
}

net::Async<net::Response> api_create_project(LauncherCall<net::JsonObject<CreateProjectRequest>> call) {
  co_return create_project(call.state, call.body.value);
}

// Runs the blocking registration first and spawns only for a saved project. Without a current
// runtime or a start function the project is still registered and answered with 201; its dashboard
// is just not started here.
net::Response create_project(StatePtr state, const CreateProjectRequest& body) {
  Created c = register_project(*state, body);
  if (c.registered) {
    if (auto* runtime = net::Runtime::current(); runtime != nullptr && state->start_dashboard) {
      runtime->spawn(dashboard_task(state->start_dashboard, c.name, c.project_dir, c.report_dir, state->root,
                                    state->port, c.port, state->vault_reads, state->keys, state->settings),
                     "project dashboard");
    }
  }
  return std::move(c.answer);
}

net::Async<net::Response> api_update_project(LauncherCall<net::JsonObject<UpdateProjectRequest>> call) {
  // update_project compares the target with the stored names exactly, case included, so a name
  // with a space in it has to be decoded first.
  auto target = call.params.decoded("name");
  if (!target.ok()) co_return target.error().to_response();
  co_return update_project(*call.state, *target, call.body.value);
}

net::Async<net::Response> api_update_project_clone(LauncherCall<net::JsonObject<UpdateProjectRequest>> call) {
  co_return update_project(*call.state, "clone", call.body.value);
}

}  // namespace launcher
