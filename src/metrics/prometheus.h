// The Prometheus page (text exposition format 0.0.4) of a dashboard: the build, the run in
// progress, the latest run of every workflow and the number of stored runs per workflow.
// Pure: the caller hands in the stored run rows and the page context. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/saved_run.h"

namespace metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4";

struct RunningRun {
  std::string workflow;  // empty when the run has none
  std::string env;
  std::int64_t started_secs = 0;  // Unix seconds
};

struct PageContext {
  std::optional<RunningRun> running;
  std::string project = "-";
  std::string version;
};

// A label value with backslash, double quote and line feed escaped.
std::string esc(std::string_view value);
// {name="value",...}, or empty text for no labels.
std::string labels(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

std::string build_exposition(const std::vector<report::RunSummary>& rows, const PageContext& context);

}  // namespace metrics
