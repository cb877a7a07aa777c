// Remote peers for git tests: `git http-backend` behind HTTP Basic auth on 127.0.0.1
// (tests/support/git_http_server.py), and a fake `ssh` first on PATH that records the key
// file it was given and its mode, then runs the requested git pack command locally.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "http/peers.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace test_support {

class GitHttpServer {
 public:
  // Serves the bare repositories under `root` to `user` with `token` (an empty `user`: to
  // anyone). While `hold` exists, requests wait.
  GitHttpServer(const std::filesystem::path& root, const std::string& user, const std::string& token,
                const std::filesystem::path& hold = {})
      : peer_(args(root, user, token, hold)) {}

  std::string url(const std::string& repo) const {
    return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/" + repo;
  }

 private:
  static std::vector<std::string> args(const std::filesystem::path& root, const std::string& user,
                                       const std::string& token, const std::filesystem::path& hold) {
    std::vector<std::string> a = {source_file("tests/support/git_http_server.py"), root.string(), user, token};
    if (!hold.empty()) a.push_back(hold.string());
    return a;
  }
  PythonPeer peer_;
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
