/*
 * Takes one env file through a row of checks, from options and file to plan, confirmation and
 * vault settings, and returns at the first that fails. secrets::apply is the writing step and
 * comes last, so an earlier return leaves Vault and the workflow as they were. The plan that is
 * described to the user is the same object that is applied, so the answer given covers what is
 * carried out.
 */
#include "cli/secrets_import_command.h"

#include <unistd.h>

#include "common/console.h"
#include "common/file_io.h"
#include "common/js_trim.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "runner/env_files.h"
#include "secrets/secret_source.h"
#include "secrets/secrets_import.h"

namespace cli {

namespace fs = std::filesystem;

int run_secrets_import(const Cli& cli, const fs::path& state_root, const fs::path& project_dir,
                       const std::string& env_name, std::istream& in, secrets::VaultReads& vault_reads,
                       const secrets::Keys& keys) {
  if (!cli.to) {
    common::err_line("  --secrets-import needs --to <vault://mount/path>");
    return 2;
  }
  if (!cli.into_workflow) {
    common::err_line("  --secrets-import needs --into-workflow <id-or-name>");
    return 2;
  }
  const std::string pattern = runner::env_pattern(project_dir);
  const fs::path file = runner::env_file_path(project_dir, pattern, env_name);
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    common::err_line("  No env file at " + file.string());
    return 1;
  }
  runner::EnvVars vars;
  if (auto read = runner::load_single_env(file, vars); !read.ok()) {
    // The reader's own context already names the file; the cause is the reason.
    const auto causes = read.error().causes();
    common::err_line("  Could not read " + file.string() + ": " +
                     (causes.empty() ? read.error().message() : causes.back()));
    return 1;
  }
  // An empty file stops here, so the user is not asked to confirm an import of nothing.
  if (vars.empty()) {
    common::err_line("  " + file.string() + " defines no variables.");
    return 1;
  }
  auto plan = secrets::plan(vars, *cli.to);
  if (!plan.ok()) {
    common::err_line("  " + plan.error().to_string());
    return 2;
  }
  secrets::describe(*plan, *cli.to, *cli.into_workflow, cli.dry_run);
  // The dry run leaves after the plan is shown but before the vault settings are loaded, so it
  // also works on an instance where no vault is set up.
  if (cli.dry_run) {
    common::out_line("  Dry run - nothing was written.");
    return 0;
  }

  // Standard output is written unbuffered: the prompt is out once the write succeeded.
  if (!common::write_all(STDOUT_FILENO, "  Proceed? [y/N]: ").ok()) return 1;
  std::string answer;
  // A last line without a newline still counts as an answer, so a piped "y" confirms. The call
  // fails when nothing is left to read, which cancels with status 0, or when the stream is broken,
  // which is a failure with status 1.
  if (!std::getline(in, answer)) {
    if (in.bad()) return 1;
    answer.clear();  // end of input cancels
  }
  const std::string_view trimmed = common::js_trim(answer);
  // Consent is one letter once surrounding blanks are gone: " Y " goes ahead, while "yes" and an
  // empty line cancel.
  if (trimmed != "y" && trimmed != "Y") {
    common::out_line("  Cancelled. Nothing was written.");
    return 0;
  }

  // Loaded after the confirmation, so the vault used is the one configured when the user agreed,
  // not when the prompt appeared.
  const auto settings = config::settings().load_runner_config(state_root);
  const config::SecretsConfig secrets = settings.secrets.value_or(config::SecretsConfig{});
  auto source = secrets::source_from_settings(keys, secrets, secrets.cache_ttl_secs_default, vault_reads);
  if (!source) {
    common::err_line("  No vault is configured. Set one up under Settings -> Secrets first.");
    return 1;
  }
  if (auto st = secrets::apply(project_dir, *source, *plan, *cli.to, *cli.into_workflow); !st.ok()) {
    common::err_line("  Import failed: " + st.error().headline());
    return 1;
  }
  common::out_line("  Imported. The env file at " + file.string() + " was not modified.");
  common::out_line("  Run the workflow once, then switch the project off env files if you want to.");
  return 0;
}

}  // namespace cli
