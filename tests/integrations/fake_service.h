// The scripted fake of a test-management service (fake_service.py) with its request log.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "http/peers.h"
#include "support/temp_dir.h"

namespace test_support {

class FakeService {
 public:
  // `script`: {"METHOD /path": [{"status": n, "body": text}, ...]}.
  explicit FakeService(const common::Json& script = common::Json::object()) {
    set_script(script);
    std::ofstream{log_file()};
    peer_ = std::make_unique<PythonPeer>(std::vector<std::string>{source_file("tests/integrations/fake_service.py"),
                                                                  log_file().string(), script_file().string()});
  }
  // The body of one logged request as the bytes received.
  static std::string raw_body(const common::Json& request) {
    const std::string text = request["body"];  // Latin-1 read of the bytes, logged as UTF-8
    std::string raw;
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        raw += text[i++];
      } else {
        raw += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
        i += 2;
      }
    }
    return raw;
  }
  void set_script(const common::Json& script) const { std::ofstream(script_file()) << script.dump(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(peer_->port()); }
  // Every request received so far, in order.
  std::vector<common::Json> requests() const {
    std::vector<common::Json> out;
    std::ifstream in(log_file());
    for (std::string line; std::getline(in, line);) out.push_back(common::Json::parse(line));
    return out;
  }

 private:
  std::filesystem::path log_file() const { return dir_.path() / "log.jsonl"; }
  std::filesystem::path script_file() const { return dir_.path() / "script.json"; }
  TempDir dir_;
  NoProxy no_proxy_;
  std::unique_ptr<PythonPeer> peer_;
};

// One scripted answer list.
inline common::Json answers(std::initializer_list<std::pair<int, std::string>> list) {
  common::Json out = common::Json::array();
  for (const auto& [status, body] : list) out.push_back({{"status", status}, {"body", body}});
  return out;
}

}  // namespace test_support
