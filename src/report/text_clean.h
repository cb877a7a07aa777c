// Two text clean-ups over regular expressions compiled once per process (on first use,
// under a once-only guard) and then shared read-only by every thread:
//   RE_ANSI_CSI      \x1b\[[0-9;?]*[A-Za-z]           one terminal control sequence
//   RE_RETRY_SUFFIX  (?i)\s*\(retry\s+\d+\)\s*$        a trailing " (retry 2)" marker
// with Unicode \s and \d, and `$` only at the very end of the text. Both functions are
// pure, never fail, and take and give UTF-8 (invalid input bytes become U+FFFD).
#pragma once

#include <string>
#include <string_view>

namespace report {

inline constexpr std::string_view RE_ANSI_CSI = R"(\x1b\[[0-9;?]*[A-Za-z])";
inline constexpr std::string_view RE_RETRY_SUFFIX = R"((?i)\s*\(retry\s+\d+\)\s*$)";

// The text with every match of RE_ANSI_CSI removed, left to right.
std::string strip_ansi(std::string_view text);
// The name without its trailing retry marker (at most one match, anchored at the end).
std::string clean_workflow_name(std::string_view name);

}  // namespace report
