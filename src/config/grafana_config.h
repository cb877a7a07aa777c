// The instance's metrics settings: the "grafana" entry of `settings.json`, with the
// InfluxDB push target, the Prometheus page switch and the outcome of the last push.
//
// The InfluxDB token is carried in its stored form (the "$enc$" text of
// secrets::encrypt_secret, or plain text written by hand, empty when none is set). Reading
// follows the settings-record rules (exact keys, unknown keys skipped, strict JSON kinds,
// null only where a key is optional, a record also given as an array of its values in key
// order); any failure fails the whole document. Plain values.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/record.h"

namespace config {

struct InfluxDbConfig {
  bool enabled = false;
  std::string url;  // trimmed, without trailing "/" when saved through the routes
  std::string org;
  std::string bucket;
  std::string token;  // stored form
};

struct PrometheusConfig {
  bool enabled = false;
};

struct MetricsLastPush {
  std::string at;  // RFC 3339, UTC
  bool ok = false;
  std::optional<std::string> message;  // the failure text; none after a success
};

struct GrafanaConfig {
  std::optional<InfluxDbConfig> influxdb;
  std::optional<PrometheusConfig> prometheus;
  std::optional<MetricsLastPush> last_push;

  // A copy for replies: a non-empty token becomes the six-bullet mask.
  GrafanaConfig masked() const;
};

common::Json to_json(const InfluxDbConfig& v);
common::Json to_json(const PrometheusConfig& v);
common::Json to_json(const MetricsLastPush& v);
common::Json to_json(const GrafanaConfig& v);

}  // namespace config

OMBRIX_TABLE_RECORD(config::InfluxDbConfig);
OMBRIX_TABLE_RECORD(config::PrometheusConfig);
OMBRIX_TABLE_RECORD(config::MetricsLastPush);
OMBRIX_TABLE_RECORD(config::GrafanaConfig);
