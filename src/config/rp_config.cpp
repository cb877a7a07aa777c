#include "config/rp_config.h"

#include "common/record_table.h"

using common::field;
using common::kOmitEmpty;
using common::kRequired;

template <>
struct common::Table<config::RpStatusMap> {
  using M = config::RpStatusMap;
  static constexpr std::string_view kName = "RpStatusMap";
  static constexpr auto fields =
      std::make_tuple(field("passed", &M::passed, kRequired), field("failed", &M::failed, kRequired),
                      field("flaky", &M::flaky, kRequired), field("skipped", &M::skipped, kRequired));
};
template struct common::TableReader<config::RpStatusMap>;

template <>
struct common::Table<config::RpLastPush> {
  using P = config::RpLastPush;
  static constexpr std::string_view kName = "RpLastPush";
  static constexpr auto fields = std::make_tuple(
      field("at", &P::at, kRequired), field("launchId", &P::launch_id, kOmitEmpty), field("ok", &P::ok, kRequired),
      field("pushed", &P::pushed), field("message", &P::message, kOmitEmpty));
};
template struct common::TableReader<config::RpLastPush>;

template <>
struct common::Table<config::ReportPortalConfig> {
  using C = config::ReportPortalConfig;
  static constexpr std::string_view kName = "ReportPortalConfig";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &C::enabled), field("endpoint", &C::endpoint), field("project", &C::project),
      field("token", &C::token), field("launchName", &C::launch_name, kOmitEmpty), field("mode", &C::mode, kOmitEmpty),
      field("statusMap", &C::status_map, kOmitEmpty), field("last_push", &C::last_push, kOmitEmpty));
};
template struct common::TableReader<config::ReportPortalConfig>;

namespace config {

ReportPortalConfig ReportPortalConfig::masked() const {
  ReportPortalConfig copy = *this;
  if (!copy.token.empty()) copy.token = kSecretMask;
  return copy;
}

common::Json to_json(const RpStatusMap& m) { return common::write_fields(m); }
common::Json to_json(const RpLastPush& p) { return common::write_fields(p); }
common::Json to_json(const ReportPortalConfig& c) { return common::write_fields(c); }

common::Result<std::optional<ReportPortalConfig>> reportportal_section(const std::optional<common::Json>& section) {
  if (!section || section->is_null()) return std::optional<ReportPortalConfig>();
  auto cfg = common::decode<ReportPortalConfig>(*section);
  if (!cfg.ok()) return std::move(cfg).error();
  return std::optional<ReportPortalConfig>(std::move(cfg).value());
}

}  // namespace config
