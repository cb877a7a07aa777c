// The peers of the notification and metrics tests: the recording HTTP peer (webhooks and
// the InfluxDB write API) and the aiosmtpd SMTP peer, each with its record file.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "http/peers.h"
#include "support/temp_dir.h"

namespace test_support {

class RecordingPeer {
 public:
  explicit RecordingPeer(const std::string& script)
      : record_((dir_.path() / "record.jsonl").string()),
        peer_(std::vector<std::string>{source_file(script), record_}) {}

  int port() const { return peer_.port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  // Every recorded entry so far, in arrival order.
  std::vector<common::SortedJson> entries() const {
    std::vector<common::SortedJson> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(common::SortedJson::parse(line));
    return out;
  }

 private:
  TempDir dir_;
  std::string record_;
  PythonPeer peer_;
};

inline std::unique_ptr<RecordingPeer> hook_peer() {
  return std::make_unique<RecordingPeer>("tests/notify/hook_peer.py");
}
// None when aiosmtpd is not installed (the caller skips).
inline std::unique_ptr<RecordingPeer> smtp_peer() {
  try {
    return std::make_unique<RecordingPeer>("tests/notify/smtp_peer.py");
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace test_support
