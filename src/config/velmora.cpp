#include "config/velmora.h"

#include "common/record_table.h"

template <> struct record::Table<auth::Schedule> {
  using S = auth::Schedule;
  static constexpr std::string_view kName = "Schedule";
  static constexpr auto fields = std::make_tuple(
      field("id", &S::id, kRequired), field("workflow", &S::workflow), field("env", &S::env),
      field("time", &S::time, kRequired), field("mode", &S::mode, kRequired),
      field("enabled", &S::enabled, kRequired), field("last_run", &S::last_run));
};
template struct record::TableReader<auth::Schedule>;

template <> struct record::Table<auth::Velmora> {
  using V = auth::Velmora;
  static constexpr std::string_view kName = "Velmora";
  static constexpr auto fields = std::make_tuple(
      field("project_settings", &V::project_settings), field("workflows", &V::workflows),
      field("schedules", &V::schedules),
      field("git", &V::git, kOmitEmpty, OpaqueObject{"GitConfig"}),
      field("xray", &V::xray, kOmitEmpty, OpaqueObject{"XrayConfig"}),
      field("notifications", &V::notifications, kOmitEmpty),
      field("reportportal", &V::reportportal, kOmitEmpty, OpaqueObject{"ReportPortalConfig"}));
};
template struct record::TableReader<auth::Velmora>;

namespace auth {

common::Json to_json(const Schedule& s) { return record::write_fields(s); }
common::Json to_json(const std::vector<Schedule>& schedules) { return record::encode(schedules); }
common::Json to_json(const Velmora& v) { return record::write_fields(v); }

}  // namespace auth
