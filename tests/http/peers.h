// Test peers of the outbound client: a fake `curl` put first on PATH, and small Python
// servers on 127.0.0.1.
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

#include "support/temp_dir.h"

extern char** environ;

namespace test_support {

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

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

// A script named `curl`, first on PATH while the object lives. It records its arguments
// (NUL-separated) and its standard input, copies the file named after a "-K" other than
// "-" together with where that name leads (links resolved: "/memfd:<name> (deleted)" for
// an in-memory file), and answers with the canned output, error and exit status.
class FakeCurl {
 public:
  FakeCurl() : path_("PATH", dir_.path().string() + ":" + current_path()) {
    const auto script = dir_ / "curl";
    write_file(script,
               "#!/bin/sh\n"
               "d=\"$(dirname \"$0\")\"\n"
               ": > \"$d/argv\"\n"
               "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$d/argv\"; done\n"
               "prev=\n"
               "for a in \"$@\"; do\n"
               "  if [ \"$prev\" = -K ] && [ \"$a\" != - ]; then\n"
               "    cp \"$a\" \"$d/kfile\"; readlink -f \"$a\" > \"$d/kfile.where\"\n"
               "  fi\n"
               "  prev=\"$a\"\n"
               "done\n"
               "cat > \"$d/stdin\"\n"
               "[ -f \"$d/out\" ] && cat \"$d/out\"\n"
               "[ -f \"$d/err\" ] && cat \"$d/err\" >&2\n"
               "exit \"$(cat \"$d/code\" 2>/dev/null || echo 0)\"\n");
    ::chmod(script.c_str(), 0755);
  }

  void answer(const std::string& out, int code = 0, const std::string& err = "") {
    write_file(dir_ / "out", out);
    write_file(dir_ / "err", err);
    write_file(dir_ / "code", std::to_string(code));
  }
  // Replaces the script by one that exits at once without reading its input.
  void exit_without_reading() {
    write_file(dir_ / "curl", "#!/bin/sh\nexit 0\n");
    ::chmod((dir_ / "curl").c_str(), 0755);
  }

  bool ran() const { return std::filesystem::exists(dir_ / "argv"); }
  std::vector<std::string> argv() const {
    std::vector<std::string> out;
    const std::string raw = read_file(dir_ / "argv");
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        out.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  std::string input() const { return read_file(dir_ / "stdin"); }
  std::string k_file() const { return read_file(dir_ / "kfile"); }
  std::string k_file_location() const {
    std::string m = read_file(dir_ / "kfile.where");
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
  }

 private:
  static std::string current_path() {
    const char* p = ::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }
  TempDir dir_;
  ScopedEnv path_;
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
  return std::string(OMBRIX_SOURCE_DIR) + "/" + relative;
}

}  // namespace test_support
