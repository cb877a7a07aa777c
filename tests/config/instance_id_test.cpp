/*
 * Checks how the instance identifier is created, stored and shared through .ombrix-app/instance-id
 * under a root folder. The tests prepare that folder in a temporary root (missing, valid, damaged
 * or locked), call instance_id_in, then compare the returned value with the file and the folder's
 * entries. The concurrent case and the process-wide label run in forked children, which report
 * back by exit code and, in the concurrent case, a pipe.
 */
#include "config/instance_id.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "config/fork_child.h"
#include "config/state_root.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// regex_match must cover the whole string, so this accepts exactly 32 lower-case hex digits and
// refuses a trailing newline.
bool is_lower_id(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

// Directory order is unspecified, so callers compare the list itself just where one entry is
// expected, and otherwise its size. A lock or temporary file left behind shows up here.
std::vector<std::string> app_entries(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root / ".ombrix-app")) out.push_back(e.path().filename().string());
  return out;
}

TEST(InstanceId, CreatedOnceAndReused) {
  TempDir root;
  const std::string id = config::instance_id_in(root.path());
  EXPECT_TRUE(is_lower_id(id)) << id;
  EXPECT_EQ(read_file(root / ".ombrix-app/instance-id"), id + "\n");
  EXPECT_EQ(app_entries(root.path()), std::vector<std::string>{"instance-id"});
  EXPECT_EQ(config::instance_id_in(root.path()), id);
}

TEST(InstanceId, StoredValueIsUsedAsWritten) {
  TempDir root;
  const auto p = root / ".ombrix-app/instance-id";
  // Surrounding whitespace is dropped from the result and upper case is kept, while the file
  // itself stays byte for byte as it was.
  const std::string stored = " \n0123456789ABCDEF0123456789abcdef\n\t ";
  write_file(p, stored);
  EXPECT_EQ(config::instance_id_in(root.path()), "0123456789ABCDEF0123456789abcdef");
  EXPECT_EQ(read_file(p), stored);
}

TEST(InstanceId, InvalidContentIsReplaced) {
  // One digit short, one digit long, the right length with a non-hex last character, and empty.
  for (const std::string& bad :
       {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", std::string("")}) {
    TempDir root;
    const auto p = root / ".ombrix-app/instance-id";
    write_file(p, bad);
    const std::string id = config::instance_id_in(root.path());
    EXPECT_TRUE(is_lower_id(id)) << bad;
    EXPECT_EQ(read_file(p), id + "\n");
    EXPECT_EQ(app_entries(root.path()), std::vector<std::string>{"instance-id"});
  }
}

TEST(InstanceId, EightProcessesAgree) {
  TempDir root;
  // This pipe is a starting gate: children block reading it until the last copy of the write end
  // is closed. Each child therefore has to close its own inherited copy first, or its read would
  // not return.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < 8; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = test_support::fork_child([&] {
      ::close(start[1]);
      char c;
      (void)::read(start[0], &c, 1);  // returns when the parent closes its end
      const std::string id = config::instance_id_in(root.path());
      // The return value becomes the child's exit code: 0 when the whole identifier was written.
      return ::write(out[1], id.data(), id.size()) == 32 ? 0 : 1;
    });
    ::close(out[1]);
    // The parent's write end is already closed here, before the next fork, so later children do
    // not inherit it and a child that dies early gives end of file instead of a hang.
    children.emplace_back(pid, out[0]);
  }
  ::close(start[0]);
  ::close(start[1]);  // all children start now
  std::set<std::string> ids;
  for (auto [pid, fd] : children) {
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    EXPECT_EQ(test_support::wait_child(pid), 0);
    ASSERT_EQ(n, 32);
    ids.insert(std::string(buf, 32));
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(read_file(root / ".ombrix-app/instance-id"), *ids.begin() + "\n");
  EXPECT_EQ(app_entries(root.path()), std::vector<std::string>{"instance-id"});
}

TEST(InstanceId, AbandonedLockIsRemoved) {
  TempDir root;
  // Damaged content forces a rewrite, which is where the lock comes into play.
  write_file(root / ".ombrix-app/instance-id", "damaged");
  const auto lock = root / ".ombrix-app/instance-id.lock";
  write_file(lock, "");
  struct timespec old[2];
  ::clock_gettime(CLOCK_REALTIME, &old[0]);
  // Access and modification times are both set a minute back, which makes the lock count as
  // abandoned. The next test leaves its lock fresh and expects it to be respected.
  old[0].tv_sec -= 60;
  old[1] = old[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);

  const std::string id = config::instance_id_in(root.path());
  EXPECT_EQ(read_file(root / ".ombrix-app/instance-id"), id + "\n");
  EXPECT_FALSE(fs::exists(lock));
}

TEST(InstanceId, LiveLockMakesTheCallGiveUpWithAnUnstoredIdentifier) {
  TempDir root;
  write_file(root / ".ombrix-app/instance-id", "damaged");
  write_file(root / ".ombrix-app/instance-id.lock", "");
  const std::string id = config::instance_id_in(root.path());
  EXPECT_TRUE(is_lower_id(id));
  EXPECT_EQ(read_file(root / ".ombrix-app/instance-id"), "damaged");
  EXPECT_TRUE(fs::exists(root / ".ombrix-app/instance-id.lock"));
  EXPECT_EQ(app_entries(root.path()).size(), 2u);  // the temporary file was removed
}

TEST(InstanceId, UnwritableRootGivesAFreshIdentifier) {
  TempDir root;
  // A plain file where the folder belongs blocks its creation even for a privileged user, which
  // permission bits would not. With nothing stored, two calls give two identifiers.
  write_file(root / ".ombrix-app", "a plain file");
  const std::string a = config::instance_id_in(root.path());
  const std::string b = config::instance_id_in(root.path());
  EXPECT_TRUE(is_lower_id(a));
  EXPECT_NE(a, b);
  EXPECT_EQ(read_file(root / ".ombrix-app"), "a plain file");
}

TEST(InstanceId, LabelIsUnsetUntilTheStateRootIsSet) {
  TempDir root;
  // The state root is process-wide and set once: use a process of its own.
  const int code = test_support::run_in_child([&] {
    // Each step returns its own code, since an EXPECT failing in the child would be recorded in
    // the child's memory and lost at _exit.
    if (config::instance_label() != "unset") return 2;
    config::STATE_ROOT.set(root.path());
    const std::string id = config::instance_label();
    if (!is_lower_id(id)) return 3;
    if (config::instance_label() != id) return 4;
    if (read_file(root / ".ombrix-app/instance-id") != id + "\n") return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
