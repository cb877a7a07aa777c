/*
 * Works out the directories and port for start-up by going down a fixed order of sources and
 * stopping at the first that answers. Project paths are put through config::node_resolve before
 * they are compared, so different spellings of one folder can match. The remaining functions shape
 * console text, or end the process where start-up must not go on.
 */
#include "cli/rules.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/console.h"
#include "common/env.h"
#include "config/paths.h"
#include "dashboard/session.h"

namespace cli {
namespace {

// An optional "+" then one or more ASCII digits, nothing else, worth at most 65535.
std::optional<std::uint16_t> strict_port(std::string_view text) {
  // Just one sign is dropped: "+80" gives 80, while "++80" fails on its second sign and a lone "+"
  // is left empty and refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps value at 65535 or less before the next multiplication, so it
    // peaks at 655359 and a long digit string cannot overflow. "65536" is refused at its last
    // digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string rule48() { return common::heavy_rule(48); }
std::string rule49() { return common::heavy_rule(49); }

void refuse(int code, std::string_view message) {
  // std::_Exit runs no destructors or exit handlers and need not flush streams, so text still
  // buffered in std::cout would be lost without this.
  std::cout.flush();
  common::err_line("  " + std::string(message));
  std::_Exit(code);
}

std::string display_scheme() { return dashboard::cookies_are_secure() ? "https" : "http"; }

std::filesystem::path resolve_project_dir(const Cli& cli, const config::RunnerConfig& settings) {
  std::filesystem::path chosen = ".";
  if (cli.project_dir) {
    chosen = *cli.project_dir;
  } else if (auto from_env = common::var("OMBRIX_PROJECT_DIR")) {
    chosen = *from_env;
  } else if (!settings.projects.empty()) {
    chosen = settings.projects.front().path;
  }
  return config::node_resolve(chosen);
}

std::filesystem::path resolve_report_dir(const Cli& cli, const std::filesystem::path& project_dir,
                                         const std::filesystem::path& state_root,
                                         const config::RunnerConfig& settings) {
  if (cli.report_dir) return config::node_resolve(*cli.report_dir);
  if (auto from_env = common::var("OMBRIX_REPORT_DIR")) return config::node_resolve(*from_env);
  const auto project = config::node_resolve(project_dir);
  for (const auto& entry : settings.projects) {
    if (config::node_resolve(entry.path) != project) continue;
    const auto dir = config::project_report_dir(state_root, entry.name);
    // The adoption comes before the return so that the caller starts on the instance folder with
    // the old one already dealt with. That folder is returned whatever the adoption did.
    config::migrate_report_dir(project_dir / "run-history", dir);
    return dir;
  }
  // The state root's own run history lives in the instance folder: start-up moves a
  // "run-history" folder found there into it, so answering the old place would lose
  // every run from view at the next start.
  if (project == config::node_resolve(state_root)) return config::instance_dir(state_root, "run-history");
  return project_dir / "run-history";
}

std::uint16_t settle_port(std::uint16_t parsed, const std::function<bool(std::string_view)>& present,
                          const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  // Past this line the port is the default and OMBRIX_PORT itself is absent, so a value found by
  // lookup comes from the older name. With "+3005" the result is 3005; with "3005x" or "70000" the
  // parsed port stays.
  if (present("OMBRIX_PORT") || parsed != kDefaultPort) return parsed;
  const auto value = lookup("OMBRIX_PORT");
  if (!value) return parsed;
  return strict_port(*value).value_or(parsed);
}

std::string error_text(const common::Error& error) {
  std::string out = "Error: " + error.headline() + "\n";
  const auto causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += "    ";
    // A single cause stands alone after the indent, while two causes read "0: ..." and "1: ...".
    if (causes.size() > 1) out += std::to_string(i) + ": ";
    out += causes[i] + "\n";
  }
  return out;
}

void print_error(const common::Error& error) {
  std::string text = error_text(error);
  // error_text ends in a newline on both of its return paths and err_line adds one, so the last is
  // dropped to avoid an empty line. The text is never empty here.
  text.pop_back();
  common::err_line(text);
}

}  // namespace cli
