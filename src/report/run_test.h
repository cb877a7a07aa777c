// RunTest: one test of one stored run, the per-test row that run storage keeps for every
// run and that test history, the catalog and requirement coverage read. Built from a
// run's report by report::run_tests_of; it carries no spec title and no error text.
// A plain value.
#pragma once

#include <string>
#include <vector>

namespace report {

struct RunTest {
  std::string run_id;
  std::string timestamp;
  std::string test_key;
  std::string file;
  std::string title_path;
  std::string project;
  // The test's own status as the report holds it, not derived from its results.
  std::string status;
  double duration_ms = 0;
  std::vector<std::string> tags;
  bool operator==(const RunTest&) const = default;
};

}  // namespace report
