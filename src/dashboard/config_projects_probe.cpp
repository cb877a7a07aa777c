// The listing probe: Playwright's own list mode for one config.
#include <set>
#include <system_error>

#include "common/console.h"
#include "common/file_io.h"
#include "common/js_trim.h"
#include "common/json_read.h"
#include "common/utf8.h"
#include "container/choose.h"
#include "dashboard/config_projects.h"
#include "executor/capture.h"
#include "executor/env_policy.h"
#include "runner/workspace.h"
#include "secrets/redact.h"

namespace dashboard {
namespace {

namespace fs = std::filesystem;

// Finds Playwright's command line from node's working folder upwards and runs it with the
// remaining arguments as its own; exits 2 with NO_PLAYWRIGHT when there is none.
constexpr std::string_view kProbeScript =
    "const fs=require('fs'),path=require('path');"
    "function find(rel){let d=process.cwd();for(;;){const c=path.join(d,rel);"
    "if(fs.existsSync(c))return c;const p=path.dirname(d);if(p===d)return null;d=p;}}"
    "const cli=find('node_modules/@playwright/test/cli.js')||find('node_modules/playwright/cli.js');"
    "if(!cli){process.stderr.write('NO_PLAYWRIGHT\\n');process.exit(2);}"
    "process.argv.splice(1,0,cli);require(cli);";

// Counted in characters, not bytes, so the text kept can be longer than 500 bytes.
constexpr std::size_t kDetailChars = 500;

// ": " and the last 500 characters of the trimmed output, or nothing for no output.
std::string detail_of(std::string_view output) {
  // Decoding comes before the cut, so the walk below steps over UTF-8 text even when the tool
  // printed broken bytes.
  const std::string text = common::decode_lossy(common::js_trim(output));
  if (text.empty()) return {};
  std::size_t start = text.size();
  for (std::size_t n = 0; start > 0 && n < kDetailChars;) {
    --start;
    // Bytes of the form 10xxxxxx continue a character and are not counted. In "aé" (61 C3 A9) the
    // walk back passes A9, counts at C3, then counts again at 61. The loop ends on a counted byte
    // or at the start, so the cut does not split a character.
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++n;
  }
  return ": " + text.substr(start);
}

// Compares whole trimmed lines, so the marker is found among other output but not inside a longer
// message. A last line without a newline is checked too.
bool said_no_playwright(std::string_view output) {
  while (!output.empty()) {
    const auto lf = output.find('\n');
    if (common::js_trim(output.substr(0, lf)) == "NO_PLAYWRIGHT") return true;
    output = lf == std::string_view::npos ? std::string_view() : output.substr(lf + 1);
  }
  return false;
}

// None means the report is unusable: not JSON, or without a config.projects array. An array with
// no usable names gives an empty list instead, which counts as a successful listing and is cached
// for the longer time. Names "a", "", "b", "a" come out as "a", "b".
std::optional<Names> names_in(std::string_view report) {
  auto parsed = common::parse(report);
  if (!parsed.ok()) return std::nullopt;
  const auto& root = *parsed;
  if (!root.is_object() || !root.contains("config") || !root["config"].is_object()) return std::nullopt;
  const auto& config = root["config"];
  if (!config.contains("projects") || !config["projects"].is_array()) return std::nullopt;
  Names names;
  std::set<std::string> seen;
  for (const auto& project : config["projects"]) {
    if (!project.is_object() || !project.contains("name") || !project["name"].is_string()) continue;
    const auto& name = project["name"].get_ref<const std::string&>();
    if (!name.empty() && seen.insert(name).second) names.push_back(name);
  }
  return names;
}

}  // namespace

std::optional<Names> probe_config_projects(const fs::path& project, const fs::path& report_dir,
                                           const std::string& config, const EnvVars& env) {
  secrets::Redactor redactor;
  // The values are registered before anything can be printed, and print masks the whole line, lead
  // included.
  for (const auto& [key, value] : env) redactor.hide(value);
  const std::string lead = "[ombrix] listing the projects of " + config + " ";
  const auto print = [&](const std::string& rest) { common::err_line(redactor.apply(lead + rest)); };

  const fs::path base = report_dir / kWorkFolder;
  std::error_code ec;
  fs::create_directories(base, ec);
  // A failure to create the base folder is turned into the same result type, so one check below
  // covers both steps.
  auto workspace = ec ? common::Result<runner::Workspace>(common::Error(ec.message()))
                      : runner::Workspace::create_in(base, "projects");
  if (!workspace.ok()) {
    print("failed: no work dir under " + report_dir.string() + ": " + workspace.error().to_string());
    return std::nullopt;
  }
  const fs::path report = workspace->path() / "projects.json";

  executor::TaskSpec spec("node", project);
  // Node stops reading its own options at "test", so --config and the rest reach the script's
  // process.argv. The script inserts the path of cli.js at index 1, where Playwright expects it.
  // The filter ^$ matches no test file path.
  spec.add_args({"-e", kProbeScript, "test", "^$", "--config"}).arg(config).add_args({"--list", "--reporter", "json"});
  spec.add_env("CI", "true");
  for (auto& [key, value] : executor::sanitize_run_env(env)) spec.add_env(key, value);
  // Sends the JSON report to a file, so that whatever the config prints to standard output cannot
  // mix with it.
  spec.add_env("PLAYWRIGHT_JSON_OUTPUT_NAME", report);
  spec.add_env("PLAYWRIGHT_JSON_OUTPUT_FILE", "");
  spec.timeout = kProbeLimit;

  auto chosen = container::for_listing(project, workspace->path(), kListingExecutorLimit);
  if (!chosen.ok()) {
    print("failed: " + chosen.error().to_string());
    return std::nullopt;
  }
  if (!chosen->has_value()) return std::nullopt;
  const auto& runner = **chosen;
  auto ran = executor::run_step_capturing(*runner, spec, workspace->path());
  // Disposed before the result is checked, so that a failed run releases the runner as well.
  runner->dispose();
  if (!ran.ok()) {
    print("failed: " + ran.error().to_string());
    return std::nullopt;
  }
  const std::string detail = detail_of(ran->output);
  auto text = common::read_file(report);
  // The report file decides, not the exit code: a run that exits non-zero but wrote its report
  // still gives names.
  if (!text.ok()) {
    const auto& code = ran->outcome.code;
    // Both signs are needed, since other failures can also exit with 2. A project without
    // Playwright is answered as none with no line printed.
    if (code == 2 && said_no_playwright(ran->output)) return std::nullopt;
    print("wrote no report (exit " + (code ? std::to_string(*code) : std::string("null")) + ")" + detail);
    return std::nullopt;
  }
  return names_in(*text);
}

}  // namespace dashboard
