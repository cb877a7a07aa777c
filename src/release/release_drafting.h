// Putting stored runs of one environment together into a draft release, replacing a
// draft's runs, and viewing one release with its evidence summary and audit trail.
//
// Every operation is blocking (storage) and runs on the blocking pool. Writes (create,
// set_runs) hold the report folder's storage::report_dir_lock around their check and
// their record_release; viewing takes no lock. Refusals answer {"success": false,
// "message": ...} with their status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/record.h"
#include "net/refusal.h"
#include "release/evidence.h"
#include "storage/audit.h"
#include "storage/release.h"
#include "storage/run_storage_fwd.h"

namespace release {

inline constexpr std::size_t kMaxRuns = 200;
inline constexpr std::size_t kMaxNameLength = 120;

// The body of POST /api/releases (each member read leniently).
struct CreateRelease {
  std::string name;
  std::string env;  // as sent, not trimmed
  std::vector<std::string> workflowIds;
  std::vector<std::string> runIds;
};

// The body of PUT /api/releases/{id}/runs.
struct SetRuns {
  std::vector<std::string> runIds;
};

struct ReleaseView {
  storage::Release release;
  std::optional<common::SortedJson> summary;  // null when a frozen summary cannot be read
  std::vector<storage::AuditEvent> audit;
};
// {"release": compact record, "summary": sorted members or null, "audit": [events]}.
std::string to_compact(const ReleaseView& view);

// The ids in first-seen order, each a stored run of `env`; at most 200 distinct.
net::OrRefusal<std::vector<std::string>> checked_runs(const storage::RunStorage& storage, std::string_view env,
                                                      const std::vector<std::string>& ids);

net::OrRefusal<storage::Release> create(const storage::RunStorage& storage, std::string_view user,
                                        const CreateRelease& input, const common::Clock& clock = common::real_clock());

net::OrRefusal<storage::Release> set_runs(const storage::RunStorage& storage, std::string_view user,
                                          std::string_view id, const std::vector<std::string>& run_ids,
                                          const common::Clock& clock = common::real_clock());

// A signed release shows the summary frozen in its pack; any other one a live summary.
net::OrRefusal<ReleaseView> view(const storage::RunStorage& storage, std::string_view id,
                                 const std::vector<std::string>& prefixes, release::Versions versions,
                                 const common::Clock& clock = common::real_clock());

}  // namespace release

namespace common {
template <>
struct Decoder<release::CreateRelease> {
  static common::Result<release::CreateRelease> decode(const common::Json&, const Context&, const std::string&);
};
template <>
struct Decoder<release::SetRuns> {
  static common::Result<release::SetRuns> decode(const common::Json&, const Context&, const std::string&);
};
}  // namespace common
