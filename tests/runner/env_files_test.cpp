/*
 * Exercises how a run's environment is put together from env files: parsing one file, listing a
 * folder, laying a named file over the shared .env, refusing names, and copying files into the
 * state folder. Most tests go through Project, whose temporary folder holds both the settings and
 * the env files as long as no state root is set. The migration test needs a state root, so it sets
 * one in a child process and the parent's stays unset for the other tests.
 */
#include "runner/env_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/fork_child.h"
#include "config/state_root.h"
#include "config/velmora_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using runner::EnvVars;
using test_support::TempDir;
using test_support::write_file;

// Without a state root the env folder is the project folder itself.
struct Project {
  TempDir dir;
  const fs::path& path() const { return dir.path(); }
  void settings(const std::string& json) const { write_file(dir / ".velmora.json", json); }
  void file(const std::string& name, const std::string& text) const { write_file(dir / name, text); }
};

// A line is split at its first =, so HASH keeps a#b=c. Spaces around the key go, and so does a
// leading export, but only when a space follows it: with a tab it stays part of the key. One
// matching pair of outer quotes is taken off the value, so HALF and LONE keep their single quote
// and DOUBLE keeps its inner ones.
TEST(EnvFiles, LineGrammar) {
  TempDir dir;
  write_file(dir / "vars",
             "# comment\r\n"
             "\n"
             "export TOKEN='quoted value'\r\n"
             "EMPTY=\n"
             "=no key\n"
             "no equals sign\n"
             "  SPACED  =  padded  \n"
             "HALF=\"open\n"
             "LONE=\"\n"
             "HASH=a#b=c\n"
             "DOUBLE=\"inner \"quotes\" stay\"\n"
             "export\tTABBED=1\n"
             "SPACED=again");
  // The entry already in the map shows that loading adds to the caller's variables and does not
  // clear them.
  EnvVars vars = {{"KEPT", "from before"}};
  auto count = runner::load_single_env(dir / "vars", vars);
  ASSERT_TRUE(count.ok()) << count.error().to_string();
  EXPECT_EQ(*count, 10u);  // SPACED counts twice
  // A line with nothing before the = is stored under the empty key, while the comment, the blank
  // line and the line without = leave no entry.
  EXPECT_EQ(vars, (EnvVars{{"KEPT", "from before"},
                           {"TOKEN", "quoted value"},
                           {"EMPTY", ""},
                           {"", "no key"},
                           {"SPACED", "again"},
                           {"HALF", "\"open"},
                           {"LONE", "\""},
                           {"HASH", "a#b=c"},
                           {"DOUBLE", "inner \"quotes\" stay"},
                           {"export\tTABBED", "1"}}));
}

TEST(EnvFiles, UnreadableFilesFailWithThePath) {
  TempDir dir;
  EnvVars vars = {{"A", "1"}};
  auto missing = runner::load_single_env(dir / "absent", vars);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Failed to read " + (dir / "absent").string() + ": No such file or directory");
  // In UTF-8 the byte 0xe9 opens a three-byte sequence, which the newline breaks off, so the file
  // is refused as a whole.
  write_file(dir / "latin1", "A=caf\xe9\n");
  auto invalid = runner::load_single_env(dir / "latin1", vars);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().to_string(),
            "Failed to read " + (dir / "latin1").string() + ": the file is not valid UTF-8");
  // The rejected file also sets A, so an unchanged map shows that no value from a failed load
  // reaches the caller.
  EXPECT_EQ(vars, (EnvVars{{"A", "1"}}));
}

TEST(EnvFiles, ListingPutsTheSharedFileFirstAndTheNamesInByteOrder) {
  Project p;
  p.file(".env", "A=1");
  p.file(".env_staging", "");
  p.file(".env_prod", "");
  p.file(".env_", "");
  p.file("other", "");
  fs::create_directory(p.path() / ".env_folder");
  fs::create_symlink(p.path() / ".env_prod", p.path() / ".env_linked");
  fs::create_symlink(p.path() / "nowhere", p.path() / ".env_dangling");
  // The prefix is cut off each name, so .env_ becomes the empty string and .env_prod becomes prod,
  // while .env is kept whole. The folder and the dangling link are skipped, but a link to a
  // regular file is listed.
  EXPECT_EQ(runner::list_env_files(p.path(), ".env_"),
            (std::vector<std::string>{".env", "", "linked", "prod", "staging"}));
  EXPECT_EQ(runner::list_env_files(p.path() / "absent", ".env_"), std::vector<std::string>{});
  // The name .env stands for the shared file and gets no prefix; joined like the others it would
  // give .env_.env.
  EXPECT_EQ(runner::env_file_path(p.path(), ".env_", ".env"), p.path() / ".env");
  EXPECT_EQ(runner::env_file_path(p.path(), "cfg.", "qa"), p.path() / "cfg.qa");
}

TEST(EnvFiles, ARunLaysTheNamedFileOverTheSharedOne) {
  Project p;
  p.file(".env", "A=shared\nB=shared\n");
  p.file(".env_staging", "B=staging\nC=staging\n");
  auto staging = runner::load_run_env_files(p.path(), std::string("staging"));
  ASSERT_TRUE(staging.ok()) << staging.error().to_string();
  EXPECT_EQ(*staging, (EnvVars{{"A", "shared"}, {"B", "staging"}, {"C", "staging"}}));
  // No selection, an empty one and .env_blank all come down to the shared file alone.
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(".env_blank")}) {
    auto shared = runner::load_run_env_files(p.path(), none);
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(*shared, (EnvVars{{"A", "shared"}, {"B", "shared"}}));
  }
  // The settings change after earlier loads from the same folder, so a pattern read before must
  // not be reused. With cfg. as the prefix, qa now means cfg.qa, while the shared file is still
  // .env.
  p.settings(R"({"project_settings": {"env_pattern": "cfg."}})");
  p.file("cfg.qa", "B=qa\n");
  auto qa = runner::load_run_env_files(p.path(), std::string("qa"));
  ASSERT_TRUE(qa.ok()) << qa.error().to_string();
  EXPECT_EQ(*qa, (EnvVars{{"A", "shared"}, {"B", "qa"}}));
}

TEST(EnvFiles, NamesThatCouldLeaveTheFolderOrAreNotListedAreRefused) {
  TempDir outside;
  Project p;
  p.file(".env", "A=1\n");
  write_file(outside / "secret", "KEY=stolen\n");
  fs::create_directory(p.path() / ".env_sub");
  // Behind the prefix, sub/x would name this existing file, so its refusal has to come from the
  // character check and not from a missing file.
  write_file(p.path() / ".env_sub" / "x", "B=2\n");
  const std::string bad_chars = "an environment name must not contain \"/\", \"\\\", \"..\" or a NUL character.";
  // The explicit length 6 keeps the NUL and the x in the string, which would otherwise end at
  // prod. The name sub matches a folder, not a file, so it gets the same answer as a missing
  // environment.
  const std::pair<std::string, std::string> cases[] = {
      {"../" + outside.path().filename().string() + "/secret", bad_chars},
      {"sub/x", bad_chars},
      {"sub\\x", bad_chars},
      {"..", bad_chars},
      {std::string("prod\0x", 6), bad_chars},
      {"sub",
       "The environment 'sub' has no file (.env_sub) among this project's environment files, so the run "
       "was not started. Create it on the Environment files tab, or choose another environment."},
      {"missing",
       "The environment 'missing' has no file (.env_missing) among this project's environment files, "
       "so the run was not started. Create it on the Environment files tab, or choose another "
       "environment."},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    auto loaded = runner::load_run_env_files(p.path(), name);
    ASSERT_FALSE(loaded.ok());
    const std::string text = loaded.error().to_string();
    // Only the end of the text is compared, because the character errors start with a part that
    // quotes the name. Without std::min, a text shorter than the message would wrap the unsigned
    // subtraction and make substr throw.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), message.size())), message) << text;
  }
  auto nul = runner::check_env_name(p.path(), ".env_", std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  // The NUL is written out as a backslash and a zero in the message. Searching with rfind from
  // position 0 can only match at the start.
  EXPECT_EQ(nul.error().to_string().rfind("The environment name 'a\\0b' cannot be used: ", 0), 0u);
}

TEST(EnvFiles, SwitchedOffFilesLoadNothingAndRefuseASelection) {
  Project p;
  p.file(".env", "A=1\n");
  p.file(".env_staging", "B=2\n");
  p.settings(R"({"project_settings": {"env_files": "disabled"}})");
  // With env files off, .env_blank is still accepted because it asks for no named file, and even
  // the shared .env is not loaded.
  auto none = runner::load_run_env_files(p.path(), std::string(".env_blank"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto refused = runner::load_run_env_files(p.path(), std::string("staging"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "This project has env files switched off, so an env file cannot be selected.");
  // Whatever was asked for, a project with env files off records .env_blank, so this differs from
  // the nullopt recorded when they are on and nothing is chosen.
  EXPECT_EQ(runner::recorded_env(p.path(), std::string("staging")), ".env_blank");
  EXPECT_EQ(runner::recorded_env(p.path(), std::nullopt), ".env_blank");
}

TEST(EnvFiles, RecordedAndExportedNames) {
  Project p;
  using Name = std::optional<std::string>;
  EXPECT_EQ(runner::recorded_env(p.path(), Name()), std::nullopt);
  EXPECT_EQ(runner::recorded_env(p.path(), Name(".env_blank")), std::nullopt);
  // An empty name is recorded as an empty string and not folded into nullopt, although loading
  // treats the two alike.
  EXPECT_EQ(runner::recorded_env(p.path(), Name("")), "");
  EXPECT_EQ(runner::recorded_env(p.path(), Name("staging")), "staging");
  // The flag is decided first: when it is false the value is none even with staging given. When it
  // is true, a missing, empty or .env_blank name gives default.
  const std::tuple<bool, Name, std::string> cases[] = {
      {false, Name("staging"), "none"},      {true, Name(), "default"},          {true, Name(""), "default"},
      {true, Name(".env_blank"), "default"}, {true, Name("staging"), "staging"},
  };
  for (const auto& [enabled, name, value] : cases) EXPECT_EQ(runner::ombrix_env_value(enabled, name), value);
}

TEST(EnvFiles, MigrationCopiesLegacyFilesOnceIntoTheStateFolder) {
  TempDir dir;
  const fs::path project = dir / "project";
  write_file(project / ".env", "A=1\n");
  write_file(project / ".env_staging", "B=2\n");
  // This name starts with .env_ too, yet it must be neither copied nor listed afterwards.
  write_file(project / ".env_staging.migrated", "old\n");
  write_file(project / "unrelated", "x\n");
  write_file(dir / "keys.json", "{\"secret\": 1}\n");
  // The link leads to a file outside the project. The migration has to pass over it, which leaves
  // .env and .env_staging as the 2 files it reports.
  fs::create_symlink(dir / "keys.json", project / ".env_linked");
  ::chmod((project / ".env_staging").c_str(), 0640);
  // A failed gtest check in the child would not reach the parent, so each check returns its own
  // number and the exit code tells which one failed.
  const int code = test_support::run_in_child([&] {
    config::STATE_ROOT.set(dir / "root");
    const fs::path env = runner::env_dir(project);
    if (env != *config::project_state_dir(project) / "env") return 2;
    // The child's stderr goes to a file so that the migration's message can be compared word for
    // word.
    const int log = ::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, STDERR_FILENO);
    runner::migrate_env_files(project, ".env_");
    if (test_support::read_file(dir / "stderr.txt") !=
        "  [migrate] copied 2 env file(s) -> " + env.string() + " (originals left untouched)\n") {
      return 8;
    }
    if (runner::list_env_files(project, ".env_") != std::vector<std::string>{".env", "staging"}) return 3;
    struct stat st {};
    // The copy must keep the 0640 set on the original; the mask drops the file type bits from
    // st_mode.
    if (::stat((env / ".env_staging").c_str(), &st) != 0 || (st.st_mode & 0777) != 0640) return 4;
    // Once the folder exists the migration never runs again.
    write_file(project / ".env_prod", "C=3\n");
    runner::migrate_env_files(project, ".env_");
    if (fs::exists(env / ".env_prod")) return 5;
    if (!fs::exists(project / ".env") || !fs::exists(project / ".env_staging")) return 6;
    if (fs::exists(fs::symlink_status(env / ".env_linked"))) return 9;
    // The folder can be made ahead of the first save.
    const fs::path other = dir / "other";
    fs::create_directories(other);
    if (!runner::ensure_env_dir(other).ok() || !fs::is_directory(runner::env_dir(other))) return 7;
    return 0;
  });
  EXPECT_EQ(code, 0);

  // Without a state root the env folder is the project folder and nothing is copied.
  runner::migrate_env_files(project, ".env_");
  EXPECT_EQ(runner::env_dir(project), project);
}

}  // namespace
