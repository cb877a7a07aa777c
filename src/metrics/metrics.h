// The InfluxDB push of stored runs: every stored run (workflow or single test) becomes one
// point of the measurement "trv_run" when the instance's metrics settings enable InfluxDB,
// and the outcome is kept as the settings' `last_push`.
//
// push_run_metrics blocks (one request of at most 10 s), so the pipeline starts it through
// spawn_run_push on the blocking pool; record_last holds the instance settings write lock
// from its load to its save. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "config/settings_fwd.h"
#include "report/saved_run.h"
#include "secrets/keystore.h"

namespace metrics {

// The values of one run: its summary row (identity, counts, duration in milliseconds),
// whether it passed, and its time.
struct RunMetrics {
  report::RunSummary summary;
  bool ok = true;            // no unexpected result
  std::int64_t time_ms = 0;  // the run's timestamp, or the push time when it does not read
};

RunMetrics run_metrics(const report::SavedRun& run, const common::Clock& clock);
// "trv_run,workflow=…,project=…,env=…,ok=… passed=…i,…,duration_ms=…i <time>".
std::string line_of(const RunMetrics& m);

// The stored token is decrypted with `keys`; the settings are read and the outcome recorded
// through `settings`.
void push_run_metrics(const secrets::Keys& keys, config::Settings& settings, const std::filesystem::path& state_root,
                      const report::SavedRun& run, const common::Clock& clock = common::real_clock());
// Starts push_run_metrics as a blocking-pool task and returns at once.
void spawn_run_push(std::shared_ptr<const secrets::Keys> keys, std::shared_ptr<config::Settings> settings,
                    std::filesystem::path state_root, report::SavedRun run);

// Stores {at: now, ok, message} as `last_push` when the settings have a "grafana" entry.
void record_last(config::Settings& settings, const std::filesystem::path& state_root, bool ok,
                 std::optional<std::string> message, const common::Clock& clock = common::real_clock());

}  // namespace metrics
