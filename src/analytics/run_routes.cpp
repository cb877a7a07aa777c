#include "analytics/run_routes.h"

#include <fmt/format.h>

#include <utility>

#include "analytics/kept_answers.h"
#include "dashboard/app_state.h"
#include "net/content_coding.h"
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

// A JSON answer long enough to be compressed: what gzips_json_answer is asked about before
// the list is made (a list shorter than that is sent as it is, and not kept).
const net::Response kLongJsonAnswer = [] {
  net::Response r = net::Response::json(200, std::string(net::kCompressJsonFrom, ' '));
  return r;
}();

// The compressed run lists last answered, by report folder and tag, so that a list whose
// tag has not changed is not made and compressed again: the tag follows the number of
// listed runs and the newest one, as the clients that send it back rely on.
constexpr std::size_t kKeptLists = 8;
KeptAnswers& kept_lists() {
  static KeptAnswers lists(kKeptLists);
  return lists;
}

// The 200 answer with a kept compressed body, sent as shared bytes.
net::Response gzipped_answer(std::string etag, std::shared_ptr<const std::string> bytes) {
  net::Response r = run_list_answer(200, std::move(etag), {});
  const std::string_view view = *bytes;
  r.shared_body = net::SharedBytes{std::move(bytes), view};
  net::mark_gzipped(r);
  return r;
}

// What a run list request selects and how it may be answered, read once from its query
// and headers.
struct RunListAsk {
  std::optional<std::string> workflow;  // "" for runs without one
  std::optional<std::string> env;       // "" for runs without one
  bool gzip = false;                    // a full answer goes compressed
  std::string kept_key;                 // the report folder the kept answers are found by
};

RunListAsk run_list_ask(const dashboard::AppState& state, const RunsQuery& q,
                        const std::optional<std::string>& accept_encoding) {
  RunListAsk ask;
  if (q.workflow) ask.workflow = *q.workflow == kNoWorkflow ? std::string() : *q.workflow;
  if (q.env && !q.env->empty()) ask.env = *q.env == kDefaultEnv ? std::string() : *q.env;
  ask.gzip = accept_encoding && net::gzips_json_answer(*accept_encoding, kLongJsonAnswer);
  ask.kept_key = state.report_dir.string();
  return ask;
}

// The answer the head of the selection gives alone: a 304, or the compressed answer kept
// for its tag; nothing when the list itself must be made.
std::optional<net::OrRefusal<net::Response>> answer_from_head(const RunsQuery& q, const RunListAsk& ask,
                                                              const storage::RunListHead& head,
                                                              const std::optional<std::string>& tag_given) {
  std::string etag = run_list_head_etag(q, head);
  // The tag carries query text: a control byte in it cannot go into a header.
  if (!fits_header_value(etag)) return net::OrRefusal<net::Response>(net::Refusal::status(500));
  if (tag_given && *tag_given == etag) return run_list_answer(304, std::move(etag), {});
  if (ask.gzip) {
    if (auto kept = kept_lists().find(ask.kept_key, etag)) return gzipped_answer(std::move(etag), std::move(kept));
  }
  return std::nullopt;
}

std::optional<std::string> accept_encoding_of(const net::Request& request) {
  if (auto value = request.headers.get("accept-encoding")) return std::string(*value);
  return std::nullopt;
}

}  // namespace

bool fits_header_value(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string run_list_head_etag(const RunsQuery& query, const storage::RunListHead& head) {
  const std::string workflow = query.workflow ? *query.workflow : "all";
  std::string env = "all";
  if (query.env && !query.env->empty()) env = *query.env == kDefaultEnv ? "" : *query.env;
  std::string digits;
  if (head.count != 0) {
    digits = std::string(head.last_has_html_report ? "1" : "0") + (head.last_has_allure_report ? "1" : "0");
  }
  return fmt::format("W/\"{}-{}-{}-{}-{}\"", workflow, env, head.count, head.last_id, digits);
}

std::string run_list_etag(const RunsQuery& query, const std::vector<report::RunSummary>& list) {
  storage::RunListHead head;
  head.count = list.size();
  if (!list.empty()) {
    head.last_id = list.back().id;
    head.last_has_html_report = list.back().has_html_report;
    head.last_has_allure_report = list.back().has_allure_report;
  }
  return run_list_head_etag(query, head);
}

net::OrRefusal<net::Response> run_list(const dashboard::AppState& state, const RunsQuery& q,
                                       const std::optional<std::string>& tag_given,
                                       const std::optional<std::string>& accept_encoding) {
  const storage::RunStorage& storage = *state.storage;
  const RunListAsk ask = run_list_ask(state, q, accept_encoding);

  // The tag from the head of the selection: a 304, or the compressed answer kept for it,
  // without loading the list.
  if (tag_given || ask.gzip) {
    auto head = storage.load_run_list_head(ask.workflow, ask.env);
    if (!head.ok()) return net::Refusal::internal(std::string(kFailedToLoadRuns));
    if (auto answer = answer_from_head(q, ask, *head, tag_given)) return std::move(*answer);
  }

  auto loaded = ask.workflow ? storage.load_run_summaries_by_workflow(*ask.workflow) : storage.load_run_summaries();
  if (!loaded.ok()) return net::Refusal::internal(std::string(kFailedToLoadRuns));
  std::vector<report::RunSummary> list = std::move(*loaded);
  if (ask.env) std::erase_if(list, [&](const report::RunSummary& s) { return or_empty(s.env) != *ask.env; });
  std::string etag = run_list_etag(q, list);
  if (!fits_header_value(etag)) return net::Refusal::status(500);
  if (tag_given && *tag_given == etag) return run_list_answer(304, std::move(etag), {});
  net::Response answer = run_list_answer(200, etag, report::summaries_compact(list));
  if (ask.gzip && net::gzips_json_answer(*accept_encoding, answer)) {
    auto packed = net::gzip_json_body(answer.body);
    if (!packed) return answer;  // sent as it is (the outer step tries once more)
    auto bytes = std::make_shared<const std::string>(std::move(*packed));
    kept_lists().keep(ask.kept_key, etag, bytes);
    return gzipped_answer(std::move(etag), std::move(bytes));
  }
  return answer;
}

std::optional<net::Response> run_list_from_memory(const dashboard::Call<>& call) {
  auto query = net::TextQuery<RunsQuery>::from_request(call.request);
  if (!query.ok()) return std::nullopt;
  const std::optional<std::string> tag = if_none_match(call.request.headers);
  const RunListAsk ask = run_list_ask(*call.state, query->value, accept_encoding_of(call.request));
  if (!tag && !ask.gzip) return std::nullopt;
  const auto head = call.state->storage->known_run_list_head(ask.workflow, ask.env);
  if (!head) return std::nullopt;
  auto answer = answer_from_head(query->value, ask, *head, tag);
  if (!answer || !answer->ok()) return std::nullopt;
  return std::move(**answer);
}

net::Async<net::Response> api_runs(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<RunsQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  QueryWork work = [state, q = std::move(query->value), tag = if_none_match(call.request.headers),
                    accept_encoding = accept_encoding_of(call.request)] {
    return run_list(*state, q, tag, accept_encoding);
  };
  co_return query_answer(work, kFailedToLoadRuns);
}

net::OrRefusal<net::Response> run_detail(const dashboard::AppState& state, std::string_view id) {
  auto loaded = state.storage->load_run(id);
  if (!loaded.ok()) return net::Refusal::internal(std::string(kFailedToLoadRun));
  if (!*loaded) return net::Refusal::error(404, std::string(kNotFound));
  report::SavedRun run = std::move(**loaded);
  report::without_attachments::strip(run.report.suites);
  return net::Response::json(200, report::to_compact(run));
}

net::Async<net::Response> api_run_detail(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto id = call.params.decoded("id");
  if (!id.ok()) co_return id.error().to_response();
  QueryWork work = [state, id = std::move(*id)] { return run_detail(*state, id); };
  co_return query_answer(work, kFailedToLoadRun);
}

}  // namespace analytics
