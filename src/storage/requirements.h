// The requirement coverage matrix: tests tagged with requirement ids (tags that begin
// with one of the project's requirement tag prefixes), grouped by requirement, each test
// with its newest result in the scope looked at, and a verdict per requirement.
//
// Inputs are two catalogs (storage/catalog.h): the recent one of the scope (its results
// count) and a known one over a wider horizon (it lists tests that did not run in the
// scope, with no result). A pure function of its inputs, callable from any thread; the
// release evidence summary stores its result, so the same catalogs must always give the
// same matrix.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "storage/catalog.h"

namespace requirements {

inline constexpr std::string_view kMet = "met";
inline constexpr std::string_view kNotMet = "not_met";
inline constexpr std::string_view kNotVerified = "not_verified";

struct RequirementTest {
  std::string testKey;
  std::string file;
  std::string titlePath;
  std::string project;
  // The newest result in the scope; all three absent when the test did not run there.
  std::optional<std::string> lastStatus;
  std::optional<std::string> lastRunId;
  std::optional<std::string> lastSeen;
  std::string knownLastSeen;
  bool operator==(const RequirementTest&) const = default;
};

struct Requirement {
  std::string id;  // the tag without its leading "@", prefix included
  std::string status;
  bool flaky = false;
  std::vector<RequirementTest> tests;  // by file, title path, project
  bool operator==(const Requirement&) const = default;
};

// "met" for no test or every test "expected"/"flaky"; "not_met" when any test is
// "unexpected"; "not_verified" otherwise.
std::string requirement_status(const std::vector<RequirementTest>& tests);

// Requirements ordered by id (bytes). Prefixes as auth::normalize_requirement_prefixes
// gives them; one leading "@" of a prefix or a tag is ignored, and an empty prefix
// matches nothing.
std::vector<Requirement> requirement_matrix(const std::vector<std::string>& prefixes,
                                            const std::vector<catalog::CatalogEntry>& known,
                                            const std::vector<catalog::CatalogEntry>& recent);

// Members in declaration order, absent values as null.
common::Json to_ordered_json(const Requirement& requirement);

}  // namespace requirements
