// The Playwright version of a project, from its files.
#include "executor/playwright_version.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using test_support::write_file;

TEST(PlaywrightVersion, NormalisedToThreeNumbers) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"1.65.1", "1.65.1"},      {" ^1.65.1\t", "1.65.1"},      {"~=v1.2.3", "1.2.3"},  {"V10.0.22", "10.0.22"},
      {"1.65", std::nullopt},    {"1.65.1-beta", std::nullopt}, {"1..1", std::nullopt}, {"latest", std::nullopt},
      {">=1.2.3", std::nullopt}, {"1.2.3.4", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(executor::normalise(in), out) << in;
}

TEST(PlaywrightVersion, NodeSourcesInOrderAndTheFirstTextDecides) {
  test_support::TempDir p;
  EXPECT_EQ(executor::node_playwright_version(p.path()), std::nullopt);
  // From here on each write adds a source that outranks the earlier ones: devDependencies,
  // dependencies, the lock file, then the installed package.
  write_file(p / "package.json", R"({"devDependencies": {"@playwright/test": "^1.40.0"}})");
  EXPECT_EQ(executor::node_playwright_version(p.path()), "1.40.0");
  write_file(p / "package.json",
             R"({"dependencies": {"@playwright/test": "1.41.0"}, "devDependencies": {"@playwright/test": "1.40.0"}})");
  EXPECT_EQ(executor::node_playwright_version(p.path()), "1.41.0");
  write_file(p / "package-lock.json", R"({"packages": {"node_modules/@playwright/test": {"version": "1.42.1"}}})");
  EXPECT_EQ(executor::node_playwright_version(p.path()), "1.42.1");
  write_file(p / "node_modules/@playwright/test/package.json", R"({"version": "1.43.0"})");
  EXPECT_EQ(executor::node_playwright_version(p.path()), "1.43.0");
  // A deciding text that is no version gives nothing; an unparsable file is passed over.
  write_file(p / "node_modules/@playwright/test/package.json", R"({"version": "next"})");
  EXPECT_EQ(executor::node_playwright_version(p.path()), std::nullopt);
  write_file(p / "node_modules/@playwright/test/package.json", "{not json");
  // The broken file no longer decides, so the lock file, next in order, answers.
  EXPECT_EQ(executor::node_playwright_version(p.path()), "1.42.1");
}

TEST(PlaywrightVersion, PythonPinInRequirements) {
  test_support::TempDir p;
  EXPECT_EQ(executor::python_playwright_version(p.path()), std::nullopt);
  // The name matches in any letter case, and spaces around the pin and the CRLF ending are
  // ignored.
  write_file(p / "requirements.txt", "pytest==7.4.0\r\n  PlayWright == 1.44.0 \r\npytest-playwright\n");
  EXPECT_EQ(executor::python_playwright_version(p.path()), "1.44.0");
  // A range leaves the version open, so only == counts as a pin.
  write_file(p / "requirements.txt", "playwright>=1.44.0\n");
  EXPECT_EQ(executor::python_playwright_version(p.path()), std::nullopt);
  // The commented-out 1.1.1 stands first and must be passed over, and the remark behind the real
  // pin is cut off.
  write_file(p / "requirements.txt", "# playwright==1.1.1\nPlaywright == 1.44.0  # the pin\n");
  EXPECT_EQ(executor::python_playwright_version(p.path()), "1.44.0");
  // This is another package with version numbers of its own, so 0.5.0 must not be taken for
  // Playwright's.
  write_file(p / "requirements.txt", "pytest-playwright==0.5.0\n");
  EXPECT_EQ(executor::python_playwright_version(p.path()), std::nullopt);
}

}  // namespace
