// The environment report: built from the real Playwright fixture, its disk figures, its
// mirror section, and the per-pair cache aged by a fake clock.
#include "git/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/json_write.h"
#include "support/fake_clock.h"
#include "support/fake_program.h"
#include "support/fake_vault.h"
#include "support/fixture_projects.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::write_file;

// The tests below that build a report pin this variable first, set or cleared, so a value from the
// shell that runs the suite can't send probes to a real mirror.
const char* const kHost = "PLAYWRIGHT_DOWNLOAD_HOST";

// A state root with known sizes: 100 + 50 bytes of instance data, 25 bytes of checkouts,
// and a link to a large folder that must not count.
void fill_state_root(const fs::path& root, const fs::path& large) {
  // Two files here and the runner keys below make the instance data: 60 + 40 + 50 = 150 bytes,
  // spread over two hidden folders that must be added together.
  write_file(root / ".ombrix-app/settings.json", std::string(60, 'a'));
  write_file(root / ".ombrix-app/projects/p/velmora.json", std::string(40, 'b'));
  write_file(root / ".ombrix/runner-keys.json", std::string(50, 'c'));
  write_file(root / "checkouts/repo/file.txt", std::string(25, 'd'));
  write_file(large / "big.bin", std::string(100000, 'e'));
  // One link goes into each counted tree, a folder link under the checkouts and a file link under
  // the data. Following either would add 100000 bytes to that tree's own figure, so a failure
  // shows which walk went wrong.
  fs::create_directory_symlink(large, root / "checkouts/repo/link");
  fs::create_symlink(large / "big.bin", root / ".ombrix/big-link");
}

TEST(EnvironmentReport, TheFixtureProjectsPlaywrightBrowsersAndDisk) {
  test_support::ScopedEnv no_mirror(kHost, std::nullopt);
  test_support::TempDir root, large;
  fill_state_root(root.path(), large.path());
  // 1735787045 seconds after the epoch is 2025-01-02T03:04:05 UTC, the stamp expected further
  // down.
  const test_support::FakeClock clock(common::time_text::TimePoint(std::chrono::seconds(1735787045)));
  const auto report = git::collect(test_support::kPlaywrightFixture, root.path(), clock);

  EXPECT_EQ(report.playwright.version, "1.65.1");
  EXPECT_EQ(report.playwright.source, "node");
  ASSERT_TRUE(report.browsers.has_value());
  // A lower bound, not an exact count: the list comes from the installed Playwright and may be
  // longer.
  ASSERT_GE(report.browsers->size(), 3u);
  for (const auto& b : *report.browsers) {
    EXPECT_FALSE(b.title.empty());
    // Presence is compared with the disk, not with a fixed value, so the test holds whether or not
    // this machine has the browsers installed.
    EXPECT_EQ(b.present, fs::exists(b.install_path)) << b.install_path;
  }
  EXPECT_EQ(report.checked_at, "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(report.mirror.host, std::nullopt);
  EXPECT_TRUE(report.mirror.artifacts.empty());
  // The mirror section carries the report's own stamp even when no host is set and nothing was
  // probed.
  EXPECT_EQ(report.mirror.checked_at, report.checked_at);

  EXPECT_EQ(report.disk.path, root.path().string());
  EXPECT_EQ(report.disk.data_bytes, 150u);
  EXPECT_EQ(report.disk.checkouts_bytes, 25u);
  // Used bytes are the sum of the two figures above, 150 + 25, not the usage of the whole file
  // system.
  EXPECT_EQ(report.disk.used_bytes, 175u);
  // Both figures are optional and are dereferenced next, so their absence has to end the test
  // here.
  ASSERT_TRUE(report.disk.free_bytes && report.disk.total_bytes);
  EXPECT_LE(*report.disk.free_bytes, *report.disk.total_bytes);
  EXPECT_GT(*report.disk.total_bytes, 0u);
}

TEST(EnvironmentReport, TheMirrorIsProbedForEveryArtifact) {
  test_support::FakeVault server(common::Json::object());  // every HEAD answers 404
  // The host ends in a slash on purpose: the report must give it back unchanged, while the
  // artifact URLs below must still have a single slash before "builds".
  test_support::ScopedEnv mirror_host(kHost, server.url() + "/");
  test_support::TempDir root;
  const auto report = git::collect(test_support::kPlaywrightFixture, root.path(), common::real_clock());
  ASSERT_TRUE(report.browsers.has_value());
  ASSERT_FALSE(report.mirror.artifacts.empty());
  EXPECT_EQ(report.mirror.host, server.url() + "/");
  // A 404 counts as missing, and the server has no scripted answers, so the count must equal the
  // number of artifacts.
  EXPECT_EQ(report.mirror.missing, report.mirror.artifacts.size());
  for (const auto& a : report.mirror.artifacts) {
    EXPECT_EQ(a.url.rfind(server.url() + "/builds/", 0), 0u) << a.url;
    EXPECT_EQ(a.http_status, 404);
  }
  // Cutting the server's address off the URL leaves the path the server recorded. A count of one
  // shows that the first artifact was requested once, with no retry.
  EXPECT_EQ(server.count("HEAD", report.mirror.artifacts.front().url.substr(server.url().size())), 1u);
}

TEST(EnvironmentReport, AProjectWithoutPlaywrightStillReportsMirrorAndDisk) {
  test_support::ScopedEnv mirror_host(kHost, "https://mirror.example");
  test_support::TempDir project;
  // The state root doesn't exist: its sizes come out as 0 and the file system figures as null, not
  // as an error. Without a Playwright there are no artifacts, so the configured mirror has nothing
  // to be asked for.
  const auto report = git::collect(project.path(), project / "no-such-root", common::real_clock());
  EXPECT_EQ(common::compact(git::to_json(report)),
            R"({"playwright":{"version":null,"source":null},"browsers":null,)"
            R"("mirror":{"host":"https://mirror.example","artifacts":[],"missing":0,"checked_at":")" +
                report.checked_at + R"("},"disk":{"path":")" + (project / "no-such-root").string() +
                R"(","free_bytes":null,"total_bytes":null,"used_bytes":0,"data_bytes":0,"checkouts_bytes":0},)"
                R"("checked_at":")" +
                report.checked_at + R"("})");

  // A pinned requirement is enough for a version and the source "python"; the project still has no
  // virtual environment.
  write_file(project / "requirements.txt", "playwright==1.50.0\n");
  const auto python = git::collect(project.path(), project.path(), common::real_clock());
  EXPECT_EQ(python.playwright.version, "1.50.0");
  EXPECT_EQ(python.playwright.source, "python");
}

TEST(EnvironmentReport, ReportsAreKeptPerPairForFiveMinutes) {
  test_support::ScopedEnv no_mirror(kHost, std::nullopt);
  test_support::TempDir project, root_a, root_b;
  test_support::FakeClock clock(common::time_text::TimePoint(std::chrono::seconds(1735787045)));
  // The stamp tells a kept report from a new one: an old stamp means the cache answered, the
  // current time means a build.
  const auto at = [&](const fs::path& root, bool refresh) {
    return git::collect_cached(project.path(), root, refresh, clock).checked_at;
  };
  EXPECT_EQ(at(root_a.path(), false), "2025-01-02T03:04:05+00:00");
  // The age becomes 299.999 seconds. It is cut to whole seconds, so the report still counts as
  // younger than 300 and is kept.
  clock.advance(299s + 999ms);
  EXPECT_EQ(at(root_a.path(), false), "2025-01-02T03:04:05+00:00");      // 299 whole seconds old
  EXPECT_EQ(at(root_b.path(), false), "2025-01-02T03:09:04.999+00:00");  // a pair of its own
  EXPECT_EQ(at(root_a.path(), true), "2025-01-02T03:09:04.999+00:00");   // a refresh builds anew
  clock.advance(1s);
  // The first report would be 300 seconds old by now and due for a rebuild. Getting the refreshed
  // stamp back shows that a refresh replaces the kept entry and restarts its age.
  EXPECT_EQ(at(root_a.path(), false), "2025-01-02T03:09:04.999+00:00");
  // Another spelling of the same folder is another pair.
  EXPECT_EQ(at(root_a.path() / ".", false), "2025-01-02T03:09:05.999+00:00");
  clock.advance(298s);
  EXPECT_EQ(at(root_a.path(), false), "2025-01-02T03:09:04.999+00:00");  // 299 seconds
  clock.advance(1s);
  // The limit itself is already too old: at exactly 300 seconds the report is built again.
  EXPECT_EQ(at(root_a.path(), false), "2025-01-02T03:14:04.999+00:00");  // 300 seconds: built again
}

TEST(EnvironmentReport, ConcurrentCallersForOnePairWaitForOneBuild) {
  test_support::ScopedEnv no_mirror(kHost, std::nullopt);
  test_support::TempDir project, root;
  // A stand-in Playwright that counts its runs and takes a while.
  write_file(project / "node_modules/@playwright/test/cli.js",
             "require('fs').appendFileSync('runs', 'x');\nsetTimeout(() => {}, 300);\n");
  // This clock never moves, so equal stamps alone would not prove a single build. The script's run
  // count does.
  const test_support::FakeClock clock;
  std::vector<std::string> stamps(4);
  {
    // The threads join when this vector leaves its block, so the stamps and the run file are read
    // only after the callers have finished.
    std::vector<std::jthread> callers;
    for (auto& stamp : stamps) {
      // Each thread writes to its own element, bound by reference. The vector has its full size
      // beforehand, so no element moves while threads run.
      callers.emplace_back([&project, &root, &clock, &out = stamp] {
        out = git::collect_cached(project.path(), root.path(), false, clock).checked_at;
      });
    }
  }
  // The script adds one "x" per run to a file in its working folder, and its 300 ms delay keeps
  // the first build going while the other callers arrive.
  EXPECT_EQ(test_support::read_file(project / "runs"), "x");
  for (const auto& stamp : stamps) EXPECT_EQ(stamp, stamps.front());
  (void)git::collect_cached(project.path(), root.path(), true, clock);
  // A refresh must not be served from the kept report, so the script runs a second time.
  EXPECT_EQ(test_support::read_file(project / "runs"), "xx");
}

TEST(EnvironmentReport, SizeOfCountsRegularFilesOnly) {
  test_support::TempDir dir, large;
  // A missing path has size 0 and raises no error, which is what lets a report be made for a state
  // root that isn't there.
  EXPECT_EQ(git::size_of(dir / "missing"), 0u);
  write_file(dir / "a", "12345");
  write_file(dir / "sub/deeper/b", "123");
  fs::create_directory_symlink(large.path(), dir / "sub/link");
  write_file(large / "c", std::string(1000, 'x'));
  ::mkfifo((dir / "fifo").c_str(), 0600);
  // 5 + 3 bytes from the two regular files. The 1000 bytes behind the link and the pipe add
  // nothing.
  EXPECT_EQ(git::size_of(dir.path()), 8u);
}

}  // namespace
