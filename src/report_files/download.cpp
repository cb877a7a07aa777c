// GET /api/reports/{id}/download: an active report's folder (the whole HTML report, one
// step's folder of it, or the Allure report) as one ZIP archive built in memory.
#include "analytics/history_frame.h"
#include "common/console.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "net/query.h"
#include "report_files/report_routes.h"
#include "storage/archive.h"
#include "storage/run_folders.h"

namespace report_files {

struct DownloadQuery {
  // The value "allure" picks the Allure report and wins over dir; with any other value dir
  // decides.
  std::optional<std::string> report;
  std::optional<std::string> dir;
};

}  // namespace report_files

template <>
struct common::Decoder<report_files::DownloadQuery> {
  static common::Result<report_files::DownloadQuery> decode(const common::Json& v, const Context& cx,
                                                            const std::string& path) {
    // Each failing step returns its error at once, so a DownloadQuery is built only after both
    // fields decoded.
    auto o = common::Object::open(v, "DownloadQuery", cx, path);
    if (!o.ok()) return std::move(o).error();
    auto report = o->optional<std::string>("report");
    if (!report.ok()) return std::move(report).error();
    auto dir = o->optional<std::string>("dir");
    if (!dir.ok()) return std::move(dir).error();
    return report_files::DownloadQuery{std::move(report).value(), std::move(dir).value()};
  }
};

namespace report_files {

using net::Refusal;
using net::Response;

net::Async<Response> api_download_report(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<DownloadQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  auto id = call.params.decoded("id");
  if (!id.ok()) co_return id.error().to_response();
  // The sweep must come before the lookup below, or a report whose time has run out but is still
  // in the map could be downloaded.
  state->cleanup_expired();
  if (!storage::is_run_id(*id)) co_return Refusal::reason(404).to_response();
  const bool active = state->activated_reports.with([&](const auto& reports) { return reports.contains(*id); });
  if (!active) co_return Refusal::reason(403).to_response();

  const DownloadQuery& q = query->value;
  std::optional<std::filesystem::path> folder;
  std::string label;
  std::string relative;
  if (q.report == "allure") {
    folder = state->storage->allure_report_path(*id);
    label = "allure";
  } else if (q.dir && !q.dir->empty()) {
    folder = state->storage->html_report_path(*id);
    // The label is the cleaned form for the archive name, while relative keeps the raw text for
    // locate: dir "a/b" gives label "a_b" and relative "a/b".
    label = safe_file_name(*q.dir);
    relative = *q.dir;
  } else {
    folder = state->storage->html_report_path(*id);
    // relative stays empty here and for Allure; locate resolves an empty path to the folder
    // itself, so the whole report is packed.
    label = "report";
  }
  if (!folder) co_return Refusal::reason(404).to_response();
  auto located = locate(*folder, relative);
  if (!located.ok()) co_return located.error().to_response();
  std::error_code ec;
  // The error_code form returns false instead of throwing, so a folder that has vanished answers
  // 404, as does a dir that names a single file.
  if (!std::filesystem::is_directory(*located, ec)) co_return Refusal::reason(404).to_response();
  auto zip = storage::zip_dir(*located);
  if (!zip.ok()) {
    // The cause goes to the server log only; the client gets a general message.
    common::err_line("[reports] failed to build archive: " + zip.error().to_string());
    co_return Refusal::internal("Failed to build the report archive. Check the server logs.").to_response();
  }
  Response answer = Response::text(200, std::move(zip).value(), "application/zip");
  // Cleaning the id and label keeps quotes and line breaks out, which would end the quoted name
  // early. For dir "login" the name is the cleaned id followed by "_login.zip".
  answer.headers.set("Content-Disposition", "attachment; filename=\"" + safe_file_name(*id) + "_" + label + ".zip\"");
  co_return answer;
}

}  // namespace report_files
