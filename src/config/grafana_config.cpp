/*
 * Gives the metrics settings records their key tables and makes the copy shown in replies. The
 * InfluxDB and Prometheus tables instantiate the shared form lists for the stored types, while the
 * last push and the enclosing record list their keys here. Writing any of the four goes through
 * write_fields.
 */
#include "config/grafana_config.h"

#include "common/record_shape.h"
#include "common/record_table.h"
#include "config/form_fields.h"
#include "config/secrets_config.h"

OMBRIX_SETTINGS_FIELDS(config::InfluxDbConfig, config::influxdb_fields<R>());
OMBRIX_TS_ANSWER(config::InfluxDbConfig, InfluxDbConfig);

OMBRIX_SETTINGS_FIELDS(config::PrometheusConfig, config::prometheus_fields<R>());
OMBRIX_TS_ANSWER(config::PrometheusConfig, PrometheusConfig);

OMBRIX_SETTINGS_FIELDS(config::MetricsLastPush,
                       std::make_tuple(field("at", &R::at, kRequired), field("ok", &R::ok, kRequired),
                                       field("message", &R::message, kOmitEmpty)));
OMBRIX_TS_ANSWER(config::MetricsLastPush, MetricsLastPush);

// Each section is optional, and an absent one is left out when writing instead of appearing as
// null.
OMBRIX_SETTINGS_FIELDS(config::GrafanaConfig, std::make_tuple(field("influxdb", &R::influxdb, kOmitEmpty),
                                                              field("prometheus", &R::prometheus, kOmitEmpty),
                                                              field("last_push", &R::last_push, kOmitEmpty)));
OMBRIX_TS_ANSWER(config::GrafanaConfig, GrafanaConfig);

namespace config {

GrafanaConfig GrafanaConfig::masked() const {
  GrafanaConfig copy = *this;
  // The section is tested before its token, since it may be absent. An empty token is left empty,
  // which lets a reply tell "not set" from "set but hidden".
  if (copy.influxdb && !copy.influxdb->token.empty()) copy.influxdb->token = kSecretMask;
  return copy;
}

common::Json to_json(const InfluxDbConfig& v) { return common::write_fields(v); }
common::Json to_json(const PrometheusConfig& v) { return common::write_fields(v); }
common::Json to_json(const MetricsLastPush& v) { return common::write_fields(v); }
common::Json to_json(const GrafanaConfig& v) { return common::write_fields(v); }

}  // namespace config
