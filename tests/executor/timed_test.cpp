/*
 * Checks the process-wide set of timed tasks and the kill of their groups at shutdown. spawn_timed
 * gives a child together with a token, and the child's id stays in TIMED_TASKS while the token
 * lives; stop_timed_tasks sets STOPPING and kills the registered groups. Tests that stop tasks or
 * wait for signals do so in a forked copy, whose failed steps each return a number of their own.
 * The parent reads the result, or the signal that ended the copy, from the wait status.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "executor/shutdown.h"
#include "executor/timed.h"
#include "net/runtime.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace {

bool registered(std::uint32_t id) {
  std::lock_guard lock(executor::TIMED_TASKS.mutex);
  return executor::TIMED_TASKS.ids.count(id) == 1;
}

executor::Command group_leader(const std::string& script) {
  executor::Command c("sh");
  // process_group(0) makes the child the leader of a new group with its own pid as id, so a group
  // kill reaches its descendants but not the test process.
  c.arg("-c").arg(script).stdin_mode(executor::Stdio::kNull).process_group(0);
  return c;
}

// Runs `body` in a forked copy of this process, so that process-wide state that never
// resets (STOPPING, signal listeners) stays out of the other tests. Answers the raw wait
// status of the copy.
int in_fork(const std::function<int()>& body, pid_t* out_pid = nullptr,
            const std::function<void(pid_t)>& parent_side = nullptr) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and the flush of stdio buffers inherited from the parent, which
  // would otherwise print pending text twice.
  if (pid == 0) ::_exit(body());
  if (out_pid) *out_pid = pid;
  // Runs while the copy is alive, before waitpid blocks, so that a test can send it signals.
  if (parent_side) parent_side(pid);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return raw;
}

TEST(TimedTasks, RegistrationLastsAsLongAsItsToken) {
  auto timed = executor::spawn_timed(group_leader("exit 0"));
  ASSERT_TRUE(timed.ok()) << timed.error().to_string();
  const auto id = timed->task.id();
  EXPECT_EQ(id, static_cast<std::uint32_t>(timed->child.id()));
  EXPECT_TRUE(registered(id));
  ASSERT_TRUE(timed->child.wait().ok());
  EXPECT_TRUE(registered(id));  // the child's end does not unregister it
  { executor::TimedTask moved = std::move(timed->task); }
  // The token was moved into a block that has ended, so this shows that the new owner unregisters
  // the id.
  EXPECT_FALSE(registered(id));

  // A token for an id that is not in the set changes nothing when dropped.
  std::size_t before;
  {
    std::lock_guard lock(executor::TIMED_TASKS.mutex);
    before = executor::TIMED_TASKS.ids.size();
  }
  { executor::TimedTask stray(4000000000u); }
  std::lock_guard lock(executor::TIMED_TASKS.mutex);
  EXPECT_EQ(executor::TIMED_TASKS.ids.size(), before);
}

TEST(TimedTasks, AFailedStartRegistersNothing) {
  std::size_t before;
  {
    std::lock_guard lock(executor::TIMED_TASKS.mutex);
    before = executor::TIMED_TASKS.ids.size();
  }
  executor::Command c("ombrix-no-such-helper");
  c.process_group(0);
  auto timed = executor::spawn_timed(c);
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().to_string(), "No such file or directory");
  std::lock_guard lock(executor::TIMED_TASKS.mutex);
  EXPECT_EQ(executor::TIMED_TASKS.ids.size(), before);
}

TEST(TimedTasks, KillGroupReachesGrandchildrenAndReapsTheChild) {
  test_support::TempDir dir;
  const auto pidfile = dir / "grandchild";
  auto timed = executor::spawn_timed(group_leader("sleep 30 & echo $! > '" + pidfile.string() + "'; wait"));
  ASSERT_TRUE(timed.ok());
  const std::string line = test_support::wait_for_line(pidfile);
  const pid_t grandchild = std::stoi(line);
  executor::kill_group(timed->child);
  // The sleeper is the shell's child, not ours, so it cannot be waited for and its end is looked
  // up by pid.
  EXPECT_TRUE(test_support::wait_process_ended(grandchild));
  auto st = timed->child.try_wait();
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->has_value());  // already reaped by kill_group
  EXPECT_EQ((*st)->signal(), SIGKILL);
}

TEST(TimedTasks, StoppingKillsRegisteredGroupsAndEveryLaterStart) {
  test_support::TempDir dir;
  const auto pidfile = dir / "grandchild";
  const int raw = in_fork([&] {
    if (executor::STOPPING.load()) return 10;
    executor::stop_timed_tasks();  // nothing registered: only the flag changes
    if (!executor::STOPPING.load()) return 11;
    // With STOPPING set a start still succeeds, but its group is killed; otherwise a task started
    // during shutdown could outlive the program.
    auto late = executor::spawn_timed(group_leader("sleep 30"));
    if (!late.ok()) return 12;
    auto st = late->child.wait();
    if (!st.ok() || st->signal() != SIGKILL) return 13;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);

  const int raw2 = in_fork([&] {
    auto running = executor::spawn_timed(group_leader("sleep 30 & echo $! > '" + pidfile.string() + "'; wait"));
    if (!running.ok()) return 20;
    // Stopping before the script has written this line could kill the shell while there is no
    // grandchild to check.
    const std::string line = test_support::wait_for_line(pidfile);
    executor::stop_timed_tasks();
    auto st = running->child.wait();
    if (!st.ok() || st->signal() != SIGKILL) return 21;
    if (!test_support::wait_process_ended(std::stoi(line))) return 22;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(raw2));
  EXPECT_EQ(WEXITSTATUS(raw2), 0);
}

// The copy makes the runtime, registers the shutdown kill with it, starts a timed group,
// reports the group's grandchild and waits until a signal ends it.
int serve_until_signalled(const std::filesystem::path& pidfile, bool ignore_hup) {
  if (ignore_hup) ::signal(SIGHUP, SIG_IGN);
  net::Runtime runtime(net::Runtime::Options{.io_threads = 2});
  executor::kill_timed_tasks_on_shutdown(runtime);
  // The id goes to a .tmp file that is then renamed, so a reader waiting for pidfile finds it
  // whole or not at all.
  auto running = executor::spawn_timed(group_leader("sleep 30 & echo $! > '" + pidfile.string() + ".tmp'; mv '" +
                                                    pidfile.string() + ".tmp' '" + pidfile.string() + "'; wait"));
  if (!running.ok()) return 30;
  runtime.wait();
  return 31;
}

TEST(ShutdownKill, TermKillsTimedGroupsThenEndsByTheSameSignal) {
  test_support::TempDir dir;
  const auto pidfile = dir / "grandchild";
  pid_t grandchild = 0;
  const int raw = in_fork([&] { return serve_until_signalled(pidfile, false); }, nullptr,
                          [&](pid_t server) {
                            // The file appears only after the shutdown kill is set up and the
                            // group runs, so the signal finds something to end.
                            grandchild = std::stoi(test_support::wait_for_line(pidfile));
                            ::kill(server, SIGTERM);
                          });
  ASSERT_TRUE(WIFSIGNALED(raw)) << raw;
  EXPECT_EQ(WTERMSIG(raw), SIGTERM);
  EXPECT_TRUE(test_support::wait_process_ended(grandchild));
}

TEST(ShutdownKill, ASignalIgnoredAtStartStaysIgnored) {
  test_support::TempDir dir;
  const auto pidfile = dir / "grandchild";
  pid_t grandchild = 0;
  const int raw = in_fork([&] { return serve_until_signalled(pidfile, true); }, nullptr,
                          [&](pid_t server) {
                            grandchild = std::stoi(test_support::wait_for_line(pidfile));
                            ::kill(server, SIGHUP);
                            ::kill(server, SIGINT);
                          });
  ASSERT_TRUE(WIFSIGNALED(raw)) << raw;
  // SIGHUP was sent first, so an end by SIGINT shows that the ignored signal did nothing.
  EXPECT_EQ(WTERMSIG(raw), SIGINT);
  EXPECT_TRUE(test_support::wait_process_ended(grandchild));
}

TEST(ShutdownKill, ExitsWith128PlusTheSignalWhenTheActionReturns) {
  const int raw = in_fork([] {
    // This final_action returns instead of ending the process, so the runtime exits with a code:
    // SIGHUP is 1, and 128 + 1 gives 129.
    net::Runtime runtime(net::Runtime::Options{.io_threads = 2, .final_action = [](int) {}});
    executor::kill_timed_tasks_on_shutdown(runtime);
    ::kill(::getpid(), SIGHUP);
    runtime.wait();
    return 40;
  });
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 129);
}

}  // namespace
