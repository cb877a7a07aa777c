// What a ReportPortal push sends of one run: its tests, each once with the worst outcome
// it had in any project, as launch items or as a JUnit XML document. Pure computation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/rp_config.h"
#include "report/report.h"
#include "report/saved_run.h"

namespace integrations {

struct RpTest {
  std::string file;
  std::string title;
  std::string name;  // "<base name of file> › <title>", or the title alone
  std::string status;
  std::optional<std::string> error;
  double duration_ms = 0;
  std::uint8_t severity = 0;  // 0 skipped, 1 expected, 2 flaky, 3 anything else
};

struct RpItem {
  std::string name;
  std::string status;
  std::optional<std::string> message;  // only for a failed test
};

struct RpLaunch {
  std::string name;
  std::string description;
  std::vector<RpItem> items;
};

void collect(const report::List<report::Suite>& suites, const std::string& inherited_file, std::vector<RpTest>& out);
std::vector<RpTest> aggregate_run_tests(const report::Report& report);
std::string map_status(std::string_view status, const config::RpStatusMap& map);
// (launch name, description).
std::pair<std::string, std::string> launch_meta(const config::ReportPortalConfig& settings, const report::SavedRun& run,
                                                const std::optional<std::string>& workflow_name);
RpLaunch build_launch(const config::ReportPortalConfig& settings, const report::SavedRun& run,
                      const std::optional<std::string>& workflow_name);

struct JUnitDoc {
  std::string xml;
  std::string file_name;
  std::uint32_t tests = 0;
};

JUnitDoc build_junit_xml(const config::ReportPortalConfig& settings, const report::SavedRun& run,
                         const std::optional<std::string>& workflow_name);
std::string case_xml(const RpTest& test);
std::string esc(std::string_view text);
// The document's file name for a launch name ("ombrix-run.xml" when nothing remains).
std::string file_name_for(std::string_view launch_name);

}  // namespace integrations
