#include "dashboard/config_projects.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "common/file_io.h"
#include "common/json.h"
#include "common/json_write.h"
#include "common/record_table.h"
#include "common/utf8.h"
#include "config/paths.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "net/once_signal.h"
#include "net/runtime.h"
#include "runner/config_discovery.h"
#include "runner/env_files.h"

template <>
struct common::Choices<dashboard::ProjectsState> {
  static constexpr std::string_view kType = "ProjectsState";
  static constexpr std::pair<dashboard::ProjectsState, std::string_view> kNames[] = {
      {dashboard::ProjectsState::kResolved, "resolved"},
      {dashboard::ProjectsState::kPending, "pending"},
      {dashboard::ProjectsState::kUnresolved, "unresolved"}};
};

OMBRIX_WRITTEN_FIELDS(dashboard::ProjectList, std::make_tuple(field("names", &R::names), field("state", &R::state)));

namespace dashboard {
namespace {

namespace fs = std::filesystem;
using Key = std::pair<std::string, std::string>;  // (absolute project folder, config name)

// One listing's result, published once: the names, or none for a failed listing. A
// listing dropped unrun closes the channel without a result.
struct Channel {
  net::OnceSignal signal;
  std::mutex mu;
  std::optional<std::optional<Names>> result;  // guarded by mu; set by publish

  void publish(std::optional<Names> names) {
    {
      std::lock_guard hold(mu);
      result = std::move(names);
    }
    signal.notify();
  }
  // What was published; none when the channel closed without a result.
  std::optional<std::optional<Names>> published() {
    std::lock_guard hold(mu);
    return result;
  }
};

struct Listing {
  std::shared_ptr<Channel> channel;
  std::uint64_t id = 0;
};

std::atomic<std::uint64_t> SLOT_ID{0};
std::atomic<std::uint64_t> LISTING_ID{0};

struct Slot {
  std::string fingerprint;
  std::optional<Names> names;  // the last successful listing's
  std::optional<common::Clock::SteadyTime> finished_at;
  bool failed = false;  // the last finished listing gave no names
  std::uint64_t id = SLOT_ID.fetch_add(1);
  std::optional<Listing> current;     // the listing for this fingerprint
  std::shared_ptr<Channel> previous;  // a listing begun for an older fingerprint
};

struct Slots {
  std::mutex mu;
  std::map<Key, Slot> map;  // guarded by mu; never shrinks
};

Slots& slots() {
  static Slots SLOTS;
  return SLOTS;
}

// A listing waiting to run. Dropped without having published (never run, or its task
// refused), it closes its channel so that waiters stop waiting.
class Job {
 public:
  Job(Key key, Listing listing, ListingJob job, EnvVars env, const common::Clock& clock)
      : key_(std::move(key)),
        listing_(std::move(listing)),
        job_(std::move(job)),
        env_(std::move(env)),
        clock_(&clock) {}
  ~Job() {
    if (!published_) listing_.channel->signal.notify();
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  std::uint64_t id() const { return listing_.id; }
  const Key& key() const { return key_; }

  // Runs the listing (blocking) and records its result in the slot while the slot still
  // names this listing as current; publishes it either way.
  void run() {
    std::optional<Names> names;
    try {
      names = job_(env_);
    } catch (...) {
      names.reset();
    }
    {
      std::lock_guard hold(slots().mu);
      const auto found = slots().map.find(key_);
      if (found != slots().map.end() && found->second.current && found->second.current->id == listing_.id) {
        Slot& slot = found->second;
        slot.failed = !names.has_value();
        if (names) slot.names = names;
        slot.finished_at = clock_->steady();
        slot.current.reset();
      }
    }
    published_ = true;
    listing_.channel->publish(std::move(names));
  }

 private:
  Key key_;
  Listing listing_;
  ListingJob job_;
  EnvVars env_;
  const common::Clock* clock_;
  bool published_ = false;
};

bool is_current(const Key& key, std::uint64_t listing_id) {
  std::lock_guard hold(slots().mu);
  const auto found = slots().map.find(key);
  return found != slots().map.end() && found->second.current && found->second.current->id == listing_id;
}

// A listing that will never run stops being the slot's current one, so that a later
// request may start another (the caller holds the slots' lock).
void forget_unrun(Slot& slot, std::uint64_t listing_id) {
  if (slot.current && slot.current->id == listing_id) slot.current.reset();
}

// Waits for the older listing to end, then runs this one if it is still current.
net::Async<void> run_after(std::shared_ptr<Channel> older, std::shared_ptr<Job> job) {
  co_await older->signal.wait(std::nullopt);
  if (!is_current(job->key(), job->id())) co_return;  // dropped unrun: its channel closes
  std::function<void()> work = [job] { job->run(); };
  if (co_await net::run_blocking(std::move(work))) co_return;
  std::lock_guard hold(slots().mu);
  if (const auto found = slots().map.find(job->key()); found != slots().map.end()) {
    forget_unrun(found->second, job->id());
  }
}

// Starts a listing for the slot (its lock held by the caller).
void start_listing(Slot& slot, const Key& key, ListingJob job, const EnvVars& env, const common::Clock& clock) {
  Listing listing{std::make_shared<Channel>(), LISTING_ID.fetch_add(1)};
  slot.current = listing;
  auto task = std::make_shared<Job>(key, listing, std::move(job), env, clock);
  std::shared_ptr<Channel> older = std::move(slot.previous);
  slot.previous.reset();
  net::Runtime* runtime = net::Runtime::current();
  if (runtime == nullptr) {
    forget_unrun(slot, listing.id);
    return;  // the task is dropped: its channel closes
  }
  if (older) {
    runtime->spawn(run_after(std::move(older), std::move(task)), "project listing");
  } else if (!runtime->submit_blocking([task] { task->run(); })) {
    forget_unrun(slot, listing.id);
  }
}

std::string fingerprint_of(const std::string& text, const EnvVars& env) {
  std::string out = text;
  out += '\0';
  try {
    common::SortedJson j = common::SortedJson::object();
    for (const auto& [k, v] : env) j[k] = v;
    out += common::compact(j);
  } catch (...) {
    // An environment that cannot be written leaves only the config text to compare.
  }
  return out;
}

bool fresh(const Slot& slot, common::Clock::SteadyTime now) {
  if (!slot.finished_at) return false;
  const auto ttl = slot.failed ? kFailedFreshFor : kFreshFor;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *slot.finished_at) < ttl;
}

ProjectList unresolved(std::optional<Names> names) { return {std::move(names), ProjectsState::kUnresolved}; }

}  // namespace

std::string to_json(const ProjectList& list, std::optional<bool> json_reporter) {
  common::Json j = common::write_fields(list);
  if (json_reporter) j["jsonReporter"] = *json_reporter;
  return common::compact(j);
}

EnvVars listing_env(const fs::path& project) {
  auto loaded = runner::load_run_env_files(project, std::nullopt);
  EnvVars env = loaded.ok() ? std::move(loaded).value() : EnvVars{};
  const bool off = !config::settings().load_velmora(project).project_settings.env_files_enabled();
  env["OMBRIX_ENV"] = off ? "none" : "default";
  return env;
}

net::Async<ProjectList> list_config_projects_with(fs::path project, std::string config, std::optional<ListingJob> job,
                                                  const common::Clock& clock,
                                                  std::chrono::steady_clock::duration wait) {
  const auto configs = runner::list_playwright_configs(project);
  if (std::find(configs.begin(), configs.end(), config) == configs.end()) co_return unresolved(std::nullopt);
  auto bytes = common::read_file(project / config);
  if (!bytes.ok()) co_return unresolved(std::nullopt);
  const std::string text = common::decode_lossy(*bytes);
  const Names written = runner::written_project_names(text);
  const EnvVars env = listing_env(project);
  const std::string fingerprint = fingerprint_of(text, env);
  const Key key{config::node_resolve(project).string(), config};
  const auto now = clock.steady();

  std::shared_ptr<Channel> waiting_on;
  std::uint64_t noted_id = 0;
  {
    std::lock_guard hold(slots().mu);
    auto [it, inserted] = slots().map.try_emplace(key);
    Slot& slot = it->second;
    if (inserted) slot.fingerprint = fingerprint;
    if (slot.fingerprint != fingerprint) {
      if (slot.current) slot.previous = slot.current->channel;
      slot.current.reset();
      slot.fingerprint = fingerprint;
      slot.names.reset();
      slot.finished_at.reset();
      slot.failed = false;
      slot.id = SLOT_ID.fetch_add(1);
    }
    if (!fresh(slot, now) && !slot.current && job) start_listing(slot, key, std::move(*job), env, clock);
    if (slot.names) co_return ProjectList{slot.names, ProjectsState::kResolved};
    if (!slot.current) co_return unresolved(written);
    waiting_on = slot.current->channel;
    noted_id = slot.id;
  }

  const bool ended = co_await waiting_on->signal.wait(wait);
  if (!ended) co_return ProjectList{written, ProjectsState::kPending};
  if (auto result = waiting_on->published(); result && *result) {
    co_return ProjectList{std::move(**result), ProjectsState::kResolved};
  }
  bool same = false;
  {
    std::lock_guard hold(slots().mu);
    const auto found = slots().map.find(key);
    same = found != slots().map.end() && found->second.id == noted_id;
  }
  co_return ProjectList{written, same ? ProjectsState::kUnresolved : ProjectsState::kPending};
}

net::Async<ProjectList> list_config_projects(fs::path project, std::string config, std::optional<ListingJob> job) {
  co_return co_await list_config_projects_with(std::move(project), std::move(config), std::move(job),
                                               common::real_clock(), kRouteWait);
}

void sweep_listing_dirs(const fs::path& folder) {
  static std::mutex mu;
  static std::set<fs::path> SWEPT;
  const fs::path resolved = config::node_resolve(folder);
  {
    std::lock_guard hold(mu);
    if (!SWEPT.insert(resolved).second) return;
  }
  std::error_code ec;
  fs::remove_all(resolved / kWorkFolder, ec);
}

}  // namespace dashboard
