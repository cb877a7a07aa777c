// The metrics routes of a dashboard: read, save and try the instance's metrics settings
// (GET/PUT /api/admin/grafana/config, POST /api/admin/grafana/test; admins and
// superAdmins), and the Prometheus page GET /metrics (no session; 404 while disabled).
//
// Bodies are read strictly (JSON kinds checked, no conversion). The settings are
// instance-wide: a save holds config::Settings::config_write() from its load to its save. A stored
// token is shown as the mask and kept while a form sends the mask, a blank or nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.h"
#include "config/grafana_config.h"
#include "config/settings.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/json_extract.h"
#include "secrets/keystore.h"

namespace metrics {

inline constexpr std::string_view kSaved = "Grafana settings saved.";

struct InfluxInput {
  bool enabled = false;
  std::string url;
  std::string org;
  std::string bucket;
  std::optional<std::string> token;
};

struct PrometheusInput {
  bool enabled = false;
};

struct GrafanaInput {
  std::optional<InfluxInput> influxdb;
  std::optional<PrometheusInput> prometheus;
};

// The entry a body stands for; the stored token and last push carried over. Encrypts a
// new token.
config::GrafanaConfig build_config(const secrets::Keys& keys, GrafanaInput input,
                                   const std::optional<config::GrafanaConfig>& stored);

dashboard::CallFn<> api_get_config;
dashboard::CallFn<net::JsonObject<GrafanaInput>> api_set_config;
dashboard::CallFn<net::JsonObject<GrafanaInput>> api_test;
dashboard::CallFn<> api_metrics;

}  // namespace metrics

OMBRIX_TABLE_RECORD(metrics::InfluxInput);
OMBRIX_TABLE_RECORD(metrics::PrometheusInput);
OMBRIX_TABLE_RECORD(metrics::GrafanaInput);
