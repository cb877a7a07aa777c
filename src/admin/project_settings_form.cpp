/*
 * Turns the settings form's raw JSON into a complete ProjectSettings and serves, checks and saves
 * it. Reading never fails: a value of the wrong type falls back like an absent one, through small
 * helpers for text, choices, counts and lists. Saving replaces the stored settings as a whole, so
 * a key left out of the request is reset, not kept. Checks that can refuse the form run inside the
 * locked edit, before the document is changed.
 */
#include "admin/project_settings_form.h"

#include <cmath>

#include "adapters/pre_script.h"
#include "admin/admin_access.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/app_state.h"
#include "dashboard/settings_view.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/lenient_fields.h"
#include "runner/env_files.h"

namespace admin {
namespace {

using net::Response;

std::string text(const common::Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
std::string trimmed_text(const common::Json& v) { return std::string(common::js_trim(text(v))); }
// Just the exact word selects itself; anything else gives the other one, so "Pull" for the
// pre-script moment reads as "run".
std::string choice(const common::Json& v, std::string_view word, std::string_view other) {
  return std::string(v.is_string() && v.get_ref<const std::string&>() == word ? word : other);
}

// Only a JSON number counts: rounded down, clamped to the unsigned 32-bit range.
std::optional<std::uint32_t> count(const common::Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = std::floor(v.get<double>());
  // Written as a negation so that NaN also ends up as 0. The two limits come before the cast
  // because converting a double outside the target range is undefined: -3 gives 0, 7.9 gives 7 and
  // 5000000000 gives 4294967295.
  if (!(d > 0)) return 0;
  if (d >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(d);
}

std::vector<config::DashboardTile> tiles(const common::Json& v) {
  std::vector<config::DashboardTile> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_object()) continue;
    const auto id = e.find("id");
    // A tile without a text id is dropped; the others keep their order.
    if (id == e.end() || !id->is_string()) continue;
    const auto visible = e.find("visible");
    // A tile is hidden only by a literal false; a missing value or the string "false" leaves it
    // visible.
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
  return config::normalize_requirement_prefixes(out);
}

}  // namespace

// An absent key arrives as null from RawObject::at, so each helper's fallback is also the default
// for a missing setting.
config::ProjectSettings read_project_settings(const ProjectSettingsInput& in) {
  config::ProjectSettings s;
  s.pre_script = text(in.at("pre_script"));
  s.pre_script_enabled = net::js_truthy(in.at("pre_script_enabled"));
  s.pre_script_when = choice(in.at("pre_script_when"), "pull", "run");
  s.pre_script_clear_cache = net::js_truthy(in.at("pre_script_clear_cache"));
  s.env_pattern = text(in.at("env_pattern"));
  if (s.env_pattern.empty()) s.env_pattern = config::default_env_pattern();
  s.env_files = choice(in.at("env_files"), "disabled", "enabled");
  s.vault_enabled = net::js_truthy(in.at("vault_enabled"));
  s.vault_base_path = trimmed_text(in.at("vault_base_path"));
  s.vault_cache_ttl_secs = count(in.at("vault_cache_ttl_secs"));
  s.audit_secret_reads = net::js_truthy(in.at("audit_secret_reads"));
  // The default applies only when no number was sent; an explicit 0 stays 0.
  s.retention_days = count(in.at("retention_days")).value_or(30);
  s.retention_mode = choice(in.at("retention_mode"), "delete", "archive");
  s.archive_retention_days = count(in.at("archive_retention_days"));
  // "No archive retention" is stored in one form, as an absent value, though the form may send 0.
  if (s.archive_retention_days == 0u) s.archive_retention_days.reset();
  s.dashboard_layout = tiles(in.at("dashboard_layout"));
  s.testcase_id_prefix = trimmed_text(in.at("testcase_id_prefix"));
  s.requirement_prefixes = prefixes(in.at("requirement_prefixes"));
  s.report_type = choice(in.at("report_type"), "allure", "playwright");
  // No number gives 300 seconds; 10 is raised to 60 and 7200 is lowered to 3600.
  s.report_ttl_secs = std::clamp<std::uint32_t>(count(in.at("report_ttl_secs")).value_or(300), 60, 3600);
  s.package_manager = choice(in.at("package_manager"), "bun", "npm");
  return s;
}

net::Async<Response> api_get_project_settings(dashboard::Call<> call) {
  const dashboard::SettingsBody body = [](const config::Velmora& doc) {
    // Normalized on a copy, so that reading the settings leaves the document as it was.
    auto settings = doc.project_settings;
    settings.requirement_prefixes = config::normalize_requirement_prefixes(settings.requirement_prefixes);
    return common::compact(to_json(settings));
  };
  co_return co_await dashboard::serve_settings_body(call, body);
}

net::Async<Response> api_set_project_settings(dashboard::Call<net::JsonObject<ProjectSettingsInput>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  const ProjectSettingsInput input = std::move(call.body.value);
  config::ProjectSettings fresh = read_project_settings(input);
  co_return edit_velmora(*state->settings, state->project_dir, [&](config::Velmora& doc) {
    // Both refusals return save as false, so the stored document stays untouched.
    if (auto problem = runner::env_pattern_problem(fresh.env_pattern)) {
      return Edit{simple(400, false, *problem), false};
    }
    // Only an enabled script is checked, so a disabled one can be stored unfinished. The runtime
    // it is checked against is the stored one.
    if (fresh.pre_script_enabled) {
      auto problem =
          adapters::validate_for_save(state->project_dir, doc.project_settings.runtime.value(), fresh.pre_script);
      if (problem) return Edit{simple(400, false, *problem), false};
    }
    // The form carries no runtime, so it is copied over before the assignment below, which would
    // otherwise lose it.
    fresh.runtime = doc.project_settings.runtime;
    doc.project_settings = fresh;
    return Edit{simple(200, true, std::string(kProjectSettingsSaved)), true};
  });
}

net::Async<Response> api_projects_list(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  common::Json names = common::Json::array();
  // Only the names go out, in the order of the runner configuration; no projects give an empty
  // array.
  for (const auto& p : state->settings->load_runner_config(state->state_root).projects) names.push_back(p.name);
  co_return Response::json(200, common::compact(names));
}

}  // namespace admin
