// Host paths as a run's container sees them: the project folder is mounted (or baked) at
// /work/project and the run's work folder at /work/out. Pure; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace container {

inline constexpr std::string_view kProjectMount = "/work/project";
inline constexpr std::string_view kOutMount = "/work/out";

// Every non-overlapping occurrence of `from`, scanning left to right, replaced by `to`,
// except one directly followed by a letter or digit of any script, "-", "." or "_" (a
// longer name), which stays. An empty `from` changes nothing.
std::string replace_path(std::string_view text, std::string_view from, std::string_view to);

// The project folder's lossy text replaced by /work/project with replace_path.
std::string in_image_path(const std::filesystem::path& project, std::string_view text);

// Both folders rewritten: the pair with the longer host text first (the project folder on
// a tie), so that a work folder inside the project maps to /work/out.
std::string translate(const std::filesystem::path& project, const std::filesystem::path& work, std::string_view text);

}  // namespace container
