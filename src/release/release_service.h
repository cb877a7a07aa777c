// Small operations every release operation shares: refusals in the release answers
// shape, the logging of storage failures, times, trimming, the release folder and the
// lookup of one release. Any thread may call them.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time_text.h"
#include "net/refusal.h"
#include "storage/release.h"
#include "storage/run_storage_fwd.h"

namespace release {

inline constexpr std::string_view kNoSuchRelease = "No such release.";
inline constexpr std::string_view kStorageFailure =
    "The release could not be read or written; the server log says why.";

// {"success": false, "message": message} with the status.
net::Refusal refuse(std::uint16_t status, std::string message);

// Logs "  [releases] " and the error's outermost message to standard error, and gives the
// 500 refusal kStorageFailure (storage and JSON failures alike).
net::Refusal internal(const common::Error& error);

// UTC, RFC 3339 with exactly three fraction digits and "Z": 2025-03-04T05:06:07.089Z.
std::string now_iso(common::time_text::TimePoint now);

// Trimmed of JavaScript white space; absent when the input is absent or nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text);

// The folder "_releases/<id>" of a report folder; the id must have passed
// storage::is_release_id.
std::filesystem::path release_dir(const std::filesystem::path& report_dir, std::string_view id);
std::filesystem::path release_dir(const storage::RunStorage& storage, std::string_view id);

// The release, or 404 kNoSuchRelease when the id is not a release id (checked before
// storage is touched) or storage has none; `internal` when loading fails.
net::OrRefusal<storage::Release> load_existing(const storage::RunStorage& storage, std::string_view id);

// Takes the report folder's release lock into `hold` (the caller keeps it until its write
// is recorded), then loads the release: load_existing's refusals, or 409 "Only a draft can
// change; this release is {}." for a release that is no longer a draft.
net::OrRefusal<storage::Release> draft_under_lock(const storage::RunStorage& storage, std::string_view id,
                                                  std::unique_lock<std::mutex>& hold);

}  // namespace release
