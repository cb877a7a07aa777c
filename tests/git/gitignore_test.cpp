// The managed .gitignore block: its rewrite of every kind of existing file, and the
// untracking of files it ignores.
#include "git/gitignore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/file_io.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using test_support::read_file;
using test_support::sh;
using test_support::TempDir;
using test_support::write_file;

const std::string kBlock =
    "# >>> ombrix (managed) - do not edit by hand >>>\n"
    ".velmora.json\n.velmora.json.*\n.*.velmora.json.tmp-*\n.env_*\n.env\n.env.*\nrun-history/\n"
    ".playwright-browsers-installed\n"
    "# <<< ombrix (managed) <<<\n";

std::string crlf(std::string text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST(ManagedGitignore, RewritesEveryKindOfFile) {
  const std::string legacy_begin = "# >>> trevane (managed) \u2014 do not edit by hand >>>\n";
  const std::string legacy_end = "# <<< trevane (managed) <<<\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {"absent file", std::nullopt, kBlock},
      {"user lines and blank tail", "node_modules\n\n\n", "node_modules\n\n" + kBlock},
      {"no final line feed", "dist", "dist\n\n" + kBlock},
      {"CRLF", "a\r\nb\r\n", crlf("a\nb\n\n" + kBlock)},
      {"legacy block in place", "top\n" + legacy_begin + "old\n" + legacy_end + "bottom\n",
       "top\n" + kBlock + "bottom\n"},
      {"second block dropped",
       "# >>> ombrix (managed) - do not edit by hand >>>\nx\n# <<< ombrix (managed) <<<\nmid\n" + legacy_begin + "y\n" +
           legacy_end,
       kBlock + "mid\n"},
      {"unclosed begin keeps what follows", "a\n  # >>> ombrix (managed) \u2014 do not edit by hand >>>  \nkeep\n",
       "a\n" + kBlock + "keep\n"},
      {"stray end marker", "a\n # <<< ombrix (managed) <<<\nb\n", "a\nb\n\n" + kBlock},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(git::rewrite_gitignore(c.before, ".env_"), c.after) << c.name;
    EXPECT_EQ(git::rewrite_gitignore(c.after, ".env_"), c.after) << c.name << " (second run)";
  }
  EXPECT_NE(git::rewrite_gitignore(std::nullopt, "secrets-").find("\nsecrets-*\n"), std::string::npos);
}

TEST(ManagedGitignore, UntracksIgnoredFilesAndKeepsThemOnDisk) {
  test_support::GitRemote remote;
  const auto work = remote.work();
  write_file(work / ".env", "TOKEN=1\n");
  write_file(work / "keep.txt", "k\n");
  sh("cd " + work.string() + " && git add -f .env keep.txt");
  ASSERT_TRUE(git::ensure_gitignore(work, ".env_").ok());
  EXPECT_EQ(read_file(work / ".gitignore"), kBlock);
  sh("cd " + work.string() + " && git ls-files > listed.txt");
  const std::string listed = read_file(work / "listed.txt");
  EXPECT_EQ(listed.find(".env\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("keep.txt"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(work / ".env"));
}

TEST(ManagedGitignore, LeavesAFileItCannotReadAlone) {
  TempDir dir;
  const std::string not_utf8 = "mine\n\xff\xfe\n";
  write_file(dir / ".gitignore", not_utf8);
  auto kept = git::ensure_gitignore(dir.path(), ".env_");
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().headline(), "Failed to write .gitignore");
  EXPECT_EQ(read_file(dir / ".gitignore"), not_utf8);

  // A project folder that is a plain file underneath: the write fails and says so.
  write_file(dir / "plain", "x");
  auto failed = git::ensure_gitignore(dir / "plain", ".env_");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().headline(), "Failed to write .gitignore");
}

}  // namespace
