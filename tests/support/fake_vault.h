// Runs tests/secrets/fake_vault.py for one test: its own port (chosen by the system), its
// own script and request log in a temporary folder, optionally over TLS with a fresh
// self-signed certificate. The process is killed when the object goes away.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/json.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "executor/process.h"
#include "http/http_client.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace test_support {

class FakeVault {
 public:
  // `script`: {"METHOD /path": [answers...]}, see fake_vault.py.
  explicit FakeVault(const common::Json& script, bool tls = false) {
    // curl must reach 127.0.0.1 directly whatever the machine's proxy settings.
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    write_file(dir_ / "script.json", common::compact(script));
    executor::Command cmd("/usr/bin/python3");
    cmd.arg(std::string(test_support::kSourceDir) + "/tests/secrets/fake_vault.py")
        .arg((dir_ / "script.json").string())
        .arg(log_path().string());
    if (tls) {
      make_certificate();
      cmd.arg(cert_path()).arg((dir_ / "key.pem").string());
    }
    // The fake ends when this end of its standard input closes, also when a test crashes.
    cmd.stdin_mode(executor::Stdio::kPipe).stdout_mode(executor::Stdio::kPipe);
    auto child = cmd.spawn();
    if (!child.ok()) throw std::runtime_error("cannot start the fake vault");
    child_ = std::move(child).value();
    out_ = child_.take_stdout();
    in_ = child_.take_stdin();
    std::string line;
    char c;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') line += c;
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the fake vault did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  ~FakeVault() {
    (void)child_.kill();
    (void)child_.wait();
  }
  FakeVault(const FakeVault&) = delete;
  FakeVault& operator=(const FakeVault&) = delete;

  std::string url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string cert_path() const { return (dir_ / "cert.pem").string(); }

  // Appends answers to the queues of a running fake.
  void script(const common::Json& more) const {
    auto r = http::request("POST", url() + "/_fake/script", {}, common::compact(more), 10);
    if (!r.ok() || r->status != 204) throw std::runtime_error("scripting the fake vault failed");
  }

  // Every request so far, oldest first.
  std::vector<common::Json> requests() const {
    std::vector<common::Json> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      auto v = common::parse(line);
      if (v.ok()) out.push_back(*v);
    }
    return out;
  }
  // How many requests went to METHOD and this path (query included).
  std::size_t count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : requests()) {
      if (r["method"] == method && r["path"] == path) ++n;
    }
    return n;
  }

 private:
  std::filesystem::path log_path() const { return dir_ / "requests.jsonl"; }
  void make_certificate() {
    tls_ = true;
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout '" +
        (dir_ / "key.pem").string() + "' -out '" + cert_path() +
        "' -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2"
        " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  }

  TempDir dir_;
  bool tls_ = false;
  executor::Child child_;
  common::Fd out_, in_;
  int port_ = 0;
};

}  // namespace test_support
