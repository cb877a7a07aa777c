/*
 * Builds the explanations that are added to a step's log when its outcome is easy to misread. For
 * a run that selected no tests, the log is searched first for Playwright's own refusal, and only
 * without one is the project tree walked for focused tests. For a step without a report, the text
 * depends on the runtime and exit code, and is withheld when a missing config file already
 * explains the failure. No state is kept between calls.
 */
#include "runner/failure_hints.h"

#include <sys/stat.h>

#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/file_io.h"
#include "common/js_trim.h"
#include "common/utf8.h"

namespace runner {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kForbidOnlyLines[] = {
    "  Playwright refused to run: a focused test exists and the project config sets",
    "  `forbidOnly` (usually `forbidOnly: !!process.env.CI`). ombrix sets CI=true for",
    "  every run, so that option is active here even though you are not in CI.",
    "  With playwright-bdd, an `@only` tag on a scenario generates `test.only(...)`.",
    "  Remove the tag, or set CI=false for this project's environment.",
};

constexpr std::string_view kFocusedHead = "  No tests were selected, and a focused test exists in this project:";
constexpr std::string_view kFocusedTail[] = {
    "  Playwright runs only focused tests, and applies the filter first, so any",
    "  filter that does not match the focused test selects nothing. With",
    "  playwright-bdd, an `@only` tag on a scenario generates `test.only(...)`.",
    "  Remove the tag, or run without a filter.",
};

// Compared with a folder's bare name at any depth below the project folder. The project folder
// itself is searched whatever it is called.
constexpr std::string_view kSkippedFolders[] = {".git", "_archive", "node_modules", "test-results",
                                                "playwright-report"};
constexpr std::string_view kSpecSuffixes[] = {".spec.js", ".spec.ts", ".test.js", ".test.ts"};

bool is_spec_file(std::string_view name) {
  // Each suffix is eight characters long, so a shorter name cannot match.
  if (name.size() <= 7) return false;
  for (const auto suffix : kSpecSuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

bool is_skipped_folder(std::string_view name) {
  for (const auto skipped : kSkippedFolders) {
    if (name == skipped) return true;
  }
  return false;
}

// The number of the first line, outside comments, that focuses a test.
std::optional<std::size_t> focused_line(std::string_view text) {
  std::size_t number = 0;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // Counted before any line is skipped, so the number is the line's place in the file, starting
    // at 1.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = common::js_trim_start(line);
    // Only the start of the line is looked at, which covers `//` lines and the starred lines
    // inside a block comment. A `test.only(` in a comment after code on the same line still counts
    // as a hit.
    if (line.starts_with("//") || line.starts_with("*")) continue;
    // Both forms are needed: "test.describe.only(" does not contain "test.only(".
    if (line.find("test.only(") != std::string_view::npos ||
        line.find("test.describe.only(") != std::string_view::npos) {
      return number;
    }
  }
  return std::nullopt;
}

std::string relative_text(const fs::path& file, const fs::path& root) {
  const fs::path rel = file.lexically_relative(root);
  // The empty check must come first, because an empty path has no first part to read. A file
  // outside the root is shown by its full path, while /p/tests/a.spec.ts under /p becomes
  // tests/a.spec.ts.
  if (rel.empty() || *rel.begin() == "..") return file.string();
  return rel.string();
}

}  // namespace

std::optional<std::string> forbid_only_hint(std::string_view log) {
  // The needle is lower case to suit the lowered log, so Playwright's `forbidOnly` matches in any
  // capitalisation.
  if (common::to_lower(log).find("forbidonly") == std::string::npos) return std::nullopt;
  std::string hint = "\n";
  for (const auto line : kForbidOnlyLines) {
    hint.append(line);
    hint += '\n';
  }
  return hint;
}

std::optional<std::string> focused_test_hint(const fs::path& project_dir) {
  std::vector<fs::path> stack{project_dir};
  // Folders already taken, by device and inode, so that links leading back into the tree
  // are not searched again.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<std::string> hits;
  std::size_t files_read = 0;
  // With the limit at 3999, the test turns true once the 4000th file has been counted. It is
  // checked in both loops, so a single large folder cannot exceed the bounds.
  const auto done = [&] { return hits.size() >= kMaxFocusedHits || files_read > kMaxSpecFilesRead; };

  while (!stack.empty() && !done()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    // stat follows links, so a link and its target share one device and inode and only the first
    // to be taken is searched. A folder that cannot be examined is passed over.
    if (::stat(folder.c_str(), &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second) continue;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator() && !done(); it.increment(ec)) {
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      std::error_code type_ec;
      // Folders are sorted out before names are tested, so a folder called x.spec.ts is searched
      // and not read as a file.
      if (it->is_directory(type_ec)) {  // links followed
        if (!is_skipped_folder(name)) stack.push_back(path);
        continue;
      }
      if (type_ec || !is_spec_file(name)) continue;
      // Counted before the read, so files that turn out unreadable or not valid UTF-8 also use up
      // the limit.
      ++files_read;
      auto bytes = common::read_file(path);
      if (!bytes.ok() || !common::is_valid(*bytes)) continue;
      if (const auto line = focused_line(*bytes)) {
        // Each file gives one hit at most, its first focused line. Hits keep the order of the
        // walk, which is not sorted.
        hits.push_back(relative_text(path, project_dir) + ":" + std::to_string(*line));
      }
    }
  }
  if (hits.empty()) return std::nullopt;

  std::string hint = "\n";
  hint.append(kFocusedHead);
  hint += '\n';
  for (const auto& hit : hits) {
    hint += "    ";
    hint += hit;
    hint += '\n';
  }
  for (const auto line : kFocusedTail) {
    hint.append(line);
    hint += '\n';
  }
  return hint;
}

std::string missing_report_hint(config::Runtime runtime, std::optional<std::int32_t> exit_code) {
  // Completes the sentence in either text: exit code 1 gives "exited with code 1".
  const std::string exit_text =
      exit_code ? "exited with code " + std::to_string(*exit_code) : std::string("ended without an exit code");
  std::vector<std::string> lines;
  if (runtime == config::Runtime::kPython) {
    lines = {
        "  ombrix found no readable JUnit XML report for this step (pytest " + exit_text + "),",
        "  so its results are unknown and the step counts as failed.",
        "  ombrix passes --junitxml to pytest and reads the file it names; the log above",
        "  says why pytest did not write it.",
    };
  } else {
    // The advice follows how the report is found: a reporter with its own outputFile ignores the
    // variable ombrix sets, so the file ombrix looks for is not written.
    lines = {
        "  ombrix found no readable Playwright JSON report for this step (Playwright " + exit_text + "),",
        "  so its results are unknown and the step counts as failed.",
        "  ombrix reads the report of a `json` reporter without its own outputFile: it sets",
        "  PLAYWRIGHT_JSON_OUTPUT_NAME, which Playwright applies only to that one. A `json`",
        "  reporter with an outputFile writes to its own file instead, and with no `json`",
        "  reporter nothing is written. Add ['json'] to the config's reporter list; one with",
        "  an outputFile can stay beside it. An npm script that passes --reporter replaces",
        "  that list, so it needs json there too, e.g. --reporter=list,json.",
    };
  }
  std::string hint = "\n";
  for (const auto& line : lines) {
    hint += line;
    hint += '\n';
  }
  return hint;
}

std::optional<std::string> missing_report_hint_for(const RunConfig& step, config::Runtime runtime,
                                                   std::optional<std::int32_t> exit_code) {
  if (runtime != config::Runtime::kPython && step.config) {
    std::error_code ec;
    // A path that cannot be examined counts as missing and also gives no hint. An absolute config
    // path replaces the project folder in the join, so it is checked as written.
    if (!fs::exists(step.project_dir / *step.config, ec)) return std::nullopt;
  }
  return missing_report_hint(runtime, exit_code);
}

void append_no_tests_hint(std::string& log, const fs::path& project_dir) {
  auto hint = forbid_only_hint(log);
  // The forbid-only text goes first because the log itself names that cause, and it spares the
  // folder walk.
  if (!hint) hint = focused_test_hint(project_dir);
  // The whole hint is compared. The forbid-only text contains `forbidOnly` itself, so a second
  // call on the same log builds the same text, finds it and adds nothing. A focused-test hint is
  // recognised only if it lists the same hits in the same order.
  if (hint && log.find(*hint) == std::string::npos) log += *hint;
}

}  // namespace runner
