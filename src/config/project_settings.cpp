/*
 * Ties the options of one project to their JSON keys and holds the rules that fill in or clean up
 * their values. One field table per record drives both reading and writing. The env-files default
 * is process-wide state: every fresh record takes it at construction, so it has to be set before
 * records are built to have any effect on them. The remaining functions are independent helpers
 * for lock files, requirement prefixes and runtime names.
 */
#include "config/project_settings.h"

#include <atomic>
#include <system_error>

#include "common/js_trim.h"
#include "common/record_shape.h"
#include "common/record_table.h"

OMBRIX_FIELDS(config::DashboardTile, std::make_tuple(field("id", &R::id, kRequired), field("visible", &R::visible)));
OMBRIX_TS_ANSWER(config::DashboardTile, DashboardTile);

template <>
struct common::Table<config::ProjectSettings> {
  using S = config::ProjectSettings;
  static constexpr std::string_view kName = "ProjectSettings";
  // A field without kOmitEmpty is written whatever it holds. For env_files this matters: a fresh
  // record may hold "disabled", and if the key were left out the document would read back as
  // "enabled".
  static constexpr auto fields = std::make_tuple(
      field("pre_script", &S::pre_script), field("pre_script_enabled", &S::pre_script_enabled),
      field("pre_script_when", &S::pre_script_when), field("pre_script_clear_cache", &S::pre_script_clear_cache),
      field("env_pattern", &S::env_pattern), field("env_files", &S::env_files),
      field("vault_enabled", &S::vault_enabled), field("vault_base_path", &S::vault_base_path, kOmitEmpty),
      field("vault_cache_ttl_secs", &S::vault_cache_ttl_secs, kOmitEmpty),
      field("audit_secret_reads", &S::audit_secret_reads), field("retention_days", &S::retention_days),
      field("retention_mode", &S::retention_mode),
      field("archive_retention_days", &S::archive_retention_days, kOmitEmpty),
      field("dashboard_layout", &S::dashboard_layout, kOmitEmpty),
      field("testcase_id_prefix", &S::testcase_id_prefix, kOmitEmpty),
      field("requirement_prefixes", &S::requirement_prefixes, kOmitEmpty), field("report_type", &S::report_type),
      field("package_manager", &S::package_manager), field("report_ttl_secs", &S::report_ttl_secs, kOmitEmpty),
      field("runtime", &S::runtime));

  // Absent keys read differently from a fresh record for these two: no pre-script, and
  // env files "enabled" whatever the process-wide default.
  static S when_absent() {
    // The constructor may already have put the process-wide "disabled" into env_files, so the
    // field is overwritten rather than left alone. Every other field keeps its fresh value when
    // its key is absent, for example retention_days 30.
    S s;
    s.pre_script = "";
    s.env_files = config::default_env_files();
    return s;
  }
};
OMBRIX_TS_ANSWER(config::ProjectSettings, ProjectSettings);
// Stands after the table because a specialisation must be declared before anything instantiates
// code that uses it.
template struct common::TableReader<config::ProjectSettings>;

namespace config {

using common::js_trim;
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

// The off switch is tested before the name, so a name passed while env files are off is not
// recorded. With ".env_qa" the result is ".env_blank" when off and ".env_qa" when on; with
// ".env_blank" and env files on it is nothing.
std::optional<std::string> ProjectSettings::recorded_env(const std::optional<std::string>& name) const {
  if (!env_files_enabled()) return std::string(kBlankEnv);
  if (!name || *name == kBlankEnv) return std::nullopt;
  return name;
}
std::string default_retention_mode() { return "archive"; }
std::string default_report_type() { return "playwright"; }
std::string default_package_manager() { return "npm"; }
std::string runtime_name(Runtime runtime) { return std::string(common::choice_name(runtime)); }
std::string default_runtime() { return std::string(common::choice_name(Runtime::kNode)); }

// The copy is complete before the exchange publishes it, and the exchange succeeds only while the
// pointer is null. A losing call deletes its own copy, which no reader has seen. The word is not
// checked here.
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

// Any stored word other than "disabled" gives "enabled", so a fresh record holds one of these two
// words even if the default was set to something else.
ProjectSettings::ProjectSettings() {
  const std::string* d = ENV_FILES_DEFAULT.load();
  env_files = (d != nullptr && *d == "disabled") ? "disabled" : "enabled";
}

std::optional<std::string> detect_package_manager(const std::filesystem::path& folder) {
  if (present(folder / "bun.lock") || present(folder / "bun.lockb")) {
    // Lock files of both tools leave the choice open, so the answer is nothing. Only
    // package-lock.json counts as a conflict: bun.lock beside npm-shrinkwrap.json still gives
    // "bun".
    if (present(folder / "package-lock.json")) return std::nullopt;
    return "bun";
  }
  if (present(folder / "package-lock.json")) return "npm";
  if (present(folder / "npm-shrinkwrap.json")) return "npm";
  return std::nullopt;
}

// Keeps the order of first appearance and compares exactly, so "REQ-" and "req-" both stay. For
// example " @ REQ- " becomes "@ REQ-", then " REQ-", then "REQ-"; "@@A" becomes "@A", and a lone
// "@" is dropped.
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

// A text that names no runtime becomes kOther, so the accepted words follow the choice table of
// Runtime and need no second list here.
bool is_supported_runtime(std::string_view runtime) {
  return common::Word<Runtime>(std::string(runtime)) != Runtime::kOther;
}

common::Json to_json(const DashboardTile& t) { return common::write_fields(t); }
common::Json to_json(const std::vector<DashboardTile>& layout) { return common::encode(layout); }
common::Json to_json(const ProjectSettings& s) { return common::write_fields(s); }

}  // namespace config
