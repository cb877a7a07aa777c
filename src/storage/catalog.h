// The test catalog: every test seen in a set of stored runs, one entry per test key,
// with how often it ran, how it fared, when it was first and last seen and in which
// workflows. Both storages feed their per-test rows into a Catalog one by one and take
// the finished list; the result does not depend on the order the rows arrive in.
//
// Rules: a row's workflow name is cleaned of a trailing retry marker (an empty result
// counts as none); statuses count exactly ("expected", "unexpected", "flaky", "skipped";
// anything else only in `runs`); the latest row is the one with the greatest timestamp,
// then the greatest run id, then the smallest position within its run. Entries come out
// sorted by file, title path and project (bytes, ascending). A Catalog is a plain value
// used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/text_hash.h"
#include "report/run_test.h"
#include "report/tally.h"

namespace storage {

struct CatalogRow {
  std::string run_id;
  std::string timestamp;
  std::optional<std::string> workflow_name;
  std::uint64_t idx = 0;  // position of the row within its run, from 0
  std::string test_key;
  std::string file;
  std::string title_path;
  std::string project;
  std::string status;
  std::string tags_json;  // compact JSON array of strings

  static CatalogRow from_run_test(const report::RunTest& test, const std::optional<std::string>& workflow_name,
                                  std::uint64_t idx);
};

// A catalog row whose texts are views, valid for the one Catalog::add call that takes it.
struct CatalogRowView {
  std::string_view run_id;
  std::string_view timestamp;
  std::optional<std::string_view> workflow_name;
  std::uint64_t idx = 0;
  std::string_view test_key;
  std::string_view file;
  std::string_view title_path;
  std::string_view project;
  std::string_view status;
  std::string_view tags_json;
};

struct CatalogEntry : report::Tally {
  std::string testKey;
  std::string file;
  std::string titlePath;
  std::string project;
  std::vector<std::string> tags;
  std::uint32_t runs = 0;
  std::optional<double> passRate;  // (passed + flaky) / (passed + flaky + failed)
  std::string lastStatus;
  std::string lastRunId;
  std::string lastSeen;
  std::string firstSeen;
  std::vector<std::string> workflows;  // ascending
  bool operator==(const CatalogEntry&) const = default;
};

class Catalog {
 public:
  void add(const CatalogRow& row);
  // The same; the texts are copied only into a test's first or newest row.
  void add(const CatalogRowView& row);
  // The sorted entries; the catalog is left empty.
  std::vector<CatalogEntry> finish();

 private:
  struct Acc : report::Tally {
    CatalogRow latest;
    std::string first_seen;
    std::set<std::string, std::less<>> workflows;
    std::uint32_t runs = 0;
  };
  common::TextMap<Acc> by_key_;
  // The last workflow name cleaned and what it cleaned to (rows of one run come together).
  std::optional<std::string> cleaned_from_;
  std::string cleaned_;
};

// The parts of Catalog::finish that other builders of entries share: the pass rate of
// the counts (none when nothing was judged), the tags of a compact JSON text (none when
// it is no array of strings), and the order of the entries.
std::optional<double> catalog_pass_rate(std::uint32_t passed, std::uint32_t flaky, std::uint32_t failed);
std::vector<std::string> catalog_tags(const std::string& tags_json);
void sort_catalog(std::vector<CatalogEntry>& entries);

// One window of a catalog: the runs whose timestamp >= `since` (all without), of `env`
// when given, as RunStorage's window rules read them.
struct CatalogWindow {
  std::optional<std::string> since;
  std::optional<std::string> env;
};

// The start of the windows' union: the earliest `since`, none when a window has none.
std::optional<std::string> union_since(const std::vector<CatalogWindow>& windows);

// All sixteen keys in field order; `passRate` null when absent.
common::Json to_json(const CatalogEntry& entry);
// A compact JSON array of entries.
std::string entries_compact(const std::vector<CatalogEntry>& entries);

}  // namespace storage
