// The push of one stored run to Xray as a Test Execution import, and the record of its
// outcome in the project settings. A push never fails a run and has no error result:
// every problem ends in an outcome with a message. Blocks for up to four requests of
// integrations::kRequestSecs each (Cloud: token, import, forced token, import); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "config/xray_config.h"
#include "report/saved_run.h"
#include "storage/run_storage.h"

namespace integrations {

inline constexpr std::string_view kNoProjectKey = "Xray projectKey is not set.";
inline constexpr std::string_view kNoTests = "Run has no tests to import.";

struct PushOutcome {
  std::string message;
  std::optional<std::string> exec_key;
  std::uint32_t pushed = 0;  // tests in the document sent, also when the import failed
  bool ok = false;
  // The push went past its checks and talked to Xray; false: nothing to record.
  bool attempted = false;
};

// Does not look at "enabled": its callers do.
PushOutcome push_run(const config::XrayConfig& settings, const report::SavedRun& run,
                     const std::vector<storage::StepInfo>& steps, const std::filesystem::path& report_folder,
                     std::string_view key_prefix, const std::optional<std::string>& test_plan_key,
                     const std::optional<std::string>& test_environment);

// "key" of the reply, else "testExecIssue"."key", when a JSON string.
std::optional<std::string> extract_exec_key(std::string_view body);

// Replaces "last_push" of the project's Xray section (nothing without a section), under
// the document's write lock.
void record_last_push(const std::filesystem::path& project_dir, const PushOutcome& outcome,
                      const common::Clock& clock = common::real_clock());

}  // namespace integrations
