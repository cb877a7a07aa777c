/*
 * Talks to ReportPortal in two ways that end in the same LaunchOutcome: push_launch builds a
 * launch step by step from JSON requests, while import_junit uploads one zipped XML document. The
 * JSON requests go through `call`, which turns transport failures and non-2xx replies into errors;
 * the upload repeats that status check for itself. Temporary files live in a WorkFolder whose
 * destructor removes them on every return path. Nothing is kept between calls, so the launch id
 * from the first reply is carried along by push_launch into each later request.
 */
#include "integrations/rp_client.h"

#include <unistd.h>

#include <regex>
#include <system_error>

#include "common/ascii.h"
#include "common/file_io.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "common/unicode_space.h"
#include "common/utf8.h"
#include "http/http_client.h"
#include "storage/archive.h"

namespace integrations {
namespace {

namespace fs = std::filesystem;

// The body is cut before it is trimmed, so white space counts towards the 200. A blank body leaves
// no detail and no colon: status 502 with an empty body gives "ReportPortal 502".
common::Error refused(std::uint16_t status, std::string_view body) {
  const std::string cut = std::string(common::first_code_points(body, 200));
  const std::string detail(common::unicode::trim(cut));
  if (detail.empty()) return common::Error("ReportPortal " + std::to_string(status));
  return common::Error("ReportPortal " + std::to_string(status) + ": " + detail);
}

// Wall-clock time as milliseconds since the epoch, read anew for each request so that the start,
// log and end times follow the real progress of the push.
std::int64_t now_ms(const common::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count();
}

std::string body_of(const common::SortedJson& value) { return common::compact(value); }

// The first text of the form 8-4-4-4-12 hexadecimal digits.
std::optional<std::string> first_uuid(std::string_view text) {
  // Static, so the pattern is compiled on the first call only.
  static const std::regex kUuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, kUuid)) return std::nullopt;
  return m.str();
}

// A working folder of its own, removed with everything in it when it goes.
class WorkFolder {
 public:
  static common::Result<std::unique_ptr<WorkFolder>> create() {
    const auto tmp = env_tmp();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::error_code ec;
    // The result is not checked here: if the temporary root cannot be made, create_directory below
    // fails and reports it.
    fs::create_directories(tmp, ec);
    // Made exclusively: two imports in the same millisecond take different names.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "ombrix-rp-" + std::to_string(::getpid()) + "-" + std::to_string(ms);
      if (attempt > 0) name += "-" + std::to_string(attempt);
      const fs::path dir = tmp / name;
      // An existing folder makes create_directory return false without an error, so the next
      // suffix is tried: "ombrix-rp-42-1000", then "ombrix-rp-42-1000-1". A real error ends the
      // loop, since another name would not cure it.
      if (fs::create_directory(dir, ec)) return std::make_unique<WorkFolder>(dir);
      if (ec) break;
    }
    return common::Error("Failed to create a temp dir for the import archive");
  }
  explicit WorkFolder(fs::path dir) : dir_(std::move(dir)) {}
  ~WorkFolder() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  static fs::path env_tmp() {
    const char* t = ::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? fs::path(t) : fs::path("/tmp");
  }
  fs::path dir_;
};

// Strips repeated endings, lower case first: "a.xml.xml" and "a.XML.xml" both become "a.zip",
// while "a.xml.XML" loses only its last ending and becomes "a.xml.zip".
std::string archive_name(std::string_view file_name) {
  std::string stem(file_name);
  while (stem.ends_with(".xml")) stem.resize(stem.size() - 4);
  while (stem.ends_with(".XML")) stem.resize(stem.size() - 4);
  return stem + ".zip";
}

}  // namespace

std::string api_base(const config::ReportPortalConfig& settings, std::string_view version) {
  std::string_view endpoint = settings.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint) + "/api/" + std::string(version) + "/" + http::percent_encode(settings.project);
}

common::Result<common::Json> call(std::string_view url, std::string_view token, std::string_view method,
                                  std::optional<std::string_view> body) {
  const http::Headers headers{{"Authorization", "Bearer " + std::string(token)},
                              {"Content-Type", "application/json"},
                              {"Accept", "application/json"}};
  auto reply = http::request_private(method, url, headers, body, std::nullopt, kRpRequestSecs);
  if (!reply.ok()) return std::move(reply).error();
  if (reply->status < 200 || reply->status > 299) return refused(reply->status, reply->body);
  auto value = common::Json::parse(reply->body, nullptr, false);
  // A 2xx status already means success, so an unreadable body is no error. Callers that need a
  // field must check the type first, as push_launch does with is_object().
  if (value.is_discarded()) return common::Json();
  return value;
}

// The order is fixed by the ids: the launch must exist before its items, and an item before its
// log and its finish. Apart from the log, the first failing request ends the push at once; items
// sent before it stay on the server, and the launch finish is not sent.
common::Result<LaunchOutcome> push_launch(const config::ReportPortalConfig& settings, std::string_view token,
                                          const RpLaunch& launch, const common::Clock& clock) {
  const std::string base = api_base(settings, "v2");
  const common::SortedJson start = {
      {"description", launch.description}, {"mode", "DEFAULT"}, {"name", launch.name}, {"startTime", now_ms(clock)}};
  auto created = call(base + "/launch", token, "POST", body_of(start));
  if (!created.ok()) return std::move(created).error();
  // The id goes into every later request, so a reply without a text id stops the push before any
  // item is sent.
  if (!created->is_object() || !created->contains("id") || !(*created)["id"].is_string()) {
    return common::Error("ReportPortal did not return a launch id.");
  }
  const std::string launch_id = (*created)["id"];
  std::uint32_t pushed = 0;
  for (const auto& item : launch.items) {
    const common::SortedJson begin = {{"launchUuid", launch_id},
                                      {"name", std::string(common::first_code_points(item.name, 1024))},
                                      {"startTime", now_ms(clock)},
                                      {"type", "STEP"}};
    auto started = call(base + "/item", token, "POST", body_of(begin));
    if (!started.ok()) return std::move(started).error();
    std::string item_id;
    if (started->is_object() && started->contains("id") && (*started)["id"].is_string()) item_id = (*started)["id"];
    // A log needs both a message and the item's id to attach to; without either, the item goes
    // straight to its finish.
    if (item.message && !item_id.empty()) {
      const common::SortedJson log = {{"itemUuid", item_id},
                                      {"launchUuid", launch_id},
                                      {"level", "ERROR"},
                                      {"message", std::string(common::first_code_points(*item.message, 2000))},
                                      {"time", now_ms(clock)}};
      (void)call(base + "/log", token, "POST", body_of(log));  // a lost log does not stop the push
    }
    const common::SortedJson finish = {{"endTime", now_ms(clock)}, {"launchUuid", launch_id}, {"status", item.status}};
    auto finished = call(base + "/item/" + item_id, token, "PUT", body_of(finish));
    if (!finished.ok()) return std::move(finished).error();
    // Counted only once the finish was accepted, so the total covers completed items.
    ++pushed;
  }
  const common::SortedJson end = {{"endTime", now_ms(clock)}};
  auto ended = call(base + "/launch/" + launch_id + "/finish", token, "PUT", body_of(end));
  if (!ended.ok()) return std::move(ended).error();
  return LaunchOutcome{"pushed " + std::to_string(pushed) + " item(s)", launch_id, pushed};
}

std::pair<bool, std::string> test_connection(const config::ReportPortalConfig& settings, std::string_view token) {
  // Tested before the scheme, so an empty endpoint is reported as missing and not as malformed.
  if (common::js_is_blank(settings.endpoint) || common::js_is_blank(settings.project)) {
    return {false, "Endpoint and project are required."};
  }
  if (!common::has_http_scheme(common::js_trim(settings.endpoint))) return {false, std::string(kRpEndpointScheme)};
  // Asks for a page of one launch to keep the reply small. Its content is ignored: a 2xx status
  // alone shows that address, project and token were accepted.
  auto reply = call(api_base(settings, "v1") + "/launch?page.size=1", token, "GET", std::nullopt);
  if (!reply.ok()) return {false, reply.error().message()};
  return {true, "ReportPortal reachable, credentials accepted."};
}

// `work` has to live until post_file returns, because the upload is given the archive by its path.
// The `tests` count comes from the caller and is passed through as the pushed count; the server's
// reply does not change it.
common::Result<LaunchOutcome> import_junit(const config::ReportPortalConfig& settings, std::string_view token,
                                           std::string_view xml, std::string_view file_name, std::uint32_t tests) {
  auto work = WorkFolder::create();
  if (!work.ok()) return std::move(work).error();
  // The XML alone in a folder of its own, packed as the archive's one entry.
  const fs::path xml_dir = (*work)->path() / "xml";
  std::error_code ec;
  fs::create_directory(xml_dir, ec);
  if (ec || !common::write_file(xml_dir / std::string(file_name), xml).ok()) {
    return common::Error("Failed to write the XML into the archive");
  }
  auto zip = storage::zip_dir(xml_dir);
  if (!zip.ok()) return common::Error("Failed to finish the archive");
  const fs::path archive = (*work)->path() / archive_name(file_name);
  if (!common::write_file(archive, *zip).ok()) return common::Error("Failed to create the import archive");

  const http::Headers headers{{"Authorization", "Bearer " + std::string(token)}, {"Accept", "application/json"}};
  auto reply = http::post_file(api_base(settings, "v1") + "/launch/import", headers, "file", archive.string(),
                               archive.filename().string(), "application/zip", kRpRequestSecs);
  if (!reply.ok()) return std::move(reply).error();
  if (reply->status < 200 || reply->status > 299) return refused(reply->status, reply->body);
  std::string text = reply->body;
  const auto doc = common::Json::parse(reply->body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    // The raw body stays the text unless a readable field replaces it. "msg" is tried only when
    // "message" is absent: {"message": 5, "msg": "done"} keeps the whole body.
    if (const auto m = doc.find("message"); m != doc.end()) {
      if (m->is_string()) text = m->get<std::string>();
    } else if (const auto alt = doc.find("msg"); alt != doc.end() && alt->is_string()) {
      text = alt->get<std::string>();
    }
  }
  // The id is searched in the full text, before the cut to 300, so an id further back is still
  // found. Without one the import still succeeds, with no launch id.
  return LaunchOutcome{std::string(common::first_code_points(text, 300)), first_uuid(text), tests};
}

}  // namespace integrations
