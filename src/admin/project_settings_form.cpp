#include "admin/project_settings_form.h"

#include <cmath>

#include "admin/admin_access.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "config/runner_config_file.h"
#include "config/velmora_file.h"
#include "executor/adapters/pre_script.h"
#include "executor/runner/env_files.h"
#include "web/blocking.h"
#include "web/json_extract.h"
#include "web/lenient_fields.h"

namespace routes::admin {
namespace {

using web::Response;

std::string text(const common::Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
std::string trimmed_text(const common::Json& v) { return std::string(auth::js_trim(text(v))); }
std::string choice(const common::Json& v, std::string_view word, std::string_view other) {
  return std::string(v.is_string() && v.get_ref<const std::string&>() == word ? word : other);
}

// Only a JSON number counts: rounded down, clamped to the unsigned 32-bit range.
std::optional<std::uint32_t> count(const common::Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = std::floor(v.get<double>());
  if (!(d > 0)) return 0;
  if (d >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(d);
}

std::vector<auth::DashboardTile> tiles(const common::Json& v) {
  std::vector<auth::DashboardTile> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_object()) continue;
    const auto id = e.find("id");
    if (id == e.end() || !id->is_string()) continue;
    const auto visible = e.find("visible");
    out.push_back({id->get<std::string>(), !(visible != e.end() && visible->is_boolean() && !visible->get<bool>())});
  }
  return out;
}

std::vector<std::string> prefixes(const common::Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return auth::normalize_requirement_prefixes(out);
}

}  // namespace

auth::ProjectSettings read_project_settings(const ProjectSettingsInput& in) {
  auth::ProjectSettings s;
  s.pre_script = text(in.at("pre_script"));
  s.pre_script_enabled = web::js_truthy(in.at("pre_script_enabled"));
  s.pre_script_when = choice(in.at("pre_script_when"), "pull", "run");
  s.pre_script_clear_cache = web::js_truthy(in.at("pre_script_clear_cache"));
  s.env_pattern = text(in.at("env_pattern"));
  if (s.env_pattern.empty()) s.env_pattern = auth::default_env_pattern();
  s.env_files = choice(in.at("env_files"), "disabled", "enabled");
  s.vault_enabled = web::js_truthy(in.at("vault_enabled"));
  s.vault_base_path = trimmed_text(in.at("vault_base_path"));
  s.vault_cache_ttl_secs = count(in.at("vault_cache_ttl_secs"));
  s.audit_secret_reads = web::js_truthy(in.at("audit_secret_reads"));
  s.retention_days = count(in.at("retention_days")).value_or(30);
  s.retention_mode = choice(in.at("retention_mode"), "delete", "archive");
  s.archive_retention_days = count(in.at("archive_retention_days"));
  if (s.archive_retention_days == 0u) s.archive_retention_days.reset();
  s.dashboard_layout = tiles(in.at("dashboard_layout"));
  s.testcase_id_prefix = trimmed_text(in.at("testcase_id_prefix"));
  s.requirement_prefixes = prefixes(in.at("requirement_prefixes"));
  s.report_type = choice(in.at("report_type"), "allure", "playwright");
  s.report_ttl_secs = std::clamp<std::uint32_t>(count(in.at("report_ttl_secs")).value_or(300), 60, 3600);
  s.package_manager = choice(in.at("package_manager"), "bun", "npm");
  return s;
}

web::Async<Response> api_get_project_settings(std::shared_ptr<web::AppState> state, web::Request request,
                                              web::PathParams) {
  CallerWork work = [state](const auth::User&) -> Response {
    auto settings = auth::load_velmora(state->project_dir).project_settings;
    settings.requirement_prefixes = auth::normalize_requirement_prefixes(settings.requirement_prefixes);
    return Response::json(200, json_text::compact(auth::to_json(settings)));
  };
  co_return co_await serve_as(state, std::move(request.headers), is_admin_role, std::move(work));
}

web::Async<Response> api_set_project_settings(std::shared_ptr<web::AppState> state, web::Request request,
                                              web::PathParams) {
  auto body = web::JsonObject<ProjectSettingsInput>::from_request(request);
  if (!body) co_return body.error().to_response();
  CallerWork work = [state, input = std::move(body->value)](const auth::User&) -> Response {
    auth::ProjectSettings fresh = read_project_settings(input);
    return edit_velmora(state->project_dir, [&](auth::Velmora& doc) {
      if (auto problem = runner::env_pattern_problem(fresh.env_pattern)) {
        return Edit{simple(400, false, *problem), false};
      }
      if (fresh.pre_script_enabled) {
        auto problem = pre_script::validate_for_save(state->project_dir, doc.project_settings.runtime, fresh.pre_script);
        if (problem) return Edit{simple(400, false, *problem), false};
      }
      fresh.runtime = doc.project_settings.runtime;
      doc.project_settings = fresh;
      return Edit{simple(200, true, std::string(kProjectSettingsSaved)), true};
    });
  };
  co_return co_await serve_as(state, std::move(request.headers), is_admin_role, std::move(work));
}

web::Async<Response> api_projects_list(std::shared_ptr<web::AppState> state, web::Request request, web::PathParams) {
  CallerWork work = [state](const auth::User&) -> Response {
    common::Json names = common::Json::array();
    for (const auto& p : auth::load_runner_config(state->state_root).projects) names.push_back(p.name);
    return Response::json(200, json_text::compact(names));
  };
  co_return co_await serve_as(state, std::move(request.headers), is_admin_role, std::move(work));
}

}  // namespace routes::admin
