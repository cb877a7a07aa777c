#include "config/grafana_config.h"

#include "common/record_table.h"
#include "config/form_fields.h"
#include "config/secrets_config.h"

template <>
struct common::Table<config::InfluxDbConfig> : common::LengthByRequiredField {
  using I = config::InfluxDbConfig;
  static constexpr std::string_view kName = "InfluxDbConfig";
  static constexpr auto fields = config::influxdb_fields<I>();
};
template struct common::TableReader<config::InfluxDbConfig>;

template <>
struct common::Table<config::PrometheusConfig> : common::LengthByRequiredField {
  using P = config::PrometheusConfig;
  static constexpr std::string_view kName = "PrometheusConfig";
  static constexpr auto fields = config::prometheus_fields<P>();
};
template struct common::TableReader<config::PrometheusConfig>;

template <>
struct common::Table<config::MetricsLastPush> : common::LengthByRequiredField {
  using L = config::MetricsLastPush;
  static constexpr std::string_view kName = "MetricsLastPush";
  static constexpr auto fields = std::make_tuple(field("at", &L::at, kRequired), field("ok", &L::ok, kRequired),
                                                 field("message", &L::message, kOmitEmpty));
};
template struct common::TableReader<config::MetricsLastPush>;

template <>
struct common::Table<config::GrafanaConfig> : common::LengthByRequiredField {
  using G = config::GrafanaConfig;
  static constexpr std::string_view kName = "GrafanaConfig";
  static constexpr auto fields =
      std::make_tuple(field("influxdb", &G::influxdb, kOmitEmpty), field("prometheus", &G::prometheus, kOmitEmpty),
                      field("last_push", &G::last_push, kOmitEmpty));
};
template struct common::TableReader<config::GrafanaConfig>;

namespace config {

GrafanaConfig GrafanaConfig::masked() const {
  GrafanaConfig copy = *this;
  if (copy.influxdb && !copy.influxdb->token.empty()) copy.influxdb->token = kSecretMask;
  return copy;
}

common::Json to_json(const InfluxDbConfig& v) { return common::write_fields(v); }
common::Json to_json(const PrometheusConfig& v) { return common::write_fields(v); }
common::Json to_json(const MetricsLastPush& v) { return common::write_fields(v); }
common::Json to_json(const GrafanaConfig& v) { return common::write_fields(v); }

}  // namespace config
