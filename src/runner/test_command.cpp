/*
 * Assembles the argument list and environment of a Playwright run from its settings.
 * build_test_command chooses the launcher first, then adds the selection arguments from
 * common_args, the environment, the optional flags and finally the test files. common_args passes
 * the title filter through unquote_filter. format_command works on a finished task and turns it
 * into one line of text; nothing here starts a process.
 */
#include "runner/test_command.h"

#include "common/js_trim.h"
#include "common/json_write.h"
#include "common/utf8.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "executor/env_policy.h"

namespace runner {

std::pair<executor::TaskSpec, std::filesystem::path> build_test_command(const RunConfig& config) {
  std::filesystem::path report = config.out_dir / kJsonReportName;

  executor::TaskSpec spec("npx", config.project_dir);
  if (config.script) {
    const bool bun = config::settings().load_velmora(config.project_dir).project_settings.package_manager == "bun";
    spec.program = bun ? "bun" : "npm";
    // The "--" ends the package manager's own options, so what is added after it is meant for the
    // script's test command.
    spec.add_args({"run", *config.script, "--"});
  } else {
    spec.add_args({"playwright", "test"});
  }
  spec.add_args(common_args(config));

  spec.add_env("CI", "true");
  spec.add_envs(executor::sanitize_run_env(config.env));
  spec.add_env("PLAYWRIGHT_JSON_OUTPUT_NAME", report);
  spec.add_env("PLAYWRIGHT_JSON_OUTPUT_FILE", "");
  spec.add_env("PLAYWRIGHT_HTML_OPEN", "never");
  spec.add_env("PLAYWRIGHT_HTML_OUTPUT_DIR", config.out_dir / "html-report");

  if (config.headed) spec.arg("--headed");
  if (config.debug) spec.arg("--debug");
  if (config.update_snapshots) spec.arg("--update-snapshots");
  if (config.workers) spec.arg("--workers").arg(std::to_string(*config.workers));
  if (config.retries) spec.arg("--retries").arg(std::to_string(*config.retries));
  spec.arg("--output").arg(config.out_dir / "test-results");
  spec.add_args(config.files);
  return {std::move(spec), std::move(report)};
}

std::vector<std::string> common_args(const RunConfig& config) {
  std::vector<std::string> args;
  if (config.config) {
    args.emplace_back("--config");
    args.push_back(executor::text(*config.config));
  }
  if (config.projects) {
    std::string_view rest = *config.projects;
    // Runs at least once, so an empty projects value still gives one "--project" with an empty
    // name. "a, b," gives "a", "b" and "". On the last piece comma is npos, and substr(0, npos)
    // takes all that is left.
    for (;;) {
      const auto comma = rest.find(',');
      args.emplace_back("--project");
      args.emplace_back(common::js_trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (config.grep) {
    args.emplace_back("--grep");
    args.push_back(unquote_filter(*config.grep));
  }
  return args;
}

namespace {

bool needs_quotes(std::string_view word) {
  // The loop has no step of its own: next_code_point moves i past the character it reads, so
  // multi-byte white space is tested whole.
  for (std::size_t i = 0; i < word.size();) {
    if (word[i] == '"') return true;
    if (common::is_js_trim_char(common::next_code_point(word, i))) return true;
  }
  return false;
}

void append_word(std::string& out, std::string_view word) {
  if (needs_quotes(word)) {
    common::append_string(out, word);
  } else {
    out.append(word);
  }
}

}  // namespace

// The result is for reading and not for a shell: "$" or "'" stays bare, and an empty argument adds
// nothing but its space. The arguments --grep and "a b" after npx print as npx --grep "a b". The
// environment is left out.
std::string format_command(const executor::TaskSpec& spec) {
  std::string out;
  append_word(out, spec.program);
  for (const auto& a : spec.args) {
    out += ' ';
    append_word(out, a);
  }
  return out;
}

std::string unquote_filter(std::string_view filter) {
  const std::string_view trimmed = common::js_trim(filter);
  // With fewer than two characters a lone quote would count as both the opening and the closing
  // one.
  if (trimmed.size() >= 2) {
    const char quote = trimmed.front();
    if ((quote == '"' || quote == '\'') && trimmed.back() == quote) {
      const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
      // A further quote inside means the outer two may not be a pair: "a" or "b" stays as it is,
      // while "a or b" loses its quotes.
      if (inner.find(quote) == std::string_view::npos) return std::string(inner);
    }
  }
  return std::string(trimmed);
}

}  // namespace runner
