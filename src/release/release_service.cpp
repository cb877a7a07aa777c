#include "release/release_service.h"

#include "config/js_trim.h"

namespace release_service {

std::string now_iso(time_text::TimePoint now) {
  return time_text::format_utc(now, "%Y-%m-%dT%H:%M:%S.%3fZ");
}

std::string now_iso() { return now_iso(time_text::TimePoint(time_text::Clock::now())); }

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = auth::js_trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::filesystem::path release_dir(const std::filesystem::path& report_dir, std::string_view id) {
  return report_dir / "_releases" / std::string(id);
}

}  // namespace release_service
