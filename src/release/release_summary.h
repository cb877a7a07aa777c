// Gathering a release's evidence summary from the run storage (its runs and their test
// rows, the requirement matrix, the audit head) and the tool versions it records.
// Blocking (storage reads): callers run it on the blocking pool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "git/environment.h"
#include "net/refusal.h"
#include "release/evidence.h"
#include "storage/release.h"
#include "storage/run_storage_fwd.h"

namespace release {

// The runs in the release's order (a gone run without its rows), the requirement matrix
// when there are prefixes (recent: the release's runs; known: every environment from 30
// days before createdAt, or all history when createdAt does not parse), and the last
// audit event as head. A storage failure is the `internal` refusal.
net::OrRefusal<release::ReleaseSummary> build_release_summary(const storage::RunStorage& storage,
                                                              const storage::Release& release,
                                                              const std::vector<std::string>& prefixes,
                                                              release::Versions versions,
                                                              std::string_view generated_at);

// The program's version, the report's Playwright version, the titles of its browsers
// that are present (none without a browser list).
release::Versions versions_of(const git::EnvironmentReport& report);

}  // namespace release
