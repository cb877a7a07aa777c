/*
 * Turns a stored run into one line of text and sends it to InfluxDB. A push loads the settings,
 * leaves without a trace when InfluxDB is not set up, builds the line through run_metrics and
 * line_of, and then hands the outcome to record_last. The request runs before record_last takes
 * the settings lock, so a slow server does not hold up other writers of the settings.
 */
#include "metrics/metrics.h"

#include <chrono>
#include <cmath>

#include "common/console.h"
#include "common/js_trim.h"
#include "common/time_text.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "metrics/influx.h"
#include "runs/follow_ups.h"
#include "secrets/secret_crypto.h"

namespace metrics {
namespace {

// Whole milliseconds since the epoch, the unit the write request declares for the time at the end
// of the line.
std::int64_t millis(common::time_text::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Line protocol has no empty tag values, so a missing or empty text becomes a dash. The result is
// a reference: the dash is static for that reason, and otherwise the caller's optional must
// outlive the use.
const std::string& or_dash(const std::optional<std::string>& text) {
  static const std::string kDash = "-";
  return text && !text->empty() ? *text : kDash;
}

}  // namespace

RunMetrics run_metrics(const report::SavedRun& run, const common::Clock& clock) {
  RunMetrics m;
  m.summary = run.summary();
  // Flaky and skipped tests leave a run passed; one failed test is enough to clear the flag.
  m.ok = m.summary.failed == 0;
  const auto at = common::time_text::parse_rfc3339(run.timestamp);
  m.time_ms = millis(at ? *at : clock.wall());
  return m;
}

std::string line_of(const RunMetrics& m) {
  const report::RunSummary& s = m.summary;
  std::string workflow = "ad-hoc";
  // The name wins over the workflow field, and an empty text counts as missing. The Prometheus
  // page picks its key in the same order, so both outputs group a run under the same workflow.
  if (s.workflow_name && !s.workflow_name->empty()) {
    workflow = *s.workflow_name;
  } else if (s.workflow && !s.workflow->empty()) {
    workflow = *s.workflow;
  }
  // The field is written with the integer suffix "i", which allows no fraction: 1234.5 is sent as
  // 1235i.
  const long long duration = std::llround(s.duration_ms);
  return "trv_run,workflow=" + metrics::influx_esc(workflow) + ",project=" + metrics::influx_esc(or_dash(s.project)) +
         ",env=" + metrics::influx_esc(or_dash(s.env)) + ",ok=" + (m.ok ? "true" : "false") +
         " passed=" + std::to_string(s.passed) + "i,failed=" + std::to_string(s.failed) +
         "i,flaky=" + std::to_string(s.flaky) + "i,skipped=" + std::to_string(s.skipped) +
         "i,total=" + std::to_string(s.total) + "i,duration_ms=" + std::to_string(duration) + "i " +
         std::to_string(m.time_ms);
}

void push_run_metrics(const secrets::Keys& keys, config::Settings& settings, const std::filesystem::path& state_root,
                      const report::SavedRun& run, const common::Clock& clock) {
  const config::RunnerConfig cfg = settings.load_runner_config(state_root);
  if (!cfg.grafana || !cfg.grafana->influxdb) return;
  const config::InfluxDbConfig& influxdb = *cfg.grafana->influxdb;
  // Leaving here records nothing, so an earlier outcome stays visible in the settings.
  if (!influxdb.enabled || common::js_is_blank(influxdb.url) || common::js_is_blank(influxdb.bucket)) return;
  const std::string token = influxdb.token.empty() ? "" : secrets::decrypt_secret(keys, influxdb.token);
  const auto written = metrics::influx_write(influxdb, token, line_of(run_metrics(run, clock)));
  if (!written.ok()) {
    const std::string text = written.error().to_string();
    common::err_line("[grafana:influx] push failed for run " + run.id + ": " + text);
    record_last(settings, state_root, false, text, clock);
    return;
  }
  record_last(settings, state_root, true, std::nullopt, clock);
}

void spawn_run_push(std::shared_ptr<const secrets::Keys> keys, std::shared_ptr<config::Settings> settings,
                    std::filesystem::path state_root, report::SavedRun run) {
  // The task owns its run, path and shared pointers, because the caller may be gone before it
  // starts.
  runs::launch_detached(false, [keys = std::move(keys), settings = std::move(settings), root = std::move(state_root),
                                run = std::move(run)] {
    try {
      push_run_metrics(*keys, *settings, root, run);
    } catch (...) {
      common::err_line("[grafana:influx] push failed for run " + run.id + ": " +
                       common::exception_text(std::current_exception()));
    }
  });
}

void record_last(config::Settings& settings, const std::filesystem::path& state_root, bool ok,
                 std::optional<std::string> message, const common::Clock& clock) {
  // The lock comes before the load, and the settings are read afresh: they may have changed during
  // the request, and saving the copy from before it would undo that change.
  auto lock = settings.config_write();
  config::RunnerConfig cfg = settings.load_runner_config(state_root);
  if (!cfg.grafana) return;
  cfg.grafana->last_push =
      config::MetricsLastPush{common::time_text::rfc3339_utc(clock.wall()), ok, std::move(message)};
  (void)settings.save_runner_config(state_root, cfg);  // a failed save is printed by the saver
}

}  // namespace metrics
