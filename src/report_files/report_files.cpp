// Time-limited serving of a run's report files and the download of a report folder.
#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>

#include "analytics/history_frame.h"
#include "common/file_io.h"
#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "net/blocking.h"
#include "net/send_file.h"
#include "net/served_file_type.h"
#include "report_files/report_routes.h"
#include "storage/archive.h"
#include "storage/run_folders.h"

namespace report_files {
namespace {

// The answer of activating, refreshing or deactivating a report.
struct Activation {
  bool success = false;
  std::string message;
  // Set, like remaining_secs, only when the report ends up active; the not-found, limit and
  // deactivation answers leave both empty.
  std::optional<std::string> url;
  std::optional<std::uint64_t> remaining_secs;
};

// One activated report in the list.
struct ActiveReport {
  std::string id;
  // Whole seconds, held at 0 once the lifetime is used up.
  std::uint64_t remaining_secs = 0;
};

}  // namespace
}  // namespace report_files

OMBRIX_WRITTEN_FIELDS(report_files::Activation,
                      std::make_tuple(field("success", &R::success), field("message", &R::message),
                                      field("url", &R::url), field("remaining_secs", &R::remaining_secs)));
OMBRIX_TS_ANSWER(report_files::Activation, ReportActivation);

OMBRIX_WRITTEN_FIELDS(report_files::ActiveReport,
                      std::make_tuple(field("id", &R::id), field("remaining_secs", &R::remaining_secs)));
OMBRIX_TS_ANSWER(report_files::ActiveReport, ActiveReport);

namespace report_files {
namespace {

namespace fs = std::filesystem;
using net::Refusal;
using net::Response;

// Report files run their own scripts. They keep their origin (the HTML report needs its
// local storage), but may open no connection, frame, worker or form target of their own,
// and no popup, so they cannot read the API with the viewer's session cookie; nosniff
// keeps a data file from being run as a page.
constexpr std::string_view kReportPolicy =
    "sandbox allow-scripts allow-same-origin allow-downloads allow-modals; connect-src 'none'; "
    "frame-src 'none'; worker-src 'none'; form-action 'none'";

// The map stores activation times, not deadlines, so the remaining time is worked out from the
// lifetime this returns at the moment of asking.
std::chrono::seconds ttl_of(const dashboard::AppState& state) {
  return dashboard::report_ttl(state.settings->load_velmora(state.project_dir).project_settings.report_ttl_secs);
}

std::uint64_t elapsed_secs(common::Clock::SteadyTime from, common::Clock::SteadyTime now) {
  // A start that is not in the past counts as 0; casting a negative difference to unsigned would
  // give a huge number. Part seconds are dropped, so 1.9 s counts as 1.
  if (now <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - from).count());
}

Response activate_answer(bool success, std::string message, std::optional<std::string> url,
                         std::optional<std::uint64_t> remaining) {
  const Activation answer{success, std::move(message), std::move(url), remaining};
  // The status is 200 for refusals too, so a client has to read success and not the HTTP status.
  return Response::json(200, common::compact(common::write_fields(answer)));
}

bool is_active(dashboard::AppState& state, const std::string& id) {
  return state.activated_reports.with([&](const auto& reports) { return reports.contains(id); });
}

std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The test is <= so that a trailing slash still yields a last empty segment: "a//b/" gives "a",
  // "", "b", "". Even an empty path gives one empty segment, so the result is never empty and
  // serve may call back() on it.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A web manifest at the report root or a step folder's root, fetched by the browser
// without credentials.
bool is_root_manifest(std::string_view path, bool step_folders) {
  std::vector<std::string_view> named;
  for (auto seg : segments_of(path)) {
    // Empty and "." segments are left out because locate skips them too; "./manifest.webmanifest"
    // therefore counts as a root manifest.
    if (!seg.empty() && seg != ".") named.push_back(seg);
  }
  if (named.empty() || named.back() != "manifest.webmanifest") return false;
  // One name is the report root, two are a step folder, which only the HTML report has.
  // "login/manifest.webmanifest" passes with step_folders set, while "../manifest.webmanifest" and
  // deeper paths do not and need a session.
  return named.size() == 1 || (step_folders && named.size() == 2 && named[0] != "..");
}

struct Served {
  bool html;  // the HTML report folder; otherwise the Allure one
};

// Shared by both serving routes. It takes the call by reference, so the caller must keep it alive
// until the coroutine ends; the two routes do so by awaiting it with the call in their own frame.
net::Async<Response> serve(const dashboard::Call<>& call, Served which) {
  const std::shared_ptr<dashboard::AppState>& state = call.state;
  const net::Request& request = call.request;
  const net::PathParams& params = call.params;
  auto id = params.decoded("id");
  if (!id.ok()) co_return id.error().to_response();
  auto path = params.decoded("path");
  if (!path.ok()) co_return path.error().to_response();
  const auto last = segments_of(*path).back();
  // Only the session check is skipped for a root manifest; the run id, activation and path checks
  // below still apply to it. The last segment is compared first, so other files avoid the full
  // path test.
  if (!(last == "manifest.webmanifest" && is_root_manifest(*path, which.html))) {
    auto user = dashboard::require_auth(*state, request.headers);
    if (!user.ok()) co_return user.error().to_response();
  }
  // Expired entries must go before is_active, which tests only that the id is present and not how
  // old its entry is.
  state->cleanup_expired();
  if (!storage::is_run_id(*id)) co_return Refusal::reason(404).to_response();
  if (!is_active(*state, *id)) co_return Refusal::reason(403).to_response();
  const auto folder = which.html ? state->storage->html_report_path(*id) : state->storage->allure_report_path(*id);
  if (!folder) co_return Refusal::reason(404).to_response();
  auto located = locate(*folder, *path);
  if (!located.ok()) co_return located.error().to_response();
  // The canonical path is what gets read, but the requested path goes along because the content
  // type is chosen from it.
  co_return co_await send_report_file(request.headers, std::move(located).value(), *path);
}

}  // namespace

net::OrRefusal<fs::path> locate(const fs::path& folder, std::string_view requested) {
  fs::path built = folder;
  std::vector<std::string> parts;
  for (auto seg : segments_of(requested)) {
    if (seg.empty() || seg == ".") continue;
    // A NUL would cut the name short at the system call: no such file.
    if (seg.find('\0') != std::string_view::npos) return Refusal::reason(404);
    // ".." is resolved on the text, before the disk is touched. "a/../b" becomes "b"; in
    // "a/../../b" the second ".." finds no part left to drop and answers 403, even if a later
    // segment would lead back inside.
    if (seg == "..") {
      if (parts.empty()) return Refusal::reason(403);
      parts.pop_back();
      continue;
    }
    parts.emplace_back(seg);
  }
  for (const auto& p : parts) built /= p;
  std::error_code ec;
  // Status follows links, so a link without a target counts as missing. With the error_code a
  // failed lookup gives 404 and throws nothing.
  if (!fs::exists(fs::status(built, ec))) return Refusal::reason(404);
  const fs::path real = fs::canonical(built, ec);
  if (ec) return Refusal::reason(404);
  // The folder is made canonical as well, since it may itself be reached through a link; comparing
  // a resolved path with an unresolved one would refuse files that are inside.
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return Refusal::reason(404);
  // The comparison goes by path component, not by character: with folder "/runs/a", the file
  // "/runs/ab/x" differs at "ab" and is refused, although the text begins the same. Only if all
  // the folder's components matched does the file lie inside it.
  auto [a, b] = std::mismatch(real_folder.begin(), real_folder.end(), real.begin(), real.end());
  if (a != real_folder.end()) return Refusal::reason(403);
  return real;
}

net::Async<Response> send_report_file(const net::Headers& request_headers, fs::path file, std::string requested) {
  struct Read {
    bool ok = false;
    bool folder = false;
    std::int64_t modified_ms = 0;
    std::shared_ptr<std::string> bytes;
  };
  Read r;
  // The work refers to file and r in this coroutine's frame, so it has to be finished before the
  // await returns. An early return leaves r.ok false, which becomes the 404 below.
  std::function<void()> work = [&] {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      // A folder is a successful read without bytes, so the folder case must be answered before
      // read.bytes is dereferenced.
      r.ok = r.folder = true;
      return;
    }
    if (st.st_mtim.tv_sec >= 0) {
      // Seconds and nanoseconds are joined into milliseconds: 2 s and 500000000 ns give 2500. A
      // time before 1970 leaves 0.
      r.modified_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    }
    auto content = common::read_file(file);
    if (!content.ok()) return;
    r.bytes = std::make_shared<std::string>(std::move(content).value());
    r.ok = true;
  };
  const bool ran = co_await net::run_blocking(std::move(work));
  const Read& read = r;
  if (!ran || !read.ok) co_return Refusal::error(404, "Not Found").to_response();
  if (read.folder) co_return net::next_route();
  const std::string_view view(*read.bytes);
  // SharedBytes carries the shared pointer along with the view, so the owner of the text travels
  // with the bytes the answer points into.
  Response answer = net::send_file(request_headers, net::SharedBytes{read.bytes, view}, read.modified_ms,
                                   net::served_file_type(requested), "public, max-age=0");
  answer.headers.set("X-Content-Type-Options", "nosniff");
  answer.headers.set("Content-Security-Policy", std::string(kReportPolicy));
  co_return answer;
}

net::Async<Response> api_activate_report(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto id = call.params.decoded("id");
  if (!id.ok()) co_return id.error().to_response();
  const bool allure = state->storage->has_allure_report(*id);
  // Either kind of report is enough to activate a run; when both exist the link below goes to the
  // Allure one.
  if (!state->storage->has_html_report(*id) && !allure) {
    co_return activate_answer(false, "Report not found.", std::nullopt, std::nullopt);
  }
  // Sweeping first frees the slots of expired reports, which would otherwise count towards the
  // limit.
  state->cleanup_expired();
  const auto ttl = static_cast<std::uint64_t>(ttl_of(*state).count());
  std::string url;
  if (allure) {
    url = fmt::format("/api/reports/{}/allure/index.html", *id);
  } else {
    auto steps = state->storage->load_steps(*id);
    // The link opens the first step's page; without a readable step list or a folder name for that
    // step it falls back to the index at the report root.
    if (steps.ok() && !steps->empty() && !steps->front().dir.empty()) {
      url = fmt::format("/api/reports/{}/files/{}/index.html", *id, steps->front().dir);
    } else {
      url = fmt::format("/api/reports/{}/files/index.html", *id);
    }
  }
  enum class Outcome { kRefreshed, kFull, kAdded };
  // Lookup, limit check and insert stay in one with() call; split up, two requests could both see
  // the last free slot and exceed the limit.
  const Outcome outcome = state->activated_reports.with([&](auto& reports) {
    const auto now = state->clock->steady();
    if (auto it = reports.find(*id); it != reports.end()) {
      // A refresh restarts the full lifetime and is tested before the limit, so an active report
      // can be renewed even when the map is full.
      it->second = now;
      return Outcome::kRefreshed;
    }
    if (reports.size() >= kMaxActiveReports) return Outcome::kFull;
    reports.emplace(*id, now);
    return Outcome::kAdded;
  });
  switch (outcome) {
    case Outcome::kRefreshed:
      co_return activate_answer(true, "Timer refreshed.", url, ttl);
    case Outcome::kFull:
      co_return activate_answer(false, fmt::format("Max {} active reports.", kMaxActiveReports), std::nullopt,
                                std::nullopt);
    case Outcome::kAdded:
      break;
  }
  // Minutes are rounded up: a lifetime of 90 seconds gives (90 + 59) / 60 = 2, and 60 seconds
  // gives 1.
  co_return activate_answer(true, fmt::format("Activated for {} min.", (ttl + 59) / 60), url, ttl);
}

net::Async<Response> api_deactivate_report(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto id = call.params.decoded("id");
  if (!id.ok()) co_return id.error().to_response();
  // Erasing an id that is not in the map does nothing, so repeating the request gives the same
  // answer.
  state->activated_reports.with([&](auto& reports) { reports.erase(*id); });
  co_return activate_answer(true, "Deactivated.", std::nullopt, std::nullopt);
}

net::Async<Response> api_active_reports(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  state->cleanup_expired();
  const auto ttl = static_cast<std::uint64_t>(ttl_of(*state).count());
  common::Json out = common::Json::array();
  state->activated_reports.with([&](const auto& reports) {
    const auto now = state->clock->steady();
    for (const auto& [id, at] : reports) {
      const auto elapsed = elapsed_secs(at, now);
      // The comparison guards the unsigned subtraction, which would wrap to a huge number for an
      // entry that expired after the sweep. With a lifetime of 900 and 100 elapsed, 800 remain.
      out.push_back(common::write_fields(ActiveReport{id, elapsed >= ttl ? 0 : ttl - elapsed}));
    }
  });
  co_return Response::json(200, common::compact(out));
}

net::Async<Response> api_serve_report_file(dashboard::Call<> call) { co_return co_await serve(call, Served{true}); }

net::Async<Response> api_serve_allure_file(dashboard::Call<> call) { co_return co_await serve(call, Served{false}); }

}  // namespace report_files
