// The ReportPortal settings of one project, kept under "reportportal" of the project
// settings document: whether pushes are on, the server, project and API token, the launch
// name, the push mode, the status names and the outcome of the last push. Keys are
// written in declaration order, absent optional values left out. The token is stored in
// the keystore's "$enc$" form. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "config/secrets_config.h"  // kSecretMask

namespace config {

// Default-constructed: the names a push sends while the settings have none.
struct RpStatusMap {
  std::string passed = "PASSED";
  std::string failed = "FAILED";
  std::string flaky = "PASSED";
  std::string skipped = "SKIPPED";
  bool operator==(const RpStatusMap&) const = default;
};

struct RpLastPush {
  std::string at;  // RFC 3339 UTC with "+00:00"
  std::optional<std::string> launch_id;
  bool ok = false;
  std::uint32_t pushed = 0;
  std::optional<std::string> message;
  bool operator==(const RpLastPush&) const = default;
};

struct ReportPortalConfig {
  bool enabled = false;
  std::string endpoint;
  std::string project;
  std::string token;
  std::optional<std::string> launch_name;
  std::optional<std::string> mode;  // "junit" imports a JUnit file; anything else uses the API
  std::optional<RpStatusMap> status_map;
  std::optional<RpLastPush> last_push;

  // A copy with a non-empty token replaced by kSecretMask.
  ReportPortalConfig masked() const;
  bool operator==(const ReportPortalConfig&) const = default;
};

common::Json to_json(const RpStatusMap& m);
common::Json to_json(const RpLastPush& p);
common::Json to_json(const ReportPortalConfig& c);

// The "reportportal" section read strictly; none when absent.
common::Result<std::optional<ReportPortalConfig>> reportportal_section(const std::optional<common::Json>& section);

}  // namespace config

OMBRIX_TABLE_RECORD(config::RpStatusMap);
OMBRIX_TABLE_RECORD(config::RpLastPush);
OMBRIX_TABLE_RECORD(config::ReportPortalConfig);
