// The browser mirror check: the listing parser, the dry run of a project's Playwright
// (stand-in cli.js and venv python, and the real fixture), and HEAD probes against a
// scripted HTTP fake on 127.0.0.1.
#include "git/mirror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/json_write.h"
#include "support/fake_program.h"
#include "support/fake_vault.h"
#include "support/fixture_projects.h"

namespace {

namespace fs = std::filesystem;
using git::Artifact;
using test_support::write_file;

// An unindented line sets the title for the URLs under it. An install location waits for the next
// accepted URL and is used up by it, so the second Chrome archive has none.
TEST(MirrorListing, ArtifactsTakeTheirTitleAndPendingLocation) {
  const std::string listing =
      "  Download url: https://cdn.example/builds/early.zip\n"
      "Chrome 1 (playwright chromium v1)\n"
      "  Install location:    /cache/chromium-1\r\n"
      "  Download url:        https://cdn.example/dbazure/builds/cft/1/chrome.zip\n"
      "  Download fallback 1: https://other.example/builds/cft/1/chrome.zip\n"
      "\tDownload url: https://cdn.example/builds/cft/1/second.zip\n"
      "\n"
      "Firefox 2\n"
      "  Install location: /cache/firefox-2\n"
      "  Download url: https://cdn.example/no-build-path/ff.zip\n"
      "  Download url: https://cdn.example/builds/firefox/2/ff.zip\n"
      "WebKit 3\n"
      "  Install location: /cache/webkit-3\n"
      "FFmpeg\n"
      "  Install location:\n"
      "  Download url: https://cdn.example/builds/ffmpeg/1/ffmpeg.zip\n"
      "  download url: https://cdn.example/builds/lower.zip\n";
  // A URL before any title gets "unknown". Paths start at "builds/", so
  // ".../dbazure/builds/cft/1/chrome.zip" loses its prefix. The Firefox URL without that part is
  // skipped and leaves the location waiting for the next one. WebKit has no URL and yields
  // nothing. An empty location stays an empty string, distinct from none. Fallback lines and the
  // lower-case label are ignored.
  const std::vector<Artifact> expected = {
      {"unknown", "builds/early.zip", std::nullopt},
      {"Chrome 1 (playwright chromium v1)", "builds/cft/1/chrome.zip", "/cache/chromium-1"},
      {"Chrome 1 (playwright chromium v1)", "builds/cft/1/second.zip", std::nullopt},
      {"Firefox 2", "builds/firefox/2/ff.zip", "/cache/firefox-2"},
      {"FFmpeg", "builds/ffmpeg/1/ffmpeg.zip", ""},
  };
  EXPECT_EQ(git::parse_listing(listing), expected);
  EXPECT_TRUE(git::parse_listing("").empty());
  // A title and a location alone make no artifact; only a download URL does.
  EXPECT_TRUE(git::parse_listing("Chrome\n  Install location: /x\n").empty());
}

TEST(MirrorHost, JoinAndConfiguredHost) {
  // All slashes at the seam are collapsed into one, however many either side brings, while a path
  // on the host is kept.
  EXPECT_EQ(git::join("https://m.example//", "//builds/a.zip"), "https://m.example/builds/a.zip");
  EXPECT_EQ(git::join("https://m.example/base", "builds/a.zip"), "https://m.example/base/builds/a.zip");
  // The slash is put in even between two empty parts.
  EXPECT_EQ(git::join("", ""), "/");
  {
    test_support::ScopedEnv unset(std::string(git::kHostVariable).c_str(), std::nullopt);
    EXPECT_EQ(git::configured_host(), std::nullopt);
  }
  {
    // Blank counts as unset, and the no-break space is trimmed along with the ASCII blanks.
    test_support::ScopedEnv blank(std::string(git::kHostVariable).c_str(), " \t\u00a0");
    EXPECT_EQ(git::configured_host(), std::nullopt);
  }
  test_support::ScopedEnv set(std::string(git::kHostVariable).c_str(), "  https://mirror.example/pw \n");
  // Only the white space around the value goes; the path after the host stays part of it.
  EXPECT_EQ(git::configured_host(), "https://mirror.example/pw");
}

// A project whose Playwright is a script of the test's: it records what it was given and
// prints a listing.
class DryRun : public ::testing::Test {
 protected:
  // Writes a fake cli.js at a path relative to the project. The extra code in tail runs after the
  // listing is printed, so a test can make the script fail although its output was complete. The
  // first two arguments, node and the script itself, are left out of what it records.
  void cli(const std::string& relative, const std::string& tail) {
    write_file(
        project() / relative,
        "const fs = require('fs');\n"
        "fs.writeFileSync('seen.json', JSON.stringify({argv: process.argv.slice(2), cwd: process.cwd(),"
        " env: process.env}));\n"
        "console.log('Chromium 9\\n  Install location: /cache/c9\\n  Download url: https://cdn/builds/c/9.zip');\n" +
            tail);
  }
  // The script writes seen.json to its working folder, so this finds the file only if the dry run
  // started it in the project folder. value() needs a parsed file, hence a script that has run.
  common::Json seen() const { return common::parse(test_support::read_file(project() / "seen.json")).value(); }
  fs::path project() const { return dir_.path(); }
  // GoogleTest makes a new fixture object for each test, so no scripts or records carry over from
  // one test to the next.
  test_support::TempDir dir_;
};

TEST_F(DryRun, RunsTheProjectsNodePlaywrightWithTheChildEnvironment) {
  cli("node_modules/@playwright/test/cli.js", "");
  // Choosing this package would make the run fail with status 9, so the success below proves which
  // one was taken.
  cli("node_modules/playwright/cli.js", "process.exit(9);\n");  // the test package wins
  test_support::ScopedEnv host(std::string(git::kHostVariable).c_str(), "https://mirror.example");
  // A credential of the server process, set here to show that it is filtered out of the
  // environment the project's own code gets.
  test_support::ScopedEnv token("OMBRIX_VAULT_TOKEN", "hvs.server-credential");
  auto artifacts = git::dry_run(project());
  ASSERT_TRUE(artifacts.ok()) << artifacts.error().to_string();
  EXPECT_EQ(*artifacts, (std::vector<Artifact>{{"Chromium 9", "builds/c/9.zip", "/cache/c9"}}));
  const auto s = seen();
  EXPECT_EQ(s["argv"], common::Json::parse(R"(["install", "--dry-run"])"));
  EXPECT_EQ(s["cwd"], project().string());
  // The mirror setting does reach the child, so Playwright can build its URLs from it.
  EXPECT_EQ(s["env"]["PLAYWRIGHT_DOWNLOAD_HOST"], "https://mirror.example");
  EXPECT_FALSE(s["env"].contains("OMBRIX_VAULT_TOKEN"));
}

TEST_F(DryRun, FallsBackToThePlaywrightPackageAndThenToTheVirtualEnvironment) {
  cli("node_modules/playwright/cli.js", "");
  ASSERT_TRUE(git::dry_run(project()).ok());
  EXPECT_EQ(seen()["argv"], common::Json::parse(R"(["install", "--dry-run"])"));

  test_support::TempDir python_project;
  // The package folder marks Playwright as installed in the virtual environment. This project has
  // no node_modules, so Python is the only choice left.
  fs::create_directories(python_project / ".venv/lib/python3.11/site-packages/playwright");
  write_file(python_project / ".venv/bin/python3",
             "#!/bin/sh\necho \"$*\" > seen.txt\nprintf 'WebKit 2\\n  Download url: https://cdn/builds/w/2.zip\\n'\n");
  ::chmod((python_project / ".venv/bin/python3").c_str(), 0755);
  auto artifacts = git::dry_run(python_project.path());
  ASSERT_TRUE(artifacts.ok()) << artifacts.error().to_string();
  // The fake interpreter prints no install location, which stays absent and does not become an
  // empty string.
  EXPECT_EQ(*artifacts, (std::vector<Artifact>{{"WebKit 2", "builds/w/2.zip", std::nullopt}}));
  // The path is relative to the child's working folder, so this also checks that Python is started
  // inside the project.
  EXPECT_EQ(test_support::read_file(python_project / "seen.txt"), "-m playwright install --dry-run\n");
}

TEST_F(DryRun, FailuresCarryTheirContext) {
  EXPECT_EQ(git::dry_run(project()).error().to_string(), "no Playwright installed in the project");
  // An empty project path gives the same answer as a project without Playwright.
  EXPECT_EQ(git::dry_run("").error().to_string(), "no Playwright installed in the project");
  // A module without an interpreter is no Playwright either.
  fs::create_directories(project() / ".venv/lib/python3.11/site-packages/playwright");
  EXPECT_EQ(git::dry_run(project()).error().to_string(), "no Playwright installed in the project");

  cli("node_modules/@playwright/test/cli.js", "process.exit(3);\n");
  // The script has already printed a good listing, but a non-zero exit discards it.
  EXPECT_EQ(git::dry_run(project()).error().to_string(),
            "running `playwright install --dry-run`: exited with exit status: 3");
  cli("node_modules/@playwright/test/cli.js", "process.kill(process.pid, 'SIGKILL');\n");
  // A child killed by a signal has no exit status, so the message gives the signal's number and
  // name.
  EXPECT_EQ(git::dry_run(project()).error().to_string(),
            "running `playwright install --dry-run`: exited with signal: 9 (SIGKILL)");
  // Output that is not UTF-8 counts as empty.
  cli("node_modules/@playwright/test/cli.js", "process.stdout.write(Buffer.from([0xff, 0x0a]));\n");
  // One invalid byte spoils the whole output: the Chromium entry printed before it is lost too.
  // The exit status was 0, so the result is an empty list and no error.
  EXPECT_TRUE(git::dry_run(project())->empty());
}

TEST(DryRunFixture, TheRealPlaywrightListsItsBrowsers) {
  auto artifacts = git::dry_run(test_support::kPlaywrightFixture);
  ASSERT_TRUE(artifacts.ok()) << artifacts.error().to_string();
  ASSERT_GE(artifacts->size(), 3u);
  for (const auto& a : *artifacts) {
    // Holds for each real URL whatever host it names, because the path is cut from "builds/" on.
    EXPECT_EQ(a.path.rfind("builds/", 0), 0u) << a.path;
    EXPECT_NE(a.title, "unknown");
    // In the real listing each artifact has its own location, so none may be lost to a neighbour
    // under the same title.
    EXPECT_TRUE(a.install_location.has_value()) << a.title;
  }
  EXPECT_NE(artifacts->front().title.find("chromium"), std::string::npos) << artifacts->front().title;
}

TEST(MirrorProbe, EachArtifactGetsItsAnswer) {
  // Answers are keyed by method and path. The path of the "Gone" artifact isn't listed, and the
  // server answers such requests with 404.
  test_support::FakeVault server(common::Json::parse(R"({
    "HEAD /m/builds/ok.zip": [{"status": 200, "text": ""}],
    "HEAD /m/builds/moved.zip": [{"status": 302, "text": ""}]
  })"));
  const std::vector<Artifact> artifacts = {
      {"Ok", "builds/ok.zip", "/x"}, {"Gone", "/builds/gone.zip", std::nullopt}, {"Moved", "builds/moved.zip", ""}};
  // The host brings a trailing slash and one artifact a leading one, so the probe must join them
  // to reach the scripted paths. Results keep the order of the artifacts, which the indexes below
  // rely on.
  const auto statuses = git::probe(server.url() + "/m/", artifacts);
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(common::compact(git::to_json(statuses[0])),
            R"({"title":"Ok","url":")" + server.url() +
                R"(/m/builds/ok.zip","present":true,"http_status":200,"error":null})");
  EXPECT_FALSE(statuses[1].present);
  EXPECT_EQ(statuses[1].http_status, 404);
  // A 404 is an answer, so it fills the status and leaves the error empty. The error is for
  // requests that got no answer.
  EXPECT_EQ(statuses[1].error, std::nullopt);
  EXPECT_FALSE(statuses[2].present);  // a redirect without a Location ends there
  EXPECT_EQ(statuses[2].http_status, 302);

  // Nothing is expected to listen on port 1, so the connection is refused: no status, only curl's
  // error text.
  const auto unreachable = git::probe("http://127.0.0.1:1", {artifacts[0]});
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_FALSE(unreachable[0].present);
  EXPECT_EQ(unreachable[0].http_status, std::nullopt);
  EXPECT_NE(unreachable[0].error.value_or("").find("curl error: "), std::string::npos);

  const auto no_scheme = git::probe("mirror.example", {artifacts[0]});
  // The joined URL is reported even though no request can be made for it, so a reader of the
  // report sees what was wrong.
  EXPECT_EQ(no_scheme[0].url, "mirror.example/builds/ok.zip");
  EXPECT_EQ(no_scheme[0].error, "Request URL must be an absolute http(s):// URL.");
  EXPECT_TRUE(git::probe("http://x", {}).empty());
}

TEST(MirrorReport, WritesEveryKeyInOrder) {
  git::MirrorReport report;
  report.checked_at = "2025-01-02T03:04:05+00:00";
  // Absent values are written as null, not left out, so readers find the same keys in each report.
  EXPECT_EQ(common::compact(git::to_json(report)),
            R"({"host":null,"artifacts":[],"missing":0,"checked_at":"2025-01-02T03:04:05+00:00"})");
  report.host = "https://m";
  report.artifacts.push_back({"T", "https://m/builds/x", false, std::nullopt, "curl error: no response"});
  // The test fills the report by hand, count included, so no host is asked.
  report.missing = 1;
  EXPECT_EQ(
      common::compact(git::to_json(report)),
      R"({"host":"https://m","artifacts":[{"title":"T","url":"https://m/builds/x","present":false,)"
      R"("http_status":null,"error":"curl error: no response"}],"missing":1,"checked_at":"2025-01-02T03:04:05+00:00"})");
}

}  // namespace
