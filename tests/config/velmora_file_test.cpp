/*
 * Checks where a project's configuration document is stored and what loading and saving do to it.
 * The project path gives a folder key, the key names a folder under the state root, and a load
 * reads the document there, after moving or adopting older data and before falling back to
 * defaults. The tests share one settings object with a cache, so they stay apart by using their
 * own temporary roots. Once a damaged file has been seen, saves are refused until a valid file is
 * loaded from the same place.
 */
#include "config/velmora_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <thread>

#include "common/file_io.h"
#include "common/json_write.h"
#include "config/config_file.h"
#include "config/fork_child.h"
#include "config/settings.h"
#include "config/state_root.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The unknown key, the spacing and the final newline would not survive parsing and rewriting, so
// comparing with this text tells a byte copy from a saved document.
const std::string kLegacyDoc =
    "{\n  \"workflows\": [{\"id\": \"w1\", \"name\": \"Smoke\", \"steps\": [], \"enabled\": true}],"
    "\n  \"unknown\": 1\n}\n";

// The methods build paths and create nothing, so a test that needs older data must write it before
// the first load. Root and project are siblings, which keeps a state file from being mistaken for
// a project file.
struct Instance {
  TempDir dir;
  fs::path root() const { return dir / "root"; }
  fs::path project(const std::string& name = "web-app") const { return dir / "projects-src" / name; }
  config::StateRootPath state() const { return root(); }
};

// A key is the last path component with unsuitable characters turned into dashes, then a dash and
// 16 hexadecimal digits hashed from the path. Whole keys are pinned because they name folders on
// disk: if either rule changed, existing projects would look new.
TEST(ProjectKey, MatchesTheKnownKeys) {
  EXPECT_EQ(config::project_key("/srv/qa/web-app"), "web-app-0e2c069e9e190e05");
  EXPECT_EQ(config::legacy_project_key("/srv/qa/web-app"), "web-app-1f4a1e9e9e190e05");
  EXPECT_EQ(config::project_key("/srv/qa/My Project"), "My-Project-244982e9d2055efc");
  EXPECT_EQ(config::project_key("/"), "project-af63a24c860189fe");

  const std::string dashes_trimmed = config::project_key("/srv/-x-");
  EXPECT_EQ(dashes_trimmed.substr(0, 2), "x-");
  EXPECT_EQ(dashes_trimmed.size(), 2u + 16u);
  // Both characters become dashes and are then trimmed away. The empty name does not fall back to
  // `project`, so the key is the separator plus 16 digits, 17 characters.
  const std::string empty_name = config::project_key("/srv/\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(empty_name.size(), 17u);
  EXPECT_EQ(empty_name[0], '-');
  // One character above U+FFFF gives two dashes in the current key and one in the legacy key. The
  // literal is split because `b` would otherwise be read as another digit of the hexadecimal
  // escape.
  const std::string astral =
      "/srv/a\xF0\x9F\x98\x80"
      "b";
  EXPECT_EQ(config::project_key(astral).substr(0, 5), "a--b-");
  EXPECT_EQ(config::legacy_project_key(astral).substr(0, 4), "a-b-");
  // The trailing separator is part of the hashed text, not of the name.
  const std::string with_slash = config::project_key("/srv/qa/web-app/");
  EXPECT_EQ(with_slash.substr(0, 8), "web-app-");
  EXPECT_NE(with_slash, config::project_key("/srv/qa/web-app"));
  EXPECT_EQ(config::project_key("/srv/qa/..").substr(0, 8), "project-");
}

TEST(VelmoraFile, WithoutAStateRootTheFileLivesInTheProject) {
  TempDir dir;
  // Without a state root there is no key and no folder per project. The test never creates `p`, so
  // the load has to make that directory before it can save the defaults.
  EXPECT_FALSE(config::project_state_dir_in(std::nullopt, dir / "p").has_value());
  EXPECT_EQ(config::velmora_path_in(std::nullopt, dir / "p"), dir / "p/.velmora.json");
  auto doc = config::settings().load_velmora_in(std::nullopt, dir / "p");
  EXPECT_TRUE(doc.workflows.empty());
  EXPECT_TRUE(fs::exists(dir / "p/.velmora.json"));  // the defaults were saved
}

TEST(VelmoraFile, FreshProjectGetsADefaultFile) {
  Instance in;
  const auto p = config::velmora_path_in(in.state(), in.project());
  EXPECT_EQ(p, in.root() / ".ombrix-app/projects" / config::project_key(in.project()) / "velmora.json");
  const auto doc = config::settings().load_velmora_in(in.state(), in.project());
  EXPECT_FALSE(doc.unreadable);
  EXPECT_EQ(read_file(p), common::pretty(to_json(config::Velmora{})));
}

TEST(VelmoraFile, LegacyKeyedFolderIsRenamedOnce) {
  Instance in;
  const auto projects = in.root() / ".ombrix-app/projects";
  const auto legacy = projects / config::legacy_project_key(in.project());
  write_file(legacy / "velmora.json", R"({"workflows": [{"id": "w", "name": "n", "steps": [], "enabled": true}]})");
  // A second file shows that the folder moves as a whole; moving just the document would lose the
  // project's environment file.
  write_file(legacy / "env/.env", "A=1");
  const auto doc = config::settings().load_velmora_in(in.state(), in.project());
  ASSERT_EQ(doc.workflows.size(), 1u);
  const auto current = projects / config::project_key(in.project());
  EXPECT_EQ(read_file(current / "env/.env"), "A=1");
  EXPECT_FALSE(fs::exists(legacy));

  // With both present, the legacy folder is left alone.
  write_file(legacy / "velmora.json", "{}");
  // Resolving the folder is the step that renames it, so this call is enough to reveal an unwanted
  // second move over the current data.
  EXPECT_EQ(config::project_state_dir_in(in.state(), in.project()), current);
  EXPECT_TRUE(fs::exists(legacy / "velmora.json"));
}

TEST(VelmoraFile, LegacyFolderThatCannotMoveIsUsedWhereItIs) {
  Instance in;
  // Characters above U+FFFF take two dashes in the current key and one in the legacy key,
  // so this current name is too long for the file system while the legacy one is not.
  std::string name(110, 'a');
  // The current key has 110 + 10 * 2 + 110 = 240 characters of name, and with the dash and digits
  // 257, over the usual limit of 255 bytes for a file name. The legacy key has 110 + 10 + 110 + 17
  // = 247 and fits.
  for (int i = 0; i < 10; ++i) name += "\xF0\x9F\x98\x80";
  name += std::string(110, 'a');
  const auto project = fs::path("/nonexistent/src") / name;
  const auto legacy = in.root() / ".ombrix-app/projects" / config::legacy_project_key(project);
  fs::create_directories(legacy);

  testing::internal::CaptureStderr();
  const auto first = config::project_state_dir_in(in.state(), project);
  const auto second = config::project_state_dir_in(in.state(), project);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, legacy);
  EXPECT_EQ(second, legacy);
  EXPECT_EQ(err.rfind("  Could not move " + legacy.string() + " to ", 0), 0u) << err;
  EXPECT_NE(err.find("; using it where it is until the next start\n"), std::string::npos);
  // The first message has `Could not` at index 2, after two spaces, so a search from index 10
  // skips it and would find a second message.
  EXPECT_EQ(err.find("Could not", 10), std::string::npos);  // printed once
}

TEST(VelmoraFile, LegacyFileIsAdoptedOnceByteForByte) {
  Instance in;
  write_file(in.project() / ".velmora.json", kLegacyDoc);
  testing::internal::CaptureStderr();
  const auto doc = config::settings().load_velmora_in(in.state(), in.project());
  const std::string err = testing::internal::GetCapturedStderr();
  const auto p = config::velmora_path_in(in.state(), in.project());

  ASSERT_EQ(doc.workflows.size(), 1u);
  EXPECT_EQ(read_file(p), kLegacyDoc);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The marker records where the copy came from. Below, the document is removed while the marker
  // and the legacy file remain, and the load must not adopt again.
  EXPECT_EQ(read_file(p.string() + ".adopted"), (in.project() / ".velmora.json").string() + "\n");
  EXPECT_EQ(err, "  [migrate] copied " + (in.project() / ".velmora.json").string() + " -> " + p.string() +
                     " (the original is left in the project)\n");
  EXPECT_EQ(read_file(in.project() / ".velmora.json"), kLegacyDoc);

  // After the adoption, a deleted file starts from the defaults, not from the legacy file.
  fs::remove(p);
  EXPECT_TRUE(config::settings().load_velmora_in(in.state(), in.project()).workflows.empty());
  EXPECT_TRUE(fs::exists(p));
}

TEST(VelmoraFile, FailedAdoptionCopyLeavesNoPartialFile) {
  Instance in;
  write_file(in.project() / ".velmora.json", kLegacyDoc);
  const auto p = config::velmora_path_in(in.state(), in.project());
  // In a child whose files may not grow past a few bytes, both the copy and the default
  // document fail part-way.
  const int code = test_support::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 8 bytes fails with an error instead of ending the
    // process. The hard limit is lowered too, and an unprivileged process cannot raise it again,
    // so this needs a child.
    const struct rlimit small = {8, 8};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
    testing::internal::CaptureStderr();
    const auto doc = config::settings().load_velmora_in(in.state(), in.project());
    (void)testing::internal::GetCapturedStderr();
    // The code tells which step failed: 2 the limit, 3 the document, 4 a file left behind. Failing
    // to write the defaults is not damage, so the document must not be marked unreadable.
    if (!doc.workflows.empty() || doc.unreadable) return 3;
    return fs::exists(p) || fs::exists(p.string() + ".adopted") ? 4 : 0;
  });
  ASSERT_EQ(code, 0);
  // Nothing was left to be taken for a damaged file: the next load adopts the legacy file.
  testing::internal::CaptureStderr();
  const auto doc = config::settings().load_velmora_in(in.state(), in.project());
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(doc.workflows.size(), 1u);
  EXPECT_EQ(read_file(p), kLegacyDoc);
}

TEST(VelmoraFile, UnusableLegacyFilesAreNotAdopted) {
  // In order: broken JSON, a schedule without its required `enabled`, a byte that is not valid
  // UTF-8, a key given twice, and text after the closing brace. Each must lead to the defaults,
  // with no message and no marker.
  const std::string cases[] = {
      "{not json",
      R"({"schedules": [{"id": "1", "time": "09:00", "mode": "daily"}]})",
      "{\"workflows\": [], \"x\": \"\xff\"}",
      R"({"workflows": [], "workflows": []})",
      "{} trailing",
  };
  for (const auto& text : cases) {
    Instance in;
    write_file(in.project() / ".velmora.json", text);
    testing::internal::CaptureStderr();
    const auto doc = config::settings().load_velmora_in(in.state(), in.project());
    const std::string err = testing::internal::GetCapturedStderr();
    const auto p = config::velmora_path_in(in.state(), in.project());
    EXPECT_TRUE(doc.workflows.empty()) << text;
    EXPECT_EQ(err, "") << text;
    EXPECT_EQ(read_file(p), common::pretty(to_json(config::Velmora{}))) << text;
    EXPECT_FALSE(fs::exists(p.string() + ".adopted")) << text;
    EXPECT_EQ(read_file(in.project() / ".velmora.json"), text);
  }
}

TEST(VelmoraFile, LoadsAreCachedAndSavesInvalidate) {
  Instance in;
  const auto p = config::velmora_path_in(in.state(), in.project());
  write_file(p, R"({"project_settings": {"runtime": "aaaa"}})");
  EXPECT_EQ(config::settings().load_velmora_in(in.state(), in.project()).project_settings.runtime.text(), "aaaa");
  // Both texts have the same length and the file keeps its stamp, so the cache cannot notice the
  // change. Getting `aaaa` again shows that the file was not read a second time.
  ASSERT_TRUE(test_support::replace_keeping_stamp(p, R"({"project_settings": {"runtime": "bbbb"}})"));
  EXPECT_EQ(config::settings().load_velmora_in(in.state(), in.project()).project_settings.runtime.text(), "aaaa");

  auto doc = config::settings().load_velmora_in(in.state(), in.project());
  doc.project_settings.runtime = common::Word<config::Runtime>("python");
  ASSERT_TRUE(config::settings().save_velmora_in(in.state(), in.project(), doc).ok());
  EXPECT_EQ(config::settings().load_velmora_in(in.state(), in.project()).project_settings.runtime.text(), "python");

  config::Schedule s;
  s.id = "1";
  s.time = "09:00";
  s.mode = "daily";
  s.enabled = true;
  // This replaces one section of the document. The runtime must still be `python` afterwards, or a
  // caller holding just the schedules would wipe out the other settings.
  ASSERT_TRUE(config::settings().save_schedules_in(in.state(), in.project(), {s}).ok());
  const auto schedules = config::settings().load_schedules_in(in.state(), in.project());
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_EQ(schedules[0].time, "09:00");
  EXPECT_EQ(config::settings().load_velmora_in(in.state(), in.project()).project_settings.runtime.text(), "python");
}

TEST(VelmoraFile, FailedSaveIsReturnedAndTheOldFileStays) {
  Instance in;
  auto doc = config::settings().load_velmora_in(in.state(), in.project());
  doc.project_settings.runtime = common::Word<config::Runtime>("python");
  ASSERT_TRUE(config::settings().save_velmora_in(in.state(), in.project(), doc).ok());
  const auto p = config::velmora_path_in(in.state(), in.project());
  const std::string before = read_file(p);

  // This predicts the temporary name of the next write from the process id and the current
  // counter. No other write may come between this line and the save, or the names would differ.
  const auto tmp = p.parent_path() / (".velmora.json.tmp-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(common::TMP_COUNTER.load()));
  // A directory of that name makes opening the temporary file fail even for root, whom file
  // permissions would not stop.
  fs::create_directories(tmp);
  doc.project_settings.runtime = common::Word<config::Runtime>("node");
  testing::internal::CaptureStderr();
  const auto saved = config::settings().save_velmora_in(in.state(), in.project(), doc);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, config::ConfigSaveError::Kind::kWrite);
  EXPECT_EQ(saved.error().to_string(), "velmora.json could not be written; nothing was saved: Is a directory");
  EXPECT_EQ(err, "  Failed to write " + p.string() + ": Is a directory\n");
  EXPECT_EQ(read_file(p), before);
  // The caller's copy already says `node`. Loading `python` shows that a document whose save
  // failed does not enter the cache.
  EXPECT_EQ(config::settings().load_velmora_in(in.state(), in.project()).project_settings.runtime.text(), "python");
}

TEST(VelmoraFile, DamagedFileWithoutBackupIsNeverReplacedByDefaults) {
  Instance in;
  const auto p = config::velmora_path_in(in.state(), in.project());
  // This is valid JSON, but the workflow lacks `enabled`, so the failure comes from decoding and
  // not from parsing.
  const std::string damaged = R"({"workflows": [{"id": "w", "name": "keep me", "steps": []}]})";
  write_file(p, damaged);

  testing::internal::CaptureStderr();
  const auto first = config::settings().load_velmora_in(in.state(), in.project());
  const auto second = config::settings().load_velmora_in(in.state(), in.project());
  const auto save = config::settings().save_velmora_in(in.state(), in.project(), second);
  // This form is given no document and so no `unreadable` flag. It must refuse all the same, or an
  // empty list would start a new file where the damaged one was.
  const auto schedules = config::settings().save_schedules_in(in.state(), in.project(), {});
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(first.unreadable);
  EXPECT_TRUE(second.unreadable);
  EXPECT_FALSE(fs::exists(p));  // set aside, and not recreated by the second load
  for (const auto* r : {&save, &schedules}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind, config::ConfigSaveError::Kind::kUnreadable);
    EXPECT_EQ(r->error().to_string(),
              "velmora.json could not be read and was set aside; nothing was saved. Restore it "
              "from its .corrupt- copy.");
  }
  EXPECT_NE(err.find("  " + p.string() +
                     " could not be read and was set aside; refusing to overwrite it with an "
                     "empty configuration.\n"),
            std::string::npos);

  // The operator repairs the set-aside copy and puts it back.
  fs::path corrupt;
  // The copy is found by part of its name, as the text after `.corrupt-` is not known here.
  for (const auto& e : fs::directory_iterator(p.parent_path()))
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) corrupt = e.path();
  ASSERT_EQ(read_file(corrupt), damaged);
  write_file(p, R"({"workflows": [{"id": "w", "name": "keep me", "steps": [], "enabled": true}]})");
  auto repaired = config::settings().load_velmora_in(in.state(), in.project());
  EXPECT_FALSE(repaired.unreadable);
  ASSERT_EQ(repaired.workflows.size(), 1u);
  EXPECT_TRUE(config::settings().save_velmora_in(in.state(), in.project(), repaired).ok());
}

TEST(VelmoraFile, ConcurrentReadModifyWriteCyclesLoseNothing) {
  Instance in;
  constexpr int kCycles = 500;
  auto bump = [&] {
    for (int i = 0; i < kCycles; ++i) {
      // The lock spans load, change and save. Without it both threads could load 30 and both store
      // 31, losing a step. Being declared in the loop body, it is released at the end of each
      // pass, after the save.
      auto lock = config::settings().velmora_write_in(in.state(), in.project());
      auto doc = config::settings().load_velmora_in(in.state(), in.project());
      doc.project_settings.retention_days += 1;
      ASSERT_TRUE(config::settings().save_velmora_in(in.state(), in.project(), doc).ok());
    }
  };
  std::thread a(bump);
  std::thread b(bump);
  a.join();
  b.join();
  // The default is 30 days, so two threads of 500 cycles give 30 + 1000 = 1030. A smaller number
  // means that one thread overwrote the other's update.
  EXPECT_EQ(config::settings().load_velmora_in(in.state(), in.project()).project_settings.retention_days,
            30u + 2 * kCycles);
}

TEST(VelmoraFile, PublicFormsUseTheStateRoot) {
  Instance in;
  // These forms take the state root from a process-wide setting, which is set in a child so that
  // it does not reach the other tests. Codes 2 to 5 stand for the save, the path, the load and the
  // file.
  const int code = test_support::run_in_child([&] {
    config::STATE_ROOT.set(in.root());
    config::Velmora doc;
    doc.project_settings.runtime = common::Word<config::Runtime>("python");
    if (!config::settings().save_velmora(in.project(), doc).ok()) return 2;
    if (config::velmora_path(in.project()) != config::velmora_path_in(in.state(), in.project())) return 3;
    if (config::settings().load_velmora(in.project()).project_settings.runtime.text() != "python") return 4;
    return fs::exists(config::velmora_path_in(in.state(), in.project())) ? 0 : 5;
  });
  EXPECT_EQ(code, 0);
}

using VelmoraFullDisk = test_support::FullDiskTest;

// As for the instance settings: a backup that cannot be put back in place of a damaged
// file leaves the file unreadable, and no save replaces the backup until a valid file is
// read there again.
TEST_P(VelmoraFullDisk, ABackupThatCannotBeRestoredIsNeverReplaced) {
  const config::StateRootPath root = data() / "root";
  const auto project = data() / "project";
  auto doc = config::settings().load_velmora_in(root, project);
  doc.project_settings.runtime = common::Word<config::Runtime>("python");
  ASSERT_TRUE(config::settings().save_velmora_in(root, project, doc).ok());
  doc.project_settings.runtime = common::Word<config::Runtime>("node");
  ASSERT_TRUE(config::settings().save_velmora_in(root, project, doc).ok());  // .bak holds "python"
  const auto p = config::velmora_path_in(root, project);
  const auto bak = config::with_suffix(p, ".bak");
  const std::string good = read_file(bak);
  write_file(p, "{\"workflows\": ");

  // The disk is full for the first load alone, so the backup cannot be written back. Space returns
  // before the second load, which must still report the document as unreadable and not start from
  // defaults.
  disk_.fill();
  testing::internal::CaptureStderr();
  const auto first = config::settings().load_velmora_in(root, project);
  disk_.free();
  const auto second = config::settings().load_velmora_in(root, project);
  const auto save = config::settings().save_velmora_in(root, project, second);
  const auto schedules = config::settings().save_schedules_in(root, project, {});
  testing::internal::GetCapturedStderr();

  EXPECT_TRUE(first.unreadable);
  EXPECT_TRUE(second.unreadable);
  for (const auto* r : {&save, &schedules}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind, config::ConfigSaveError::Kind::kUnreadable);
  }
  EXPECT_FALSE(fs::exists(p));
  // The backup is the last good copy. Had either save gone through, another document could have
  // taken its place.
  EXPECT_EQ(read_file(bak), good);

  // Restoring by hand gives `python` and not `node`, because the backup is one save behind.
  // Loading it lifts the refusal, so the save below works again.
  fs::copy_file(bak, p);
  const auto repaired = config::settings().load_velmora_in(root, project);
  EXPECT_FALSE(repaired.unreadable);
  EXPECT_EQ(repaired.project_settings.runtime.text(), "python");
  EXPECT_TRUE(config::settings().save_velmora_in(root, project, repaired).ok());
}

OMBRIX_FULL_DISK_SUITE(VelmoraFullDisk);

}  // namespace
