// A writer killed in the middle of persisting runs leaves a database that opens, passes
// the library's integrity check, and holds every run it reported stored: a server's
// connection, and a command's, whose log writes are gathered.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "storage/sqlite_fixtures.h"
#include "storage/sqlite_storage.h"
#include "support/temp_dir.h"

namespace storage {
namespace {

// The child: stores runs without end, writing each id and a line feed to `out` once
// persist_run has returned. Never returns.
[[noreturn]] void write_runs_forever(const std::filesystem::path& dir, StorageUse use, int round, int out) {
  auto s = SqliteStorage::open(dir, common::real_clock(), use);
  if (!s.ok()) _exit(2);
  for (int i = 0;; ++i) {
    std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
    report::SavedRun run = sqlite_fixtures::run_of(id, "2024-01-01T00:00:00+00:00", 300, 7);
    std::vector<StepInfo> steps{{1, "chromium", true, "step-1-chromium"}};
    if (!(*s)->persist_run(run, steps).ok()) _exit(3);
    std::string line = id + "\n";
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  }
}

class SqliteCrash : public ::testing::TestWithParam<StorageUse> {};

TEST_P(SqliteCrash, KilledWriterLosesNoReportedRunAndLeavesASoundDatabase) {
  test_support::TempDir tmp;
  std::set<std::string> reported;
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      write_runs_forever(tmp.path(), GetParam(), round, fds[1]);
    }
    ::close(fds[1]);
    // Let it store a handful of runs, then kill it wherever it is; the number read
    // varies per round so the kill lands at different points of a transaction.
    std::string pending;
    std::size_t lines = 0;
    const std::size_t wanted = 5 + 3 * static_cast<std::size_t>(round);
    char buf[256];
    while (lines < wanted) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << "the writer stopped early";
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
      pending.append(buf, static_cast<std::size_t>(n));
    }
    ::usleep(1000 * (round + 1));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Whatever it wrote before it died was stored before it was written.
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    for (std::size_t start = 0, end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      reported.insert(pending.substr(start, end - start));
    }

    auto s = SqliteStorage::open(tmp.path());
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    const auto& db = (*s)->lock().db();
    EXPECT_EQ(sqlite_fixtures::query(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(sqlite_fixtures::query(db, "PRAGMA foreign_key_check"), std::vector<std::string>{});
    for (const std::string& id : reported) {
      auto run = (*s)->load_run(id);
      ASSERT_TRUE(run.ok() && run->has_value()) << id;
      EXPECT_EQ((*s)->load_run_tests(id)->size(), 300u) << id;
      EXPECT_EQ((*s)->load_steps(id)->size(), 1u) << id;
    }
    // A run cut off mid-write is either whole or absent.
    EXPECT_EQ(sqlite_fixtures::query(db,
                                     "SELECT COUNT(*) FROM runs r WHERE (SELECT COUNT(*) FROM "
                                     "run_tests t JOIN run_keys k ON k.seq = t.run WHERE k.run_id = r.id) <> 300"),
              std::vector<std::string>{"0"});
  }
  EXPECT_GE(reported.size(), 5u + 8u + 11u);
}

INSTANTIATE_TEST_SUITE_P(Uses, SqliteCrash, ::testing::Values(StorageUse::kServing, StorageUse::kOneCommand),
                         [](const auto& info) {
                           return info.param == StorageUse::kServing ? "Serving" : "OneCommand";
                         });

}  // namespace
}  // namespace storage
