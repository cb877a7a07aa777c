// The document of an Xray Test Execution import built from one stored run: "info" about
// the execution and one "tests" entry per test, tests that ran several times (in several
// steps, browsers, or under one Jira key) merged into one entry with the worst outcome.
//
// Reads each step's results file and the image files of attachments; writes nothing and
// never fails (what cannot be read is left out). Evidence files are read only from inside
// the run's folder (the report folder's parent), checked after resolving links.
// Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "config/xray_config.h"
#include "integrations/exporter.h"
#include "report/report.h"
#include "report/saved_run.h"
#include "storage/run_storage.h"

namespace integrations {

inline constexpr std::size_t kMaxEvidence = 5;
inline constexpr std::uintmax_t kMaxEvidenceBytes = 5 * 1024 * 1024;

// One entry of the document while it is built.
struct AggTest {
  std::string definition;  // file "::" title of the test that created it
  std::string title;
  std::string status;  // of the worst test merged in
  std::string error;
  std::vector<report::Attachment> attachments;
  std::optional<std::string> key;
  std::uint8_t rank = 0;
};

// 0 skipped, 1 passed/expected, 2 flaky, 3 anything else.
std::uint8_t status_rank(std::string_view status);

// The Jira key among the tags: the first that starts with the prefix (with or without
// one leading "@"), "@" removed; none for an empty prefix.
std::optional<std::string> key_from_tags(const std::vector<std::string>& tags, std::string_view prefix);

struct ExecutionPayload {
  common::SortedJson document;
  std::uint32_t count = 0;
};

// The test plan is the workflow's, else the settings' default; the evidence mode the
// settings' ("none" when unset).
ExecutionPayload build_execution_payload(const config::XrayConfig& settings, const RunPush& job,
                                         const common::Clock& clock = common::real_clock());

// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ" of milliseconds since the epoch (the epoch when out of range).
std::string millis_text(std::int64_t millis);

}  // namespace integrations
