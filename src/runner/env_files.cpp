/*
 * Locates, lists, checks and parses a project's env files, and merges them into the variables of a
 * run. Loading reads the project settings once, checks a selected name against the folder listing,
 * then parses the shared file and the named one into the same map, so the order of the two loads
 * decides which value wins. An overload passes the merged values to the run's redactor before
 * returning them. Migration fills a separate env folder from the project folder, and the existence
 * of that folder is the only record that it has happened.
 */
#include "runner/env_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/console.h"
#include "common/file_io.h"
#include "common/js_trim.h"
#include "common/utf8.h"
#include "config/settings.h"
#include "config/velmora_file.h"

namespace runner {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMigratedSuffix = ".migrated";

bool enabled(const config::ProjectSettings& settings) { return settings.env_files_enabled(); }

// Callers may dereference the name once this returns true, as ombrix_env_value does.
bool selects_named(const std::optional<std::string>& name) {
  return name && !name->empty() && *name != config::kBlankEnv;
}

// A path that cannot be examined counts as absent. Unlike is_regular, this accepts a folder too.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The name as it can be shown in one line of a message.
std::string shown(std::string_view name) {
  // A NUL becomes the two characters \0, so that a refused name can still be seen in the message
  // that refuses it.
  std::string out;
  for (const char c : common::decode_lossy(name)) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

std::string without_file(std::string_view pattern, std::string_view name) {
  return fmt::format(
      "The environment '{}' has no file ({}{}) among this project's environment files, so the run was "
      "not started. Create it on the Environment files tab, or choose another environment.",
      shown(name), shown(pattern), shown(name));
}

// The value of a raw (trimmed) value: without one pair of enclosing quotes of one kind.
std::string_view unquoted(std::string_view raw) {
  // The length check keeps a lone quote from serving as both ends. `"a b"` gives a b, `""` gives
  // an empty value, and `"a'` stays as it is because the ends differ.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    return raw.substr(1, raw.size() - 2);
  }
  return raw;
}

}  // namespace

// Without a state folder the result is the project path itself, which migrate_env_files compares
// against to see that there is nothing to copy.
fs::path env_dir(const fs::path& project) {
  if (auto state = config::project_state_dir(project)) return *state / "env";
  return project;
}

common::Status ensure_env_dir(const fs::path& project) {
  const fs::path dir = env_dir(project);
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return common::Error(common::Error::errno_text(ec.value()));
  // The env folder itself holds secrets: only the owner may list or enter it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // The mode is given at creation, so the folder is never open to others in between. One that
    // already exists is accepted with the mode it has.
    return common::Error(common::Error::errno_text(errno));
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the type is checked before
  // success is answered.
  if (!fs::is_directory(dir, ec)) return common::Error(common::Error::errno_text(ENOTDIR));
  return common::ok_status();
}

std::optional<std::string> env_pattern_problem(std::string_view pattern) {
  // The length of 3 is spelled out because a view built from the literal alone would end at the
  // NUL and leave it out of the search.
  if (pattern == "." || pattern == ".." ||
      pattern.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::string(kUnsafeEnvPattern);
  }
  return std::nullopt;
}

std::string env_pattern(const fs::path& project) {
  return config::settings().load_velmora(project).project_settings.env_pattern;
}

fs::path env_file_path(const fs::path& project, std::string_view pattern, std::string_view name) {
  if (name == kSharedEnvFile) return env_dir(project) / kSharedEnvFile;
  // Prefix and name are joined as text, not as path parts: ".env_" and "qa" give ".env_qa". A
  // result starting with "/" would replace the env folder when joined to it, which is why prefixes
  // and names with a slash are refused elsewhere.
  std::string file(pattern);
  file.append(name);
  return env_dir(project) / file;
}

std::vector<std::string> list_env_files(const fs::path& project, std::string_view pattern) {
  const fs::path dir = env_dir(project);
  std::vector<std::string> out;
  if (present(dir / kSharedEnvFile)) out.emplace_back(kSharedEnvFile);
  std::vector<std::string> named;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = common::decode_lossy(it->path().filename().native());
    if (!file.starts_with(pattern) || !is_regular(it->path())) continue;
    // With the prefix ".env_", the file ".env_staging" is listed as "staging", the form that
    // env_file_path turns back into the file name.
    named.push_back(file.substr(pattern.size()));
  }
  std::sort(named.begin(), named.end());
  out.insert(out.end(), named.begin(), named.end());
  return out;
}

common::Status check_env_name(const fs::path& project, std::string_view pattern, std::string_view name) {
  // Characters are checked before the listing, so a name with a separator gets the message about
  // its form and not the one about a missing file.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return common::Error(
        fmt::format("The environment name '{}' cannot be used: an environment name must not contain \"/\", \"\\\", "
                    "\"..\" or a NUL character.",
                    shown(name)));
  }
  const auto listed = list_env_files(project, pattern);
  if (std::find(listed.begin(), listed.end(), name) == listed.end()) {
    return common::Error(without_file(pattern, name));
  }
  return common::ok_status();
}

common::Result<std::size_t> load_single_env(const fs::path& path, EnvVars& vars) {
  auto bytes = common::read_file(path);
  if (!bytes.ok()) return std::move(bytes).error().with_context("Failed to read " + path.string());
  // Reading and validation both finish before the first insertion, which is what leaves `vars`
  // untouched on failure.
  if (!common::is_valid(*bytes)) {
    return common::Error("the file is not valid UTF-8").with_context("Failed to read " + path.string());
  }
  std::size_t count = 0;
  std::string_view text = *bytes;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without a final LF the rest of the text is the last line, and removing all of it ends the
    // loop.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = common::js_trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // `export A = "x=1"` stores A with the value x=1: only the first "=" splits, and trimming
    // comes before the quotes are removed, so spaces inside quotes survive.
    vars.insert_or_assign(std::string(common::js_trim(line.substr(0, eq))),
                          std::string(unquoted(common::js_trim(line.substr(eq + 1)))));
    // Counts assignments, not keys, so a key written twice adds two.
    ++count;
  }
  return count;
}

common::Result<EnvVars> load_run_env_files(const fs::path& project, const std::optional<std::string>& name) {
  // One copy of the settings serves the whole call, so the name is checked and its path built with
  // the same prefix.
  const config::ProjectSettings settings = config::settings().load_velmora(project).project_settings;
  const bool named = selects_named(name);
  if (!enabled(settings)) {
    if (named) return common::Error(std::string(kEnvFilesOff));
    return EnvVars{};
  }
  fs::path named_file;
  if (named) {
    if (auto checked = check_env_name(project, settings.env_pattern, *name); !checked.ok()) {
      return std::move(checked).error();
    }
    named_file = env_file_path(project, settings.env_pattern, *name);
    // The listing holds lossily decoded names, so a listed name need not spell the file's real
    // bytes. This also catches a file removed since the listing.
    if (!present(named_file)) return common::Error(without_file(settings.env_pattern, *name));
  }
  EnvVars vars;
  const fs::path shared = env_dir(project) / kSharedEnvFile;
  if (present(shared)) {
    // Any failure here ends the load with an error, so a run does not start on part of its
    // variables. A missing shared file is no failure.
    if (auto loaded = load_single_env(shared, vars); !loaded.ok()) return std::move(loaded).error();
  }
  if (named) {
    if (auto loaded = load_single_env(named_file, vars); !loaded.ok()) return std::move(loaded).error();
  }
  return vars;
}

common::Result<EnvVars> load_run_env_files(const fs::path& project, const std::optional<std::string>& name,
                                           secrets::Redactor& redactor) {
  auto vars = load_run_env_files(project, name);
  if (vars.ok()) {
    // Values are registered before the map reaches the caller, so they are known to the redactor
    // before they can be used.
    for (const auto& [key, value] : *vars) redactor.hide(value);
  }
  return vars;
}

std::optional<std::string> recorded_env(const fs::path& project, const std::optional<std::string>& name) {
  return config::settings().load_velmora(project).project_settings.recorded_env(name);
}

std::string ombrix_env_value(bool env_files_enabled, const std::optional<std::string>& name) {
  if (!env_files_enabled) return "none";
  if (!selects_named(name)) return "default";
  return *name;
}

void migrate_env_files(const fs::path& project, std::string_view pattern) {
  const fs::path dir = env_dir(project);
  // An existing env folder, even an empty one, means that nothing is copied again, so files edited
  // there are not overwritten by the project's.
  if (dir == project || present(dir)) return;
  std::error_code ec;
  fs::directory_iterator it(project, ec);
  std::size_t copied = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& source = it->path();
    const std::string file = common::decode_lossy(source.filename().native());
    const bool qualifies = file == kSharedEnvFile || (file.starts_with(pattern) && !file.ends_with(kMigratedSuffix));
    // The project folder comes from git: a link there could point at any file of the
    // server (its keystore), which the copy would carry into the env folder.
    std::error_code type;
    if (!qualifies || !fs::is_regular_file(fs::symlink_status(source, type))) continue;
    std::error_code made;
    // The folder is made only when a file qualifies. A project without env files therefore gets
    // none and is looked at again on the next call.
    fs::create_directories(dir, made);
    if (made) return;
    std::error_code copy;
    fs::copy_file(source, dir / source.filename(), fs::copy_options::overwrite_existing, copy);
    // A failed copy is left out of the count, and the remaining files are still tried.
    if (!copy) ++copied;
  }
  if (copied > 0) {
    common::err_line(
        fmt::format("  [migrate] copied {} env file(s) -> {} (originals left untouched)", copied, dir.string()));
  }
}

}  // namespace runner
