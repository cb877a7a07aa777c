// The requirement matrix over two catalogs: which tags name requirements, which results
// count, the verdicts and the orders.
#include "storage/requirements.h"

#include <gtest/gtest.h>

#include "common/json_write.h"

namespace {

storage::CatalogEntry entry(std::string key, std::vector<std::string> tags, std::string status,
                            std::string seen = "2025-01-02T00:00:00Z") {
  storage::CatalogEntry e;
  e.testKey = key;
  e.file = "f-" + key;
  e.titlePath = key;
  e.project = "chromium";
  e.tags = std::move(tags);
  e.lastStatus = std::move(status);
  e.lastRunId = "run-" + key;
  e.lastSeen = std::move(seen);
  return e;
}

TEST(RequirementMatrix, TagsPrefixesAndVerdicts) {
  const std::vector<storage::CatalogEntry> recent = {
      entry("a", {"@REQ-12", "REQ-12", "@req-12"}, "expected"),
      entry("b", {"@REQ-12"}, "unexpected"),
      entry("c", {"@REQ-2", "@REQ-"}, "flaky"),
      entry("d", {"@REQ-2"}, "expected"),
      entry("e", {"@REQ-10"}, "skipped"),
  };
  const std::vector<storage::CatalogEntry> known = {
      entry("a", {"@OLD-1"}, "expected", "2025-01-01T00:00:00Z"),
      entry("z", {"@REQ-10"}, "unexpected", "2024-12-01T00:00:00Z"),
  };
  const auto m = storage::requirement_matrix({"@REQ-", "REQ-1", ""}, known, recent);
  std::vector<std::string> ids;
  for (const auto& r : m) ids.push_back(r.id + "=" + r.status + (r.flaky ? "~" : ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"REQ-=met~", "REQ-10=not_verified", "REQ-12=not_met", "REQ-2=met~"}));
  // A test listed once under its requirement, its known time from the known catalog.
  ASSERT_EQ(m[2].tests.size(), 2u);
  EXPECT_EQ(m[2].tests[0].testKey, "a");
  EXPECT_EQ(m[2].tests[0].knownLastSeen, "2025-01-01T00:00:00Z");
  // A test only known: no result of its own, and it was not run in the scope.
  ASSERT_EQ(m[1].tests.size(), 2u);
  EXPECT_EQ(m[1].tests[1].testKey, "z");
  EXPECT_EQ(m[1].tests[1].lastStatus, std::nullopt);
  EXPECT_EQ(m[1].tests[1].knownLastSeen, "2024-12-01T00:00:00Z");
  EXPECT_TRUE(storage::requirement_matrix({}, known, recent).empty());
  EXPECT_EQ(storage::requirement_status({}), "met");
}

// The matrix's text written straight is the text of its sorted JSON value: nulls, flags,
// escapes and repaired bytes alike.
TEST(RequirementMatrix, WrittenTextIsTheSortedValuesText) {
  storage::Requirement odd;
  odd.id = "REQ-\"1\"";
  odd.status = "not_met";
  odd.flaky = true;
  odd.tests = {{"k", "f.spec.ts", "a \u203A b\n\t\xff", "chromium", "unexpected", "run-1", "2025-01-02T00:00:00Z",
                "2025-01-02T00:00:00Z"},
               {"z", "g.spec.ts", "z", "", std::nullopt, std::nullopt, std::nullopt, "2024-12-01T00:00:00Z"}};
  for (const storage::Requirement& r : {odd, storage::Requirement{"REQ-2", "met", false, {}}}) {
    std::string text;
    report::JsonOut w(text, false);
    storage::write_sorted(w, r);
    EXPECT_EQ(text, common::compact(storage::to_sorted_json(r)));
  }
}

}  // namespace
