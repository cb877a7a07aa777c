/*
 * Serves the metrics settings forms and the Prometheus page. Saving and testing both pass the form
 * through build_config, which merges it with the stored entry, so a test tries the same values a
 * save would store. The save keeps the settings lock across its load, checks and write; the test
 * stores nothing and takes no lock. The Prometheus page gathers the stored rows and the live run
 * state on the blocking pool and leaves the text to build_exposition.
 */
#include "metrics/metrics_routes.h"

#include <algorithm>
#include <chrono>

#include "common/ascii.h"
#include "common/build_info.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "common/record_table.h"
#include "common/time_text.h"
#include "config/form_fields.h"
#include "config/runner_config_file.h"
#include "config/secrets_config.h"
#include "config/settings.h"
#include "dashboard/admin_gate.h"
#include "dashboard/app_state.h"
#include "dashboard/save_refusal.h"
#include "metrics/influx.h"
#include "metrics/prometheus.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/refusal.h"
#include "secrets/secret_crypto.h"

OMBRIX_SETTINGS_FIELDS(metrics::InfluxInput, config::influxdb_fields<R>());

OMBRIX_SETTINGS_FIELDS(metrics::PrometheusInput, config::prometheus_fields<R>());

OMBRIX_FIELDS(metrics::GrafanaInput,
              std::make_tuple(field("influxdb", &R::influxdb), field("prometheus", &R::prometheus)));

namespace metrics {

using dashboard::ok_answer;
using dashboard::refused_save;
namespace {

using dashboard::AppState;
using net::Response;

constexpr std::string_view kNeedsUrlAndBucket = "InfluxDB needs a URL and a bucket.";
constexpr std::string_view kTestNeedsUrlAndBucket = "InfluxDB URL and bucket are required.";
constexpr std::string_view kReachable = "InfluxDB reachable and writable.";
constexpr std::string_view kTestDidNotRun = "Write test failed to run.";
// A measurement of its own keeps test writes apart from the points of real runs. The line carries
// no time, so the server stamps it on arrival.
constexpr std::string_view kHealthLine = "trv_health,source=ombrix ok=1i";
constexpr std::string_view kDisabledPage = "metrics disabled\n";

// Removes every slash at the end, so "host//" becomes "host" and a text of slashes alone becomes
// empty, which the later checks treat as a missing URL.
std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

// A section missing from the input is also missing from the result, not carried over: a body with
// only "prometheus" yields an entry without InfluxDB and its token.
config::GrafanaConfig build_config(const secrets::Keys& keys, GrafanaInput input,
                                   const std::optional<config::GrafanaConfig>& stored) {
  config::GrafanaConfig built;
  if (input.influxdb) {
    InfluxInput& in = *input.influxdb;
    config::InfluxDbConfig out;
    out.enabled = in.enabled;
    out.url = without_trailing_slashes(common::js_trim(in.url));
    out.org = std::string(common::js_trim(in.org));
    out.bucket = std::string(common::js_trim(in.bucket));
    if (config::keeps_stored_secret(in.token)) {
      // The stored token goes only to the server it was given for.
      const auto* old = stored && stored->influxdb ? &*stored->influxdb : nullptr;
      // Both URLs are compared trimmed and without end slashes, so "host/" and "host" count as the
      // same server. For a different server the token stays empty until a new one is entered.
      if (old && without_trailing_slashes(common::js_trim(old->url)) == out.url) out.token = old->token;
    } else {
      // A missing token took the branch above, so the optional holds a value here.
      out.token = secrets::encrypt_secret(keys, common::js_trim(*in.token));
    }
    built.influxdb = std::move(out);
  }
  if (input.prometheus) built.prometheus = config::PrometheusConfig{input.prometheus->enabled};
  if (stored) built.last_push = stored->last_push;
  return built;
}

net::Async<Response> api_get_config(dashboard::Call<> call) {
  dashboard::admin::StateView read = [](const AppState& s) -> std::optional<common::Json> {
    const auto cfg = s.settings->load_runner_config(s.state_root);
    if (!cfg.grafana) return std::nullopt;
    return to_json(cfg.grafana->masked());
  };
  co_return dashboard::admin::read_state(*call.state, read);
}

net::Async<Response> api_set_config(dashboard::Call<net::JsonObject<GrafanaInput>> call) {
  auto answer = [](const AppState& s, GrafanaInput& input) -> Response {
    // Taken before the load, so that a push recording its outcome at the same moment cannot slip
    // between load and save and have its last_push overwritten.
    auto lock = s.settings->config_write();
    config::RunnerConfig cfg = s.settings->load_runner_config(s.state_root);
    config::GrafanaConfig built = build_config(*s.keys, std::move(input), cfg.grafana);
    // Only an enabled InfluxDB section is checked; a half-filled one can be saved while it is
    // switched off.
    if (built.influxdb && built.influxdb->enabled) {
      if (built.influxdb->url.empty() || built.influxdb->bucket.empty()) return refused_save(kNeedsUrlAndBucket);
      if (!common::has_http_scheme(common::js_trim(built.influxdb->url))) return refused_save(kBadUrl);
    }
    // The masked copy for the answer must be made before the next line moves the entry away.
    const config::GrafanaConfig shown = built.masked();
    cfg.grafana = std::move(built);
    auto saved = s.settings->save_runner_config(s.state_root, cfg);
    if (!saved.ok()) return dashboard::save_refusal(saved.error());
    return dashboard::saved_settings(kSaved, "grafana", to_json(shown));
  };
  co_return dashboard::admin::form_answer(*call.state, call.body.value, answer);
}

// The enabled flag is not looked at, so a connection can be tried before it is switched on. A form
// that sends the mask is tested with the stored token, provided the URL is unchanged.
net::Async<Response> api_test(dashboard::Call<net::JsonObject<GrafanaInput>> call) {
  auto answer = [](const AppState& s, GrafanaInput& input) -> Response {
    const config::GrafanaConfig built =
        build_config(*s.keys, std::move(input), s.settings->load_runner_config(s.state_root).grafana);
    if (!built.influxdb || built.influxdb->url.empty() || built.influxdb->bucket.empty()) {
      return ok_answer(200, false, kTestNeedsUrlAndBucket);
    }
    const std::string token =
        built.influxdb->token.empty() ? "" : secrets::decrypt_secret(*s.keys, built.influxdb->token);
    const auto written = metrics::influx_write(*built.influxdb, token, kHealthLine);
    // A failed write is a result of the test, not of the route, so it is answered with status 200,
    // a false success flag and the error text.
    if (!written.ok()) return ok_answer(200, false, written.error().to_string());
    return ok_answer(200, true, kReachable);
  };
  auto answered = dashboard::admin::form_answer(*call.state, call.body.value, answer);
  // Server errors, such as an exception inside the answer, are turned into an ordinary failed test
  // result. Lower statuses, refusals included, pass through unchanged.
  if (answered.status >= 500) co_return ok_answer(200, false, kTestDidNotRun);
  co_return answered;
}

net::Async<Response> api_metrics(dashboard::Call<> call) {
  // The task holds its own share of the state, which keeps it alive while the work runs on another
  // thread.
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto work = [state]() -> Response {
    const auto cfg = state->settings->load_runner_config(state->state_root);
    if (!cfg.grafana || !cfg.grafana->prometheus || !cfg.grafana->prometheus->enabled) {
      return Response::text(404, std::string(kDisabledPage), "text/plain; charset=utf-8");
    }
    auto rows = state->storage->load_run_summaries();
    ::metrics::PageContext context;
    context.project = state->current_project.value_or("-");
    context.version = common::full_version();
    state->run_state.with([&](const dashboard::RunState& run) {
      const auto* running = std::get_if<dashboard::RunRunning>(&run);
      if (!running) return;
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(state->clock->steady() - running->started);
      // The run's start is kept on the steady clock, which has no calendar meaning, so the Unix
      // start time is the wall time minus the elapsed seconds: at 1000 with 40 s elapsed it is
      // 960. Both parts are cut to whole seconds, so the value can differ by one between two
      // requests.
      const long long now = common::time_text::unix_seconds(state->clock->wall());
      context.running =
          ::metrics::RunningRun{running->workflow_name.value_or(""), running->env.value_or(""), now - elapsed.count()};
    });
    // When the rows cannot be loaded the page is still answered with 200: build and progress are
    // shown, and the workflow families have no samples.
    const std::vector<report::RunSummary> none;
    const std::string page = ::metrics::build_exposition(rows.ok() ? *rows : none, context);
    return Response::text(200, page, std::string(::metrics::kContentType));
  };
  co_return co_await net::on_blocking_pool(std::move(work));
}

}  // namespace metrics
