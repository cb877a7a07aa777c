// Small probes of other processes for tests that check what a kill reached.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

// True when no process of the group runs any more; zombies do not count, for the same
// reason as above.
inline bool group_ended(pid_t pgid) {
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
    if (pgrp == pgid && state != 'Z' && state != 'X') return false;
  }
  return true;
}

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

}  // namespace test_support
