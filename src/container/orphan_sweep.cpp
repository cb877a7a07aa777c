/*
 * Removes a project's leftover containers in the background and lets later work wait for the
 * removal. start_orphan_sweep_with claims the folder in SWEEPS, then a thread runs sweep_orphans
 * through the given docker function, and SweepEnded marks the entry done. wait_for_orphan_sweep
 * finds the same entry and blocks on it, or claims the folder itself. The wait has to precede the
 * project's first container: one started earlier with the same labels could be listed and removed
 * as a leftover.
 */
#include "container/orphan_sweep.h"

#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "common/console.h"
#include "common/js_trim.h"
#include "common/utf8.h"
#include "config/instance_id.h"
#include "config/state_root.h"
#include "container/project_image.h"

namespace container {

// Shared ownership lets a sweeping thread and its waiters use an entry after the map's lock is
// released.
common::Guarded<std::map<std::filesystem::path, std::shared_ptr<Sweep>>> SWEEPS;

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kSweepDockerLimit{30};

std::string text_of(const fs::path& p) { return common::decode_lossy(p.string()); }

// Short ids have 12 digits and full ones 64. Other text in the output, such as a warning, is
// dropped here before it can reach docker rm -f.
bool is_container_id(std::string_view line) {
  if (line.size() < 12 || line.size() > 64) return false;
  for (const char c : line) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The ids of the containers carrying the instance label value and the folder's label.
std::vector<std::string> labelled(std::string_view instance, const fs::path& dir, const DockerFn& run) {
  // The -a includes stopped containers, and docker requires both label filters to match.
  const auto listed = run({"ps", "-aq", "--filter", fmt::format("label={}={}", kInstanceLabel, instance), "--filter",
                           fmt::format("label={}={}", kProjectLabel, text_of(dir))});
  if (!listed || !listed->success) return {};
  return container_ids(listed->output);
}

// Runs `body`, which must not throw out of a thread; a failure is printed and dropped.
template <class F>
void guarded(F&& body) {
  try {
    body();
  } catch (...) {
    common::err_line("  [container] sweep failed: " + common::exception_text(std::current_exception()));
  }
}

}  // namespace

SweepEnded::~SweepEnded() {
  {
    // Setting done under the mutex means that a waiter cannot miss it between testing the flag and
    // going to sleep.
    std::lock_guard hold(sweep_->mu);
    sweep_->done = true;
  }
  sweep_->ended.notify_all();
}

bool container_mode_requested(const VarFn& vars) {
  return container::setting(vars, "OMBRIX_RUNNER_IMAGE").has_value() ||
         container::setting(vars, "OMBRIX_EXECUTOR") == "container";
}

std::optional<DockerAnswer> docker_for_sweep(const std::vector<std::string>& args) {
  auto run = container::docker(args, container::system_temp_dir(), kSweepDockerLimit);
  // Nothing is returned only when docker could not be run; an unsuccessful exit is still an
  // answer, with success false.
  if (!run.outcome.ok()) return std::nullopt;
  return DockerAnswer{run.outcome->success, std::move(run.output)};
}

std::vector<std::string> container_ids(std::string_view output) {
  std::vector<std::string> ids;
  while (!output.empty()) {
    const auto lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    output = lf == std::string_view::npos ? std::string_view() : output.substr(lf + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (is_container_id(line)) ids.emplace_back(line);
  }
  return ids;
}

std::size_t sweep_orphans(std::string_view instance, const fs::path& dir, const DockerFn& run) {
  const auto ids = labelled(instance, dir, run);
  // Without this return, docker rm would be called with no ids, which it rejects.
  if (ids.empty()) return 0;
  std::vector<std::string> args{"rm", "-f"};
  args.insert(args.end(), ids.begin(), ids.end());
  const auto removed = run(args);
  // Docker reports failure if any one id fails, so the result is then 0 even if other containers
  // were removed.
  return removed && removed->success ? ids.size() : 0;
}

std::size_t report_legacy_leftovers(std::string_view legacy, const fs::path& dir, const DockerFn& run,
                                    const std::function<void(const std::string&)>& warn) {
  const auto ids = labelled(legacy, dir, run);
  if (ids.empty()) return 0;
  std::string joined;
  for (const auto& id : ids) {
    if (!joined.empty()) joined += ' ';
    joined += id;
  }
  warn(
      fmt::format("  {} container(s) of {} were labelled by an earlier ombrix ({}={}), which shared that label "
                  "with every instance on this host, so they are not removed. If they are this instance's, "
                  "remove them: docker rm -f {}",
                  ids.size(), text_of(dir), kInstanceLabel, legacy, joined));
  return ids.size();
}

void start_orphan_sweep(const fs::path& dir) {
  start_orphan_sweep_with(dir, docker_for_sweep, [](const std::string& line) { common::out_line(line); });
}

void start_orphan_sweep_with(const fs::path& dir, DockerFn run, std::function<void(const std::string&)> print) {
  const std::string instance = config::instance_label();
  std::optional<std::string> legacy;
  if (const auto root = config::STATE_ROOT.get()) legacy = text_of(*root);
  // Looking up and inserting under one lock lets only one caller claim a folder. The null result
  // means it is already claimed, possibly by wait_for_orphan_sweep.
  const auto sweep = SWEEPS.with([&](auto& sweeps) -> std::shared_ptr<Sweep> {
    if (sweeps.count(dir) != 0) return nullptr;
    auto fresh = std::make_shared<Sweep>();
    sweeps.emplace(dir, fresh);
    return fresh;
  });
  if (!sweep) return;

  // Captures copies because the threads outlive this call. The first two arguments are "rm" and
  // "-f", so a call with five arguments announces three containers.
  const DockerFn announcing = [run, print, dir](const std::vector<std::string>& args) {
    auto answer = run(args);
    if (!args.empty() && args.front() == "rm" && answer && answer->success) {
      print(fmt::format("  Removed {} container(s) left by a previous run of {}.", args.size() - 2, text_of(dir)));
    }
    return answer;
  };
  std::thread sweeper;
  try {
    sweeper = std::thread([sweep, instance, dir, announcing] {
      // Declared before the work, so its destructor runs after the removal has finished or failed.
      SweepEnded ended(sweep);
      guarded([&] { sweep_orphans(instance, dir, announcing); });
    });
  } catch (...) {
    SweepEnded ended(sweep);  // no thread: nothing to wait for
    return;
  }
  if (!legacy) {
    sweeper.detach();
    return;
  }
  // The handle is shared so that the catch block below can still reach it if the second thread
  // does not start; destroying a joinable std::thread would end the process.
  auto shared = std::make_shared<std::thread>(std::move(sweeper));
  try {
    std::thread([shared, legacy = *legacy, dir, run, print] {
      // Joining first makes the report follow the sweep and its output.
      shared->join();
      guarded([&] { report_legacy_leftovers(legacy, dir, run, print); });
    }).detach();
  } catch (...) {
    // The report is given up, but the sweep runs on by itself.
    shared->detach();
  }
}

void wait_for_orphan_sweep(const fs::path& dir, std::chrono::milliseconds limit) {
  const auto sweep = SWEEPS.with([&](auto& sweeps) -> std::shared_ptr<Sweep> {
    const auto found = sweeps.find(dir);
    if (found != sweeps.end()) return found->second;
    auto done = std::make_shared<Sweep>();
    // Claiming the folder as done makes a later start_orphan_sweep return without sweeping, so it
    // cannot remove the containers this run is about to start.
    done->done = true;
    sweeps.emplace(dir, std::move(done));
    return nullptr;
  });
  if (!sweep) return;
  std::unique_lock hold(sweep->mu);
  // Returns at once if the sweep is already done. When the limit passes first, it returns just the
  // same and the caller is not told.
  sweep->ended.wait_for(hold, limit, [&] { return sweep->done; });
}

}  // namespace container
