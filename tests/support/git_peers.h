// Remote peers for git tests: `git http-backend` behind HTTP Basic auth on 127.0.0.1
// (tests/support/git_http_server.py), and a fake `ssh` first on PATH that records the key
// file it was given and its mode, then runs the requested git pack command locally.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace test_support {

class GitHttpServer {
 public:
  // Serves the bare repositories under `root` to `user` with `token`. While `hold` exists,
  // requests wait.
  GitHttpServer(const std::filesystem::path& root, const std::string& user, const std::string& token,
                const std::filesystem::path& hold = {}) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const std::string script = std::string(OMBRIX_SOURCE_DIR) + "/tests/support/git_http_server.py";
    std::string args[] = {"/usr/bin/python3", script, root.string(), user, token, hold.string()};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(),
                    hold.empty() ? nullptr : args[5].data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start the git HTTP server");
    }
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    port_ = std::stoi(line);
  }
  ~GitHttpServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  GitHttpServer(const GitHttpServer&) = delete;
  GitHttpServer& operator=(const GitHttpServer&) = delete;

  std::string url(const std::string& repo) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + repo;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// `ssh`: notes the -i key file's mode in "keymode" and its text in "key", then runs the
// remote command (its last argument) on this machine.
class FakeSsh : public FakeProgram {
 public:
  FakeSsh()
      : FakeProgram("ssh",
                    "key=; prev=; last=\n"
                    "for a in \"$@\"; do [ \"$prev\" = -i ] && key=\"$a\"; prev=\"$a\"; last=\"$a\"; done\n"
                    "stat -c %a \"$key\" > \"$d/keymode\"; cat \"$key\" > \"$d/key\"\n"
                    "exec sh -c \"$last\"\n") {}
  std::string key_mode() const { return read_file(dir() / "keymode"); }
  std::string key() const { return read_file(dir() / "key"); }
};

}  // namespace test_support
