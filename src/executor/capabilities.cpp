/*
 * Runs short commands under a time limit and remembers for each tool whether it answered.
 * run_probe reports the start and the exit separately, probe reduces them to a zero exit, and the
 * availability functions keep their first result in a static.
 */
#include "executor/capabilities.h"

#include "executor/capture.h"

namespace executor {

ProbeRun run_probe(std::string_view program, std::string_view arg, std::chrono::nanoseconds limit) {
  executor::Command command{std::string(program)};
  command.arg(std::string(arg));
  auto finished = executor::run_within(std::move(command), limit);
  if (!finished.ok()) return ProbeRun{};
  // A run killed at the limit is still a successful result of run_within, so it arrives here as
  // started with an empty status.
  return ProbeRun{true, finished->status};
}

bool probe(std::string_view program, std::string_view arg) {
  const ProbeRun run = run_probe(program, arg);
  return run.status && run.status->success();
}

// Function-local statics: initialised once, concurrent first callers wait for it.
bool is_bun_available() {
  static const bool available = probe("bun", "--version");
  return available;
}

bool is_git_available() {
  static const bool available = probe("git", "--version");
  return available;
}

bool is_java_available() {
  static const bool available = probe("java", "-version");
  return available;
}

bool is_allure_available() {
  static const bool available = probe("allure", "--version");
  return available;
}

bool is_ssh_keygen_available() {
  // Uses run_probe rather than probe because a nonzero exit still proves that the tool is there.
  static const bool available = run_probe("ssh-keygen", "-?").status.has_value();
  return available;
}

std::vector<std::string> allure_missing() {
  std::vector<std::string> missing;
  if (!is_java_available()) missing.emplace_back("java");
  if (!is_allure_available()) missing.emplace_back("allure");
  return missing;
}

}  // namespace executor
