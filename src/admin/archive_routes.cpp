/*
 * Reports how much the archives hold and deletes the expired ones on demand. Both handlers read
 * the retention from the settings document on each request. The clean-up turns the number of days
 * into a cutoff with the state's clock, awaits the sweep and builds its answer from what was
 * removed.
 */
#include "admin/archive_routes.h"

#include <fmt/format.h>

#include <optional>

#include "admin/admin_access.h"
#include "common/json_write.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/app_state.h"
#include "dashboard/dashboard_server.h"
#include "net/blocking.h"
#include "storage/archive.h"

namespace admin {
namespace {

using net::Response;

// The status is 200 even when success is false, so a client has to read the success field.
Response clean_answer(std::uint64_t freed, std::string message, std::uint64_t removed, bool success) {
  common::Json body = common::Json::object();
  body["freed_bytes"] = freed;
  body["message"] = std::move(message);
  body["removed"] = removed;
  body["success"] = success;
  return Response::json(200, common::compact(body));
}

// An absent retention and a stored 0 both come out as 0, so one test for days > 0 covers them.
std::uint32_t archive_retention(config::Settings& settings, const std::filesystem::path& project) {
  return settings.load_velmora(project).project_settings.archive_retention_days.value_or(0);
}

}  // namespace

std::string format_size(std::uint64_t bytes) { return dashboard::format_freed(bytes); }

net::Async<Response> api_archive_info(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  const auto [files, bytes] = storage::archive_stats(state->report_dir);
  common::Json body = common::Json::object();
  body["bytes"] = bytes;
  body["files"] = files;
  body["retention_days"] = archive_retention(*state->settings, state->project_dir);
  co_return Response::json(200, common::compact(body));
}

net::Async<Response> api_archive_clean(dashboard::Call<> call) {
  // A reference is enough: call is a by-value parameter held in the coroutine frame, so it
  // outlives the co_await below.
  const std::shared_ptr<dashboard::AppState>& state = call.state;
  // The retention first; none means the clean-up is off.
  const std::uint32_t days = archive_retention(*state->settings, state->project_dir);
  std::optional<storage::ArchivePrune> pruned;
  if (days > 0) {
    auto swept =
        co_await dashboard::sweep_archives(state->report_dir, dashboard::retention_cutoff(state->clock->wall(), days));
    if (swept.ok()) pruned = *swept;
  }
  if (!pruned) co_return clean_answer(0, std::string(kArchiveRetentionOff), 0, false);
  // A sweep that finds nothing to remove still counts as a success.
  if (pruned->removed == 0) co_return clean_answer(pruned->freed_bytes, std::string(kNothingToDelete), 0, true);
  // Three archives of 1536 bytes in all give "Deleted 3 archived run(s), freed 1.5 KB." The format
  // is parsed at run time, so its two placeholders must keep matching these arguments or fmt
  // throws.
  co_return clean_answer(pruned->freed_bytes,
                         fmt::format(fmt::runtime(kArchivesDeleted), pruned->removed, format_size(pruned->freed_bytes)),
                         pruned->removed, true);
}

}  // namespace admin
