// The requirement matrix: tests tagged with requirement ids (tags that begin with one of a
// project's requirement prefixes), each with its newest result in the scope looked at, and
// a verdict per requirement. A pure function of its inputs, so the same catalogs always
// give the same matrix (stored release summaries rely on that). Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "report/json_out.h"
#include "storage/catalog.h"

namespace storage {

// The verdicts of a requirement.
inline constexpr std::string_view kMet = "met";
inline constexpr std::string_view kNotMet = "not_met";
inline constexpr std::string_view kNotVerified = "not_verified";

struct RequirementTest {
  std::string testKey;
  std::string file;
  std::string titlePath;
  std::string project;
  std::optional<std::string> lastStatus;
  std::optional<std::string> lastRunId;
  std::optional<std::string> lastSeen;
  std::string knownLastSeen;
  bool operator==(const RequirementTest&) const = default;
};

struct Requirement {
  std::string id;
  std::string status;  // "met", "not_met" or "not_verified"
  bool flaky = false;
  std::vector<RequirementTest> tests;
  bool operator==(const Requirement&) const = default;
};

// "not_met" when a test's newest result is "unexpected"; "met" when every test's is
// "expected" or "flaky" (and for no tests); "not_verified" otherwise.
std::string requirement_status(const std::vector<RequirementTest>& tests);

// `prefixes` as config::normalize_requirement_prefixes gives them. Tests come from the
// recent catalog and, for keys it lacks, from the known one; requirements are ordered by
// id, their tests by file, title path and project.
std::vector<Requirement> requirement_matrix(const std::vector<std::string>& prefixes,
                                            const std::vector<storage::CatalogEntry>& known,
                                            const std::vector<storage::CatalogEntry>& recent);

// Keys in declaration order, absent values as null (the stored summary's form).
common::Json to_json(const RequirementTest& test);
common::Json to_json(const Requirement& requirement);
// Keys in ascending byte order at every level (the dashboard's form).
common::SortedJson to_sorted_json(const Requirement& requirement);
// The same form's text straight into `w`, byte for byte what writing to_sorted_json gives
// (for the dashboard's matrix, whose thousands of tests are not built as a JSON value).
void write_sorted(report::JsonOut& w, const Requirement& requirement);

}  // namespace storage
