/*
 * Exercises the private work folder of a run on the real file system: its name and mode, what
 * happens when a name is taken, missing parent folders, removal together with the owning object,
 * and the error text. Inner blocks end the life of a Workspace, so that the checks after them see
 * what its destructor left behind. Expected names build on the process-wide WORKSPACE_SEQ counter,
 * so nothing else may create a workspace between reading it and the call under test.
 */
#include "runner/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <regex>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Takes the digits after the last dash, since the prefix and time parts bring dashes of their own.
// stoull throws when no number follows.
std::uint64_t last_number(const fs::path& p) {
  const std::string name = p.filename().string();
  return std::stoull(name.substr(name.rfind('-') + 1));
}

TEST(Workspace, NamesCarryPrefixTimeAndARisingCounter) {
  TempDir base;
  auto a = runner::Workspace::create_in(base.path(), "cli");
  auto b = runner::Workspace::create_in(base.path(), "cli");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->path().parent_path(), base.path());
  // The time part may not start with a zero; the counter may be 0 itself but has no leading zeros.
  EXPECT_TRUE(std::regex_match(a->path().filename().string(), std::regex("ombrix-cli-[1-9][0-9]*-(0|[1-9][0-9]*)")))
      << a->path();
  EXPECT_EQ(last_number(b->path()), last_number(a->path()) + 1);

  struct stat st {};
  ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
  // exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Workspace, AnExistingFolderOrLinkOfTheDrawnNameIsNeverTaken) {
  TempDir base, elsewhere;
  // A clock fixed at 5 nanoseconds makes the time part of the name "5", leaving the counter as the
  // only part that changes.
  const test_support::FakeClock fixed(common::time_text::TimePoint(std::chrono::nanoseconds(5)));
  // Loading does not advance the counter, so the next creation draws this very number. With next
  // at 8, the names ending in 8 and 9 are taken and the workspace must get 10.
  const std::uint64_t next = runner::WORKSPACE_SEQ.load();
  // Squatters on the next two names: a link to a folder of someone else's, and a folder.
  fs::create_directory_symlink(elsewhere.path(), base / ("ombrix-x-5-" + std::to_string(next)));
  fs::create_directory(base / ("ombrix-x-5-" + std::to_string(next + 1)));
  write_file(elsewhere / "theirs", "keep");
  {
    auto ws = runner::Workspace::create_in(base.path(), "x", fixed);
    ASSERT_TRUE(ws.ok()) << ws.error().to_string();
    EXPECT_EQ(ws->path(), base / ("ombrix-x-5-" + std::to_string(next + 2)));
  }
  // Looked at after the workspace is gone: neither its creation nor its removal may have reached
  // through the link.
  EXPECT_TRUE(fs::exists(elsewhere / "theirs"));
  EXPECT_TRUE(fs::is_directory(base / ("ombrix-x-5-" + std::to_string(next + 1))));
}

TEST(Workspace, MissingBaseFoldersAreCreatedAndTheFolderGoesWithItsOwner) {
  TempDir root;
  const fs::path base = root / "a" / "b";
  fs::path kept;
  {
    auto ws = runner::Workspace::create_in(base, "projects");
    ASSERT_TRUE(ws.ok()) << ws.error().to_string();
    kept = ws->path();
    write_file(kept / "nested" / "deeper" / "file.txt", "x");
    // Ownership moves to the new object while the path stays the same. Both objects end with this
    // block, and the folder must be gone afterwards.
    runner::Workspace moved = std::move(ws).value();
    EXPECT_EQ(moved.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
  // Parents made on the way are not owned by the workspace and stay.
  EXPECT_TRUE(fs::is_directory(base));

  // A folder someone else already removed is no trouble on drop.
  auto gone = runner::Workspace::create_in(base, "run");
  ASSERT_TRUE(gone.ok());
  fs::remove_all(gone->path());
}

TEST(Workspace, CreateUsesTmpdirAndFailuresNameThePath) {
  TempDir tmp;
  const char* before = std::getenv("TMPDIR");
  // The value is copied because the pointer from getenv may no longer hold after setenv.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  {
    auto ws = runner::Workspace::create("image");
    // TMPDIR is put back before the first assertion: a failed ASSERT leaves the function at once
    // and would otherwise leave later tests with this test's folder.
    if (saved) {
      ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ASSERT_TRUE(ws.ok());
    EXPECT_EQ(ws->path().parent_path(), tmp.path());
  }
  write_file(tmp / "plain-file", "");
  // A plain file in the place of a parent folder makes creation fail whatever rights the user has,
  // which a folder without write permission would not do for root.
  auto failed = runner::Workspace::create_in(tmp / "plain-file" / "sub", "cli");
  ASSERT_FALSE(failed.ok());
  const std::string text = failed.error().to_string();
  // Finding the text at position 0 is a starts-with check; it stops before the time and counter,
  // which cannot be known here.
  EXPECT_EQ(text.rfind("Failed to create run workspace " + (tmp / "plain-file" / "sub" / "ombrix-cli-").string(), 0),
            0u)
      << text;
  EXPECT_NE(text.find(": Not a directory"), std::string::npos) << text;
}

}  // namespace
