/*
 * Keeps the dashboard's run slots, waiting queue, report activations and id source consistent
 * while several threads use them. A run is either registered among the active runs, where the
 * concurrency limit is tested, or appended to the queue, which is then written to disk. Tests and
 * the changes that depend on them share one hold of the lock, so two callers cannot both take the
 * last place. The free functions at the end turn raw settings into usable limits and match runs
 * and projects.
 */
#include "dashboard/app_state.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "adapters/adapters.h"
#include "common/console.h"
#include "common/file_io.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "config/paths.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "container/image_name.h"

namespace dashboard {

RunTools::RunTools()
    : adapter_for([](const std::filesystem::path& project) { return adapters::adapter_for_project(project); }),
      executor_for([](const std::filesystem::path& project, const std::filesystem::path& out_dir,
                      const container::SetupLog& log) { return container::for_run(project, out_dir, log); }),
      code_version_for([](const std::filesystem::path& project, const std::filesystem::path& report_dir) {
        return container::project_version(project, report_dir);
      }) {}

void AppState::cleanup_expired() {
  // The settings are loaded before the lock is taken, so a slow file read does not hold up other
  // users of the activation map.
  const auto doc = settings->load_velmora(project_dir);
  const auto ttl = report_ttl(doc.project_settings.report_ttl_secs);
  activated_reports.with([&](auto& reports) {
    const auto now = clock->steady();
    std::erase_if(reports, [&](const auto& entry) {
      // An activation instant later than now counts as age zero. Ages are cut to whole seconds:
      // with a TTL of 300, a report 299.9 s old stays and one 300 s old goes.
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
  // An unset variable is a null pointer, from which no std::string may be built, so it is passed
  // on as nullopt.
  return max_concurrent_runs_from(raw ? std::optional<std::string>(raw) : std::nullopt);
}

std::string AppState::begin_run(const QueuedRun& run) {
  const auto now = clock->steady();
  // No limit is tested here, so this can take the active runs past the maximum; these slots still
  // count in at_capacity and try_begin_run.
  active_runs.with([&](auto& runs) { runs.push_back({run.id, run.workflow, run.config, run.project, run.env, now}); });
  return run.id;
}

void AppState::end_run(std::string_view id) {
  active_runs.with([&](auto& runs) { std::erase_if(runs, [&](const ActiveRun& r) { return r.id == id; }); });
}

bool AppState::at_capacity() const {
  // The answer may be out of date once the lock is released. To take a slot, rely on
  // try_begin_run, not on this test followed by begin_run.
  return active_runs.with([](const auto& runs) { return runs.size() >= effective_max_concurrent_runs(); });
}

AppState::SlotAnswer AppState::try_begin_run(const QueuedRun& run, bool refuse_same_run) {
  const auto now = clock->steady();
  return active_runs.with([&](auto& runs) {
    // The whole list is searched before the limit is tested, so a repeated run is reported as
    // already running even when all slots are taken.
    for (const auto& active : runs) {
      if (refuse_same_run && same_target(active, run)) return SlotAnswer::kAlreadyRunning;
    }
    if (runs.size() >= effective_max_concurrent_runs()) return SlotAnswer::kAtCapacity;
    runs.push_back({run.id, run.workflow, run.config, run.project, run.env, now});
    return SlotAnswer::kStarted;
  });
}

std::vector<QueuedRun> AppState::active_as_queue_entries() const {
  const auto now = clock->steady();
  return active_runs.with([&](const auto& runs) {
    std::vector<QueuedRun> out;
    out.reserve(runs.size());
    for (const auto& r : runs) {
      QueuedRun q;
      q.id = r.id;
      q.workflow = r.workflow;
      q.config = r.config;
      q.project = r.project;
      q.env = r.env;
      q.status = "running";
      // now was read before the lock, so a run registered in between can have a later start. It
      // shows 0 seconds; a negative count would wrap to a huge unsigned value.
      const auto elapsed = now > r.started ? now - r.started : common::Clock::SteadyTime::duration{};
      q.elapsed_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
      out.push_back(std::move(q));
    }
    return out;
  });
}

AppState::QueueAnswer AppState::enqueue_capped(QueuedRun run, SameRun same) {
  const auto answer = queue.with([&](auto& entries) {
    std::size_t user_entries = 0;
    for (const auto& e : entries) {
      const bool dup = same == SameRun::kAllFour ? same_target(e, run) : e.workflow == run.workflow && e.env == run.env;
      if (dup) return QueueAnswer::kDuplicate;
      // Scheduled entries take part in the duplicate test but use up no place: with a cap of 5,
      // four user entries and three scheduled ones still leave room for one more.
      if (!e.schedule_id) ++user_entries;
    }
    if (user_entries >= kQueueCap) return QueueAnswer::kFull;
    entries.push_back(std::move(run));
    return QueueAnswer::kQueued;
  });
  // Called only after the lock is released, because save_queue takes the queue lock itself.
  if (answer == QueueAnswer::kQueued) save_queue();
  return answer;
}

void AppState::enqueue(QueuedRun run) {
  queue.with([&](auto& entries) { entries.push_back(std::move(run)); });
  save_queue();
}

void AppState::save_queue() {
  // The lock is held until the file is written, so of two savers the later one writes the newer
  // queue and an older state cannot overwrite it.
  queue.with([&](const auto& entries) {
    if (auto made = common::create_private_dirs(report_dir); !made.ok()) {
      common::err_line("  Failed to ensure queue dir: " + made.error().to_string());
      return;
    }
    common::Json list = common::Json::array();
    for (const auto& e : entries) list.push_back(to_json(e));
    std::string text;
    // If serializing throws, the function returns before writing: the file keeps its earlier
    // content and the entries stay queued in memory.
    try {
      text = common::pretty(list);
    } catch (const std::exception& e) {
      common::err_line(std::string("  Failed to serialize run queue: ") + e.what());
      return;
    }
    const auto path = report_dir / kQueueFile;
    common::WriteOptions options;
    options.atomic = true;
    if (auto written = common::write_file(path, text, options); !written.ok()) {
      common::err_line("  Failed to write " + path.string() + ": " + written.error().to_string());
    }
  });
}

std::int64_t AppState::unique_millis() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall().time_since_epoch()).count();
  std::int64_t last = last_id_millis_.load();
  std::int64_t next = 0;
  do {
    // With last at 1000 and the clock also at 1000 this gives 1001; if the clock then falls back
    // to 900, the next call gives 1002. A failed exchange reloads last, so the value is worked out
    // again.
    next = std::max<std::int64_t>(now, last + 1);
  } while (!last_id_millis_.compare_exchange_weak(last, next));
  return next;
}

void AppState::reserve_ids_after(const std::vector<QueuedRun>& entries) {
  for (const auto& e : entries) {
    std::string_view id = e.id;
    for (std::string_view prefix : {"manual_", "webhook_", "retry_"}) {
      if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
    }
    // Ids of any other form are skipped. The digits-only test also means std::stoi below cannot
    // meet text it fails to parse.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::int64_t millis = 0;
    if (id.size() == 17) {
      // %Y%m%d%H%M%S%3f, read as UTC.
      const auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(id.substr(at, n))); };
      const std::chrono::year_month_day day{std::chrono::year(num(0, 4)), std::chrono::month(num(4, 2)),
                                            std::chrono::day(num(6, 2))};
      // Seventeen digits need not form a real calendar day, and such an id is ignored.
      if (!day.ok()) continue;
      const auto at = std::chrono::sys_days(day) + std::chrono::hours(num(8, 2)) + std::chrono::minutes(num(10, 2)) +
                      std::chrono::seconds(num(12, 2)) + std::chrono::milliseconds(num(14, 3));
      millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    } else if (std::from_chars(id.data(), id.data() + id.size(), millis).ec != std::errc()) {
      continue;
    }
    // Only ever raises the source. A failed exchange reloads last, and the loop ends once another
    // thread has moved it to this time or beyond.
    for (std::int64_t last = last_id_millis_.load();
         millis > last && !last_id_millis_.compare_exchange_weak(last, millis);) {
    }
  }
}

bool same_target(const ActiveRun& a, const QueuedRun& b) {
  return a.workflow == b.workflow && a.config == b.config && a.project == b.project && a.env == b.env;
}

bool same_target(const QueuedRun& a, const QueuedRun& b) {
  return a.workflow == b.workflow && a.config == b.config && a.project == b.project && a.env == b.env;
}

std::chrono::seconds report_ttl(const std::optional<std::uint32_t>& report_ttl_secs) {
  if (!report_ttl_secs) return std::chrono::seconds(300);
  // A setting of 10 becomes 60 and one of 7200 becomes 3600.
  return std::chrono::seconds(std::clamp<std::uint32_t>(*report_ttl_secs, 60, 3600));
}

std::uint64_t max_concurrent_runs_from(const std::optional<std::string>& value) {
  if (!value) return 1;
  std::string_view v = common::js_trim(*value);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return 1;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be consumed: " +4 " gives 4, while "4x", "++4", "-2" and a number too
  // large for 64 bits give 1. Zero also gives 1, since a limit of 0 would let no run start through
  // try_begin_run.
  if (ec != std::errc() || end != v.data() + v.size() || n == 0) return 1;
  return n;
}

std::optional<std::string> find_current_project(const config::RunnerConfig& config,
                                                const std::filesystem::path& project_dir) {
  const auto resolved = config::node_resolve(project_dir);
  for (const auto& entry : config.projects) {
    // Both sides are resolved the same way, so different spellings of one folder can match. A
    // folder merely inside an entry's folder does not.
    if (config::node_resolve(entry.path).compare(resolved) == 0) return entry.name;
  }
  return std::nullopt;
}

}  // namespace dashboard
