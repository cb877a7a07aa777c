#include "config/velmora.h"

#include <utility>

#include "common/record_shape.h"
#include "common/record_table.h"
#include "config/git_config.h"
#include "config/rp_config.h"
#include "config/xray_config.h"

namespace config {
namespace {

// A section whose record is read and written by its own module, carried whole in a
// std::optional<Json>: absent or null is none; any other value must read as `Rec`, so
// that a damaged section fails the read of the whole document (which the loader then
// recovers) instead of reading as "not configured". The value is kept as given.
template <class Rec>
struct CheckedSection {};

template <class Rec>
common::Status read_value(const CheckedSection<Rec>&, const common::Json& v, std::optional<common::Json>& out,
                          const common::Context& cx, const std::string& path) {
  if (v.is_null()) {
    out.reset();
    return common::ok_status();
  }
  if (auto read = common::decode<Rec>(v, cx, path); !read.ok()) return std::move(read).error();
  out = v;
  return common::ok_status();
}

template <class Rec>
common::Json write_value(const CheckedSection<Rec>&, const std::optional<common::Json>& v) {
  return common::encode(v);
}

}  // namespace
}  // namespace config

OMBRIX_FIELDS(config::Schedule,
              std::make_tuple(field("id", &R::id, kRequired), field("workflow", &R::workflow), field("env", &R::env),
                              field("time", &R::time, kRequired), field("mode", &R::mode, kRequired),
                              field("enabled", &R::enabled, kRequired), field("last_run", &R::last_run)));
OMBRIX_TS_ANSWER(config::Schedule, Schedule);

OMBRIX_FIELDS(config::Velmora,
              std::make_tuple(field("project_settings", &R::project_settings), field("workflows", &R::workflows),
                              field("schedules", &R::schedules),
                              field("git", &R::git, kOmitEmpty, config::CheckedSection<config::GitConfig>{}),
                              field("xray", &R::xray, kOmitEmpty, config::CheckedSection<config::XrayConfig>{}),
                              field("notifications", &R::notifications, kOmitEmpty),
                              field("reportportal", &R::reportportal, kOmitEmpty,
                                    config::CheckedSection<config::ReportPortalConfig>{})));

namespace config {

common::Json to_json(const Schedule& s) { return common::write_fields(s); }
common::Json to_json(const std::vector<Schedule>& schedules) { return common::encode(schedules); }
common::Json to_json(const Velmora& v) { return common::write_fields(v); }

const Workflow* Velmora::find_workflow(std::string_view id) const {
  for (const Workflow& w : workflows) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

Workflow* Velmora::find_workflow(std::string_view id) {
  return const_cast<Workflow*>(std::as_const(*this).find_workflow(id));
}

const Workflow* Velmora::find_workflow_by_id_or_name(std::string_view text) const {
  for (const Workflow& w : workflows) {
    if (w.id == text || w.name == text) return &w;
  }
  return nullptr;
}

Workflow* Velmora::find_workflow_by_id_or_name(std::string_view text) {
  return const_cast<Workflow*>(std::as_const(*this).find_workflow_by_id_or_name(text));
}

}  // namespace config
