// Child groups that do not outlive their server: the keeper that ends them when the
// server is killed, and the start-up that ends what a killed predecessor recorded.
#include "executor/child_groups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "executor/local_process.h"
#include "executor/marked_processes.h"
#include "executor/task_spec.h"
#include "executor/timed.h"
#include "support/process_state.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::boot_id;
using test_support::process_ended;
using test_support::TempDir;
using test_support::wait_for_line;

// A forked copy of this process plays the server, so that the keeper and the record it
// starts belong to a process the test may kill. Answers the copy's process id.
pid_t fork_server(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int wait_status(pid_t pid) {
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return raw;
}

pid_t pid_in(const fs::path& file) { return static_cast<pid_t>(std::stol(wait_for_line(file))); }

// A group leader in `dir` that writes its id to `name` and the id of a child it starts
// to "<name>-child", then reads a line of its input and does `then`.
executor::Command group_command(const fs::path& dir, const std::string& name, const std::string& then = "wait") {
  executor::Command c("sh");
  c.arg("-c")
      .arg("echo $$ > " + name + "; sleep 300 & echo $! > " + name + "-child; read x; " + then)
      .current_dir(dir)
      .stdin_mode(executor::Stdio::kPipe)
      .process_group(0);
  return c;
}

TEST(ProcStat, FieldsAreCountedFromTheLastParenthesis) {
  struct Case {
    std::string line;
    bool parsed;
    char state;
    pid_t pgrp;
    std::uint64_t start;
  };
  // Fields 7 to 21, then the start time (22) and two more.
  const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 777 12 34";
  const Case cases[] = {
      {"12 (sleep) S 1 12 12" + tail, true, 'S', 12, 777}, {"12 (a b) (c)) Z 1 40 12" + tail, true, 'Z', 40, 777},
      {"12 (x) R 1 ab 12" + tail, false, 0, 0, 0},         {"12 (x) R 1 12", false, 0, 0, 0},
      {"12 no name R 1 12 12" + tail, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto st = executor::parse_proc_stat(c.line);
    ASSERT_EQ(st.has_value(), c.parsed) << c.line;
    if (!st) continue;
    EXPECT_EQ(st->state, c.state) << c.line;
    EXPECT_EQ(st->pgrp, c.pgrp) << c.line;
    EXPECT_EQ(st->start_time, c.start) << c.line;
  }
  const auto self = executor::proc_stat(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pgrp, ::getpgrp());
}

TEST(ChildGroups, AKilledServerTakesItsGroupsWithItWhicheverThreadStartedThem) {
  TempDir dir;
  const fs::path ready = dir.path() / "ready";
  const pid_t server = fork_server([&] {
    if (!executor::keep_child_groups(std::nullopt).ok()) return 1;
    // One group started by a worker thread that then ends, as a pool thread may.
    std::optional<executor::TimedChild> kept;
    std::thread([&] {
      auto started = executor::spawn_timed(group_command(dir.path(), "a"));
      if (started.ok()) kept = std::move(started).value();
    }).join();
    // One group of a test run, whose thread waits for it.
    std::thread([&] {
      executor::TaskSpec spec("sh", dir.path());
      spec.add_args({"-c", "echo $$ > b; sleep 300 & echo $! > b-child; wait"});  // stdin: /dev/null
      (void)executor::LocalProcess().run(spec, [](std::string_view) {});
    }).detach();
    std::ofstream(ready) << "threads started\n";
    for (;;) ::pause();
  });
  ASSERT_GT(server, 0);
  wait_for_line(ready);
  const pid_t a = pid_in(dir.path() / "a"), a_child = pid_in(dir.path() / "a-child");
  const pid_t b = pid_in(dir.path() / "b"), b_child = pid_in(dir.path() / "b-child");
  // The thread that started the first group has ended; the group lives on with the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const pid_t pid : {a, a_child, b, b_child}) EXPECT_FALSE(process_ended(pid)) << pid;

  ASSERT_EQ(::kill(server, SIGKILL), 0);
  EXPECT_TRUE(WIFSIGNALED(wait_status(server)));
  for (const pid_t group : {a, b}) EXPECT_TRUE(test_support::wait_group_ended(group, std::chrono::seconds(2))) << group;
  for (const pid_t pid : {a_child, b_child}) EXPECT_TRUE(process_ended(pid)) << pid;
}

// A group leader that starts, outside its group, a process in a session of its own
// ("<name>-session") and one behind a double fork whose middle process made a group of its
// own ("<name>-group"), writes its own id to "<name>", and waits.
executor::Command escaping_command(const fs::path& dir, const std::string& name) {
  std::ofstream(dir / "double_fork.py") << "import os, sys\n"
                                           "r, w = os.pipe()\n"
                                           "if os.fork() == 0:\n"
                                           "    os.setpgid(0, 0)\n"
                                           "    pid = os.fork()\n"
                                           "    if pid == 0:\n"
                                           "        os.execvp('sleep', ['sleep', '300'])\n"
                                           "    os.write(w, str(pid).encode())\n"
                                           "    os._exit(0)\n"
                                           "os.close(w)\n"
                                           "pid = os.read(r, 32).decode()\n"
                                           "os.wait()\n"
                                           "open(sys.argv[1], 'w').write(pid + '\\n')\n";
  executor::Command c("sh");
  c.arg("-c")
      .arg("setsid sleep 300 & echo $! > " + name + "-session; /usr/bin/python3 double_fork.py " + name +
           "-group; echo $$ > " + name + "; wait")
      .current_dir(dir)
      .stdin_mode(executor::Stdio::kNull)
      .process_group(0);
  return c;
}

TEST(ChildGroups, WhatLeftItsGroupEndsWithAKilledServerAndTheKeeperOfAKilledKeeperEndsItToo) {
  for (const bool keeper_killed_first : {false, true}) {
    SCOPED_TRACE(keeper_killed_first ? "the keeper killed first" : "the keeper kept");
    TempDir dir;
    const fs::path ready = dir.path() / "ready";
    const pid_t server = fork_server([&] {
      if (!executor::keep_child_groups(std::nullopt).ok()) return 1;
      auto started = executor::spawn_timed(escaping_command(dir.path(), "run"));
      if (!started.ok()) return 2;
      std::ofstream(ready) << "started\n";
      for (;;) ::pause();
    });
    ASSERT_GT(server, 0);
    test_support::KillAtEnd cleanup;
    cleanup.add({server});
    wait_for_line(ready);
    const pid_t leader = pid_in(dir.path() / "run"), session = pid_in(dir.path() / "run-session"),
                group = pid_in(dir.path() / "run-group");
    cleanup.add({leader, session, group});
    ASSERT_NE(::getsid(session), ::getsid(leader));
    ASSERT_NE(::getpgid(group), leader);

    // The keeper is told from the server by its command line, and is replaced when it dies.
    const pid_t keeper = test_support::wait_keeper_of(server);
    ASSERT_NE(keeper, 0);
    if (keeper_killed_first) {
      ASSERT_EQ(::kill(keeper, SIGKILL), 0);
      ASSERT_NE(test_support::wait_keeper_of(server, keeper), 0) << "no new keeper";
      // The new keeper shows in the process list before the server has handed it the mark
      // and the groups: give the hand-over a moment before the server dies.
      std::this_thread::sleep_for(std::chrono::milliseconds(500) * test_support::kSlowdown);
    }
    for (const pid_t pid : {leader, session, group}) EXPECT_FALSE(process_ended(pid)) << pid;

    ASSERT_EQ(::kill(server, SIGKILL), 0);
    EXPECT_TRUE(WIFSIGNALED(wait_status(server)));
    EXPECT_TRUE(test_support::wait_group_ended(leader, std::chrono::seconds(2) * test_support::kSlowdown));
    for (const pid_t pid : {session, group}) {
      EXPECT_TRUE(test_support::wait_process_ended(pid, std::chrono::seconds(2) * test_support::kSlowdown)) << pid;
    }
  }
}

// The keepers whose parent is this process (a subreaper takes the keeper its own fork left).
int keepers_of_this_process() {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (line.substr(open + 1, close - open - 1) == "ombrix-keeper" && parent == ::getpid() && state != 'Z') ++n;
  }
  return n;
}

TEST(ChildGroups, WithoutARecordTheKeeperIsForkedBeforeTheFirstGroupAndOnlyOnce) {
  const pid_t server = fork_server([] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 10;
    if (!executor::keep_child_groups(std::nullopt).ok()) return 11;
    if (keepers_of_this_process() != 0) return 12;  // a process that starts no group forks none
    for (int i = 0; i < 2; ++i) {
      executor::Command command("true");
      command.process_group(0);
      auto started = executor::spawn_timed(command);
      if (!started.ok() || !started->child.wait().ok()) return 13;
      if (keepers_of_this_process() != 1) return 14 + i;
    }
    return 0;
  });
  ASSERT_GT(server, 0);
  const int raw = wait_status(server);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
}

// Starts a group that nothing registers, as a killed predecessor's would be; its leader
// waits on its standard input, so that the test decides when it ends.
struct LeftGroup {
  executor::Child leader;
  common::Fd input;
  pid_t child = 0;
  std::uint64_t start = 0;

  LeftGroup(const fs::path& dir, const std::string& name, const std::string& then = "wait") {
    auto started = group_command(dir, name, then).spawn();
    EXPECT_TRUE(started.ok());
    leader = std::move(started).value();
    input = leader.take_stdin();
    child = pid_in(dir / (name + "-child"));
    start = executor::proc_stat(leader.id())->start_time;
  }
  ~LeftGroup() {
    executor::kill_group(leader);
    ::kill(child, SIGKILL);
  }
  std::string line(std::uint64_t start_time) const {
    return std::to_string(leader.id()) + " " + std::to_string(start_time) + "\n";
  }
};

TEST(ChildGroups, StartUpEndsOnlyTheRecordedGroupsThatAreStillThePredecessors) {
  TempDir dir;
  const fs::path record = dir.path() / "state" / "child-groups";
  LeftGroup ours(dir.path(), "ours"), leaderless(dir.path(), "leaderless", "exit 0"), reused(dir.path(), "reused"),
      other_boot(dir.path(), "other-boot");
  // Processes that left their groups, known by the mark of the server that started them.
  const std::string mark = "00112233445566778899aabbccddeeff", other_mark = "ffeeddccbbaa99887766554433221100";
  std::vector<executor::Child> marked;
  for (const std::string& m : {mark, other_mark}) {
    executor::Command c("sleep");
    c.arg("300").stdin_mode(executor::Stdio::kNull).env(executor::kChildMarkVar, m);
    auto started = c.spawn();
    ASSERT_TRUE(started.ok());
    marked.push_back(std::move(started).value());
  }
  test_support::KillAtEnd cleanup;
  cleanup.add({marked[0].id(), marked[1].id()});
  // The leader of one group has ended; the child it left keeps the group.
  leaderless.input.reset();
  ASSERT_TRUE(leaderless.leader.wait().ok());
  fs::create_directories(record.parent_path());
  std::ofstream(record) << "boot " << boot_id() << "\n"
                        << "mark " << mark << "\n"
                        << ours.line(ours.start) << leaderless.line(leaderless.start) << reused.line(reused.start + 1)
                        << "garbage line\n"
                        << "boot another-boot\n"
                        << "mark " << other_mark << "\n"
                        << other_boot.line(other_boot.start);
  const auto start_up = [&] {
    return fork_server([&] {
      auto ended = executor::keep_child_groups(record);
      return ended.ok() ? static_cast<int>(ended->groups + 16 * ended->processes) : 255;
    });
  };

  // While a live process holds the record, it is that process's own.
  {
    common::Fd held(::open(record.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    const int raw = wait_status(start_up());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    EXPECT_FALSE(process_ended(ours.leader.id()));
  }

  const int raw = wait_status(start_up());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 2 + 16 * 1);  // two groups, and the one process of the mark
  EXPECT_TRUE(test_support::wait_group_ended(ours.leader.id(), std::chrono::seconds(2)));
  EXPECT_EQ(marked[0].wait()->signal().value_or(0), SIGKILL);
  EXPECT_FALSE(process_ended(marked[1].id()));
  EXPECT_TRUE(test_support::wait_process_ended(leaderless.child, std::chrono::seconds(2)));
  // A start time that differs is a later process of the same id; another boot's ids mean nothing.
  for (const LeftGroup* g : {&reused, &other_boot}) {
    EXPECT_FALSE(process_ended(g->leader.id()));
    EXPECT_FALSE(process_ended(g->child));
  }
  // The record now belongs to the process that took it, which has ended holding no group.
  const std::string now = wait_for_line(record);
  EXPECT_TRUE(now.starts_with("boot " + boot_id() + "\nmark ")) << now;
  EXPECT_EQ(now.find(mark), std::string::npos);
  EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 2);
}

}  // namespace
