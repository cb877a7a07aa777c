/*
 * Derives the image reference for a project folder, so that it changes when the code that goes
 * into the image changes. project_version asks git first and falls back to content_version, which
 * hashes the files, when git gives no answer or reports a change that matters. Both routes judge
 * names by ignore_patterns, which splits the text of dockerignore_for, so the versions and the
 * build exclusions follow one list. image_version then appends what is baked in, and
 * project_image_tag joins the repository to the sanitised version. No state is kept between calls.
 */
#include "container/image_name.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "adapters/adapters.h"
#include "common/file_io.h"
#include "common/fnv.h"
#include "common/js_trim.h"
#include "common/utf8.h"
#include "executor/capture.h"

namespace container {

using executor::Command;
using executor::stdout_within;
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kGitLimit{60};

// The buffer holds sixteen digits and the terminator. Zero filling keeps the width fixed, so 0x1f
// gives "000000000000001f" and short_digest can cut eight digits from any hash.
std::string hex16(std::uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string folder_name(const fs::path& project) {
  return sanitise(common::last_component(common::decode_lossy(project.string())).value_or("project"));
}

// The status line's path, as step by step git prints it: after the two status letters and
// the blank, the new name of a rename, trimmed and unquoted.
std::string status_path(std::string_view line) {
  // Two status letters and a blank fill the first three bytes, so a line this short holds no path.
  if (line.size() <= 3) return {};
  const unsigned char fourth = static_cast<unsigned char>(line[3]);
  // A byte of the form 10xxxxxx continues a UTF-8 character, so the path cannot begin here; the
  // empty result makes has_relevant_change pass over the line.
  if ((fourth & 0xC0) == 0x80) return {};
  std::string_view path = line.substr(3);
  // "R  old.txt -> new.txt" yields "new.txt".
  const auto arrow = path.rfind(" -> ");
  if (arrow != std::string_view::npos) path = path.substr(arrow + 4);
  path = common::js_trim(path);
  while (!path.empty() && path.front() == '"') path.remove_prefix(1);
  while (!path.empty() && path.back() == '"') path.remove_suffix(1);
  return std::string(path);
}

// Tests the path one component at a time, since patterns describe single names:
// "web/node_modules/x.js" fails on "web", then matches at "node_modules".
bool any_component_ignored(std::string_view path, const std::vector<std::string>& patterns) {
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    if (is_ignored(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start),
                   patterns)) {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Whether the relative path is the skipped folder or lies inside it (an empty skip is none).
bool under(std::string_view path, std::string_view skip) {
  if (skip.empty() || !path.starts_with(skip)) return false;
  // The match must end at a component boundary: a skip of "runs" covers "runs" and "runs/a" but
  // not "runs2".
  return path.size() == skip.size() || path[skip.size()] == '/';
}

// True when some status line names a path none of whose components is ignored, outside
// the skipped folder.
bool has_relevant_change(std::string_view status, const std::vector<std::string>& patterns, std::string_view skip) {
  while (!status.empty()) {
    const auto lf = status.find('\n');
    std::string_view line = status.substr(0, lf);
    status = lf == std::string_view::npos ? std::string_view() : status.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string path = status_path(line);
    if (path.empty()) continue;
    if (!any_component_ignored(path, patterns) && !under(path, skip)) return true;
  }
  return false;
}

// Walks the folder with an explicit stack and hashes names and bytes of the files that remain.
// Directory iteration has no defined order, so the files are collected and sorted before hashing;
// otherwise equal folders could get different digests.
std::optional<std::string> content_version(const fs::path& project, const std::vector<std::string>& patterns,
                                           std::string_view skip) {
  // (absolute path, path relative to the project with "/" separators)
  std::vector<std::pair<fs::path, std::string>> stack{{project, std::string()}};
  std::vector<std::pair<std::string, fs::path>> files;  // (relative, absolute)
  while (!stack.empty()) {
    auto [dir, rel] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A folder that cannot be opened or read further just ends this loop, and the walk goes on
    // with the rest of the stack.
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (is_ignored(common::decode_lossy(name), patterns)) continue;
      std::error_code type_ec;
      // The status is that of the entry itself, not of a link's target. Symbolic links therefore
      // match neither branch below, and a link to a parent folder cannot make the walk endless.
      const auto status = it->symlink_status(type_ec);
      if (type_ec) continue;
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      if (under(child_rel, skip)) continue;
      if (fs::is_directory(status)) {
        stack.emplace_back(it->path(), std::move(child_rel));
      } else if (fs::is_regular_file(status)) {
        files.emplace_back(std::move(child_rel), it->path());
      }
    }
  }
  // Every path shares the project prefix, so ordering by the relative bytes orders the
  // full paths too.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::uint64_t h = common::kOffsetBasis;
  std::size_t counted = 0;
  for (const auto& [rel, path] : files) {
    auto bytes = common::read_file(path);
    // An unreadable file adds neither its name nor its bytes.
    if (!bytes.ok()) continue;
    // Hashing the name along with the bytes makes a rename change the digest.
    h = common::extend(h, common::decode_lossy(rel));
    h = common::extend(h, *bytes);
    ++counted;
  }
  // Empty files count as read, so only a folder without a single readable file ends here.
  if (counted == 0) return std::nullopt;
  // superseded_versions recognises prunable tags by this "c-", so the two must change together.
  return "c-" + hex16(h);
}

}  // namespace

std::string dockerignore_for(std::string_view runtime) {
  static constexpr const char* kCommon[] = {
      ".env",          ".env.*", ".env_*",      ".velmora.json*",    "*.pem",        ".ombrix*",       ".trevane*",
      ".dockerignore", ".git",   "run-history", "playwright-report", "test-results", "allure-results", "allure-report"};
  static constexpr const char* kPython[] = {".venv", "venv", "__pycache__", ".pytest_cache", ".pytest-html"};
  std::string out;
  for (const char* p : kCommon) (out += p) += '\n';
  if (runtime == "python") {
    for (const char* p : kPython) (out += p) += '\n';
  } else {
    out += "node_modules\n";
  }
  return out;
}

std::vector<std::string> ignore_patterns(std::string_view runtime) {
  std::vector<std::string> out;
  const std::string text = dockerignore_for(runtime);
  std::size_t start = 0;
  // Relies on the final newline that dockerignore_for writes: without it find would return npos,
  // lf + 1 would wrap to 0 and the loop would start over.
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    std::string line = text.substr(start, lf - start);
    if (!line.empty()) out.push_back(std::move(line));
    start = lf + 1;
  }
  return out;
}

bool is_ignored(std::string_view name, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (pattern.empty()) {
      if (name.empty()) return true;
    } else if (pattern.back() == '*') {
      if (name.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1))) return true;
    } else if (pattern.front() == '*') {
      if (name.ends_with(std::string_view(pattern).substr(1))) return true;
    } else if (name == pattern) {
      return true;
    }
  }
  return false;
}

std::string short_digest(std::string_view text) { return hex16(common::fnv1a64(text)).substr(0, 8); }

// Separators are held back in a run until the next letter or digit shows how they end. "My
// App_v1.2" becomes "my-app-v1.2", "a. b" becomes "a-b", and "a--b" stays as it is because its run
// has no dot.
std::string sanitise(std::string_view text) {
  std::string out;
  std::string run;  // the separators since the last name character
  const auto flush_run = [&] {
    if (run.size() >= 2 && run.find('.') != std::string::npos) {
      out += '-';
    } else {
      out += run;
    }
    run.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Reading whole code points turns a letter such as "é" into one "-" rather than one for each
    // of its bytes.
    char32_t cp = common::next_code_point(text, pos);
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      flush_run();
      out += static_cast<char>(cp);
    } else {
      run += cp == '.' ? '.' : '-';
    }
  }
  flush_run();
  const auto first = out.find_first_not_of("-.");
  if (first == std::string::npos) return "project";
  return out.substr(first, out.find_last_not_of("-.") - first + 1);
}

// The digest of the full path keeps two folders with the same last name apart, such as /a/web and
// /b/web.
std::string image_repository(const fs::path& project) {
  return std::string(kRepoPrefix) + folder_name(project) + "-" + short_digest(common::decode_lossy(project.string()));
}

std::string legacy_repository(const fs::path& project) {
  const std::uint64_t h = common::fnv1a64(common::decode_lossy(project.string()), 0x1000000001b3ULL);
  char buf[17];
  // The missing zero fill matters: a hash of 0x0123456789abcdef prints as "123456789abcdef" and
  // gives "12345678", where hex16 would lead to "01234567". Existing images are found only while
  // this stays so.
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(h));
  return std::string(kRepoPrefix) + folder_name(project) + "-" + std::string(buf).substr(0, 8);
}

std::string project_image_tag(const fs::path& project, std::string_view version) {
  return image_repository(project) + ":" + sanitise(version);
}

std::string image_version(std::string code_version, const std::optional<std::vector<std::string>>& baked,
                          std::string_view runtime, std::string_view package_manager) {
  if (baked) {
    std::string joined;
    for (const auto& word : *baked) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    // The digest must remain a part of its own between dashes, because pinned_pre_script looks for
    // it there. A given but empty command also adds one.
    code_version += "-" + short_digest(joined);
  }
  if (runtime != "python" && package_manager == "bun") code_version += "-bun";
  return code_version;
}

std::optional<std::string> git_stdout(const fs::path& folder, const std::vector<std::string>& args) {
  Command git("git");
  // Keeps git status from taking the index lock for its optional refresh, which could collide with
  // another git command in the same work tree.
  git.arg("--no-optional-locks");
  for (const auto& a : args) git.arg(a);
  git.current_dir(folder);
  return stdout_within(std::move(git), kGitLimit);
}

std::optional<std::string> project_version(const fs::path& project, const fs::path& skip) {
  const auto patterns = ignore_patterns(adapters::adapter_for_project(project)->runtime());
  std::string skip_rel;
  if (!skip.empty()) {
    // Compares the path texts only, without resolving links. A first component of ".." means the
    // skip lies outside the project, and it is then ignored.
    const fs::path rel = skip.lexically_normal().lexically_relative(project.lexically_normal());
    if (!rel.empty() && *rel.begin() != "..") skip_rel = rel.generic_string();
    while (skip_rel.ends_with('/')) skip_rel.pop_back();
    // A skip equal to the project itself comes out as "." and counts as no skip.
    if (skip_rel == ".") skip_rel.clear();
  }
  // The "." limits the status to this folder, so changes elsewhere in a larger repository do not
  // count. A clean tree gives empty output, which is still an answer; only a failed git call
  // bypasses this block.
  if (const auto status = git_stdout(project, {"status", "--porcelain", "--", "."})) {
    if (!has_relevant_change(*status, patterns, skip_rel)) {
      // In a repository without commits this fails, and the content digest is used instead.
      if (const auto head = git_stdout(project, {"rev-parse", "--short", "HEAD"})) {
        const auto trimmed = common::js_trim(*head);
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
  }
  return content_version(project, patterns, skip_rel);
}

}  // namespace container
