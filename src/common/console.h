// Console lines. Each call writes one whole line with a single write(2), so lines of
// different threads never interleave. Start-up lines use `labelled`: two spaces, the
// label padded to a 12-character column, then the value.
#pragma once

#include <string>
#include <string_view>

namespace common {

inline constexpr std::size_t kLabelWidth = 12;

void out_line(std::string_view line);  // standard output
void err_line(std::string_view line);  // standard error
// Text exactly as given (no line feed added), in one write when the descriptor takes it.
void out_text(std::string_view text);
void err_text(std::string_view text);

// "  Storage:    sqlite" for ("Storage:", "sqlite").
std::string labelled(std::string_view label, std::string_view value);

// A rule of `n` heavy horizontal lines (U+2501), as the console reports draw them.
std::string heavy_rule(std::size_t n);

}  // namespace common
