#include "dashboard/info_routes.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "common/build_info.h"
#include "common/env.h"
#include "common/guarded.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "config/cached_document.h"
#include "config/project_settings.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "container/project_image.h"
#include "dashboard/access.h"
#include "dashboard/admin_gate.h"
#include "dashboard/app_state.h"
#include "dashboard/host_facts.h"
#include "dashboard/settings_view.h"
#include "git/git_runner.h"
#include "net/blocking.h"
#include "net/query.h"

namespace dashboard {
namespace {

struct Health {
  std::string commit;
  bool ok = true;
  std::uint64_t uptime_s = 0;
  std::string version;
};

struct Mode {
  std::string commit;
  std::string mode;
  std::string version;
};

// The host's tools and the project's set-up.
struct Capabilities {
  std::vector<std::string> allure_missing;  // "java" and "allure" when they are missing
  bool bun = false;
  bool bun_in_container = false;
  std::string dependency_install_label;
  bool env_files_enabled = false;
  bool git = false;
  bool git_repo_beyond_project = false;
  bool java = false;
  std::uint64_t max_concurrent_runs = 0;
  std::uint64_t max_concurrent_runs_requested = 0;
  std::string package_manager;  // "bun" or "npm"
  std::optional<std::string> package_manager_detected;
  std::string runtime;
};

}  // namespace
}  // namespace dashboard

// Its keys in ascending byte order, as the other answers built at run time.
OMBRIX_WRITTEN_FIELDS(dashboard::Health,
                      std::make_tuple(field("commit", &R::commit), field("ok", &R::ok), field("uptime_s", &R::uptime_s),
                                      field("version", &R::version)));
OMBRIX_TS_ANSWER(dashboard::Health, Health);

OMBRIX_WRITTEN_FIELDS(dashboard::Mode, std::make_tuple(field("commit", &R::commit), field("mode", &R::mode),
                                                       field("version", &R::version)));

OMBRIX_WRITTEN_FIELDS(dashboard::Capabilities,
                      std::make_tuple(field("allure_missing", &R::allure_missing), field("bun", &R::bun),
                                      field("bun_in_container", &R::bun_in_container),
                                      field("dependency_install_label", &R::dependency_install_label),
                                      field("env_files_enabled", &R::env_files_enabled), field("git", &R::git),
                                      field("git_repo_beyond_project", &R::git_repo_beyond_project),
                                      field("java", &R::java), field("max_concurrent_runs", &R::max_concurrent_runs),
                                      field("max_concurrent_runs_requested", &R::max_concurrent_runs_requested),
                                      field("package_manager", &R::package_manager),
                                      field("package_manager_detected", &R::package_manager_detected),
                                      field("runtime", &R::runtime)));
OMBRIX_TS_ANSWER(dashboard::Capabilities, Capabilities);

namespace dashboard {

using net::Async;
using net::on_blocking_pool;
using net::RefreshQuery;
using net::Refusal;
using net::Request;
using net::Response;
using net::run_blocking;
using net::TextQuery;
namespace {

// The steady instant of the first health answer of the process.
common::Clock::SteadyTime boot_instant(const common::Clock& clock) {
  static std::once_flag once;
  static common::Clock::SteadyTime boot;
  std::call_once(once, [&] { boot = clock.steady(); });
  return boot;
}

std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

// Whether the git working tree around the project starts above the project folder. Asking
// git takes a child process, so the answer is kept per folder for as long as the folder's
// repository fingerprint stays the same (a repository made, removed or moved, or a link
// on the way swapped, changes it).
struct KnownRepository {
  std::string fingerprint;
  bool beyond = false;
};
common::Guarded<std::map<std::filesystem::path, KnownRepository>> g_repositories;

// The kept answer while the fingerprint is the one it was found with.
std::optional<bool> known_beyond(const std::filesystem::path& project, const std::string& fingerprint) {
  return g_repositories.with([&](auto& known) -> std::optional<bool> {
    const auto it = known.find(project);
    if (it == known.end() || it->second.fingerprint != fingerprint) return std::nullopt;
    return it->second.beyond;
  });
}

bool repository_beyond_project(const HostFacts& facts, const std::filesystem::path& project) {
  std::string fingerprint = git::repository_fingerprint(project);
  if (const auto kept = known_beyond(project, fingerprint)) return *kept;
  bool beyond = false;
  if (auto top = facts.repository_root(project)) {
    beyond = canonical_or_same(project).compare(canonical_or_same(*top)) != 0;
  }
  g_repositories.with([&](auto& known) {
    known.insert_or_assign(project, KnownRepository{std::move(fingerprint), beyond});
  });
  return beyond;
}

// How long the capabilities route trusts the repository fingerprint of the project's
// folder chain (two status calls per folder up to the root) before comparing it again: a
// repository made or removed around the project shows within this time.
constexpr auto kRepositoryRecheck = std::chrono::seconds(1);

std::string stamp_text(const std::filesystem::path& file) {
  const auto stamp = config::file_stamp(file);
  if (!stamp) return "-";
  return fmt::format("{}:{}:{}.{}", stamp->size, stamp->inode, stamp->mtime_sec, stamp->mtime_nsec);
}

// A text of every input of the capabilities answer that can change while the server runs,
// but for the repository fingerprint and the settings document, which the kept answer holds
// apart. Only after the probes have run once (they block the first time).
std::string capability_inputs(const AppState& state) {
  const HostFacts& facts = host_facts();
  std::string inputs;
  for (const bool probe :
       {facts.java_available(), facts.git_available(), facts.bun_available(), facts.allure_available()}) {
    inputs += probe ? '1' : '0';
  }
  for (const char* lock : {"bun.lock", "bun.lockb", "package-lock.json", "npm-shrinkwrap.json"}) {
    inputs += '|' + stamp_text(state.project_dir / lock);
  }
  const char* raw = std::getenv("OMBRIX_MAX_CONCURRENT_RUNS");
  inputs += raw ? "|=" + std::string(raw) : std::string("|");
  inputs += runs_use_built_images(common::var) ? "|c" : "|-";
  return inputs;
}

common::SortedJson capabilities_of(const AppState& state, const config::ProjectSettings& settings,
                                   std::optional<bool> beyond_known) {
  const HostFacts& facts = host_facts();
  Capabilities c;
  c.java = facts.java_available();
  c.git = facts.git_available();
  c.bun = facts.bun_available();
  if (!c.java) c.allure_missing.push_back("java");
  if (!facts.allure_available()) c.allure_missing.push_back("allure");
  c.git_repo_beyond_project = beyond_known ? *beyond_known : repository_beyond_project(facts, state.project_dir);
  const char* raw = std::getenv("OMBRIX_MAX_CONCURRENT_RUNS");
  const std::optional<std::string> requested = raw ? std::optional<std::string>(raw) : std::nullopt;
  c.package_manager_detected = config::detect_package_manager(state.project_dir);
  c.bun_in_container = runs_use_built_images(common::var);
  c.dependency_install_label = facts.dependency_install_label(state.project_dir);
  c.env_files_enabled = settings.env_files_enabled();
  c.max_concurrent_runs = AppState::effective_max_concurrent_runs();
  c.max_concurrent_runs_requested = max_concurrent_runs_from(requested);
  c.package_manager = settings.package_manager == "bun" ? "bun" : "npm";
  c.runtime = facts.runtime(state.project_dir);
  return common::sorted_copy(common::write_fields(c));
}

// The kept answer when nothing it was made from has changed: the same settings document,
// still fresh, the same other inputs, and the same repository fingerprint (compared again
// once kRepositoryRecheck has passed since it last was).
std::optional<std::string> kept_capabilities(AppState& state) {
  std::optional<KeptCapabilities> kept = state.capabilities.get();
  if (!kept) return std::nullopt;
  const auto now = state.clock->steady();
  if (now - kept->fingerprint_checked >= kRepositoryRecheck) {
    if (git::repository_fingerprint(state.project_dir) != kept->fingerprint) return std::nullopt;
    state.capabilities.with([&](std::optional<KeptCapabilities>& k) {
      if (k && k->fingerprint == kept->fingerprint) k->fingerprint_checked = now;
    });
  }
  if (fresh_settings(state) != kept->settings) return std::nullopt;
  if (capability_inputs(state) != kept->inputs) return std::nullopt;
  return std::move(kept->body);
}

}  // namespace

std::string health_body(std::chrono::seconds up) {
  Health h;
  h.commit = std::string(common::commit());
  h.uptime_s = static_cast<std::uint64_t>(up.count() < 0 ? 0 : up.count());
  h.version = std::string(common::full_version());
  return common::compact(common::write_fields(h));
}

Async<Response> api_health(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  const auto boot = boot_instant(*state->clock);
  co_return Response::json(
      200, health_body(std::chrono::duration_cast<std::chrono::seconds>(state->clock->steady() - boot)));
}

common::SortedJson mode_json(std::string_view mode) {
  return common::sorted_copy(
      common::write_fields(Mode{std::string(common::commit()), std::string(mode), common::full_version()}));
}

Async<Response> api_mode(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  common::SortedJson j = mode_json("dashboard");
  j["launcher_port"] = state->launcher_port ? common::SortedJson(*state->launcher_port) : nullptr;
  j["project_name"] = state->current_project ? common::SortedJson(*state->current_project) : nullptr;
  co_return sorted_json(200, j);
}

bool runs_use_built_images(const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  return container::runs_use_built_images(lookup);
}

common::SortedJson capabilities_json(const AppState& state) {
  return capabilities_of(state, state.settings->load_velmora(state.project_dir).project_settings, std::nullopt);
}

Async<Response> api_capabilities(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  // While nothing it was made from has changed, the kept answer is sent from here: a check
  // of the settings file, the lock files and the environment, and now and then the folder
  // chain. Otherwise (the first call, a change: the probes or git may be asked) the answer
  // is made on the pool and kept. Its inputs are read before the answer, so an input that
  // changes meanwhile leaves a newer answer under older inputs, which the next request no
  // longer matches.
  if (auto kept = kept_capabilities(*state)) co_return Response::json(200, std::move(*kept));
  auto work = [state]() -> Response {
    const auto checked = state->clock->steady();
    std::string fingerprint = git::repository_fingerprint(state->project_dir);
    std::shared_ptr<const config::Velmora> settings = load_settings(*state);
    std::string inputs = capability_inputs(*state);
    const std::optional<bool> beyond = known_beyond(state->project_dir, fingerprint);
    std::string body = common::compact(capabilities_of(*state, settings->project_settings, beyond));
    // Kept only when the settings read is the one the I/O threads see as fresh.
    if (fresh_settings(*state) == settings) {
      state->capabilities.set(KeptCapabilities{std::move(inputs), body, std::move(fingerprint), checked, settings});
    }
    return Response::json(200, std::move(body));
  };
  co_return co_await on_blocking_pool(std::move(work));
}

Async<Response> api_environment(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = TextQuery<RefreshQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  const auto& refresh_text = query->value.refresh;
  const bool refresh = refresh_text && (*refresh_text == "true" || *refresh_text == "1");
  std::optional<Response> answer;
  std::function<void()> work = [&] {
    auto report = host_facts().environment_report(state->project_dir, state->state_root, refresh);
    if (report) answer = Response::json(200, common::compact(*report));
  };
  const bool ok = co_await run_blocking(std::move(work));
  if (!ok || !answer) co_return Refusal::internal(std::string(kEnvironmentFailed)).to_response();
  co_return std::move(*answer);
}

}  // namespace dashboard
