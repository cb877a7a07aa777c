// Playwright config discovery: a project's config files, found by name, and the project
// names written in a config, read from its text without running Node.
//
// The two patterns are compiled once per process on first use and shared by all threads.
// Nothing here fails: every problem gives an empty list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// Matched against a file name.
inline constexpr std::string_view CONFIG_FILE = R"(^playwright.*\.config\.(ts|js|mjs)$)";
// Searched in a config's text: "name:", optional white space, an opening quote (group 1),
// the name (group 2, no quotes in it) and a closing quote of any of the three kinds.
inline constexpr std::string_view NAME = R"(name:\s*(['"`])([^'"`]+)['"`])";
// Searched in a config's text: the reporter name "json" as a quoted string of any kind.
inline constexpr std::string_view JSON_REPORTER = R"(['"`]json['"`])";

// The regular files (links followed) directly in the folder whose names match
// CONFIG_FILE, in byte order.
std::vector<std::string> list_playwright_configs(const std::filesystem::path& folder);

// The project names written in folder/config_name (decoded lossily); empty when unreadable.
std::vector<std::string> list_projects_from_config(const std::filesystem::path& folder, std::string_view config_name);

// Every NAME match in order, duplicates included, except a backtick-quoted name holding
// "${" (a template whose value exists only when the config runs). Any `name:` counts,
// not only a project's.
std::vector<std::string> written_project_names(std::string_view text);

// Whether the config's text names the `json` reporter (a JSON_REPORTER match anywhere: the
// text is read, not run, so a name built at run time is not seen). Runs read their
// results from that reporter, so a config without it records every run as failed.
bool names_json_reporter(std::string_view text);

// For a config that list_playwright_configs finds in the folder: whether its text names
// the json reporter. Nothing for any other name or an unreadable file.
std::optional<bool> config_names_json_reporter(const std::filesystem::path& folder, std::string_view config_name);

// The folder's configs (list_playwright_configs order) whose text does not name it.
std::vector<std::string> configs_without_json_reporter(const std::filesystem::path& folder);

}  // namespace runner
