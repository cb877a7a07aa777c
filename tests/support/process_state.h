// Small probes of other processes for tests that check what a kill reached.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// True when the process no longer runs: it is gone, or it is a zombie waiting for a
// parent (an orphan adopted by a container's init may stay one).
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

// Polls `done` every 5 ms for up to `limit`; true once it holds.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits (up to `limit`) for the process to end; a kill is delivered asynchronously.
inline bool wait_process_ended(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return eventually([pid] { return process_ended(pid); }, limit);
}

// The processes of the group that still run; zombies do not count, for the same reason
// as above.
inline int group_members(pid_t pgid) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

// This boot of the machine, as a record of child groups names it.
inline std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// True when no process of the group runs any more.
inline bool group_ended(pid_t pgid) { return group_members(pgid) == 0; }

inline bool wait_group_ended(pid_t pgid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return eventually([pgid] { return group_ended(pgid); }, limit);
}

// Waits (up to `limit`) until the file exists and holds at least one line feed.
inline std::string wait_for_line(const std::filesystem::path& p,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    if (text.find('\n') != std::string::npos) return text;
    if (std::chrono::steady_clock::now() > until) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The keepers of child groups that name `server` on their command line
// ("ombrix-keeper <server pid>"), and are still running.
inline std::vector<pid_t> keepers_of(pid_t server) {
  const std::string want = std::string("ombrix-keeper") + '\0' + std::to_string(server) + '\0';
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (text.str() == want && !process_ended(pid)) out.push_back(pid);
  }
  return out;
}

// Waits (up to `limit`) for the one keeper of `server` other than `not_this`; 0 when none
// came.
inline pid_t wait_keeper_of(pid_t server, pid_t not_this = 0,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  pid_t found = 0;
  eventually(
      [&] {
        const auto keepers = keepers_of(server);
        found = keepers.size() == 1 && keepers[0] != not_this ? keepers[0] : 0;
        return found != 0;
      },
      limit);
  return found;
}

// SIGKILL, when the scope ends, to every process named to it that still runs: what a
// test started, or had started, outside the groups a kill reaches.
class KillAtEnd {
 public:
  KillAtEnd() = default;
  KillAtEnd(const KillAtEnd&) = delete;
  KillAtEnd& operator=(const KillAtEnd&) = delete;
  ~KillAtEnd() {
    for (const pid_t pid : pids_) {
      if (pid > 1 && !process_ended(pid)) ::kill(pid, SIGKILL);
    }
  }
  void add(std::initializer_list<pid_t> pids) { pids_.insert(pids_.end(), pids); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace test_support
