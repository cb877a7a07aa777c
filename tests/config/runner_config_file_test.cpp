/*
 * Checks how the runner settings file is loaded, cached, saved, backed up and set aside when
 * damaged. The tests work through the shared config::settings() object, which remembers state per
 * root between calls, so they use a root of their own and the order of loads and saves matters.
 * Typically a test writes raw text to disk, loads it, changes the result, saves it and compares
 * the bytes on disk. Refused or failed saves are checked on two sides: the error handed to the
 * caller and the line printed on stderr.
 */
#include "config/runner_config_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/file_io.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The caller's text names just the file, while the stderr line checked further down gives the full
// path.
const std::string kUnreadableText =
    "settings.json could not be read and was set aside; nothing was saved. Restore it from its "
    ".corrupt- copy.";

// Returns the first entry whose name contains ".corrupt-", in whatever order the directory lists
// them, or an empty path if there is none. Callers have to test for the empty path before reading
// or removing the result.
fs::path corrupt_copy(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) return e.path();
  return {};
}

TEST(RunnerConfigFile, SavingTheEmptyDocumentWritesExactlyTwoKeys) {
  TempDir root;
  EXPECT_FALSE(config::runner_config_exists(root.path()));
  auto cfg = config::settings().load_runner_config(root.path());
  // A missing file is a first start, not damage, so the flag stays false and the save below is
  // allowed.
  EXPECT_FALSE(cfg.unreadable);
  ASSERT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());
  EXPECT_TRUE(config::runner_config_exists(root.path()));
  const auto p = root / ".ombrix-app/settings.json";
  EXPECT_EQ(read_file(p), "{\n  \"users\": [],\n  \"projects\": []\n}");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Loading `{}` and saving gives the same text.
  write_file(p, "{}");
  ASSERT_TRUE(
      config::settings().save_runner_config(root.path(), config::settings().load_runner_config(root.path())).ok());
  EXPECT_EQ(read_file(p), "{\n  \"users\": [],\n  \"projects\": []\n}");
}

TEST(RunnerConfigFile, LoadsAreCachedByModificationTimeAndSize) {
  TempDir root;
  const auto p = root / ".ombrix-app/settings.json";
  write_file(p, R"({"auth_mode": "aaa"})");
  EXPECT_EQ(config::settings().load_runner_config(root.path()).auth_mode.value().text(), "aaa");

  // Both texts are 20 bytes long and the time stamp is kept, so neither half of the cache check
  // can reveal the change.
  ASSERT_TRUE(test_support::replace_keeping_stamp(p, R"({"auth_mode": "bbb"})"));
  EXPECT_EQ(config::settings().load_runner_config(root.path()).auth_mode.value().text(), "aaa");  // not read again

  // A save drops the entry; the next load reads the file.
  auto cfg = config::settings().load_runner_config(root.path());
  // This copy came from the cache and still says "aaa", although the disk holds "bbb". The save
  // writes the whole document, so "bbb" is lost.
  cfg.auth_mode = common::Word<config::AuthMode>("ccc");
  ASSERT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());
  EXPECT_EQ(config::settings().load_runner_config(root.path()).auth_mode.value().text(), "ccc");

  // A change by another tool is noticed.
  write_file(p, R"({"auth_mode": "changed"})");
  // The outside text is 24 bytes, shorter than the saved document with its three keys, so the size
  // gives the change away even if both writes share a time stamp.
  EXPECT_EQ(config::settings().load_runner_config(root.path()).auth_mode.value().text(), "changed");
}

TEST(RunnerConfigFile, DamagedFileWithBackupIsRestored) {
  TempDir root;
  const auto p = root / ".ombrix-app/settings.json";
  write_file(p, R"({"auth_mode": "one"})");
  auto cfg = config::settings().load_runner_config(root.path());
  cfg.auth_mode = common::Word<config::AuthMode>("two");
  ASSERT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());  // .bak holds "one"
  // The text stops before the value, so it does not parse.
  write_file(p, "{\"auth_mode\": ");

  testing::internal::CaptureStderr();
  cfg = config::settings().load_runner_config(root.path());
  testing::internal::GetCapturedStderr();
  // The backup is one save behind: "two" existed only in the damaged file and is gone.
  EXPECT_EQ(cfg.auth_mode.value().text(), "one");
  EXPECT_FALSE(cfg.unreadable);
  EXPECT_EQ(config::settings().load_runner_config(root.path()).auth_mode.value().text(), "one");  // the restored file
  EXPECT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());
}

TEST(RunnerConfigFile, DamagedFileWithoutBackupIsNeverOverwritten) {
  TempDir root;
  const auto p = root / ".ombrix-app/settings.json";
  // This is well-formed JSON, but the user has no password or role. A document that parses and
  // then fails to decode is treated as damaged too.
  const std::string damaged = R"({"users": [{"username": "admin"}], "projects": []})";
  write_file(p, damaged);

  testing::internal::CaptureStderr();
  auto first = config::settings().load_runner_config(root.path());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(first.unreadable);
  // The damaged file is moved away rather than copied, which leaves its path empty.
  EXPECT_FALSE(fs::exists(p));
  auto second = config::settings().load_runner_config(root.path());  // no file now: still set aside
  EXPECT_TRUE(second.unreadable);

  // One configuration came from the damaged file and the other from a load that found no file.
  // Both carry the flag, and the save refuses both.
  for (const auto* cfg : {&first, &second}) {
    testing::internal::CaptureStderr();
    const auto saved = config::settings().save_runner_config(root.path(), *cfg);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind, config::ConfigSaveError::Kind::kUnreadable);
    EXPECT_EQ(saved.error().to_string(), kUnreadableText);
    EXPECT_EQ(kUnreadableText.size(), 105u);
    EXPECT_EQ(err, "  " + p.string() +
                       " could not be read and was set aside; refusing to overwrite it with an "
                       "empty configuration.\n");
    EXPECT_FALSE(fs::exists(p));
  }

  // The operator repairs the copy and puts it back: loads and saves work again.
  const auto corrupt = corrupt_copy(p.parent_path());
  ASSERT_FALSE(corrupt.empty());
  EXPECT_EQ(read_file(corrupt), damaged);
  // A valid file at the settings path is what lifts the refusal. The full-disk test below recovers
  // the same way without removing a set-aside copy.
  write_file(p, R"({"users": [{"username": "admin", "password": "x", "role": "superAdmin"}]})");
  fs::remove(corrupt);
  auto repaired = config::settings().load_runner_config(root.path());
  EXPECT_FALSE(repaired.unreadable);
  ASSERT_EQ(repaired.users.size(), 1u);
  EXPECT_TRUE(config::settings().save_runner_config(root.path(), repaired).ok());
}

TEST(RunnerConfigFile, FailedWriteIsReportedAndChangesNothing) {
  TempDir root;
  const auto p = root / ".ombrix-app/settings.json";
  config::RunnerConfig cfg;
  cfg.auth_mode = common::Word<config::AuthMode>("old");
  ASSERT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());
  cfg.auth_mode = common::Word<config::AuthMode>("older-backup");
  // The second save turns the first document into the backup: the file now says "older-backup" and
  // .bak says "old".
  ASSERT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());
  const std::string file_before = read_file(p);
  const std::string bak_before = read_file(root / ".ombrix-app/settings.json.bak");

  // A folder in the place of the next temporary file makes its creation fail.
  const auto tmp = p.parent_path() / (".settings.json.tmp-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(common::TMP_COUNTER.load()));
  // The name is built from the process id and the current counter value, so it has to be computed
  // after the last successful save and with no other write before the next one. Otherwise the save
  // would pick a different name and succeed.
  fs::create_directories(tmp);
  cfg.auth_mode = common::Word<config::AuthMode>("new");
  testing::internal::CaptureStderr();
  const auto saved = config::settings().save_runner_config(root.path(), cfg);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, config::ConfigSaveError::Kind::kWrite);
  EXPECT_EQ(saved.error().to_string(), "settings.json could not be written; nothing was saved: Is a directory");
  EXPECT_EQ(err, "  Failed to write " + p.string() + ": Is a directory\n");
  EXPECT_EQ(read_file(p), file_before);
  // The backup must not be replaced before the new text is safely written. If it were, .bak would
  // now say "older-backup" instead of "old".
  EXPECT_EQ(read_file(root / ".ombrix-app/settings.json.bak"), bak_before);
  // The value "new" from the failed save must not show up in a later load either.
  EXPECT_EQ(config::settings().load_runner_config(root.path()).auth_mode.value().text(), "older-backup");
}

TEST(RunnerConfigFile, WriteLockKeepsConcurrentChanges) {
  TempDir root;
  constexpr int kPerThread = 40;
  auto add_users = [&](const std::string& prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      // The lock is taken before the load and held to the end of the iteration, so load, change
      // and save form one step. With the lock taken later, both threads could load the same list
      // and the second save would drop the other's user.
      auto lock = config::settings().config_write();
      auto cfg = config::settings().load_runner_config(root.path());
      config::User u;
      u.username = prefix + std::to_string(i);
      u.password = "x";
      u.role = "viewer";
      cfg.users.push_back(u);
      // A failed ASSERT here leaves the lambda, not the test, so that thread stops adding and the
      // final count falls short.
      ASSERT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());
    }
  };
  std::thread a(add_users, "a");
  std::thread b(add_users, "b");
  a.join();
  b.join();
  // Two threads add 40 users apiece under different prefixes, so 80 must remain.
  EXPECT_EQ(config::settings().load_runner_config(root.path()).users.size(), 2u * kPerThread);
}

using RunnerConfigFullDisk = test_support::FullDiskTest;

// A damaged settings file whose backup cannot be put back (a full disk) stays flagged
// unreadable, as one without a backup does: no save can start a new history that would
// soon replace the backup, the only good copy, until a valid file is read there again.
TEST_P(RunnerConfigFullDisk, ABackupThatCannotBeRestoredIsNeverReplaced) {
  const auto root = data();
  const auto p = root / ".ombrix-app/settings.json";
  const auto bak = root / ".ombrix-app/settings.json.bak";
  write_file(p, R"({"auth_mode": "one"})");
  auto cfg = config::settings().load_runner_config(root);
  cfg.auth_mode = common::Word<config::AuthMode>("two");
  ASSERT_TRUE(config::settings().save_runner_config(root, cfg).ok());  // .bak holds "one"
  const std::string good = read_file(bak);
  write_file(p, "{\"auth_mode\": ");

  // The disk is filled after the setup, because the earlier writes need room.
  disk_.fill();
  testing::internal::CaptureStderr();
  const auto first = config::settings().load_runner_config(root);
  disk_.free();  // room again changes nothing until the file is repaired
  const auto second = config::settings().load_runner_config(root);
  // Results are collected and checked after the capture ends, since a failing ASSERT inside the
  // loop would leave the test with stderr still captured.
  std::vector<common::Result<void, config::ConfigSaveError>> saves;
  // The first configuration is tried twice to show that a refusal does not wear off after another
  // attempt.
  for (const auto* loaded : {&first, &second, &first}) {
    saves.push_back(config::settings().save_runner_config(root, *loaded));
  }
  testing::internal::GetCapturedStderr();

  EXPECT_TRUE(first.unreadable);
  EXPECT_TRUE(second.unreadable);
  for (const auto& saved : saves) {
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind, config::ConfigSaveError::Kind::kUnreadable);
    EXPECT_EQ(saved.error().to_string(), kUnreadableText);
  }
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(read_file(bak), good);

  // The operator puts the backup back: loads and saves work again.
  fs::copy_file(bak, p);
  const auto repaired = config::settings().load_runner_config(root);
  EXPECT_FALSE(repaired.unreadable);
  EXPECT_EQ(repaired.auth_mode.value().text(), "one");
  EXPECT_TRUE(config::settings().save_runner_config(root, repaired).ok());
}

// A TEST_P body runs only once its suite is instantiated.
OMBRIX_FULL_DISK_SUITE(RunnerConfigFullDisk);

}  // namespace
