// The managed block of a project's `.gitignore`: the entries for the files the system
// writes into a project folder (its legacy settings file and copies, env files, the run
// history, the browsers marker), fenced by marker lines.
//
// ensure_gitignore rewrites the file with the block in place of the first older block
// (current, em-dash or legacy markers), drops any further block and stray end markers,
// keeps every other line as it was and the file's line ending (CRLF when its first line
// ends so), appends the block after one blank line when there was none, and then takes
// the files the block ignores out of the git index (never off the disk). A `.gitignore`
// that exists but cannot be read as UTF-8 text is left untouched and reported as the
// write failure, so that the user's own entries are never lost. Blocks its caller; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace git {

inline constexpr std::string_view kBlockBegin = "# >>> ombrix (managed) - do not edit by hand >>>";
inline constexpr std::string_view kBlockEnd = "# <<< ombrix (managed) <<<";
inline constexpr std::string_view kGitignoreWriteFailed = "Failed to write .gitignore";

// The block's lines, markers included, for an env-file name pattern.
std::vector<std::string> managed_block(std::string_view env_pattern);

// The new text of a `.gitignore` whose present text is `current` (none: no file).
std::string rewrite_gitignore(const std::optional<std::string>& current, std::string_view env_pattern);

common::Status ensure_gitignore(const std::filesystem::path& project, std::string_view env_pattern);

}  // namespace git
