// Archive maintenance of the dashboard: how many run archives the report folder holds and
// how much room they take, and the on-demand deletion of those older than the project's
// archive retention (the same sweep the background retention pass runs). With no archive
// retention (absent or 0) archives are kept for ever and the clean-up does nothing; a
// retention reaching before 1970 deletes nothing. Both routes check the session on the
// blocking pool; the deletion runs there too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"

namespace admin {

inline constexpr std::string_view kArchiveRetentionOff =
    "Archive retention is off (set 'Archive retention' above to a number of days first).";
inline constexpr std::string_view kNothingToDelete =
    "Nothing to delete - no archived run is past the retention threshold.";
inline constexpr std::string_view kArchivesDeleted = "Deleted {} archived run(s), freed {}.";

// A byte count for people: "1023 B", "1.5 KB", "1024.0 GB" (no unit above GB).
std::string format_size(std::uint64_t bytes);

dashboard::CallFn<> api_archive_info;
dashboard::CallFn<> api_archive_clean;

}  // namespace admin
