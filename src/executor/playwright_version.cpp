/*
 * Finds Playwright and Node.js versions in a project's files and returns them as copies. The two
 * Node lookups share a JSON reader, which turns an unreadable or malformed file into nothing, and
 * a key-path walk, which returns a pointer into the parsed document. The Python lookup splits
 * requirements.txt into lines itself. Both Playwright lookups end in the same strict version
 * check, while the Node.js bound has a looser one of its own.
 */
#include "executor/playwright_version.h"

#include <initializer_list>

#include "common/ascii.h"
#include "common/file_io.h"
#include "common/js_trim.h"
#include "common/json_read.h"

namespace executor {
namespace {

namespace fs = std::filesystem;

std::optional<common::Json> read_json(const fs::path& path) {
  auto bytes = common::read_file(path);
  if (!bytes.ok()) return std::nullopt;
  auto value = common::parse(*bytes);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// The string at the end of the key path, or nothing when any step is missing or of
// another type.
const std::string* string_at(const common::Json& root, std::initializer_list<std::string_view> keys) {
  // The result points into `root`, so it is valid only while the caller keeps that document alive.
  const common::Json* at = &root;
  for (const auto key : keys) {
    if (!at->is_object()) return nullptr;
    const auto found = at->find(std::string(key));
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at->is_string() ? at->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::optional<std::string> normalise(std::string_view version) {
  std::string_view v = common::js_trim(version);
  while (!v.empty() &&
         (v.front() == '^' || v.front() == '~' || v.front() == '=' || v.front() == 'v' || v.front() == 'V')) {
    v.remove_prefix(1);
  }
  // `groups` counts dots and `digits` the length of the current group: "1.40.2" ends with 2 and 1
  // and passes. "1.40" has only one dot, "1..2" an empty group and "1.40.2-beta" a foreign
  // character, so each gives nothing.
  int groups = 0;
  std::size_t digits = 0;
  for (const char c : v) {
    if (c == '.') {
      if (digits == 0) return std::nullopt;
      ++groups;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || groups != 2) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> node_playwright_version(const fs::path& project) {
  // Points into whichever document supplied the text, so all three documents are declared at
  // function scope to outlive the final copy. A later file is read only while this is still null.
  const std::string* found = nullptr;
  const auto installed = read_json(project / "node_modules" / "@playwright" / "test" / "package.json");
  if (installed) found = string_at(*installed, {"version"});
  std::optional<common::Json> lock;
  if (!found) lock = read_json(project / "package-lock.json");
  if (!found && lock) found = string_at(*lock, {"packages", "node_modules/@playwright/test", "version"});
  std::optional<common::Json> manifest;
  if (!found) manifest = read_json(project / "package.json");
  if (!found && manifest) found = string_at(*manifest, {"dependencies", "@playwright/test"});
  if (!found && manifest) found = string_at(*manifest, {"devDependencies", "@playwright/test"});
  if (!found) return std::nullopt;
  return normalise(*found);
}

std::optional<std::string> node_required_by_playwright(const fs::path& project) {
  const auto installed = read_json(project / "node_modules" / "@playwright" / "test" / "package.json");
  const std::string* engines = installed ? string_at(*installed, {"engines", "node"}) : nullptr;
  if (!engines) return std::nullopt;
  std::string_view bound = common::js_trim(*engines);
  if (!bound.starts_with(">=")) return std::nullopt;
  bound = common::js_trim(bound.substr(2));
  int groups = 1;
  // Whether the current group has a digit yet: ">=18." and ">=18..0" fail on it, while ">=18 <21"
  // fails at the space.
  bool digit = false;
  for (const char c : bound) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && digit && groups < 3) {
      digit = false;
      ++groups;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  return std::string(bound);
}

std::optional<std::string> python_playwright_version(const fs::path& project) {
  auto bytes = common::read_file(project / "requirements.txt");
  if (!bytes.ok()) return std::nullopt;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    line = line.substr(0, line.find('#'));
    const auto eq = line.find("==");
    if (eq == std::string_view::npos) continue;
    if (!common::iequals(common::js_trim(line.substr(0, eq)), "playwright")) continue;
    // The first match ends the search even when its text is rejected: "playwright==1.40.*" gives
    // nothing, whatever lines follow.
    return normalise(line.substr(eq + 2));
  }
  return std::nullopt;
}

}  // namespace executor
