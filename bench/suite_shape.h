// The tests of the generated suites the benchmarks store: the outcome of one test in one
// run, and the test record with its one result of that outcome (no error yet).
#pragma once

#include <string>

#include "report/report.h"

namespace suite_shape {

// 0 to 99; below 2 skipped, below 7 failed, below 9 flaky, else passed.
inline int outcome(int run, int file, int spec, const char* project) {
  return (run * 7919 + file * 131 + spec * 17 + (project[0] == 'f')) % 100;
}

inline report::Test shaped_test(int n, int spec, const char* project) {
  report::Test t;
  t.projectName = project;
  t.expectedStatus = n < 2 ? "skipped" : "passed";
  t.status = n < 2 ? "skipped" : n < 7 ? "unexpected" : n < 9 ? "flaky" : "expected";
  report::TestResult res;
  res.status = n < 2 ? "skipped" : n < 7 ? "failed" : "passed";
  res.duration = 50 + (n * 37 + spec) % 2000;
  t.results.push_back(std::move(res));
  return t;
}

}  // namespace suite_shape
