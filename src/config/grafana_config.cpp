#include "config/grafana_config.h"

#include "common/record_table.h"
#include "config/secrets_config.h"

template <> struct record::Table<auth::InfluxDbConfig> {
  using I = auth::InfluxDbConfig;
  static constexpr std::string_view kName = "InfluxDbConfig";
  static constexpr std::size_t kMinArrayLength = 0;
  static constexpr bool kLengthByRequiredField = true;
  static constexpr auto fields = std::make_tuple(
      field("enabled", &I::enabled), field("url", &I::url), field("org", &I::org),
      field("bucket", &I::bucket), field("token", &I::token));
};
template struct record::TableReader<auth::InfluxDbConfig>;

template <> struct record::Table<auth::PrometheusConfig> {
  using P = auth::PrometheusConfig;
  static constexpr std::string_view kName = "PrometheusConfig";
  static constexpr std::size_t kMinArrayLength = 0;
  static constexpr bool kLengthByRequiredField = true;
  static constexpr auto fields = std::make_tuple(field("enabled", &P::enabled));
};
template struct record::TableReader<auth::PrometheusConfig>;

template <> struct record::Table<auth::MetricsLastPush> {
  using L = auth::MetricsLastPush;
  static constexpr std::string_view kName = "MetricsLastPush";
  static constexpr std::size_t kMinArrayLength = 0;
  static constexpr bool kLengthByRequiredField = true;
  static constexpr auto fields = std::make_tuple(field("at", &L::at, kRequired),
                                                 field("ok", &L::ok, kRequired),
                                                 field("message", &L::message, kOmitEmpty));
};
template struct record::TableReader<auth::MetricsLastPush>;

template <> struct record::Table<auth::GrafanaConfig> {
  using G = auth::GrafanaConfig;
  static constexpr std::string_view kName = "GrafanaConfig";
  static constexpr std::size_t kMinArrayLength = 0;
  static constexpr bool kLengthByRequiredField = true;
  static constexpr auto fields = std::make_tuple(field("influxdb", &G::influxdb, kOmitEmpty),
                                                 field("prometheus", &G::prometheus, kOmitEmpty),
                                                 field("last_push", &G::last_push, kOmitEmpty));
};
template struct record::TableReader<auth::GrafanaConfig>;

namespace auth {

GrafanaConfig GrafanaConfig::masked() const {
  GrafanaConfig copy = *this;
  if (copy.influxdb && !copy.influxdb->token.empty()) copy.influxdb->token = kSecretMask;
  return copy;
}

common::Json to_json(const InfluxDbConfig& v) { return record::write_fields(v); }
common::Json to_json(const PrometheusConfig& v) { return record::write_fields(v); }
common::Json to_json(const MetricsLastPush& v) { return record::write_fields(v); }
common::Json to_json(const GrafanaConfig& v) { return record::write_fields(v); }

}  // namespace auth
