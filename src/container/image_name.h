// How per-version project images are named: the code version of a project folder (git's
// abbreviated commit when the work tree is clean, else a digest of the folder's files), the
// ignore patterns that keep dependency and report folders out of both the digest and the
// build context, the image version (the code version plus what is baked into the image)
// and the image reference "ombrix-qx-<folder>-<path digest>:<version>".
//
// The version and git queries read the disk and run git (each limited to 60 s), so they
// block; the rest is pure. Nothing here fails. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace container {

// The repository prefix every project image shares ("ombrix-" and the marker "qx").
inline constexpr std::string_view kRepoPrefix = "ombrix-qx-";

// The exclusions of `runtime`, one per line, each line ending in a newline.
std::string dockerignore_for(std::string_view runtime);
// The non-empty lines of dockerignore_for.
std::vector<std::string> ignore_patterns(std::string_view runtime);
// Whether one name (a single path component) matches any pattern: "x*" is a prefix,
// "*x" a suffix, anything else the whole name; byte for byte, case-sensitive.
bool is_ignored(std::string_view name, const std::vector<std::string>& patterns);

// The first 8 of the 16 lowercase hex digits of the FNV-1a hash of the text's bytes.
std::string short_digest(std::string_view text);
// A docker name component: ASCII lowercase letters, digits and "." stay, everything else
// becomes "-"; a run of separators holding a "." becomes one "-"; "-" and "." trimmed from
// both ends; an empty result is "project".
std::string sanitise(std::string_view text);

// "ombrix-qx-<sanitised last name>-<short digest of the path text>".
std::string image_repository(const std::filesystem::path& project);
// The repository name images had before 1.7.0 (another hash multiplier, no 16-digit fill).
std::string legacy_repository(const std::filesystem::path& project);
// image_repository, ":" and the sanitised version.
std::string project_image_tag(const std::filesystem::path& project, std::string_view version);

// The code version, "-" and the short digest of the baked command joined by spaces when
// one is given, then "-bun" for a bun-managed project of any runtime but "python".
std::string image_version(std::string code_version, const std::optional<std::vector<std::string>>& baked,
                          std::string_view runtime, std::string_view package_manager);

// git --no-optional-locks <args> in the folder: its standard output when it exits 0 within
// 60 s, else nothing.
std::optional<std::string> git_stdout(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The commit form when git reports no relevant change, else "c-" and the 16-digit content
// digest; nothing when the folder has no readable file outside the ignore patterns.
// `skip`, when it lies inside the project, is neither read nor counted as a change: a run
// history kept there holds a live database, whose locks a read-and-close in this process
// would drop, and it changes with every run.
std::optional<std::string> project_version(const std::filesystem::path& project,
                                           const std::filesystem::path& skip = {});

}  // namespace container
