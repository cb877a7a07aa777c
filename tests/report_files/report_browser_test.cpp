// A real Playwright HTML report of the fixture project, stored as a run's report, opens
// through the time-limited report route in headless Chromium without a console error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json_read.h"
#include "net/http_test_support.h"
#include "storage/storage.h"
#include "support/accounts.h"
#include "support/build_paths.h"
#include "support/fixture_projects.h"
#include "support/instance.h"

namespace {

namespace fs = std::filesystem;

// Runs the fixture project through Playwright's HTML reporter so that the output lands in a stored
// run's html-report folder, then has a real browser open it through the server. The run's files
// and its stored record are in place before the server starts, and the report is activated before
// a page of it is asked for. browser_check.py loads each page with the viewer's token and prints
// JSON telling whether the wanted text appeared and which errors came up. The first page must
// render without errors, the second must fail to reach the API.
TEST(ReportBrowser, AStoredPlaywrightReportRendersInChromium) {
  const fs::path chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "Debian's chromium is not installed";
  test_support::Instance inst;
  config::RunnerConfig cfg;
  cfg.users = {test_support::account("vera", "viewer")};
  inst.save(cfg);

  // The fixture project's own run, with its HTML reporter writing into the run folder.
  const std::string id = "2026-02-01_09-00-00";
  const fs::path work = inst.path() / "project";
  fs::create_directories(work);
  for (const char* entry : {"playwright.config.js", "package.json", "tests"}) {
    fs::copy(test_support::kPlaywrightFixture / entry, work / entry, fs::copy_options::recursive);
  }
  // Linked rather than copied: the relative path node_modules/.bin/playwright below still resolves
  // from the work folder that env -C switches to.
  fs::create_directory_symlink(test_support::kPlaywrightFixture / "node_modules", work / "node_modules");
  const fs::path html = inst.report_dir() / id / "html-report";
  const auto ran = test_support::run_command(
      {"/usr/bin/env", "-C", work.string(), "PLAYWRIGHT_HTML_REPORT=" + html.string(), "PLAYWRIGHT_HTML_OPEN=never",
       "CHROMIUM_PATH=" + chromium.string(), "node", "node_modules/.bin/playwright", "test", "--reporter=html"});
  // The page's existence decides, not the exit status, because Playwright also exits non-zero when
  // a test of the project fails.
  ASSERT_TRUE(fs::exists(html / "index.html")) << ran.out;
  // A report page that tries to read the API with the viewer's cookie.
  std::ofstream(html / "probe.html")
      << "<html><body>waiting<script>fetch('/api/capabilities').then(r => r.text())"
         ".then(t => { document.body.innerText = 'leaked ' + t; })"
         ".catch(() => { document.body.innerText = 'blocked'; });</script></body></html>";
  report::SavedRun run;
  run.id = id;
  run.timestamp = "2026-02-01T09:00:00+00:00";
  auto storage = storage::create_storage(inst.report_dir(), false);
  ASSERT_TRUE((*storage)->persist_run(run, std::nullopt).ok());

  test_support::ServerProcess server(inst.path(), inst.serve_args());
  ASSERT_NE(server.port(), 0) << server.startup();
  const auto activated =
      test_support::curl({"-X", "POST", "-H", inst.cookie("vera"), server.url("/api/reports/" + id + "/activate")});
  ASSERT_NE(activated.body.find("\"success\":true"), std::string::npos) << activated.body;

  const auto r = test_support::run_command({"/usr/bin/python3",
                                            std::string(test_support::kSourceDir) + "/tests/net/browser_check.py",
                                            chromium.string(), server.url("/api/reports/" + id + "/files/index.html"),
                                            "--text", "is flaky", "--cookie", "token=" + inst.token("vera")});
  ASSERT_EQ(r.status, 0) << r.out;
  auto seen = common::parse(r.out);
  ASSERT_TRUE(seen.ok()) << r.out;
  EXPECT_EQ((*seen)["found"], true) << r.out;
  EXPECT_TRUE((*seen)["errors"].empty()) << r.out;

  // An answer of whatever status would turn the page into "leaked ...", so "blocked" appears only
  // if the fetch itself is rejected. The errors list is not checked here, since Chromium logs a
  // refused fetch to the console.
  const auto probe = test_support::run_command(
      {"/usr/bin/python3", std::string(test_support::kSourceDir) + "/tests/net/browser_check.py", chromium.string(),
       server.url("/api/reports/" + id + "/files/probe.html"), "--text", "blocked", "--cookie",
       "token=" + inst.token("vera")});
  EXPECT_NE(probe.out.find("\"found\": true"), std::string::npos) << probe.out;
}

}  // namespace
