// The Xray settings of one project, kept under "xray" of the project settings document:
// whether pushes are on, the Jira project key, the default Test Plan, the status names,
// the evidence rule, the credentials of a Cloud or Server deployment and the outcome of
// the last push. Keys are written in declaration order, absent optional values left out.
// Secrets are stored in the keystore's "$enc$" form; plain values, copies share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "config/secrets_config.h"  // kSecretMask

namespace config {

struct XrayStatusMap {
  std::string passed;
  std::string failed;
  std::string flaky;
  std::string skipped;

  static XrayStatusMap default_cloud() { return {"PASSED", "FAILED", "PASSED", "TODO"}; }
  static XrayStatusMap default_server() { return {"PASS", "FAIL", "PASS", "TODO"}; }
  bool operator==(const XrayStatusMap&) const = default;
};

// Tagged by "deployment" inside the same object as the variant's fields.
struct XrayAuth {
  struct Cloud {
    std::string client_id;
    std::string client_secret;
    bool operator==(const Cloud&) const = default;
  };
  struct Server {
    std::string base_url;
    std::string token;
    bool operator==(const Server&) const = default;
  };
  std::variant<Cloud, Server> v;

  bool is_cloud() const { return std::holds_alternative<Cloud>(v); }
  // "clientSecret" of a Cloud deployment, "token" of a Server one.
  const std::string& secret() const;
  std::string& secret();
  bool operator==(const XrayAuth&) const = default;
};

struct XrayLastPush {
  std::string at;  // RFC 3339 UTC, milliseconds and "Z"
  std::optional<std::string> exec_key;
  bool ok = false;
  std::uint32_t pushed = 0;
  std::optional<std::string> message;
  bool operator==(const XrayLastPush&) const = default;
};

struct XrayConfig {
  bool enabled = false;
  std::string project_key;
  std::optional<std::string> default_test_plan_key;
  std::optional<XrayStatusMap> status_map;
  std::optional<std::string> evidence;
  XrayAuth auth;
  std::optional<XrayLastPush> last_push;

  // A copy with a non-empty secret replaced by kSecretMask.
  XrayConfig masked() const;
  // The status names a push sends: the stored map, else the deployment's preset.
  XrayStatusMap status_names() const;
  bool operator==(const XrayConfig&) const = default;
};

common::Json to_json(const XrayStatusMap& m);
common::Json to_json(const XrayAuth& a);
common::Json to_json(const XrayLastPush& p);
common::Json to_json(const XrayConfig& c);

// The "xray" section of a settings document read strictly (the section is held as JSON
// by the document); none when the section is absent.
common::Result<std::optional<XrayConfig>> xray_section(const std::optional<common::Json>& section);

}  // namespace config

template <>
struct common::Decoder<config::XrayAuth> {
  static common::Result<config::XrayAuth> decode(const common::Json& v, const Context& cx, const std::string& path);
};
OMBRIX_TABLE_RECORD(config::XrayStatusMap);
OMBRIX_TABLE_RECORD(config::XrayLastPush);
OMBRIX_TABLE_RECORD(config::XrayConfig);
