#include "config/velmora.h"

#include "common/record_table.h"
#include "config/rp_config.h"
#include "config/xray_config.h"

namespace auth {
namespace {

// A section whose record is read and written by its own module, carried whole in a
// std::optional<Json>: absent or null is none; any other value must read as `Rec`, so
// that a damaged section fails the read of the whole document (which the loader then
// recovers) instead of reading as "not configured". The value is kept as given.
template <class Rec>
struct CheckedSection {};

template <class Rec>
common::Status read_value(const CheckedSection<Rec>&, const common::Json& v, std::optional<common::Json>& out,
                          const record::Context& cx, const std::string& path) {
  if (v.is_null()) {
    out.reset();
    return common::ok_status();
  }
  if (auto read = record::decode<Rec>(v, cx, path); !read.ok()) return std::move(read).error();
  out = v;
  return common::ok_status();
}

template <class Rec>
common::Json write_value(const CheckedSection<Rec>&, const std::optional<common::Json>& v) {
  return record::encode(v);
}

}  // namespace
}  // namespace auth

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
      field("xray", &V::xray, kOmitEmpty, auth::CheckedSection<auth::XrayConfig>{}),
      field("notifications", &V::notifications, kOmitEmpty),
      field("reportportal", &V::reportportal, kOmitEmpty, auth::CheckedSection<auth::ReportPortalConfig>{}));
};
template struct record::TableReader<auth::Velmora>;

namespace auth {

common::Json to_json(const Schedule& s) { return record::write_fields(s); }
common::Json to_json(const std::vector<Schedule>& schedules) { return record::encode(schedules); }
common::Json to_json(const Velmora& v) { return record::write_fields(v); }

}  // namespace auth
