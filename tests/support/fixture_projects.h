// Working copies of the real fixture projects (tests/fixtures/playwright and
// tests/fixtures/pytest) in a temporary folder, so that a test may add files, change the
// project's settings (the settings file lands in the project folder while no state root
// is set) and let the tools write their caches without touching the source tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "executor/process.h"
#include "report/report.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace test_support {

inline const std::filesystem::path kPlaywrightFixture =
    std::filesystem::path(test_support::kSourceDir) / "tests" / "fixtures" / "playwright";
inline const std::filesystem::path kPytestFixture =
    std::filesystem::path(test_support::kSourceDir) / "tests" / "fixtures" / "pytest";
// Debian's interpreter, which has Debian's pytest (the first python3 on PATH may not).
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Every test of a report by its spec title (the first test of each spec).
inline std::map<std::string, report::Test> tests_by_title(const report::List<report::Suite>& suites) {
  std::map<std::string, report::Test> out;
  for (const auto& suite : suites) {
    for (const auto& spec : suite.specs) {
      if (!spec.tests.empty()) out.emplace(spec.title, spec.tests.front());
    }
    if (suite.suites) out.merge(tests_by_title(*suite.suites));
  }
  return out;
}

// Sets the project's runtime setting ("node" or "python").
inline void set_runtime(const std::filesystem::path& project, const std::string& runtime) {
  auto doc = config::settings().load_velmora(project);
  doc.project_settings.runtime = common::Word<config::Runtime>(runtime);
  ASSERT_TRUE(config::settings().save_velmora(project, doc).ok());
}

// An empty Playwright project whose node_modules is the fixture's (linked, not copied):
// the test writes its own config and specs.
class PlaywrightProject {
 public:
  PlaywrightProject() {
    if (!std::filesystem::exists(kPlaywrightFixture / "node_modules" / "@playwright" / "test")) {
      ADD_FAILURE() << "The Playwright fixture's packages are missing: run npm ci in " << kPlaywrightFixture
                    << " (scripts/dev.sh does).";
    }
    std::filesystem::create_directories(dir());
    std::filesystem::create_directory_symlink(kPlaywrightFixture / "node_modules", dir() / "node_modules");
    write_file(dir() / "package.json", "{\"name\": \"ombrix-step-test\", \"private\": true}\n");
  }
  // The fixture's own config and specs, as they are.
  void copy_fixture() {
    std::filesystem::copy(kPlaywrightFixture / "playwright.config.js", dir() / "playwright.config.js");
    std::filesystem::copy(kPlaywrightFixture / "tests", dir() / "tests", std::filesystem::copy_options::recursive);
  }
  std::filesystem::path dir() const { return root_ / "project"; }
  std::filesystem::path out() const { return root_ / "out"; }

 private:
  TempDir root_;
};

// A copy of the pytest fixture with a virtual environment that sees Debian's pytest.
class PytestProject {
 public:
  PytestProject() {
    std::filesystem::copy(kPytestFixture, dir(), std::filesystem::copy_options::recursive);
    executor::Command venv(kSystemPython);
    venv.arg("-m").arg("venv").arg("--system-site-packages").arg("--without-pip").arg((dir() / ".venv").string());
    auto child = venv.spawn();
    if (!child.ok() || !child->wait().value_or(executor::ExitStatus{1 << 8}).success()) {
      ADD_FAILURE() << "could not make a virtual environment with " << kSystemPython;
    }
    set_runtime(dir(), "python");
  }
  std::filesystem::path dir() const { return root_ / "project"; }
  std::filesystem::path out() const { return root_ / "out"; }

 private:
  TempDir root_;
};

}  // namespace test_support
