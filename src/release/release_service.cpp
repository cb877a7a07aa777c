/*
 * Holds the steps the release operations have in common: turning failures into refusals,
 * formatting times, trimming text and finding a release. load_existing is the plain lookup for
 * readers, and draft_under_lock puts the lock before it and a status check after it for writers.
 */
#include "release/release_service.h"

#include "common/console.h"
#include "common/file_names.h"
#include "common/js_trim.h"
#include "storage/report_dir_lock.h"
#include "storage/run_storage.h"

namespace release {

net::Refusal refuse(std::uint16_t status, std::string message) {
  return net::Refusal::failure(status, std::move(message));
}

net::Refusal internal(const common::Error& error) {
  // The cause goes to the log alone; the client gets a fixed text.
  common::err_line("  [releases] " + error.headline());
  return refuse(500, std::string(kStorageFailure));
}

std::string now_iso(common::time_text::TimePoint now) {
  return common::time_text::format_utc(now, "%Y-%m-%dT%H:%M:%S.%3fZ");
}

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = common::js_trim(*text);
  // Blank text counts as absent, so a blank meaning falls back to the default and a blank
  // rejection comment is refused.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::filesystem::path release_dir(const std::filesystem::path& report_dir, std::string_view id) {
  return common::release_dir(report_dir, id);
}

std::filesystem::path release_dir(const storage::RunStorage& storage, std::string_view id) {
  return release_dir(storage.report_dir(), id);
}

net::OrRefusal<storage::Release> load_existing(const storage::RunStorage& storage, std::string_view id) {
  if (!storage::is_release_id(id)) return refuse(404, std::string(kNoSuchRelease));
  auto loaded = storage.load_release(id);
  if (!loaded.ok()) return internal(loaded.error());
  if (!*loaded) return refuse(404, std::string(kNoSuchRelease));
  // The first star opens the result, the second the optional inside it.
  return std::move(**loaded);
}

net::OrRefusal<storage::Release> draft_under_lock(const storage::RunStorage& storage, std::string_view id,
                                                  std::unique_lock<std::mutex>& hold) {
  // The folder's mutex lives as long as the process, so `hold` may outlive the handle.
  hold = std::unique_lock(*storage::report_dir_lock(storage.report_dir()));
  // Loaded only once the lock is held, since a status read earlier could change during the wait.
  // On a refusal the lock stays in the caller's hold until that goes out of scope.
  auto loaded = load_existing(storage, id);
  if (!loaded.ok()) return loaded;
  if (loaded->status != "draft") {
    return refuse(409, "Only a draft can change; this release is " + loaded->status + ".");
  }
  return loaded;
}

}  // namespace release
