/*
 * Checks how JSON config files are saved and read on a real file system. Saving replaces the
 * document as a whole and keeps the former version as .bak; reading a damaged document moves it
 * aside, puts the backup in its place and reports this on stderr. The tests set up files, call one
 * of these operations and compare the document, its backup, the names in the folder and the
 * printed lines. Later tests add two readers at once, a writer killed at random moments and a full
 * disk.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/json_write.h"
#include "config/fork_child.h"
#include "config/runner_config.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using test_support::mode_of;
using test_support::names_in;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Splits at newlines without an empty last entry for a closing newline: "a\nb\n" gives a and b,
// and empty text gives nothing, so the size equals the number of printed lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Without a further newline end is npos and the count becomes huge; substr then stops at the
    // end of the text.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The recovering reader's outcome for the document, and the lines it printed.
struct Checked {
  config::ReadOutcome<Json> outcome;
  std::vector<std::string> lines;
};
// The capture covers exactly one read. gtest allows one stderr capture at a time, so a caller must
// not have its own open around this call.
Checked read_checked(const fs::path& path) {
  testing::internal::CaptureStderr();
  auto outcome = config::read_json_file_checked<Json>(path);
  return {std::move(outcome), lines_of(testing::internal::GetCapturedStderr())};
}

// A record whose serialisation always fails.
struct Unwritable {};
// Lives in the same namespace as the type, so the writer's unqualified call finds it by
// argument-dependent lookup.
Json to_json(const Unwritable&) { throw std::runtime_error("cannot serialise"); }

TEST(ConfigFile, WritesCreatingFoldersThenKeepsTheBackupAndTheMode) {
  TempDir dir;
  const auto path = dir / "a/b/doc.json";
  ASSERT_TRUE(config::write_json_atomic(path, Json{{"v", 1}}).ok());
  EXPECT_EQ(read_file(path), "{\n  \"v\": 1\n}");
  // A new document is readable and writable by its owner alone.
  EXPECT_EQ(mode_of(path), 0600u);
  // The first save has nothing to back up, and no temporary file may remain beside the document.
  EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"doc.json"});

  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(config::write_json_atomic(path, Json{{"v", 2}}).ok());
  EXPECT_EQ(read_file(path), "{\n  \"v\": 2\n}");
  EXPECT_EQ(read_file(dir / "a/b/doc.json.bak"), "{\n  \"v\": 1\n}");
  // The mode set by hand survives although the content was replaced, and the backup carries it
  // too.
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(mode_of(dir / "a/b/doc.json.bak"), 0640u);
  EXPECT_EQ(names_in(dir / "a/b"), (std::vector<std::string>{"doc.json", "doc.json.bak"}));
}

TEST(ConfigFile, FailedSerialisationTouchesNothing) {
  TempDir dir;
  const auto path = dir / "doc.json";
  ASSERT_TRUE(config::write_json_atomic(path, Json{{"v", 1}}).ok());
  // A second save creates the backup, so the test can show that a failing save leaves both files
  // alone: 2 in the document and 1 in the backup.
  ASSERT_TRUE(config::write_json_atomic(path, Json{{"v", 2}}).ok());
  const auto w = config::write_json_atomic(path, Unwritable{});
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().to_string().find("cannot serialise"), std::string::npos);
  EXPECT_EQ(read_file(path), "{\n  \"v\": 2\n}");
  EXPECT_EQ(read_file(dir / "doc.json.bak"), "{\n  \"v\": 1\n}");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"doc.json", "doc.json.bak"}));
}

TEST(ConfigFile, WriteErrorsAreReturnedAndTheTemporaryFileRemoved) {
  TempDir dir;
  write_file(dir / "plain", "x");
  // The folder cannot be created under a plain file.
  EXPECT_FALSE(config::write_json_atomic(dir / "plain/doc.json", Json::object()).ok());
  // The rename fails when the target is a non-empty folder.
  fs::create_directories(dir / "doc.json/inner");
  const auto w = config::write_json_atomic(dir / "doc.json", Json::object());
  ASSERT_FALSE(w.ok());
  // The failed save must not leave its temporary file in the folder.
  for (const auto& name : names_in(dir.path())) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST(ConfigFile, DamageReasons) {
  TempDir dir;
  // The first three are well-formed JSON but not objects, which counts as damage just as a syntax
  // error does. For the last two only a word of the parser's message is checked.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "not a JSON object"}, {"\"text\"", "not a JSON object"}, {"42", "not a JSON object"}, {"", "EOF"},
      {"{} x", "trailing"},
  };
  for (const auto& [text, reason] : cases) {
    write_file(dir / "doc.json", text);
    auto r = config::try_parse<Json>(dir / "doc.json");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().to_string().find(reason), std::string::npos) << text << " -> " << r.error().to_string();
  }
  auto missing = config::try_parse<Json>(dir / "nope.json");
  ASSERT_FALSE(missing.ok());
  // A missing file gives the bare system message, without the path.
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");
}

TEST(ConfigFile, RecordMessagesNameTheFieldNotTheValue) {
  TempDir dir;
  // The port is text where a number belongs, and that text stands for something secret. The exact
  // comparison below shows that the message gives the place and the types but not the value.
  write_file(dir / "settings.json", R"({"projects": [{"name": "p", "path": "/p", "port": "hunter2"}]})");
  auto r = config::try_parse<config::RunnerConfig>(dir / "settings.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "invalid type: string, expected u16 at /projects/0/port");
}

TEST(ConfigFile, InvalidUtf8InsideAStringIsNotDamage) {
  TempDir dir;
  // The literal is split so that b is not taken as a further digit of the \xff escape.
  write_file(dir / "doc.json",
             "{\"name\": \"a\xff"
             "b\"}");
  testing::internal::CaptureStderr();
  auto doc = config::read_json_file<Json>(dir / "doc.json");
  // Silence shows that the file was not treated as damaged; the bad byte is simply read as U+FFFD.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["name"],
            "a\xEF\xBF\xBD"
            "b");
}

TEST(ConfigFile, MissingFileIsAbsentAndSilent) {
  TempDir dir;
  testing::internal::CaptureStderr();
  auto outcome = config::read_json_file_checked<Json>(dir / "doc.json");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(outcome.record.has_value());
  // damaged is what tells a missing file from an unreadable one, as both come back without a
  // record.
  EXPECT_FALSE(outcome.damaged);
}

TEST(ConfigFile, DamagedFileIsSetAsideAndRestoredFromTheBackup) {
  TempDir dir;
  const auto path = dir / "settings.json";
  write_file(path, "{broken");
  write_file(dir / "settings.json.bak", R"({"v": "backup"})");

  testing::internal::CaptureStderr();
  auto doc = config::read_json_file<Json>(path);
  const auto lines = lines_of(testing::internal::GetCapturedStderr());

  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["v"], "backup");
  // The restored document is in the indented form of a save, not a byte copy of the one-line
  // backup.
  EXPECT_EQ(read_file(path), "{\n  \"v\": \"backup\"\n}");

  std::string corrupt;
  for (const auto& name : names_in(dir.path()))
    if (name.find(".corrupt-") != std::string::npos) corrupt = name;
  // The suffix is a UTC time stamp down to the millisecond, with dashes in place of colons.
  ASSERT_TRUE(std::regex_match(corrupt, std::regex(R"(settings\.json\.corrupt-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z)")))
      << corrupt;
  EXPECT_EQ(read_file(dir / corrupt), "{broken");

  const auto moved = (dir / corrupt).string();
  ASSERT_EQ(lines.size(), 4u);
  // rfind with position 0 tests for a prefix; the parser's message that follows is left open.
  EXPECT_EQ(lines[0].rfind("  Config file is unreadable: " + path.string() + " - ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "  Preserved the damaged file as " + moved);
  EXPECT_EQ(lines[2], "  Recovered " + path.string() + " from " + path.string() + ".bak.");
  EXPECT_EQ(lines[3], "  Changes made since the previous save are only in " + moved);
}

TEST(ConfigFile, DamagedFileWithoutUsableBackupFallsBackToAbsent) {
  // The two rounds cover a backup that does not exist and one that cannot be parsed; both must end
  // alike. Each round has its own folder, so the file moved aside in the first is not seen by the
  // second.
  for (const bool damaged_backup : {false, true}) {
    TempDir dir;
    const auto path = dir / "settings.json";
    write_file(path, "[]");
    if (damaged_backup) write_file(dir / "settings.json.bak", "nope");

    const auto [outcome, lines] = read_checked(path);
    EXPECT_FALSE(outcome.record.has_value());
    EXPECT_TRUE(outcome.damaged);
    // The damaged file is moved away even when nothing can replace it, so the next read finds no
    // file and not the damage again.
    EXPECT_FALSE(fs::exists(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  Config file is unreadable: " + path.string() + " - not a JSON object");
    EXPECT_EQ(lines[1].rfind("  Preserved the damaged file as " + path.string() + ".corrupt-", 0), 0u);
    EXPECT_EQ(lines[2], "  No usable backup for " + path.string() + ". Falling back to defaults.");
  }
}

TEST(ConfigFile, TwoThreadsReadingOneDamagedFileRecoverItOnce) {
  // Many rounds: a reader that looks while the other thread has the damaged file set aside
  // (and not yet restored) must still get the restored record, never "no file".
  for (int round = 0; round < 200; ++round) {
    TempDir dir;
    const auto path = dir / "settings.json";
    write_file(path, "{\"v\": ");
    write_file(dir / "settings.json.bak", R"({"v": 7})");

    // A start gate: each thread counts itself in and spins until both are there, so the two reads
    // begin as close together as possible.
    std::atomic<int> ready{0};
    std::optional<Json> got[2];
    testing::internal::CaptureStderr();
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      // i is captured by value because the loop changes it while the thread runs. Each thread
      // writes only its own slot of got, so the results need no lock.
      threads[i] = std::thread([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        got[i] = config::read_json_file<Json>(path);
      });
    }
    // Both threads must end before the capture is closed and got is read. Joining here also keeps
    // a failed assertion below from destroying a running thread, which would terminate the
    // process.
    for (auto& t : threads) t.join();
    const auto lines = lines_of(testing::internal::GetCapturedStderr());

    for (const auto& g : got) {
      ASSERT_TRUE(g.has_value()) << "round " << round;
      EXPECT_EQ((*g)["v"], 7);
    }
    int corrupt = 0;
    for (const auto& name : names_in(dir.path()))
      if (name.find(".corrupt-") != std::string::npos) ++corrupt;
    // Two would mean that both threads had moved a file aside.
    EXPECT_EQ(corrupt, 1);
    EXPECT_EQ(lines.size(), 4u);  // one recovery's lines only
  }
}

TEST(ConfigFile, WithSuffixAppendsToTheLastComponent) {
  // The suffix is added to the whole name and the extension is not replaced, so the result is
  // settings.json.bak and not settings.bak.
  EXPECT_EQ(config::with_suffix("/a/settings.json", ".bak"), fs::path("/a/settings.json.bak"));
  EXPECT_EQ(config::with_suffix("settings.json", ".bak"), fs::path("settings.json.bak"));
  EXPECT_EQ(config::with_suffix("", ".bak"), fs::path(".bak"));
}

// A child rewrites the document in a loop, alternating two versions, and is killed at
// random moments; every time, the file on disk and its backup must each be exactly one of
// the two versions.
TEST(ConfigFile, SurvivesBeingKilledWhileWriting) {
  TempDir dir;
  const auto path = dir / ".ombrix-app/settings.json";
  Json a = Json::object();
  Json b = Json::object();
  Json users_a = Json::array();
  Json users_b = Json::array();
  // With 400 users each text is some tens of kilobytes, which gives a kill time to land within a
  // write. Names, passwords and roles differ between the two versions, so a mixture of them would
  // equal neither.
  for (int i = 0; i < 400; ++i) {
    users_a.push_back(Json{{"username", "user-a-" + std::to_string(i)}, {"password", "x"}, {"role", "viewer"}});
    users_b.push_back(Json{{"username", "user-b-" + std::to_string(i)}, {"password", "y"}, {"role", "admin"}});
  }
  a["users"] = users_a;
  a["projects"] = Json::array();
  b["users"] = users_b;
  b["projects"] = Json::array();
  const std::string text_a = common::pretty(a);
  const std::string text_b = common::pretty(b);
  ASSERT_TRUE(config::write_json_atomic(path, a).ok());
  ASSERT_TRUE(config::write_json_atomic(path, a).ok());  // and a backup
  const auto bak = config::with_suffix(path, ".bak");

  // Kills are spread over the time a fresh child takes to write both texts, at least 6 ms:
  // a sanitized build forks and writes several times slower, and a bound fixed for the
  // plain build would kill every child before its first write.
  auto both_writes = std::chrono::steady_clock::duration::zero();
  // Three runs are timed and the slowest is kept, so that one quick run does not set the bound too
  // low.
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(test_support::run_in_child([&] {
                // Writes b and then a, so each timed run leaves a in place, with b as its backup.
                return config::write_json_atomic(path, b).ok() && config::write_json_atomic(path, a).ok() ? 0 : 1;
              }),
              0);
    both_writes = std::max(both_writes, std::chrono::steady_clock::now() - start);
  }
  // In microseconds: if both writes took 20 ms, the pauses range from 0 to 20000; if they took 2
  // ms, the floor of 6000 applies.
  const auto bound =
      std::max<std::int64_t>(6000, std::chrono::duration_cast<std::chrono::microseconds>(both_writes).count());
  // The fixed seed repeats the same pauses in every run; where a kill lands still depends on
  // scheduling.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::int64_t> pause_us(0, bound);
  int saw_a = 0, saw_b = 0;
  for (int round = 0; round < 300; ++round) {
    const pid_t child = test_support::fork_child([&] {
      // Loops until the process is killed, beginning with b; the return below only gives the
      // lambda its result type. Write results are ignored, as the parent judges the files alone.
      for (bool flip = true;; flip = !flip) (void)config::write_json_atomic(path, flip ? b : a);
      return 0;
    });
    // Must hold before the kill: a failed fork gives -1, and kill with -1 would signal every
    // process this user may signal.
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ::kill(child, SIGKILL);
    // Waits for the child to be gone, so that nothing writes any more while the files are
    // compared.
    test_support::wait_child(child);

    const std::string now = read_file(path);
    // Only the size goes into the message, since the whole text would fill the output.
    ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size();
    const std::string backup = read_file(bak);
    ASSERT_TRUE(backup == text_a || backup == text_b)
        << "round " << round << ": backup of " << backup.size() << " bytes";
    (now == text_a ? saw_a : saw_b)++;
    auto parsed = config::try_parse<config::RunnerConfig>(path);
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  }
  // The kills landed at different points of the loop.
  EXPECT_GT(saw_a, 0);
  // If one version never showed up, the kills would not have interrupted the loop at different
  // stages and the rounds would prove little.
  EXPECT_GT(saw_b, 0);
}

using ConfigFileFullDisk = test_support::FullDiskTest;

// A save on a full disk is reported and changes neither the document nor its backup; with
// room for the new document but not for its backup copy, the backup stays a whole earlier
// version.
TEST_P(ConfigFileFullDisk, SavesKeepTheDocumentAndItsBackup) {
  const auto path = data() / "settings.json";
  ASSERT_TRUE(config::write_json_atomic(path, Json{{"v", 1}}).ok());
  // The second save is what creates a backup, so there are two earlier versions to tell apart
  // below.
  ASSERT_TRUE(config::write_json_atomic(path, Json{{"v", 2}}).ok());
  const std::string big(100, 'x');

  disk_.fill();
  const auto full = config::write_json_atomic(path, Json{{"v", big}});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().to_string(), "No space left on device");
  EXPECT_EQ(read_file(path), "{\n  \"v\": 2\n}");
  EXPECT_EQ(read_file(data() / "settings.json.bak"), "{\n  \"v\": 1\n}");
  // The failed save leaves no temporary file, which would also hold on to space on the full disk.
  EXPECT_EQ(names_in(data()), (std::vector<std::string>{"settings.json", "settings.json.bak"}));

  disk_.free();
  const std::string three = common::pretty(Json{{"v", big}});
  // The text has 113 bytes, and these are all that is left free; a copy of the former 12-byte
  // document would need more.
  disk_.fill(three.size());  // the new document fits, its backup copy does not
  // The save counts as successful although the backup could not be renewed: the document takes
  // precedence.
  ASSERT_TRUE(config::write_json_atomic(path, Json{{"v", big}}).ok());
  EXPECT_EQ(read_file(path), three);
  const std::string backup = read_file(data() / "settings.json.bak");
  // Either earlier version is accepted, as long as it is whole; a truncated copy would match
  // neither.
  EXPECT_TRUE(backup == "{\n  \"v\": 1\n}" || backup == "{\n  \"v\": 2\n}") << backup;
  EXPECT_EQ(names_in(data()), (std::vector<std::string>{"settings.json", "settings.json.bak"}));
}

// A damaged document whose backup cannot be put back reads as damaged, like one without a
// usable backup, and the backup stays as it was.
TEST_P(ConfigFileFullDisk, ABackupThatCannotBeRestoredLeavesTheDocumentDamaged) {
  const auto path = data() / "settings.json";
  write_file(path, "{broken");
  write_file(data() / "settings.json.bak", R"({"v": "backup"})");
  // The disk is filled only after both files are written, as the setup itself needs room.
  disk_.fill();

  const auto [outcome, lines] = read_checked(path);
  EXPECT_FALSE(outcome.record.has_value());
  EXPECT_TRUE(outcome.damaged);
  // The damaged text is gone from its path although nothing was put back, so the caller is left
  // with the defaults.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(data() / "settings.json.bak"), R"({"v": "backup"})");
  ASSERT_EQ(lines.size(), 3u);
  // The last line carries the system's reason, which sets this case apart from a backup that is
  // missing or unusable.
  EXPECT_EQ(lines[2], "  Could not restore " + path.string() + " from " + path.string() +
                          ".bak: No space left on device. Falling back to defaults.");
}

OMBRIX_FULL_DISK_SUITE(ConfigFileFullDisk);

}  // namespace
