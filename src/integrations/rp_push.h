// The ReportPortal push of a finished workflow run: decides from the project settings
// whether the run is pushed, pushes it through the API or as a JUnit import, logs the
// outcome and records it as the section's last push. Best effort: nothing reaches the
// run. Blocks while it talks to ReportPortal; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/clock.h"
#include "report/saved_run.h"

namespace integrations::reportportal {

// Runs push_run as a blocking-pool task and returns at once.
void spawn_run_push(std::filesystem::path project_dir, report::SavedRun run);

void push_run(const std::filesystem::path& project_dir, const report::SavedRun& run);

// Replaces "last_push" of the project's section (nothing without a section), under the
// document's write lock.
void record_last(const std::filesystem::path& project_dir, bool ok, const std::optional<std::string>& launch_id,
                 std::uint32_t pushed, const std::optional<std::string>& message,
                 const common::Clock& clock = common::real_clock());

}  // namespace integrations::reportportal
