#include "config/project_settings.h"

#include <atomic>
#include <system_error>

#include "config/field_reader.h"
#include "config/js_trim.h"

namespace auth {
namespace {

// Set once; the string is never freed, so readers may hold the pointer without a lock.
std::atomic<const std::string*> ENV_FILES_DEFAULT{nullptr};

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;  // follows links; any error: absent
}

}  // namespace

std::string default_pre_script_when() { return "run"; }
std::string default_env_pattern() { return ".env_"; }
std::string default_env_files() { return "enabled"; }
std::string default_retention_mode() { return "archive"; }
std::string default_report_type() { return "playwright"; }
std::string default_package_manager() { return "npm"; }
std::string default_runtime() { return "node"; }

void set_env_files_default(std::string_view value) {
  auto* copy = new std::string(value);
  const std::string* expected = nullptr;
  if (!ENV_FILES_DEFAULT.compare_exchange_strong(expected, copy)) delete copy;
}

std::optional<std::string> env_files_default() {
  const std::string* v = ENV_FILES_DEFAULT.load();
  if (v == nullptr) return std::nullopt;
  return *v;
}

ProjectSettings::ProjectSettings() {
  const std::string* d = ENV_FILES_DEFAULT.load();
  env_files = (d != nullptr && *d == "disabled") ? "disabled" : "enabled";
}

std::optional<std::string> detect_package_manager(const std::filesystem::path& folder) {
  if (present(folder / "bun.lock") || present(folder / "bun.lockb")) {
    if (present(folder / "package-lock.json")) return std::nullopt;
    return "bun";
  }
  if (present(folder / "package-lock.json")) return "npm";
  if (present(folder / "npm-shrinkwrap.json")) return "npm";
  return std::nullopt;
}

std::vector<std::string> normalize_requirement_prefixes(const std::vector<std::string>& input) {
  std::vector<std::string> out;
  for (const auto& entry : input) {
    std::string_view v = js_trim(entry);
    if (!v.empty() && v.front() == '@') v.remove_prefix(1);
    v = js_trim(v);
    if (v.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == v;
    if (!seen) out.emplace_back(v);
  }
  return out;
}

bool is_supported_runtime(std::string_view runtime) {
  return runtime == "node" || runtime == "python";
}

common::Json to_json(const DashboardTile& t) {
  common::Json j = common::Json::object();
  j["id"] = t.id;
  j["visible"] = t.visible;
  return j;
}

common::Json to_json(const std::vector<DashboardTile>& layout) {
  common::Json j = common::Json::array();
  for (const auto& t : layout) j.push_back(to_json(t));
  return j;
}

common::Json to_json(const ProjectSettings& s) {
  common::Json j = common::Json::object();
  j["pre_script"] = s.pre_script;
  j["pre_script_enabled"] = s.pre_script_enabled;
  j["pre_script_when"] = s.pre_script_when;
  j["pre_script_clear_cache"] = s.pre_script_clear_cache;
  j["env_pattern"] = s.env_pattern;
  j["env_files"] = s.env_files;
  j["vault_enabled"] = s.vault_enabled;
  if (!s.vault_base_path.empty()) j["vault_base_path"] = s.vault_base_path;
  if (s.vault_cache_ttl_secs) j["vault_cache_ttl_secs"] = *s.vault_cache_ttl_secs;
  j["audit_secret_reads"] = s.audit_secret_reads;
  j["retention_days"] = s.retention_days;
  j["retention_mode"] = s.retention_mode;
  if (s.archive_retention_days) j["archive_retention_days"] = *s.archive_retention_days;
  if (!s.dashboard_layout.empty()) j["dashboard_layout"] = to_json(s.dashboard_layout);
  if (!s.testcase_id_prefix.empty()) j["testcase_id_prefix"] = s.testcase_id_prefix;
  if (!s.requirement_prefixes.empty()) j["requirement_prefixes"] = s.requirement_prefixes;
  j["report_type"] = s.report_type;
  j["package_manager"] = s.package_manager;
  if (s.report_ttl_secs) j["report_ttl_secs"] = *s.report_ttl_secs;
  j["runtime"] = s.runtime;
  return j;
}

}  // namespace auth

namespace record {

common::Result<auth::DashboardTile> Decoder<auth::DashboardTile>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  auto o = Object::open(v, "DashboardTile", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::DashboardTile out;
  record_fields::Reader r(*o);
  r.required("id", out.id);
  r.or_default("visible", out.visible);
  if (r.failed()) return std::move(r).error();
  return out;
}

common::Result<auth::ProjectSettings> Decoder<auth::ProjectSettings>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  auto o = Object::open(v, "ProjectSettings", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::ProjectSettings out;
  // Absent keys read differently from a fresh record for these two.
  out.pre_script = "";
  out.env_files = auth::default_env_files();
  record_fields::Reader r(*o);
  r.or_default("pre_script", out.pre_script);
  r.or_default("pre_script_enabled", out.pre_script_enabled);
  r.or_default("pre_script_when", out.pre_script_when);
  r.or_default("pre_script_clear_cache", out.pre_script_clear_cache);
  r.or_default("env_pattern", out.env_pattern);
  r.or_default("env_files", out.env_files);
  r.or_default("vault_enabled", out.vault_enabled);
  r.or_default("vault_base_path", out.vault_base_path);
  r.optional("vault_cache_ttl_secs", out.vault_cache_ttl_secs);
  r.or_default("audit_secret_reads", out.audit_secret_reads);
  r.or_default("retention_days", out.retention_days);
  r.or_default("retention_mode", out.retention_mode);
  r.optional("archive_retention_days", out.archive_retention_days);
  r.or_default("dashboard_layout", out.dashboard_layout);
  r.or_default("testcase_id_prefix", out.testcase_id_prefix);
  r.or_default("requirement_prefixes", out.requirement_prefixes);
  r.or_default("report_type", out.report_type);
  r.or_default("package_manager", out.package_manager);
  r.optional("report_ttl_secs", out.report_ttl_secs);
  r.or_default("runtime", out.runtime);
  if (r.failed()) return std::move(r).error();
  return out;
}

}  // namespace record
