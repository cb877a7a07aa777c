// The OpenID Connect provider of tests/fixtures/oidc/provider.py as a child process on
// 127.0.0.1, with its control endpoint.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "common/json.h"
#include "net/http_test_support.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace test_support {

// The provider as a child process; stopped when dropped.
class Provider {
 public:
  // Blocks until the child has printed one full line or closed its output.
  Provider() {
    int fd = -1;
    pid_ = spawn_with_output(
        {"/usr/bin/python3", std::string(test_support::kSourceDir) + "/tests/fixtures/oidc/provider.py",
         dir_.path().string()},
        &fd);
    // A throw here keeps the destructor from running, so its kill() never gets a pid of -1, which
    // would signal every process the user may signal.
    if (pid_ < 0) throw std::runtime_error("cannot start the provider");
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    ::close(fd);
    // "port 8123" gives 8123; another line, or none, leaves port_ at 0.
    if (line.starts_with("port ")) port_ = std::stoi(line.substr(5));
  }
  // Waiting after the signal reaps the child, and it has ended before dir_, destroyed after this
  // body, removes its folder.
  ~Provider() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  void control(const common::Json& what) const {
    test_support::curl({"-X", "POST", "--data-binary", what.dump(), issuer() + "/control"});
  }
  common::Json token_requests() const { return common::Json::parse(test_support::curl({issuer() + "/log"}).body); }

 private:
  test_support::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace test_support
