// Small operations every release operation shares. Pure apart from reading the clock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/time_text.h"

namespace release_service {

// UTC, RFC 3339 with exactly three fraction digits and "Z": 2025-03-04T05:06:07.089Z.
std::string now_iso(time_text::TimePoint now);
std::string now_iso();

// Trimmed of JavaScript white space; absent when the input is absent or nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text);

// The folder "_releases/<id>" of a report folder; the id must have passed
// release::is_release_id.
std::filesystem::path release_dir(const std::filesystem::path& report_dir, std::string_view id);

}  // namespace release_service
