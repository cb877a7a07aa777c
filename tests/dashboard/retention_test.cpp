// The retention pass over a real report folder: expiry by archive or delete, the unrecorded
// run folders, the archive sweep, and the cutoff of a huge retention period.
#include "dashboard/dashboard_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "report/saved_run.h"
#include "storage/archive.h"
#include "storage/storage.h"
#include "support/fake_clock.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 literals.
common::time_text::TimePoint at(std::string_view rfc3339) { return *common::time_text::parse_rfc3339(rfc3339); }

// Each test stores runs, writes settings to the project folder and calls pass(), which reads them
// through the shared state. The clock stands at 2025-06-01 until a test advances it, so ages come
// out the same on every machine.
class RetentionTest : public testing::Test {
 protected:
  RetentionTest() : clock_(at("2025-06-01T00:00:00Z")) {
    state_ = std::make_shared<dashboard::AppState>();
    state_->project_dir = dir_.path() / "proj";
    state_->report_dir = dir_.path() / "reports";
    state_->state_root = dir_.path();
    state_->current_project = "shop";
    state_->clock = &clock_;
    fs::create_directories(state_->project_dir);
    // Storage takes the report folder and the fake clock, so both must be set up before this line.
    state_->storage = std::move(storage::create_storage(state_->report_dir, false, clock_)).value();
  }
  // Loads the document before changing it, so settings outside these three survive the save.
  // Leaving out archive_days clears any value from an earlier call.
  void settings(std::uint32_t days, std::string mode, std::optional<std::uint32_t> archive_days = {}) {
    auto doc = config::settings().load_velmora_in(std::nullopt, state_->project_dir);
    doc.project_settings.retention_days = days;
    doc.project_settings.retention_mode = std::move(mode);
    doc.project_settings.archive_retention_days = archive_days;
    ASSERT_TRUE(config::settings().save_velmora_in(std::nullopt, state_->project_dir, doc).ok());
  }
  void store(std::string id, std::string ts) {
    report::SavedRun run;
    run.id = std::move(id);
    run.timestamp = std::move(ts);
    ASSERT_TRUE(state_->storage->persist_run(run, std::nullopt).ok());
  }
  // Runs the pass to its end before collecting the captures. Standard output comes first in the
  // result and standard error after it, whatever order they were written in.
  std::string pass() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    test_support::run_to_end(runtime_, dashboard::retention_pass(state_));
    return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  }
  TempDir dir_;
  // Declared before state_, which keeps a pointer to it: members are destroyed in reverse order,
  // so the clock outlives the fixture's hold on the state.
  test_support::FakeClock clock_;
  net::Runtime runtime_{net::Runtime::Options{.io_threads = 2}};
  std::shared_ptr<dashboard::AppState> state_;
};

TEST_F(RetentionTest, ArchivesOrDeletesRunsOlderThanTheRetentionPeriod) {
  store("2025-04-01_00-00-00", "2025-04-01T00:00:00+00:00");
  store("2025-05-25_00-00-00", "2025-05-25T00:00:00+00:00");
  fs::create_directories(state_->report_dir / "2025-03-01_00-00-00");  // never became a run
  // An empty mode archives. Thirty days back from 2025-06-01 is 2025-05-02, so the April run
  // expires and the May 25 run stays.
  settings(30, "");
  EXPECT_EQ(pass(),
            "  [retention] shop: archived 1 run(s) older than 30d\n"
            "  [retention] shop: removed 1 unrecorded run dir(s) older than 30d\n");
  EXPECT_TRUE(fs::exists(state_->report_dir / "_archive/2025-04-01_00-00-00.zip"));
  EXPECT_TRUE(fs::exists(state_->report_dir / "2025-05-25_00-00-00"));
  EXPECT_FALSE(fs::exists(state_->report_dir / "2025-03-01_00-00-00"));

  // The clock now reads 2025-06-11, and seven days back is 2025-06-04, which puts the May 25 run
  // past the cutoff.
  clock_.advance(std::chrono::hours(24 * 10));
  // With no current project, the log line is labelled with the project's path instead.
  state_->current_project.reset();
  settings(7, "delete");
  EXPECT_EQ(pass(), "  [retention] " + state_->project_dir.string() + ": removed 1 run(s) older than 7d\n");
  EXPECT_FALSE(fs::exists(state_->report_dir / "2025-05-25_00-00-00"));
  EXPECT_EQ(pass(), "");  // nothing left to expire
}

TEST_F(RetentionTest, ArchiveSweepAndZeroRetention) {
  store("2025-01-01_00-00-00", "2025-01-01T00:00:00+00:00");
  settings(30, "archive");
  pass();
  ASSERT_TRUE(fs::exists(state_->report_dir / "_archive/2025-01-01_00-00-00.zip"));
  // Measured now because the next pass deletes the zip, and its log line must report this size.
  const auto size = fs::file_size(state_->report_dir / "_archive/2025-01-01_00-00-00.zip");
  store("2025-05-30_00-00-00", "2025-05-30T00:00:00+00:00");
  // A hundred days before 2025-06-01 is 2025-02-21, so the January archive goes. Zero turns run
  // expiry off; read as a period, it would expire the May 30 run.
  settings(0, "delete", 100);
  EXPECT_EQ(pass(), "  [retention] shop: deleted 1 archived run(s), freed " + dashboard::format_freed(size) + "\n");
  EXPECT_FALSE(fs::exists(state_->report_dir / "_archive/2025-01-01_00-00-00.zip"));
  EXPECT_TRUE(fs::exists(state_->report_dir / "2025-05-30_00-00-00"));  // retention_days 0 keeps runs
}

TEST_F(RetentionTest, AHugeRetentionPeriodExpiresNothing) {
  store("1971-01-01_00-00-00", "1971-01-01T00:00:00+00:00");
  settings(4294967295u, "delete", 4294967295u);
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(fs::exists(state_->report_dir / "1971-01-01_00-00-00"));
  // Subtracting that many days would land far before 1970, so the cutoff stops at the epoch and
  // the 1971 run is still newer.
  EXPECT_EQ(dashboard::retention_cutoff(at("2025-06-01T00:00:00Z"), 4294967295u), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(dashboard::retention_cutoff(at("2025-06-01T00:00:00Z"), 30), "2025-05-02T00:00:00+00:00");
}

// Units step by 1024 with one decimal above plain bytes. GB is the largest, so 5 * 2^40 bytes
// gives 5 * 1024 = 5120.0 GB.
TEST(Retention, FreedSizes) {
  const std::pair<std::uint64_t, std::string> cases[] = {{0, "0 B"},
                                                         {512, "512 B"},
                                                         {1023, "1023 B"},
                                                         {1024, "1.0 KB"},
                                                         {1536, "1.5 KB"},
                                                         {3 * 1024 * 1024, "3.0 MB"},
                                                         {5ull << 40, "5120.0 GB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(dashboard::format_freed(bytes), text) << bytes;
}

}  // namespace
