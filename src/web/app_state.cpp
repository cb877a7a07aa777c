/*
 * Holds the dashboard state's small rules: expiring activated reports, telling whether a run is
 * active, and turning settings or environment text into usable limits. The parsing and clamping
 * are free functions taking plain values; the members fetch the live input and pass it to them.
 */
#include "web/app_state.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "common/js_trim.h"
#include "config/paths.h"
#include "config/velmora_file.h"

namespace web {

void AppState::cleanup_expired() {
  // Settings are loaded before the lock is taken, so the mutex is not held during that work.
  const auto settings = auth::load_velmora(project_dir);
  const auto ttl = report_ttl(settings.project_settings.report_ttl_secs);
  activated_reports.with([&](auto& reports) {
    const auto now = clock->steady();
    std::erase_if(reports, [&](const auto& entry) {
      // An activation later than `now` counts as age zero, not negative. Whole seconds are
      // compared: with a TTL of 300, an age of 299.9 s is kept.
      const auto age = now > entry.second ? now - entry.second : common::Clock::SteadyTime::duration{};
      return std::chrono::duration_cast<std::chrono::seconds>(age) >= ttl;
    });
  });
}

bool AppState::any_run_active() const {
  return active_runs.with([](const auto& runs) { return !runs.empty(); });
}

std::uint64_t AppState::effective_max_concurrent_runs() {
  const char* raw = std::getenv("OMBRIX_MAX_CONCURRENT_RUNS");
  return max_concurrent_runs_from(raw ? std::optional<std::string>(raw) : std::nullopt);
}

std::chrono::seconds report_ttl(const std::optional<std::uint32_t>& report_ttl_secs) {
  if (!report_ttl_secs) return std::chrono::seconds(300);
  // 30 becomes 60 and 7200 becomes 3600.
  return std::chrono::seconds(std::clamp<std::uint32_t>(*report_ttl_secs, 60, 3600));
}

std::uint64_t max_concurrent_runs_from(const std::optional<std::string>& value) {
  if (!value) return 1;
  std::string_view v = auth::js_trim(*value);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return 1;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Parsing must use up the whole text: " +4 " gives 4, while "4x", "-4" and "++4" give 1.
  if (ec != std::errc() || end != v.data() + v.size() || n == 0) return 1;
  return n;
}

std::optional<std::string> find_current_project(const auth::RunnerConfig& config,
                                                const std::filesystem::path& project_dir) {
  const auto resolved = paths::node_resolve(project_dir);
  for (const auto& entry : config.projects) {
    if (paths::node_resolve(entry.path).compare(resolved) == 0) return entry.name;
  }
  return std::nullopt;
}

}  // namespace web
