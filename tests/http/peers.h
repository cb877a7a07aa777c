// Test peers of the outbound client: small Python servers on 127.0.0.1, and the proxy
// guard for real curl (the fake `curl` is in support/fake_program.h).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace test_support {

// Keeps real curl away from any proxy of the machine while it talks to 127.0.0.1.
class NoProxy {
 public:
  NoProxy()
      : no_proxy_("NO_PROXY", "127.0.0.1,localhost"),
        no_proxy_lc_("no_proxy", "127.0.0.1,localhost"),
        http_("http_proxy", std::nullopt),
        https_("https_proxy", std::nullopt),
        http_uc_("HTTP_PROXY", std::nullopt),
        https_uc_("HTTPS_PROXY", std::nullopt),
        all_("all_proxy", std::nullopt),
        all_uc_("ALL_PROXY", std::nullopt) {}

 private:
  ScopedEnv no_proxy_, no_proxy_lc_, http_, https_, http_uc_, https_uc_, all_, all_uc_;
};

// A Python server started for one test; its first output line is its port. Killed and
// reaped when the object goes away.
class PythonPeer {
 public:
  explicit PythonPeer(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {"/usr/bin/python3", "-u"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start python");
    }
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("python peer printed no port: " + line);
  }
  ~PythonPeer() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

inline std::string source_file(const std::string& relative) {
  return std::string(test_support::kSourceDir) + "/" + relative;
}

}  // namespace test_support
