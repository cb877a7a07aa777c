// A fake `docker` first on PATH for the life of the object (tests/support/fake_docker.py):
// it logs every call and answers from a table the test sets, or from a small image store.
// There is no engine: the executor and image code run unchanged against it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace test_support {

class FakeDocker {
 public:
  FakeDocker()
      : path_("PATH", dir_.path().string() + ":" + current_path()), state_("FAKE_DOCKER_DIR", dir_.path().string()) {
    write_file(dir_ / "docker", "#!/bin/sh\nexec /usr/bin/python3 '" + std::string(test_support::kSourceDir) +
                                    "/tests/support/fake_docker.py' \"$@\"\n");
    ::chmod((dir_ / "docker").c_str(), 0755);
  }

  // What `command` ("create", "exec", "image inspect", ...) answers from now on.
  void answer(const std::string& command, nlohmann::json entry) {
    table_[command] = std::move(entry);
    write_file(dir_ / "table.json", table_.dump());
  }
  void answer(const std::string& command, const std::string& out, int code) {
    answer(command, nlohmann::json{{"out", out}, {"code", code}});
  }
  // exec runs its command on this host, with these container prefixes mapped back.
  void run_execs(const std::map<std::string, std::string>& paths) {
    table_["paths"] = paths;
    answer("exec", nlohmann::json{{"run", true}});
  }
  // Images the store holds before any build.
  void hold_images(const std::vector<std::string>& refs) {
    write_file(dir_ / "images.json", nlohmann::json(refs).dump());
  }

  // Every call's arguments, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(read_file(dir_ / "log.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The first word of every call ("image inspect" as two), in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      out.push_back(c.size() >= 2 && c[0] == "image" ? c[0] + " " + c[1] : c.empty() ? "" : c[0]);
    }
    return out;
  }
  std::size_t count(const std::string& command) const {
    const auto all = commands();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), command));
  }
  void forget_calls() { write_file(dir_ / "log.jsonl", ""); }

 private:
  static std::string current_path() {
    const char* p = ::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }

  TempDir dir_;
  ScopedEnv path_;
  ScopedEnv state_;
  nlohmann::json table_ = nlohmann::json::object();
};

}  // namespace test_support
