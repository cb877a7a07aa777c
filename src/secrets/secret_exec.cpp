/*
 * Runs the helper command and turns its standard output into a field map. resolve_all starts the
 * child, gives both output pipes to reader threads, polls for the exit until a deadline, collects
 * the outputs, then checks the exit status and the JSON in that order. resolve vets the reference
 * first and picks one field out of that map. Nothing is kept between calls, so a second lookup at
 * the same path runs the helper again.
 */
#include "secrets/secret_exec.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "common/console.h"
#include "common/json_read.h"
#include "common/utf8.h"
#include "executor/read_all.h"
#include "executor/timed.h"

namespace secrets {
namespace {

using Clock = std::chrono::steady_clock;

// An exit is noticed up to about 25 ms late, and a timeout can overrun the limit by about the
// same.
constexpr auto kPollInterval = std::chrono::milliseconds(25);
constexpr auto kDrainGrace = std::chrono::milliseconds(250);

common::Error timed_out(const std::string& program, std::chrono::seconds limit) {
  return common::Error(fmt::format("{} did not finish within {}s", program, limit.count()));
}

}  // namespace

std::optional<ExecProvider> ExecProvider::create(const std::vector<std::string>& command, std::uint32_t timeout_secs) {
  std::vector<std::string> kept;
  for (const auto& entry : command) {
    if (!entry.empty()) kept.push_back(entry);
  }
  // The program is the first entry left, not the first configured: {"", "helper", "", "get"} runs
  // "helper" with "get" as its leading argument.
  if (kept.empty()) return std::nullopt;
  return ExecProvider(std::move(kept), std::chrono::seconds(timeout_secs == 0 ? 1 : timeout_secs));
}

common::Result<secrets::FieldMap> ExecProvider::resolve_all(std::string_view path) const {
  auto ref = secrets::Reference::parse(path);
  if (!ref.ok()) return std::move(ref).error();
  const std::string& program = command_.front();

  executor::Command cmd(program);
  for (std::size_t i = 1; i < command_.size(); ++i) cmd.arg(command_[i]);
  cmd.arg(ref->path_reference());
  cmd.stdin_mode(executor::Stdio::kNull)
      .stdout_mode(executor::Stdio::kPipe)
      .stderr_mode(executor::Stdio::kPipe)
      .process_group(0);

  const auto start = Clock::now();
  auto started = executor::spawn_timed(cmd);
  if (!started.ok()) return std::move(started).error().with_context("Could not run " + program);
  // The registration is dropped on every way out of this function.
  executor::TimedChild timed = std::move(started).value();
  executor::Child& child = timed.child;

  // Both readers must run before the wait below: a child that fills a pipe nobody reads blocks in
  // its write and would never exit. If the first thread cannot start, its error is copied into
  // `err` and the second is not tried.
  auto out = executor::read_all_on_a_thread(child.take_stdout());
  auto err = out.ok() ? executor::read_all_on_a_thread(child.take_stderr())
                      : common::Result<std::future<std::string>>(out.error());
  if (!out.ok() || !err.ok()) {
    executor::kill_group(child);
    return (out.ok() ? err.error() : out.error()).with_context("Could not run " + program);
  }

  // Counted from before the spawn, so the time needed to start the helper is part of the limit.
  const auto deadline = start + timeout_;
  executor::ExitStatus status;
  for (;;) {
    auto polled = child.try_wait();
    if (!polled.ok()) {
      executor::kill_group(child);
      return common::Error(fmt::format("Waiting for {} failed: {}", program, polled.error().to_string()));
    }
    if (polled->has_value()) {
      status = **polled;
      break;
    }
    // Tested after the poll, so a child that ended during the last sleep still counts as finished
    // in time.
    if (Clock::now() >= deadline) {
      executor::kill_group(child);
      return timed_out(program, timeout_);
    }
    std::this_thread::sleep_for(kPollInterval);
  }

  // A descendant that still holds a pipe keeps its reader waiting: give it until the
  // deadline plus the grace, then kill the group (the descendant with it).
  const auto drain_limit = deadline + kDrainGrace;
  // Both waits share one absolute limit, so the grace is not granted twice: with a limit of 5 s,
  // both outputs must be complete 5.25 s after the start, however early the child itself exited.
  if (out->wait_until(drain_limit) != std::future_status::ready ||
      err->wait_until(drain_limit) != std::future_status::ready) {
    executor::kill_group(child);
    return timed_out(program, timeout_);
  }
  const std::string stdout_bytes = out->get();
  const std::string stderr_bytes = err->get();

  if (!stderr_bytes.empty()) {
    common::err_line(fmt::format("  [secrets] {} wrote {} bytes to stderr (not shown: it may contain a secret)",
                                 program, stderr_bytes.size()));
  }

  // Checked before the output is parsed, so JSON printed by a failing helper is not used. A status
  // without an exit code is reported as -1.
  if (!status.success()) {
    return common::Error(
        fmt::format("{} exited with {} (its stderr is in the server log, not here - it may contain the "
                    "secret it failed to fetch)",
                    program, status.code().value_or(-1)));
  }

  auto parsed = common::parse(common::decode_lossy(stdout_bytes));
  if (!parsed.ok()) {
    return std::move(parsed).error().with_context(program + " printed something that is not JSON");
  }
  if (!parsed->is_object()) {
    return common::Error(program + " must print a JSON object of field to value");
  }
  return secrets::string_members(*parsed);
}

common::Result<std::string> ExecProvider::resolve(std::string_view reference) const {
  auto ref = secrets::Reference::parse(reference);
  if (!ref.ok()) return std::move(ref).error();
  // Refused before resolve_all, so a reference without a field never starts the helper.
  if (!ref->field) return common::Error(std::string(reference) + " names a path, not a field");
  auto fields = resolve_all(reference);
  if (!fields.ok()) return std::move(fields).error();
  const auto it = fields->find(*ref->field);
  if (it == fields->end()) {
    return common::Error(
        fmt::format("Field '{}' is not in what the helper returned for {}/{}", *ref->field, ref->mount, ref->path));
  }
  return it->second;
}

}  // namespace secrets
