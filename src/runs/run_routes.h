// The run routes of a dashboard: POST /api/run starts a workflow run or an ad-hoc run of
// one config in a free slot, or queues it when the slots are full; the status, queue,
// clear and cancel routes read and tend the run state and the queue. Every handler does
// its settings and file work on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/json_extract.h"

namespace runs {

inline constexpr std::string_view kWorkflowNotFound = "Workflow not found or disabled.";
inline constexpr std::string_view kAlreadyRunning = "This workflow+config+project+env is currently running.";
inline constexpr std::string_view kQueueFull = "Queue full (max 5).";

// The body of POST /api/run: four optional texts (null is absent; any other non-text
// value is refused with 422).
struct RunRequest {
  std::optional<std::string> env;
  std::optional<std::string> workflow;
  std::optional<std::string> config;
  std::optional<std::string> project;
};

// The status answer: "status", "env", "elapsed_secs", "run_id", "success", "log",
// "error" always; "workflow_name" when the field is carried at all; "at_capacity" when
// set.
struct RunStatusResponse {
  std::string status;
  std::optional<std::string> env;
  std::optional<std::uint64_t> elapsed_secs;
  std::optional<std::string> run_id;
  std::optional<bool> success;
  std::optional<std::string> log;
  std::optional<std::string> error;
  std::optional<std::optional<std::string>> workflow_name;
  std::optional<bool> at_capacity;
};
common::Json to_json(const RunStatusResponse& r);

// "status" "error" with the env and the message, everything else null.
RunStatusResponse refused(std::optional<std::string> env, std::string message);

// A queued entry's id: the time (UTC) formatted kQueuedIdFormat.
std::string queued_id(std::int64_t unix_millis);

dashboard::CallFn<net::JsonObject<RunRequest>> api_start_run;
dashboard::CallFn<> api_run_status;
dashboard::CallFn<> api_run_queue;
dashboard::CallFn<> api_clear_queue;
dashboard::CallFn<> api_cancel_queued;
// The cancel route with the id "clear" (it does not clear the queue).
dashboard::CallFn<> api_cancel_queued_clear;

}  // namespace runs

template <>
struct common::Decoder<runs::RunRequest> {
  static common::Result<runs::RunRequest> decode(const common::Json& v, const Context& cx, const std::string& path);
};
