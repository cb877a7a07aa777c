// A pytest-style JUnit report for the tests of the readers and of the storing of a run.
#pragma once

#include <string>

namespace test_support {

// A pytest report of `cases` cases: classes met again later, failures with and without a
// message, a multi-line traceback, skips, tags and test keys, a class name of spaces.
inline std::string junit_of(int cases) {
  std::string doc = R"(<?xml version="1.0"?><testsuites><testsuite name="pytest" timestamp="2025-01-01T00:00:00">)";
  for (int i = 0; i < cases; ++i) {
    const std::string cls = i % 13 == 5 ? "  " : "tests.test_mod" + std::to_string(i % 7 == 3 ? 0 : i / 40);
    doc += "<testcase classname=\"" + cls + "\" name=\"test_" + std::to_string(i) + (i % 4 == 0 ? "[firefox]" : "") +
           "\" time=\"0.0" + std::to_string(i % 10) + "3\"><properties><property name=\"tags\" value=\"smoke, t" +
           std::to_string(i % 3) + "\"/><property name=\"test_key\" value=\"PROJ-" + std::to_string(i % 5) +
           "\"/></properties>";
    if (i % 9 == 0) doc += "<failure message=\"assert " + std::to_string(i) + " == 0\">trace</failure>";
    if (i % 9 == 1) doc += "<error>E  line one\nE  line two\n</error>";
    if (i % 9 == 2) doc += "<failure/>";
    if (i % 11 == 0) doc += "<skipped message=\"not here\"/>";
    doc += "</testcase>\n";
  }
  return doc + "</testsuite></testsuites>\n";
}

}  // namespace test_support
