#include "config/rp_config.h"

#include "common/record_table.h"

using record::field;
using record::kOmitEmpty;
using record::kRequired;

template <>
struct record::Table<auth::RpStatusMap> {
  using M = auth::RpStatusMap;
  static constexpr std::string_view kName = "RpStatusMap";
  static constexpr auto fields =
      std::make_tuple(field("passed", &M::passed, kRequired), field("failed", &M::failed, kRequired),
                      field("flaky", &M::flaky, kRequired), field("skipped", &M::skipped, kRequired));
};
template struct record::TableReader<auth::RpStatusMap>;

template <>
struct record::Table<auth::RpLastPush> {
  using P = auth::RpLastPush;
  static constexpr std::string_view kName = "RpLastPush";
  static constexpr auto fields =
      std::make_tuple(field("at", &P::at, kRequired), field("launchId", &P::launch_id, kOmitEmpty),
                      field("ok", &P::ok, kRequired), field("pushed", &P::pushed),
                      field("message", &P::message, kOmitEmpty));
};
template struct record::TableReader<auth::RpLastPush>;

template <>
struct record::Table<auth::ReportPortalConfig> {
  using C = auth::ReportPortalConfig;
  static constexpr std::string_view kName = "ReportPortalConfig";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &C::enabled), field("endpoint", &C::endpoint), field("project", &C::project),
      field("token", &C::token), field("launchName", &C::launch_name, kOmitEmpty),
      field("mode", &C::mode, kOmitEmpty), field("statusMap", &C::status_map, kOmitEmpty),
      field("last_push", &C::last_push, kOmitEmpty));
};
template struct record::TableReader<auth::ReportPortalConfig>;

namespace auth {

ReportPortalConfig ReportPortalConfig::masked() const {
  ReportPortalConfig copy = *this;
  if (!copy.token.empty()) copy.token = kSecretMask;
  return copy;
}

common::Json to_json(const RpStatusMap& m) { return record::write_fields(m); }
common::Json to_json(const RpLastPush& p) { return record::write_fields(p); }
common::Json to_json(const ReportPortalConfig& c) { return record::write_fields(c); }

common::Result<std::optional<ReportPortalConfig>> reportportal_section(const std::optional<common::Json>& section) {
  if (!section || section->is_null()) return std::optional<ReportPortalConfig>();
  auto cfg = record::decode<ReportPortalConfig>(*section);
  if (!cfg.ok()) return std::move(cfg).error();
  return std::optional<ReportPortalConfig>(std::move(cfg).value());
}

}  // namespace auth
