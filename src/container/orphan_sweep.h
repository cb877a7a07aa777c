// The sweep of containers that an earlier process of this instance left behind, and the
// wait with which the first container step of a project lets that sweep finish first.
//
// Containers carry the labels ombrix.instance (the instance id) and ombrix.project (the
// project folder). When a dashboard starts in container mode, start_orphan_sweep removes
// its project's labelled containers on a background thread, then a follow-up thread
// reports containers under the older label (the state root's path, shared by every
// instance on the host), which are left alone. Each project folder is swept at most once
// per process: SWEEPS remembers every folder, and a run that starts before any sweep
// marks its folder as swept. All docker calls run with a 30 s limit. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"

namespace container {

inline constexpr std::string_view kInstanceLabel = "ombrix.instance";
inline constexpr std::string_view kProjectLabel = "ombrix.project";

// One sweep's completion: `done` turns true once, and every waiter is woken then.
struct Sweep {
  std::mutex mu;
  std::condition_variable ended;
  bool done = false;  // guarded by mu
};

// Project folder (the path as given) -> its sweep; entries are never removed.
extern common::Guarded<std::map<std::filesystem::path, std::shared_ptr<Sweep>>> SWEEPS;

// Sets the sweep done and wakes the waiters when dropped, however the sweep ended.
class SweepEnded {
 public:
  explicit SweepEnded(std::shared_ptr<Sweep> sweep) : sweep_(std::move(sweep)) {}
  ~SweepEnded();
  SweepEnded(const SweepEnded&) = delete;
  SweepEnded& operator=(const SweepEnded&) = delete;

 private:
  std::shared_ptr<Sweep> sweep_;
};

// A docker call: its success flag and collected output, or none when docker could not run.
struct DockerAnswer {
  bool success = false;
  std::string output;
};
using DockerFn = std::function<std::optional<DockerAnswer>(const std::vector<std::string>& args)>;

// Looks a variable up: its value, or none (the lookup of the container settings).
using VarFn = std::function<std::optional<std::string>(std::string_view)>;

// OMBRIX_RUNNER_IMAGE not blank, or OMBRIX_EXECUTOR "container" (values trimmed).
bool container_mode_requested(const VarFn& vars);

// docker with the arguments in the system temporary folder, limited to 30 s.
std::optional<DockerAnswer> docker_for_sweep(const std::vector<std::string>& args);

// The output lines, trimmed, that are container ids (12 to 64 of 0-9a-f), in order.
std::vector<std::string> container_ids(std::string_view output);

// Removes the containers labelled with the instance and the folder (one docker rm -f for
// all); the number removed, 0 when listing or removal failed.
std::size_t sweep_orphans(std::string_view instance, const std::filesystem::path& dir, const DockerFn& run);

// Reports the containers under the older label through `warn`, removing nothing; the
// number found.
std::size_t report_legacy_leftovers(std::string_view legacy, const std::filesystem::path& dir, const DockerFn& run,
                                    const std::function<void(const std::string&)>& warn);

// Registers and starts the sweep of the folder unless one is registered; returns at once.
void start_orphan_sweep(const std::filesystem::path& dir);
// The same with the sweep's docker calls through `run` and its lines through `print`
// (standard output in start_orphan_sweep).
void start_orphan_sweep_with(const std::filesystem::path& dir, DockerFn run,
                             std::function<void(const std::string&)> print);

// Before the first container of a project: waits up to 90 s for its sweep; registers the
// folder as swept when no sweep was started for it.
void wait_for_orphan_sweep(const std::filesystem::path& dir,
                           std::chrono::milliseconds limit = std::chrono::seconds(90));

}  // namespace container
