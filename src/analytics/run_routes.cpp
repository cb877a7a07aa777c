#include "analytics/run_routes.h"

#include <fmt/format.h>

#include "net/refusal.h"

namespace analytics {
namespace {

// If-None-Match is compared only when it is visible ASCII, spaces and tabs; any other
// value counts as absent.
std::optional<std::string> if_none_match(const net::Headers& headers) {
  auto value = headers.get("if-none-match");
  if (!value) return std::nullopt;
  for (const char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

net::Response run_list_answer(std::uint16_t status, std::string etag, std::string body) {
  net::Response r;
  r.status = status;
  if (status == 200) r.headers.set("content-type", "application/json");
  r.headers.set("etag", std::move(etag));
  r.headers.set("cache-control", std::string(kRunListCacheControl));
  r.body = std::move(body);
  return r;
}

const std::string& or_empty(const std::optional<std::string>& text) {
  static const std::string kEmpty;
  return text ? *text : kEmpty;
}

}  // namespace

bool fits_header_value(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string run_list_etag(const RunsQuery& query, const std::vector<report::RunSummary>& list) {
  const std::string workflow = query.workflow ? *query.workflow : "all";
  std::string env = "all";
  if (query.env && !query.env->empty()) env = *query.env == kDefaultEnv ? "" : *query.env;
  std::string last_id;
  std::string digits;
  if (!list.empty()) {
    last_id = list.back().id;
    digits = std::string(list.back().has_html_report ? "1" : "0") + (list.back().has_allure_report ? "1" : "0");
  }
  return fmt::format("W/\"{}-{}-{}-{}-{}\"", workflow, env, list.size(), last_id, digits);
}

net::OrRefusal<net::Response> run_list(const dashboard::AppState& state, const RunsQuery& q,
                                       const std::optional<std::string>& tag_given) {
  const storage::RunStorage& storage = *state.storage;
  auto loaded = q.workflow
                    ? storage.load_run_summaries_by_workflow(*q.workflow == kNoWorkflow ? std::string() : *q.workflow)
                    : storage.load_run_summaries();
  if (!loaded.ok()) return net::Refusal::internal(std::string(kFailedToLoadRuns));
  std::vector<report::RunSummary> list = std::move(*loaded);
  if (q.env && !q.env->empty()) {
    const std::string wanted = *q.env == kDefaultEnv ? std::string() : *q.env;
    std::erase_if(list, [&](const report::RunSummary& s) { return or_empty(s.env) != wanted; });
  }
  std::string etag = run_list_etag(q, list);
  // The tag carries query text: a control byte in it cannot go into a header.
  if (!fits_header_value(etag)) return net::Refusal::status(500);
  if (tag_given && *tag_given == etag) return run_list_answer(304, std::move(etag), {});
  return run_list_answer(200, std::move(etag), report::summaries_compact(list));
}

net::Async<net::Response> api_runs(std::shared_ptr<dashboard::AppState> state, net::Request request,
                                   dashboard::PathParams params) {
  auto query = net::TextQuery<RunsQuery>::from_request(request);
  if (!query.ok()) co_return query.error().to_response();
  QueryWork work = [state, q = std::move(query->value), tag = if_none_match(request.headers)] {
    return run_list(*state, q, tag);
  };
  co_return co_await off_pool(std::move(params), std::move(work), kFailedToLoadRuns);
}

net::OrRefusal<net::Response> run_detail(const dashboard::AppState& state, std::string_view id) {
  auto loaded = state.storage->load_run(id);
  if (!loaded.ok()) return net::Refusal::internal(std::string(kFailedToLoadRun));
  if (!*loaded) return net::Refusal::error(404, std::string(kNotFound));
  report::SavedRun run = std::move(**loaded);
  report::without_attachments::strip(run.report.suites);
  return net::Response::json(200, report::to_compact(run));
}

net::Async<net::Response> api_run_detail(std::shared_ptr<dashboard::AppState> state, net::Request,
                                         dashboard::PathParams params) {
  auto id = params.decoded("id");
  if (!id.ok()) co_return id.error().to_response();
  QueryWork work = [state, id = std::move(*id)] { return run_detail(*state, id); };
  co_return co_await off_pool(std::move(params), std::move(work), kFailedToLoadRun);
}

}  // namespace analytics
