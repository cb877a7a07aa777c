// The run records a dashboard's shared state holds: the last-run status, the runs in
// flight, and the waiting runs of the queue with their file "queue.json". The run pipeline
// changes them; the server start restores the queue and the retention pass reads the
// start instants of the runs in flight. Plain values; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/file_names.h"
#include "common/json.h"
#include "common/record.h"
#include "config/workflow.h"

namespace dashboard {

// The queue's file in the report folder (its name is kept with the folder's other names).
inline constexpr std::string_view kQueueFile = common::kQueue;

// The last-run status of one dashboard: idle until a run starts, never reset to idle.
struct RunIdle {};
struct RunRunning {
  std::optional<std::string> workflow_name;
  std::optional<std::string> env;
  std::chrono::steady_clock::time_point started;
};
struct RunFinished {
  std::string run_id;
  std::string log;
  std::optional<std::string> workflow_name;
  bool passed = false;
};
struct RunNoTests {
  std::string log;
  std::optional<std::string> workflow_name;
};
struct RunError {
  std::string message;
};
using RunState = std::variant<RunIdle, RunRunning, RunFinished, RunNoTests, RunError>;

// One run holding a run slot.
struct ActiveRun {
  std::string id;
  std::optional<std::string> workflow;
  std::optional<std::string> config;
  std::optional<std::string> project;
  std::optional<std::string> env;
  std::chrono::steady_clock::time_point started;
};

// One waiting run, as kept in "queue.json" and shown by the queue view.
struct QueuedRun {
  std::string id;
  std::optional<std::string> workflow;
  std::optional<std::string> config;
  std::optional<std::string> project;
  std::optional<std::string> env;
  std::optional<std::string> schedule_id;
  std::optional<std::vector<config::WorkflowStep>> retry_steps;
  std::optional<std::uint32_t> retry_attempt;
  std::optional<std::string> status;
  std::optional<std::uint64_t> elapsed_secs;
};

// The six identity keys always (null when absent), then the present optional ones.
common::Json to_json(const QueuedRun& run);

// The entries of <report_dir>/queue.json in file order; empty, silently, when the file is
// missing, unreadable, not a JSON array, or holds an entry that cannot be read.
std::vector<QueuedRun> load_queue(const std::filesystem::path& report_dir);

}  // namespace dashboard

template <>
struct common::Decoder<dashboard::QueuedRun> {
  static common::Result<dashboard::QueuedRun> decode(const common::Json& v, const Context& cx, const std::string& path);
};
