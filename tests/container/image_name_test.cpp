// Project versions and image names: the cleaning rule, the digests, the ignore patterns and
// the code version of real folders and real git work trees.
#include "container/image_name.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace container;
using test_support::TempDir;
using test_support::write_file;

// Follows a project folder to its image name: the cleaned folder name, a digest of the full path,
// and a version taken from git or from the files. The pure naming rules are checked with fixed
// tables, and the version with real folders and commits. The git helper passes an identity on the
// command line, so commits work on a host without git settings. Its assertion returns from the
// helper alone, so a failed command is reported but does not stop the calling test.
void git(const fs::path& dir, const std::string& args) {
  const std::string cmd =
      "cd '" + dir.string() + "' && git -c user.email=t@t -c user.name=t " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
}

TEST(ImageName, SanitiseCleansEachCharacter) {
  // One character becomes one dash, not one per byte: the two-byte letter before "code" gives
  // "n-code", while "a__b" keeps both dashes. Dashes and dots at the ends are cut, and an empty
  // result becomes "project". The literal is split because the "c" of "code" would otherwise be
  // read as part of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"My Project", "my-project"},
      {"test_suite", "test-suite"},
      {"...", "project"},
      {"\xC3\x9Cn\xC3\xAF"
       "code",
       "n-code"},
      {"a..b", "a-b"},
      {"a._b", "a-b"},
      {"a__b", "a--b"},
      {"1.2", "1.2"},
      {"-x.", "x"},
      {"", "project"},
      {"C-1a2B", "c-1a2b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitise(in), out) << in;
}

TEST(ImageName, DigestsAndReferences) {
  // The short form is the first eight hex digits of the 64-bit FNV-1a hash, and empty input leaves
  // the starting value cbf29ce484222325 untouched.
  EXPECT_EQ(short_digest(""), "cbf29ce4");  // the offset basis alone
  EXPECT_EQ(short_digest("a"), "af63dc4c");
  // The same last folder name under different parents: the path digest has to keep the two
  // repositories apart.
  const fs::path a = "/a/tests", b = "/b/tests";
  EXPECT_NE(image_repository(a), image_repository(b));
  EXPECT_EQ(image_repository(a), "ombrix-qx-tests-" + short_digest("/a/tests"));
  // The version is lowercased too, so c-00AB ends up as c-00ab in the tag.
  EXPECT_EQ(project_image_tag("/srv/tests/Shop Tests", "c-00AB"),
            "ombrix-qx-shop-tests-" + short_digest("/srv/tests/Shop Tests") + ":c-00ab");
  // The root folder has no name to clean, so the "project" fallback is used.
  EXPECT_EQ(project_image_tag("/", "v1"), "ombrix-qx-project-" + short_digest("/") + ":v1");
  EXPECT_EQ(legacy_repository("/a/tests").rfind("ombrix-qx-tests-", 0), 0u);
  EXPECT_NE(legacy_repository(a), image_repository(a));

  const std::vector<std::string> baked{"/work/project/node_modules/.bin/bddgen", "--config", "x"};
  // A baked pre-script adds the digest of its arguments joined by spaces, and bun adds a suffix
  // for Node. With Python, or with npm, the version stays as it was.
  EXPECT_EQ(image_version("c-1", baked, config::Runtime::kNode, "bun"),
            "c-1-" + short_digest("/work/project/node_modules/.bin/bddgen --config x") + "-bun");
  EXPECT_EQ(image_version("c-1", std::nullopt, config::Runtime::kPython, "bun"), "c-1");
  EXPECT_EQ(image_version("abc1234", std::nullopt, config::Runtime::kNode, "npm"), "abc1234");
}

TEST(ImageName, IgnorePatternsByRuntime) {
  const auto node = ignore_patterns(config::Runtime::kNode);
  const auto python = ignore_patterns(config::Runtime::kPython);
  EXPECT_EQ(node.size(), 15u);
  EXPECT_EQ(node.back(), "node_modules");
  EXPECT_EQ(python.size(), 19u);
  EXPECT_EQ(python.back(), ".pytest-html");
  EXPECT_EQ(dockerignore_for(config::Runtime::kOther).substr(0, 12), ".env\n.env.*\n");
  // Names are matched as a whole unless the pattern has a star: ".git" is ignored but ".github" is
  // not, and "pem" lacks what "key.pem" has.
  const std::pair<std::string, bool> names[] = {
      {".env", true},      {".env.local", true},   {".env_staging", true}, {"key.pem", true},
      {".ombrix-x", true}, {"node_modules", true}, {"env", false},         {"src", false},
      {"pem", false},      {".git", true},         {".github", false},
  };
  for (const auto& [name, ignored] : names) EXPECT_EQ(is_ignored(name, node), ignored) << name;
  EXPECT_FALSE(is_ignored("node_modules", python));
  EXPECT_TRUE(is_ignored("x", {"*x*"}) == false);  // "*x*" is a prefix pattern "*x"
  // The last star means "starts with" and the first one is an ordinary character, so the name
  // needs a real star in front.
  EXPECT_TRUE(is_ignored("*xy", {"*x*"}));
}

TEST(ImageName, VersionFromGitOrFromTheFiles) {
  TempDir dir;
  const fs::path p = dir.path() / "proj";
  fs::create_directories(p / "src");
  write_file(p / "src" / "a.spec.ts", "test one\n");
  write_file(p / "package.json", "{}\n");
  git(p, "init -q");
  git(p, "add -A");
  git(p, "commit -q -m one");
  const auto head = git_stdout(p, {"rev-parse", "--short", "HEAD"});
  ASSERT_TRUE(head);
  // git ends its output with a line break, which has to go before the commit can be compared.
  const std::string commit(head->substr(0, head->find('\n')));
  EXPECT_EQ(project_version(p), commit);

  // Untracked dependency, report and env files do not count as changes.
  fs::create_directories(p / "node_modules" / "x");
  write_file(p / "node_modules" / "x" / "i.js", "1");
  fs::create_directories(p / "test-results");
  write_file(p / "test-results" / "r.txt", "1");
  write_file(p / ".env", "A=1\n");
  EXPECT_EQ(project_version(p), commit);

  // A real change gives the content form, and every byte or name counts.
  write_file(p / "src" / "a.spec.ts", "test two\n");
  const auto changed = project_version(p);
  ASSERT_TRUE(changed);
  // "c-" and sixteen hex digits make eighteen characters.
  EXPECT_EQ(changed->size(), 18u);
  EXPECT_EQ(changed->substr(0, 2), "c-");
  write_file(p / "src" / "a.spec.ts", "test twO\n");
  EXPECT_NE(project_version(p), changed);
  write_file(p / "src" / "a.spec.ts", "test two\n");
  // Putting the old text back brings the old version back, although the file was written again, so
  // modification times play no part.
  EXPECT_EQ(project_version(p), changed);
  fs::rename(p / "src" / "a.spec.ts", p / "src" / "b.spec.ts");
  // The contents are the same and only the path differs, which shows that names go into the
  // digest.
  EXPECT_NE(project_version(p), changed);
  // Ignored files never enter the digest.
  const auto before = project_version(p);
  write_file(p / "node_modules" / "x" / "i.js", "2");
  EXPECT_EQ(project_version(p), before);
}

TEST(ImageName, ContentDigestIsFnvOverPathsAndContents) {
  TempDir dir;
  write_file(dir.path() / "b.txt", "B");
  fs::create_directories(dir.path() / "a");
  write_file(dir.path() / "a" / "x", "X");
  fs::create_directories(dir.path() / "node_modules");
  write_file(dir.path() / "node_modules" / "m", "M");
  // The link is missing from the hashed text below, so symbolic links are skipped.
  fs::create_symlink(dir.path() / "b.txt", dir.path() / "link");
  // Outside git: sorted paths "a/x", "b.txt", each path then its bytes.
  char expected[19];
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Paths and contents follow each other without separators. Each byte is mixed in by xor first
  // and multiplication second; the other order would give a different hash.
  for (const char c : std::string("a/xXb.txtB")) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  std::snprintf(expected, sizeof expected, "c-%016llx", static_cast<unsigned long long>(h));
  EXPECT_EQ(project_version(dir.path()), std::string(expected));

  TempDir only_deps;
  fs::create_directories(only_deps.path() / "node_modules");
  write_file(only_deps.path() / "node_modules" / "m", "M");
  // When every file is ignored there is no version at all, rather than the digest of empty input.
  EXPECT_EQ(project_version(only_deps.path()), std::nullopt);
}

}  // namespace
