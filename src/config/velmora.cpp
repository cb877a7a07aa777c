#include "config/velmora.h"

#include "config/field_reader.h"

namespace auth {

using common::text_or_null;

common::Json to_json(const Schedule& s) {
  common::Json j = common::Json::object();
  j["id"] = s.id;
  j["workflow"] = text_or_null(s.workflow);
  j["env"] = text_or_null(s.env);
  j["time"] = s.time;
  j["mode"] = s.mode;
  j["enabled"] = s.enabled;
  j["last_run"] = text_or_null(s.last_run);
  return j;
}

common::Json to_json(const std::vector<Schedule>& schedules) {
  common::Json j = common::Json::array();
  for (const auto& s : schedules) j.push_back(to_json(s));
  return j;
}

common::Json to_json(const Velmora& v) {
  common::Json j = common::Json::object();
  j["project_settings"] = to_json(v.project_settings);
  common::Json workflows = common::Json::array();
  for (const auto& w : v.workflows) workflows.push_back(to_json(w));
  j["workflows"] = std::move(workflows);
  j["schedules"] = to_json(v.schedules);
  if (v.git) j["git"] = *v.git;
  if (v.xray) j["xray"] = *v.xray;
  if (v.notifications) j["notifications"] = *v.notifications;
  if (v.reportportal) j["reportportal"] = *v.reportportal;
  return j;
}

}  // namespace auth

namespace record {

common::Result<auth::Schedule> Decoder<auth::Schedule>::decode(const common::Json& v,
                                                               const Context& cx,
                                                               const std::string& path) {
  auto o = Object::open(v, "Schedule", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::Schedule out;
  record_fields::Reader r(*o);
  r.required("id", out.id);
  r.optional("workflow", out.workflow);
  r.optional("env", out.env);
  r.required("time", out.time);
  r.required("mode", out.mode);
  r.required("enabled", out.enabled);
  r.optional("last_run", out.last_run);
  if (r.failed()) return std::move(r).error();
  return out;
}

common::Result<auth::Velmora> Decoder<auth::Velmora>::decode(const common::Json& v,
                                                             const Context& cx,
                                                             const std::string& path) {
  auto o = Object::open(v, "Velmora", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::Velmora out;
  record_fields::Reader r(*o);
  r.or_default("project_settings", out.project_settings);
  r.or_default("workflows", out.workflows);
  r.or_default("schedules", out.schedules);
  r.opaque_object("git", "GitConfig", out.git);
  r.opaque_object("xray", "XrayConfig", out.xray);
  r.opaque_object("notifications", "NotificationsConfig", out.notifications);
  r.opaque_object("reportportal", "ReportPortalConfig", out.reportportal);
  if (r.failed()) return std::move(r).error();
  return out;
}

}  // namespace record
