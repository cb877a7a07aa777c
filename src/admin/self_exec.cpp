/*
 * Finds the running program's file and arguments through /proc and replaces the process image with
 * them. The two lookups can fail without side effects, so a caller can run them before committing
 * to exec_self, which changes descriptor flags and signal state before it calls execv.
 */
#include "admin/self_exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file_io.h"

namespace admin {
namespace {

std::string os_error(int err) { return std::strerror(err); }

// A number that is not open fails F_GETFD and is skipped, which the blind sweep in
// mark_listed_cloexec relies on.
void set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// For kernels without CLOSE_RANGE_CLOEXEC: every open descriptor, one by one.
void mark_listed_cloexec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) set_cloexec(fd);
    return;
  }
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", the standard streams and the listing's own descriptor, which closedir
    // closes.
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    set_cloexec(static_cast<int>(fd));
  }
  ::closedir(dir);
}

}  // namespace

common::Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return common::Error(ec.message());
  return path;
}

common::Result<std::vector<std::string>> own_command_line() {
  auto raw = common::read_file("/proc/self/cmdline");
  if (!raw.ok()) return std::move(raw).error();
  std::vector<std::string> args;
  std::string current;
  for (const char c : *raw) {
    if (c == '\0') {
      args.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before reuse. Empty
      // arguments are kept.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  if (args.empty()) return common::Error("the command line is empty");
  return args;
}

common::Error exec_self(const std::filesystem::path& executable, const std::vector<std::string>& command_line) {
  // Marking instead of closing leaves the descriptors usable if execv fails.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) mark_listed_cloexec();
  // The image inherits this thread's signal mask and every ignored disposition: give it
  // those of a fresh start (the server ignores SIGPIPE; I/O threads may block signals).
  sigset_t none;
  sigemptyset(&none);
  (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  (void)::signal(SIGPIPE, SIG_DFL);
  std::vector<char*> argv;
  argv.reserve(command_line.size() + 1);
  // The pointers borrow from command_line, which must stay unchanged until execv.
  for (const auto& a : command_line) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Output still buffered in stdio would vanish with the old image.
  std::fflush(nullptr);
  ::execv(executable.c_str(), argv.data());
  return common::Error(os_error(errno));
}

}  // namespace admin
