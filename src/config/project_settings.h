// The options of one project: the `project_settings` object of its settings document.
//
// Two sets of defaults: a record built fresh (`ProjectSettings{}`, what a new project or a
// document without `project_settings` gets) and the value an absent key reads as; they
// differ for `pre_script` ("npx bddgen" versus "") and `env_files` (fresh records follow
// the process-wide ENV_FILES_DEFAULT, absent keys always read "enabled"). Reading is
// strict (no conversions, no trimming); writing leaves out empty optional texts and lists
// and none values, never writing null. Plain values; copies share nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "config/settings_words.h"

namespace config {

std::string default_pre_script_when();  // "run"
std::string default_env_pattern();      // ".env_"
std::string default_env_files();        // "enabled"
std::string default_retention_mode();   // "archive"
std::string default_report_type();      // "playwright"
std::string default_package_manager();  // "npm"
std::string default_runtime();          // "node"

// Sets the process-wide env-files default once; later calls change nothing. Readers need
// no lock: they see either unset or the final value.
void set_env_files_default(std::string_view value);
// The stored default, or nothing while unset.
std::optional<std::string> env_files_default();

struct DashboardTile {
  std::string id;
  bool visible = true;
};

// The record keeps the stored `pre_script_when` as it is (an unknown word is written
// back unchanged); code that acts on it reads this.
enum class PreScriptWhen { kRun, kPull };  // "pull" runs after a pull; anything else per run

// The reserved env name that selects no named environment.
inline constexpr std::string_view kBlankEnv = ".env_blank";

struct ProjectSettings {
  // Fresh-record defaults; the env-files default is read at construction.
  ProjectSettings();

  // Env files are loaded unless `env_files` is "disabled".
  bool env_files_enabled() const { return env_files != "disabled"; }
  // The env name stored with a run: kBlankEnv when env files are off; else nothing for no
  // name or kBlankEnv, and the name (an empty one too) otherwise.
  std::optional<std::string> recorded_env(const std::optional<std::string>& name) const;
  PreScriptWhen pre_script_timing() const {
    return pre_script_when == "pull" ? PreScriptWhen::kPull : PreScriptWhen::kRun;
  }

  std::string pre_script = "npx bddgen";
  bool pre_script_enabled = false;
  std::string pre_script_when = default_pre_script_when();  // "pull" or "run"
  bool pre_script_clear_cache = false;
  std::string env_pattern = default_env_pattern();
  std::string env_files;  // "disabled" or "enabled"
  bool vault_enabled = false;
  std::string vault_base_path;                        // written only when not empty
  std::optional<std::uint32_t> vault_cache_ttl_secs;  // written only when present
  bool audit_secret_reads = false;
  std::uint32_t retention_days = 30;
  std::string retention_mode = default_retention_mode();  // "delete" or "archive"
  std::optional<std::uint32_t> archive_retention_days;
  std::vector<DashboardTile> dashboard_layout;              // written only when not empty
  std::string testcase_id_prefix;                           // written only when not empty
  std::vector<std::string> requirement_prefixes;            // written only when not empty
  std::string report_type = default_report_type();          // "allure" or "playwright"
  std::string package_manager = default_package_manager();  // "bun" or "npm"
  std::optional<std::uint32_t> report_ttl_secs;
  common::Word<Runtime> runtime = Runtime::kNode;
};

// "bun" or "npm" from the lock files in the folder, or nothing.
std::optional<std::string> detect_package_manager(const std::filesystem::path& folder);
// Trimmed, one leading "@" removed, trimmed again; empty entries and repeats dropped.
std::vector<std::string> normalize_requirement_prefixes(const std::vector<std::string>& input);
// Exactly "node" or "python".
bool is_supported_runtime(std::string_view runtime);

common::Json to_json(const DashboardTile& t);
common::Json to_json(const ProjectSettings& s);
common::Json to_json(const std::vector<DashboardTile>& layout);

}  // namespace config

OMBRIX_TABLE_RECORD(config::DashboardTile);
OMBRIX_TABLE_RECORD(config::ProjectSettings);
