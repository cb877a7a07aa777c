// The move of run folders, release files and the files audit log into runs.db.
#include "storage/migrate_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "storage/audit.h"
#include "storage/release.h"
#include "storage/run_storage.h"
#include "storage/sqlite_fixtures.h"
#include "storage/sqlite_storage.h"
#include "support/temp_dir.h"

namespace storage {
namespace {

using sqlite_fixtures::query;
using sqlite_fixtures::release_of;
using sqlite_fixtures::run_of;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
namespace fs = std::filesystem;

// Every file below the folder with its content, runs.db and its journals left out.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by path relative to the root, so two snapshots are equal only if the same files hold the
  // same content. Folders leave no entry of their own.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    // rfind with position 0 matches only at the start of the name, so this drops runs.db and names
    // that extend it, such as runs.db-wal, at whatever depth. Without it the database a migration
    // creates would count as a changed file.
    if (!e.is_regular_file() || name.rfind("runs.db", 0) == 0) continue;
    files[fs::relative(e.path(), root).string()] = test_support::read_file(e.path());
  }
  return files;
}

// Builds n linked audit events: each is made from the one before it and the first from nullopt, so
// the vector is in chain order. The day is one digit after a fixed 0, so i = 3 gives 2024-01-04
// and n must stay at 9 or below for real dates. Another user gives a log with different events.
std::vector<storage::AuditEvent> chain(int n, const std::string& user = "alice") {
  std::vector<storage::AuditEvent> events;
  for (int i = 0; i < n; ++i) {
    events.push_back(storage::next_event(events.empty() ? std::nullopt : std::optional(events.back()),
                                         "2024-01-0" + std::to_string(i + 1) + "T00:00:00+00:00", user,
                                         "release.created", "rel-a", "{}"));
  }
  return events;
}

void write_log(const fs::path& root, const std::vector<storage::AuditEvent>& events) {
  std::string text;
  for (const auto& e : events) text += storage::to_compact(e) + "\n";
  test_support::write_file(root / "_audit/events.jsonl", text);
}

// The folder is named after the run's id unless one is given. An id with a slash needs that, since
// it would otherwise turn into nested folders.
void write_run(const fs::path& root, const report::SavedRun& run, const std::string& folder = "") {
  test_support::write_file(root / (folder.empty() ? run.id : folder) / "run.json", report::to_pretty(run));
}

std::unique_ptr<SqliteStorage> open(const fs::path& root) {
  auto s = SqliteStorage::open(root);
  // EXPECT, not ASSERT: the fatal form returns without a value and does not compile in a function
  // that returns one. A failed open is recorded here and yields null.
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(*s) : nullptr;
}

TEST(SqliteMigrate, CopiesRunsStepsReleasesAndTheAuditLogOnceAndTouchesNoFile) {
  test_support::TempDir tmp;
  const fs::path root = tmp.path();
  // With fail_every 2, tests 0 and 2 are unexpected and test 1 is expected, so errors and mixed
  // statuses go through the copy too.
  report::SavedRun a = run_of("2024-01-01_00-00-01", "2024-01-01T00:00:01+00:00", 3, 2);
  report::SavedRun b = run_of("2024-01-01_00-00-02", "2024-01-01T00:00:02+00:00", 2);
  report::SavedRun c = run_of("2024-01-01_00-00-03", "2024-01-01T00:00:03+00:00", 1);
  b.workflow = "wf";
  for (const auto* r : {&a, &b, &c}) write_run(root, *r);
  std::vector<StepInfo> steps{{1, "chromium", true, "step-1-chromium"}, {2, "firefox", false, "step-2-firefox"}};
  test_support::write_file(root / b.id / "steps.json", steps_to_pretty(steps));
  test_support::write_file(root / a.id / "html-report/index.html", "<html>");
  // "gone" names a run that has no folder here. The release is compared whole below, so the id has
  // to survive the copy rather than be dropped as unknown.
  auto rel = release_of("rel-a", "signed", {a.id, "gone"});
  test_support::write_file(root / "_releases/rel-a/release.json", storage::to_pretty(rel));
  auto events = chain(4);
  write_log(root, events);
  const auto before = snapshot(root);

  CaptureStderr();
  auto copied = migrate_files_to_sqlite(root);
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_TRUE(copied.ok()) << copied.error().to_string();
  // Counts runs only: the release and the four audit events are copied as well but add nothing to
  // it.
  EXPECT_EQ(*copied, 3u);
  EXPECT_EQ(snapshot(root), before);

  auto s = open(root);
  ASSERT_TRUE(s);
  for (const auto* r : {&a, &b, &c}) EXPECT_EQ(**s->load_run(r->id), *r);
  EXPECT_EQ(*s->load_steps(b.id), steps);
  EXPECT_EQ(s->load_run_tests(a.id)->size(), 3u);
  EXPECT_EQ(**s->load_release("rel-a"), rel);
  EXPECT_EQ(*s->load_audit_events(), events);
  EXPECT_EQ(query(s->lock().db(), "SELECT COUNT(*) FROM audit_events"), std::vector<std::string>{"4"});
  s.reset();

  CaptureStderr();
  auto again = migrate_files_to_sqlite(root);
  // The silence matters as much as the zero below: an audit log already copied is recognised as
  // the same one, not reported as a different log.
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(snapshot(root), before);
}

// A server's start-up copies through the storage it then serves: the runs are there at
// once, without opening the database again, and a second pass copies nothing.
TEST(SqliteMigrate, CopiesThroughAnOpenStorageThatServesTheRunsAtOnce) {
  test_support::TempDir tmp;
  const fs::path root = tmp.path();
  report::SavedRun a = run_of("2024-01-01_00-00-01", "2024-01-01T00:00:01+00:00", 2, 1);
  write_run(root, a);
  auto s = open(root);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->load_run(a.id)->has_value());
  auto copied = migrate_files_to_sqlite(*s, root);
  ASSERT_TRUE(copied.ok()) << copied.error().to_string();
  EXPECT_EQ(*copied, 1u);
  EXPECT_EQ(**s->load_run(a.id), a);
  EXPECT_EQ(*migrate_files_to_sqlite(*s, root), 0u);
}

TEST(SqliteMigrate, UnreadableFilesAreNamedAndSkippedAndTheRestGoesOn) {
  test_support::TempDir tmp;
  const fs::path root = tmp.path();
  // Three ways to be unreadable: valid JSON without the fields of a run, malformed JSON, and bytes
  // that are not UTF-8. The last two give the same message.
  test_support::write_file(root / "2024-01-01_00-00-01/run.json", "{}");
  test_support::write_file(root / "2024-01-01_00-00-02/run.json", "{not json");
  test_support::write_file(root / "2024-01-01_00-00-03/run.json", "\xff\xfe");
  fs::create_directories(root / "2024-01-01_00-00-04/html-report");  // no run.json
  report::SavedRun good = run_of("2024-01-01_00-00-05", "2024-01-01T00:00:05+00:00");
  write_run(root, good);
  // This costs the run only its steps: the run is still copied and counted, its step list comes
  // back empty, and no message is printed.
  test_support::write_file(root / good.id / "steps.json", "[{\"index\": 1}]");  // damaged
  report::SavedRun slash = run_of("a/b", "2024-01-01T00:00:06+00:00");
  write_run(root, slash, "copied-by-hand");
  test_support::write_file(root / "_releases/b/release.json", storage::to_pretty(release_of("b", "draft", {})));
  test_support::write_file(root / "_releases/a/release.json", storage::to_pretty(release_of("a", "draft", {})));
  test_support::write_file(root / "_releases/broken/release.json", "[]");

  CaptureStderr();
  auto copied = migrate_files_to_sqlite(root);
  const std::string err = GetCapturedStderr();
  ASSERT_TRUE(copied.ok()) << copied.error().to_string();
  EXPECT_EQ(*copied, 1u);
  auto file = [&](const std::string& f) { return (root / f / "run.json").string(); };
  // The whole text is compared, so order counts too: the release comes first, then the runs by
  // folder name, where "copied-by-hand" sorts after the digits. The release's reason is taken from
  // read_release on the same "[]", so rewording that error does not break this test.
  EXPECT_EQ(err, "  [storage] release not migrated, retention stays stopped until it is fixed: " +
                     (root / "_releases/broken/release.json").string() +
                     ": not a readable release record: " + storage::read_release("[]").error().to_string() + "\n" +
                     "  [storage] skipped " + file("2024-01-01_00-00-01") +
                     ": not a run (no id, timestamp or report, or a field of the wrong type)\n"
                     "  [storage] skipped " +
                     file("2024-01-01_00-00-02") +
                     ": not JSON\n"
                     "  [storage] skipped " +
                     file("2024-01-01_00-00-03") +
                     ": not JSON\n"
                     "  [storage] skipped " +
                     file("copied-by-hand") + ": Invalid run id \"a/b\"\n");
  auto s = open(root);
  ASSERT_TRUE(s);
  EXPECT_EQ(**s->load_run(good.id), good);
  EXPECT_TRUE(s->load_steps(good.id)->empty());
  // Rows inserted one after another get rising rowids, so this reads the releases in the order
  // they were copied: a before b, although b's file was written first.
  EXPECT_EQ(query(s->lock().db(), "SELECT id FROM releases ORDER BY rowid"), (std::vector<std::string>{"a", "b"}));
}

TEST(SqliteMigrate, AuditLogIsCopiedOnlyOntoAnEmptyTableAndOnlyWhenItsChainHolds) {
  // The database already begins with the file's four events: nothing is written.
  {
    test_support::TempDir tmp;
    // The file gets the first 4 events and the database all 6, so the file's log is a prefix of
    // the stored one. The count must still be 6 afterwards, with nothing appended.
    auto events = chain(6);
    write_log(tmp.path(), std::vector<storage::AuditEvent>(events.begin(), events.begin() + 4));
    {
      auto s = open(tmp.path());
      ASSERT_TRUE(s);
      for (const auto& e : events) {
        ASSERT_TRUE(SqliteStorage::insert_audit_event(s->lock().db(), e).ok());
      }
    }
    CaptureStderr();
    EXPECT_TRUE(migrate_files_to_sqlite(tmp.path()).ok());
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(open(tmp.path())->load_audit_events()->size(), 6u);
  }
  // Another log in the database: refused, runs still copied.
  {
    test_support::TempDir tmp;
    write_log(tmp.path(), chain(2));
    write_run(tmp.path(), run_of("2024-01-01_00-00-01", "2024-01-01T00:00:01+00:00"));
    {
      auto s = open(tmp.path());
      // bob's event differs from alice's first one, so neither log is the beginning of the other
      // and the file's log cannot simply continue the stored one.
      ASSERT_TRUE(SqliteStorage::insert_audit_event(s->lock().db(), chain(1, "bob")[0]).ok());
    }
    CaptureStderr();
    auto copied = migrate_files_to_sqlite(tmp.path());
    EXPECT_EQ(GetCapturedStderr(),
              "  [storage] audit log not migrated: the database already holds a different audit "
              "log, and two logs cannot be merged into one chain; " +
                  (tmp / "_audit/events.jsonl").string() + " is left as it is\n");
    EXPECT_EQ(*copied, 1u);
    EXPECT_EQ(open(tmp.path())->load_audit_events()->size(), 1u);
  }
  // A broken chain: named by the seq of the first bad event.
  {
    test_support::TempDir tmp;
    auto events = chain(4);
    // events[2] is the third event, and the message below says seq 3 because seq counts from 1.
    // The two events before it are intact, yet the table must end up empty: the log is copied
    // whole or not at all.
    events[2].hash = std::string(64, 'f');
    write_log(tmp.path(), events);
    write_run(tmp.path(), run_of("2024-01-01_00-00-01", "2024-01-01T00:00:01+00:00"));
    CaptureStderr();
    auto copied = migrate_files_to_sqlite(tmp.path());
    EXPECT_EQ(GetCapturedStderr(), "  [storage] audit log not migrated: the chain breaks at seq 3; " +
                                       (tmp / "_audit/events.jsonl").string() + " is left as it is\n");
    EXPECT_EQ(*copied, 1u);
    // The temporary storage and lock live until the end of the full expression, so the connection
    // stays valid while query runs.
    EXPECT_EQ(query(open(tmp.path())->lock().db(), "SELECT COUNT(*) FROM audit_events"), std::vector<std::string>{"0"});
  }
}

TEST(SqliteMigrate, RunFilesThatAreNoPlainFileAreUnreadableAndNeverWaitedOn) {
  test_support::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "2024-01-01_00-00-01/run.json");
  fs::create_directories(root / "2024-01-01_00-00-02");
  // Opening a FIFO for reading would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo((root / "2024-01-01_00-00-02/run.json").c_str(), 0600), 0);
  report::SavedRun good = run_of("2024-01-01_00-00-03", "2024-01-01T00:00:03+00:00");
  write_run(root, good);
  // Again a pipe without a writer, now for the steps. The outcome is that of a damaged steps.json:
  // the run is copied with no steps and without a message.
  ASSERT_EQ(::mkfifo((root / good.id / "steps.json").c_str(), 0600), 0);

  CaptureStderr();
  auto copied = migrate_files_to_sqlite(root);
  EXPECT_EQ(GetCapturedStderr(), "  [storage] skipped " + (root / "2024-01-01_00-00-01/run.json").string() +
                                     ": could not be read\n"
                                     "  [storage] skipped " +
                                     (root / "2024-01-01_00-00-02/run.json").string() + ": could not be read\n");
  ASSERT_TRUE(copied.ok()) << copied.error().to_string();
  EXPECT_EQ(*copied, 1u);
  auto s = open(root);
  ASSERT_TRUE(s);
  EXPECT_EQ(**s->load_run(good.id), good);
  EXPECT_TRUE(s->load_steps(good.id)->empty());
}

TEST(SqliteMigrate, MissingFolderCopiesNothingAndCreatesNoDatabase) {
  test_support::TempDir tmp;
  // A root that does not exist is a success with zero runs, not an error, and the path must not
  // come into being as a side effect.
  auto copied = migrate_files_to_sqlite(tmp / "absent");
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, 0u);
  EXPECT_FALSE(fs::exists(tmp / "absent"));
}

}  // namespace
}  // namespace storage
