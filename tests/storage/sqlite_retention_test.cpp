// SqliteStorage: releases with their audit events, prune and archive.
#include <zip.h>

#include <gtest/gtest.h>

#include "storage/audit.h"
#include "storage/release.h"
#include "storage/sqlite_fixtures.h"
#include "storage/sqlite_storage.h"
#include "support/temp_dir.h"

namespace storage {
namespace {

using sqlite_fixtures::exec;
using sqlite_fixtures::query;
using sqlite_fixtures::release_of;
using sqlite_fixtures::run_of;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Each test works on real files in its own folder, because retention has to keep the database, the
// run folders, the release files and the audit log in step.
class SqliteRetention : public testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    // Closes the old connection before opening the new one, so two storages of this fixture never
    // exist side by side.
    storage_.reset();
    auto s = SqliteStorage::open(tmp_.path());
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    storage_ = std::move(*s);
  }
  // Without a step list the run is stored with none, which decides later whether its archive
  // contains steps.json.
  void persist(const std::string& id, const std::string& ts,
               std::optional<std::vector<StepInfo>> steps = std::nullopt) {
    auto st = storage_->persist_run(run_of(id, ts, 2), steps);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
  }
  // The guard lives until the end of the full expression, so the lock is held while the query
  // runs. Sorting by id gives the tests a fixed order to compare with.
  std::vector<std::string> run_ids() { return query(storage_->lock().db(), "SELECT id FROM runs ORDER BY id"); }
  // A files audit log of `n` chained events.
  std::vector<storage::AuditEvent> write_files_log(int n) {
    std::vector<storage::AuditEvent> events;
    std::string text;
    // The number becomes the last digit of the seconds, so n can be at most 10; a larger one would
    // give a malformed time stamp.
    for (int i = 0; i < n; ++i) {
      // Each event takes its sequence number and previous hash from the one before it; the first
      // has no predecessor. The same n gives the same events, so a longer log begins with the
      // shorter one.
      events.push_back(storage::next_event(events.empty() ? std::nullopt : std::optional(events.back()),
                                           "2024-01-01T00:00:0" + std::to_string(i) + "+00:00", "alice",
                                           "release.created", "old", "{}"));
      text += storage::to_compact(events.back()) + "\n";
    }
    test_support::write_file(tmp_ / "_audit/events.jsonl", text);
    return events;
  }

  // Outlives storage_, because members are destroyed in reverse order and the open database lies
  // in this folder.
  test_support::TempDir tmp_;
  std::unique_ptr<SqliteStorage> storage_;
};

// The three time stamps share one format and offset, so comparing them as text orders them in
// time: kOld is before kCutoff, kNew after it.
const std::string kOld = "2024-01-01T00:00:00+00:00";
const std::string kCutoff = "2024-06-01T00:00:00+00:00";
const std::string kNew = "2024-07-01T00:00:00+00:00";

// An audit log kept in a file must become the beginning of the chain in the database, or the first
// database event would have no predecessor to link to.
TEST_F(SqliteRetention, FirstRecordImportsThePendingFilesLogOnceThenChains) {
  auto file_events = write_files_log(5);
  auto r = release_of("rel-1", "draft", {"a"});
  // Capturing starts just before the call and ends right after it, so the comparison covers
  // everything this one call prints.
  CaptureStderr();
  auto e = storage_->record_release(r, kNew, "bob", "release.created", R"({"name":"x"})");
  EXPECT_EQ(GetCapturedStderr(), "  [storage] audit log imported from " + (tmp_ / "_audit/events.jsonl").string() +
                                     " (5 event(s)) before the first database event\n");
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  // Five imported events come first, so the new one gets number 6 and carries the hash of the
  // fifth.
  EXPECT_EQ(e->seq, 6u);
  EXPECT_EQ(e->prevHash, file_events.back().hash);
  EXPECT_EQ(e->target, "rel-1");
  // The second action prints nothing: the import happens only before the first database event. A
  // repeated import would also push the total below from 7 to 12.
  CaptureStderr();
  auto next = storage_->record_release(r, kNew, "bob", "release.signed", "{}");
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_TRUE(next.ok());
  auto all = storage_->load_audit_events();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 7u);
  // An empty result means no break was found, so the imported and the new events form one unbroken
  // chain.
  EXPECT_FALSE(storage::verify_chain(*all).has_value());
  EXPECT_EQ(std::vector<storage::AuditEvent>(all->begin(), all->begin() + 5), file_events);
  EXPECT_EQ(**storage_->load_release("rel-1"), r);
  // The file stays as it was; no release file is created for a database release.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "_releases"));
}

// A release action must not continue a chain that cannot be verified, so it is refused as a whole.
TEST_F(SqliteRetention, BrokenPendingLogStopsEveryReleaseAction) {
  auto events = write_files_log(4);
  // Changes the third event without computing its hash again, so verification fails at sequence
  // number 3.
  events[2].user = "mallory";
  std::string text;
  for (const auto& e : events) text += storage::to_compact(e) + "\n";
  test_support::write_file(tmp_ / "_audit/events.jsonl", text);
  auto e = storage_->record_release(release_of("rel-1", "draft", {}), kNew, "bob", "x", "{}");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "the files audit log " + (tmp_ / "_audit/events.jsonl").string() +
                                       " has not been imported and its chain breaks at seq 3; "
                                       "fix it before any release action");
  // Neither the release nor an event was stored, and none of the valid events ahead of the break
  // was imported.
  EXPECT_FALSE(storage_->load_release("rel-1")->has_value());
  EXPECT_EQ(query(storage_->lock().db(), "SELECT COUNT(*) FROM audit_events"), std::vector<std::string>{"0"});

  // This line is valid JSON but lacks the other fields of an event, which is a different failure
  // from a broken chain and has its own message.
  test_support::write_file(tmp_ / "_audit/events.jsonl", "{\"seq\": 1}\n");
  auto unreadable = storage_->record_release(release_of("rel-1", "draft", {}), kNew, "b", "x", "{}");
  ASSERT_FALSE(unreadable.ok());
  // Searching backwards from position 0 tests for a prefix. Only the beginning is compared,
  // because the reader's own reason follows in the parentheses.
  EXPECT_EQ(unreadable.error().to_string().rfind("the files audit log " + (tmp_ / "_audit/events.jsonl").string() +
                                                     " has not been imported and cannot be read (",
                                                 0),
            0u)
      << unreadable.error().to_string();
  // Reading the trail fails too, instead of giving an empty list that would look as if nothing had
  // been recorded.
  EXPECT_FALSE(storage_->load_audit_events().ok());
}

TEST_F(SqliteRetention, PendingLogIsTheAuditTrailUntilTheFirstDatabaseEvent) {
  auto file_events = write_files_log(2);
  EXPECT_EQ(*storage_->load_audit_events(), file_events);
  // Read again from the cache, then again from the file once it changed.
  EXPECT_EQ(*storage_->load_audit_events(), file_events);
  // Writes the same two events plus a third. The cached list has to be dropped, or the new event
  // would stay hidden.
  auto longer = write_files_log(3);
  EXPECT_EQ(*storage_->load_audit_events(), longer);
  // Once the file is gone, the cached events must not outlive it.
  std::filesystem::remove(tmp_ / "_audit/events.jsonl");
  EXPECT_TRUE(storage_->load_audit_events()->empty());
}

TEST_F(SqliteRetention, LeftoverReleaseFileIsRewrittenAndBadIdsAreRefused) {
  auto r = release_of("rel-1", "draft", {"a"});
  // The release file exists before the action. In that case the file is brought up to date along
  // with the database, so that two different versions do not remain; where there was no file, none
  // is made.
  test_support::write_file(tmp_ / "_releases/rel-1/release.json", storage::to_pretty(r));
  r.status = "signed";
  r.signedBy = "bob";
  ASSERT_TRUE(storage_->record_release(r, kNew, "bob", "release.signed", "{}").ok());
  auto file = storage::read_release(test_support::read_file(tmp_ / "_releases/rel-1/release.json"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, r);

  // Covers a path that leaves the folder, an empty id, upper case letters and an id of 65
  // characters. The id becomes part of a path, so it is checked before anything is written.
  for (const std::string& bad : std::vector<std::string>{"../x", "", "UPPER", std::string(65, 'a')}) {
    auto b = release_of(bad, "signed", {"a"});
    auto st = storage_->save_release(b);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().to_string(), "Invalid release id \"" + bad + "\"");
    EXPECT_FALSE(storage_->record_release(b, kNew, "bob", "x", "{}").ok());
    // Looking up an invalid id is not an error; it simply finds nothing.
    EXPECT_FALSE(storage_->load_release(bad)->has_value());
  }
  // The one event belongs to the valid release; the refused actions left no trace.
  EXPECT_EQ(query(storage_->lock().db(), "SELECT COUNT(*) FROM audit_events"), std::vector<std::string>{"1"});
}

// Nine rows of which exactly three may go. Each of the others is kept for a reason of its own, so
// a missing check shows up as a wrong count and a wrong list.
TEST_F(SqliteRetention, PruneKeepsHeldUndatedAndUnusableRunsAndDeletesTheRest) {
  persist("2024-01-01_00-00-01", kOld, std::vector<StepInfo>{{1, "a", true, "step-1-a"}});
  persist("2024-01-01_00-00-02", kOld);  // folder already gone
  persist("2024-01-01_00-00-03", kOld);  // held
  // As text, an empty time stamp sorts before every cutoff, so it needs its own exclusion; a plain
  // comparison would delete this run.
  persist("2024-01-01_00-00-04", "");    // no time stamp: never expired
  persist("2024-01-01_00-00-05", kOld);  // a link of that name
  persist("2024-07-01_00-00-00", kNew);
  test_support::write_file(tmp_ / "2024-01-01_00-00-01/html-report/index.html", "x");
  test_support::write_file(tmp_ / "elsewhere/keep.txt", "x");
  // The folder name of this run is a link to a folder outside the run. Following it during
  // deletion would remove files that do not belong to the run.
  std::filesystem::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "2024-01-01_00-00-05");
  // Rows no current writer makes: ids that name the audit folder or hold a slash.
  test_support::write_file(tmp_ / "_audit/events.jsonl", "");
  exec(storage_->lock().db(), "INSERT INTO runs (id, timestamp, report_json) VALUES ('_audit', '" + kOld +
                                  "', '{}'), ('a/b', '" + kOld + "', '{}')");
  ASSERT_TRUE(storage_->save_release(release_of("held", "signed", {"2024-01-01_00-00-03"})).ok());
  // A draft does not hold its runs, so the first run is still pruned.
  ASSERT_TRUE(storage_->save_release(release_of("draft", "draft", {"2024-01-01_00-00-01"})).ok());

  // Nothing is older than this cutoff, and the run without a time stamp is not taken for older
  // either.
  EXPECT_EQ(*storage_->prune("2023-01-01T00:00:00+00:00"), 0u);
  auto pruned = storage_->prune(kCutoff);
  ASSERT_TRUE(pruned.ok()) << pruned.error().to_string();
  // Runs 01, 02 and 05 are removed. A folder that is already missing does not keep a row alive,
  // and for 05 the row goes while the link and its target stay.
  EXPECT_EQ(*pruned, 3u);
  EXPECT_EQ(run_ids(), (std::vector<std::string>{"2024-01-01_00-00-03", "2024-01-01_00-00-04", "2024-07-01_00-00-00",
                                                 "_audit", "a/b"}));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "2024-01-01_00-00-01"));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp_ / "2024-01-01_00-00-05"));
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "elsewhere/keep.txt"));
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "_audit/events.jsonl"));
  const auto& db = storage_->lock().db();
  // Only the first run had steps, so zero rows shows that they went with it.
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM run_steps"), std::vector<std::string>{"0"});
  // The three stored runs that remain, 03, 04 and the one of July, still have their tests; the two
  // rows inserted by hand had none.
  EXPECT_EQ(query(db, "SELECT COUNT(DISTINCT run) FROM run_tests"), std::vector<std::string>{"3"});
}

// A hold may also come from a release that exists only as a file, so both places are consulted
// before anything is deleted.
TEST_F(SqliteRetention, PruneKeepsRunsHeldByReleaseFilesAndStopsOnAnUnreadableOne) {
  persist("2024-01-01_00-00-01", kOld);
  persist("2024-01-01_00-00-02", kOld);
  test_support::write_file(tmp_ / "_releases/filed/release.json",
                           storage::to_pretty(release_of("filed", "signed", {"2024-01-01_00-00-01"})));
  EXPECT_EQ(*storage_->held_run_ids(), (HeldRunIds{"2024-01-01_00-00-01"}));
  // This content is not a release object, so it is unknown which runs it would hold. Both
  // operations therefore fail before removing anything, instead of passing over the file.
  test_support::write_file(tmp_ / "_releases/broken/release.json", "[]");
  EXPECT_FALSE(storage_->prune(kCutoff).ok());
  EXPECT_FALSE(storage_->archive(kCutoff).ok());
  EXPECT_EQ(run_ids().size(), 2u);
  // With the unreadable file gone the same prune succeeds, removes the free run and keeps the held
  // one.
  std::filesystem::remove_all(tmp_ / "_releases/broken");
  EXPECT_EQ(*storage_->prune(kCutoff), 1u);
  EXPECT_EQ(run_ids(), std::vector<std::string>{"2024-01-01_00-00-01"});
}

// Returns the sorted entry names, so the order of packing does not matter. A file that is missing
// or cannot be opened gives an empty list, which fails the comparisons below.
std::vector<std::string> zip_names(const std::filesystem::path& file) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
  std::vector<std::string> names;
  if (z == nullptr) return names;
  // Each name is copied into a string here because libzip owns the returned pointer and frees it
  // with the archive.
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.push_back(zip_get_name(z, i, 0));
  zip_close(z);
  std::sort(names.begin(), names.end());
  return names;
}

// A run may leave the database only when its archive holds a readable record of it. The four old
// runs are two that qualify and two that do not.
TEST_F(SqliteRetention, ArchivePacksOnlyRunsWhoseRecordCouldBeWritten) {
  const std::string missing = "2024-01-01_00-00-01";  // folder gone, two steps
  const std::string present = "2024-01-01_00-00-02";
  const std::string garbled = "2024-01-01_00-00-03";  // stored report does not read
  const std::string plain = "2024-01-01_00-00-04";    // a plain file of that name
  // This run has no folder on disk but is still archived: its record and its two steps come from
  // the database.
  persist(missing, kOld, std::vector<StepInfo>{{1, "a", true, "step-1-a"}, {2, "b", false, "step-2-b"}});
  persist(present, kOld);
  persist(garbled, kOld);
  persist(plain, kOld);
  persist("2024-07-01_00-00-00", kNew);
  test_support::write_file(tmp_ / present / "html-report/index.html", "<html>");
  test_support::write_file(tmp_ / plain, "not a folder");
  // Makes the stored report unreadable, so no run.json could be written; deleting the row would
  // then lose the run.
  exec(storage_->lock().db(), "UPDATE runs SET report_json = 'nope' WHERE id = '" + garbled + "'");

  CaptureStderr();
  auto archived = storage_->archive(kCutoff);
  // A refused run is reported and skipped; the call as a whole succeeds and the other runs are
  // still packed.
  EXPECT_EQ(GetCapturedStderr(), "  [storage] run " + garbled +
                                     " not archived: its stored report could not be read\n"
                                     "  [storage] run " +
                                     plain + " not archived: " + (tmp_ / plain).string() + " is not a folder\n");
  ASSERT_TRUE(archived.ok()) << archived.error().to_string();
  EXPECT_EQ(*archived, 2u);
  EXPECT_EQ(run_ids(), (std::vector<std::string>{garbled, plain, "2024-07-01_00-00-00"}));
  // steps.json appears only here because only this run was stored with steps. The next archive has
  // none, but includes the files of its folder.
  EXPECT_EQ(zip_names(tmp_ / "_archive" / (missing + ".zip")), (std::vector<std::string>{"run.json", "steps.json"}));
  EXPECT_EQ(zip_names(tmp_ / "_archive" / (present + ".zip")),
            (std::vector<std::string>{"html-report/", "html-report/index.html", "run.json"}));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / missing));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / present));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "_archive" / (garbled + ".zip")));
  // The refused run is left without an archive and without a newly made folder.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / garbled));
  EXPECT_EQ(test_support::read_file(tmp_ / plain), "not a folder");
}

// An archive and its row can both exist after an interrupted pass. The next pass must finish the
// job without replacing the good archive.
TEST_F(SqliteRetention, ArchiveLeftWithItsRowIsNotPackedAgainFromAnEmptyFolder) {
  const std::string id = "2024-01-01_00-00-01";
  persist(id, kOld);
  test_support::write_file(tmp_ / id / "html-report/index.html", "<html>");
  ASSERT_EQ(*storage_->archive(kCutoff), 1u);
  const auto zip = tmp_ / "_archive" / (id + ".zip");
  const auto whole = std::vector<std::string>{"html-report/", "html-report/index.html", "run.json"};
  ASSERT_EQ(zip_names(zip), whole);
  // The pass that packed it stopped before the row went (a restart, a busy database).
  persist(id, kOld);

  // The folder is gone by now, so packing again would leave only run.json in the archive. The run
  // counts as archived, its row is removed and the existing file keeps all three entries.
  auto again = storage_->archive(kCutoff);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(zip_names(zip), whole);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / id));
  EXPECT_TRUE(run_ids().empty());
}

}  // namespace
}  // namespace storage
