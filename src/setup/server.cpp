/*
 * Answers the setup wizard's requests. `router` moves its arguments into one shared state, binds
 * the route rows to it together with the token gate, and wraps the result in the body limit and
 * the outer response shape. A guarded request has to pass `check_token` before its handler runs.
 * The path check looks at the file system through `check_path` and reports a missing folder as a
 * normal result, not as an error.
 */
#include "setup/server.h"

#include <sys/stat.h>

#include <memory>
#include <utility>

#include "adapters/adapters.h"
#include "common/build_info.h"
#include "common/env.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "common/password.h"
#include "common/record_table.h"
#include "common/utf8.h"
#include "config/paths.h"
#include "dashboard/info_routes.h"
#include "executor/capabilities.h"
#include "net/blocking.h"
#include "net/json_body.h"
#include "net/query.h"
#include "net/shape.h"
#include "net/ui_routes.h"
#include "runner/config_discovery.h"
#include "setup/submission.h"

OMBRIX_FIELDS(setup::ValidatePathQuery, std::make_tuple(field("path", &R::path)));

OMBRIX_WRITTEN_FIELDS(setup::ValidatePathOut,
                      std::make_tuple(field("ok", &R::ok), field("resolved", &R::resolved), field("exists", &R::exists),
                                      field("hasPackageJson", &R::has_package_json), field("detected", &R::detected),
                                      field("configsWithoutJsonReporter", &R::configs_without_json_reporter)));

OMBRIX_WRITTEN_FIELDS(setup::Refused, std::make_tuple(field("ok", &R::ok), field("error", &R::error)));

namespace setup {
namespace {

using net::Gate;
using net::Request;
using net::Response;
using net::Runs;

// Registration order. Every row runs on the blocking pool but those that answer from memory.
const SetupRoute kRoutes[] = {
    {"GET", "/", net::ui_react_shell<SetupState, SetupCaller>, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/setup", net::ui_react_shell<SetupState, SetupCaller>, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/static/assets/{filename}", net::ui_asset<SetupState, SetupCaller>, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/favicon.svg", net::ui_favicon<SetupState, SetupCaller>, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/favicon.ico", net::ui_favicon_probe<SetupState, SetupCaller>, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/api/mode", api_mode, Gate::kAnyone},
    {"GET", "/api/setup/validate-path", validate_path, Gate::kTokenHolder},
    {"POST", "/api/setup", post_setup, Gate::kTokenHolder},
};

// An empty configured token matches nothing: without that test an empty header would compare equal
// to it and open the guarded routes. A request without the header fails before any comparison.
bool token_matches(const SetupState& state, const net::Headers& headers) {
  const auto sent = headers.get(kTokenHeader);
  return sent && !state.token.empty() && common::constant_time_equal(*sent, state.token);
}

// An empty result lets the request through; for open rows that is decided before the header is
// looked at.
std::optional<Response> check_token(SetupState& state, const net::Headers& headers, Gate gate) {
  if (gate == Gate::kAnyone || token_matches(state, headers)) return std::nullopt;
  return err(403, kBadToken);
}

// The token check reads nothing but the state: it always runs where the row runs.
std::optional<net::Admission<SetupCaller>> check_token_here(SetupState& state, const net::Headers& headers, Gate gate) {
  return net::admission_of<SetupCaller>(check_token(state, headers, gate));
}

// Follows links, so a link to nothing counts as absent. Any other failure of the call, such as a
// parent folder that may not be searched, reads as absent too.
bool has_metadata(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::span<const SetupRoute> setup_table() { return kRoutes; }

net::Handler router(std::filesystem::path root, std::shared_ptr<const secrets::Keys> keys,
                    std::shared_ptr<config::Settings> settings, std::string token, std::function<void()> stop) {
  // Filled completely before the rows are bound to it, and shared, so the state can outlive this
  // call.
  auto state = std::make_shared<SetupState>();
  state->root = std::move(root);
  state->keys = std::move(keys);
  state->settings = std::move(settings);
  state->token = std::move(token);
  state->stop.set(std::optional<std::function<void()>>(std::move(stop)));
  auto table = std::make_shared<net::Router>(&net::not_found, &net::method_fallback);
  net::add_rows(*table, state, setup_table(), net::GateCheck<SetupState, SetupCaller>{&check_token, &check_token_here});
  // The router is innermost, then the body limit, then the shape, so an answer given by the limit
  // passes through the shape as well.
  return net::express_shape(net::with_json_body_limit(net::Router::handler(table), net::kLauncherJsonBodyLimit));
}

// The first bun probe runs the program.
net::Async<Response> api_mode(SetupCall<>) {
  common::SortedJson j = dashboard::mode_json("setup");
  j["bun"] = executor::is_bun_available();
  j["bun_in_container"] = dashboard::runs_use_built_images(common::var);
  co_return Response::json(200, common::compact(j));
}

ValidatePathOut check_path(std::string_view trimmed_path) {
  ValidatePathOut out;
  const std::filesystem::path resolved = config::node_resolve(std::filesystem::path(std::string(trimmed_path)));
  // A file name may hold bytes that are not UTF-8, which JSON text cannot carry. Only the reported
  // text is decoded; the probes below use the path as resolved.
  out.resolved = common::decode_lossy(resolved.string());
  out.exists = has_metadata(resolved);
  // This and the two probes below depend on `exists`, so a missing folder yields false, no runtime
  // and an empty list without a look inside it.
  out.has_package_json = out.exists && has_metadata(resolved / "package.json");
  if (out.exists) out.detected = adapters::detect_runtime(resolved);
  if (out.exists) out.configs_without_json_reporter = runner::configs_without_json_reporter(resolved);
  return out;
}

net::Async<Response> validate_path(SetupCall<> call) {
  auto query = net::TextQuery<ValidatePathQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  const std::string sent = query->value.path.value_or("");
  // `path` is a view into `sent`, which must stay alive and unchanged until the answer is built.
  const std::string_view path = common::js_trim(sent);
  // A missing parameter, an empty one and one of blanks alone all end here with status 200 and
  // `ok` false, so a caller has to look at the body and not at the status.
  if (path.empty()) {
    co_return Response::json(200, common::compact(common::write_fields(Refused{false, std::string(kPathRequired)})));
  }
  co_return Response::json(200, common::compact(common::write_fields(check_path(path))));
}

}  // namespace setup
