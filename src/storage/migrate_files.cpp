/*
 * Copies releases, then the audit log, then runs from the report folder into the database, each
 * step first asking what is already stored. Releases and runs are copied one by one, so work done
 * before a failure stays, whereas the audit log goes in whole within one transaction or not at
 * all. A file that cannot be used costs a console line or is passed over, and the copy goes on; a
 * database error in the release or audit step ends the call, and in the run loop only a transient
 * one does.
 */
#include "storage/migrate_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/console.h"
#include "common/file_io.h"
#include "common/file_names.h"
#include "common/json_read.h"
#include "common/utf8.h"
#include "storage/audit.h"
#include "storage/files_storage.h"
#include "storage/sqlite_rows.h"
#include "storage/sqlite_storage.h"

namespace storage {
namespace {

using storage::Statement;

// False for a missing path as well as for one that cannot be reached, since status sets the error
// code in both cases. Callers use it to pass over what is not there.
bool can_examine(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

// The whole content of a plain file. Anything else (a folder, a FIFO that would wait
// for a writer, a device) is an error, as is any failed read; nothing here throws.
common::Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = common::read_file(path);
  if (!bytes.ok()) return common::Error(path.string() + ": " + bytes.error().to_string());
  return bytes;
}

std::string name_text(const std::filesystem::path& name) { return common::decode_lossy(name.native()); }

common::Result<std::set<std::string>> stored_run_ids(const SqliteStorage& storage) {
  // The lock is declared before the statement, so the statement is destroyed first and the
  // connection is held for the whole read.
  auto locked = storage.lock();
  auto stmt = Statement::prepare(locked.db(), "SELECT id FROM runs");
  if (!stmt.ok()) return std::move(stmt).error();
  std::set<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) break;
    if (auto id = stmt->text(0); id.ok()) ids.insert(std::move(*id));
  }
  return ids;
}

// Sorted names (bytes, ascending) of the readable entries of a folder, or none when the
// folder cannot be listed. `folders_only` keeps the entries that are folders, links
// followed.
std::optional<std::vector<std::filesystem::path>> sorted_entries(const std::filesystem::path& dir, bool folders_only,
                                                                 std::error_code& list_error) {
  std::vector<std::filesystem::path> names;
  std::filesystem::directory_iterator it(dir, list_error);
  if (list_error) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(list_error)) {
    if (list_error) return std::nullopt;
    if (folders_only) {
      // A separate error code, so that one entry that cannot be examined is left out without
      // ending the listing.
      std::error_code ec;
      if (!it->is_directory(ec) || ec) continue;
    }
    names.push_back(it->path().filename());
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop just like a
  // complete listing. Without this check a partial list would pass for a full one.
  if (list_error) return std::nullopt;
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
  return names;
}

common::Status migrate_releases(const SqliteStorage& storage, const std::filesystem::path& root) {
  auto stored = storage.list_releases();
  if (!stored.ok()) return std::move(stored).error();
  std::set<std::string> stored_ids;
  for (const auto& r : *stored) stored_ids.insert(r.id);

  std::error_code ec;
  auto names = sorted_entries(common::releases_dir(root), false, ec);
  // A releases folder that is absent or cannot be listed means no releases to copy, not a failure.
  if (!names) return common::ok_status();
  for (const auto& name : *names) {
    const std::filesystem::path file = common::releases_dir(root) / name / common::kReleaseRecord;
    std::error_code exists_ec;
    if (!std::filesystem::exists(file, exists_ec)) continue;
    auto release = read_release_record(file);
    // The id inside the file is what gets stored, so it is that id which is checked, not the
    // folder's name.
    if (release.ok() && !storage::is_release_id(release->id)) {
      release = common::Error(fmt::format("{}: the release id is not usable", file.string()));
    }
    if (!release.ok()) {
      common::err_line(fmt::format("  [storage] release not migrated, retention stays stopped until it is fixed: {}",
                                   release.error().to_string()));
      continue;
    }
    // The set also grows with each save, so if folders "a" and "b" both hold the id "r1", "a"
    // comes first in byte order and is stored, and "b" is skipped.
    if (stored_ids.count(release->id)) continue;
    if (auto st = storage.save_release(*release); !st.ok()) return st;
    stored_ids.insert(release->id);
  }
  return common::ok_status();
}

void audit_not_migrated(const std::string& reason, const std::filesystem::path& log) {
  common::err_line(fmt::format("  [storage] audit log not migrated: {}; {} is left as it is", reason, log.string()));
}

common::Status migrate_audit_log(const SqliteStorage& storage, const std::filesystem::path& root) {
  const std::filesystem::path log = common::audit_log(root);
  if (!can_examine(log)) return common::ok_status();
  auto events = FilesStorage(root).load_audit_events();
  if (!events.ok()) {
    audit_not_migrated(events.error().to_string(), log);
    return common::ok_status();
  }
  if (events->empty()) return common::ok_status();
  // The chain is verified before the database is touched, and the value returned is the index of
  // the event where it breaks, used here to look up that event's seq.
  if (auto broken = storage::verify_chain(*events)) {
    audit_not_migrated(fmt::format("the chain breaks at seq {}", (*events)[*broken].seq), log);
    return common::ok_status();
  }

  auto locked = storage.lock();
  const storage::Connection& db = locked.db();
  // An immediate transaction takes the write lock before the table is read. No other connection
  // can then append an event between the check for an empty table and the inserts.
  auto tx = storage::Transaction::begin(db, storage::BeginMode::kImmediate);
  if (!tx.ok()) return std::move(tx).error();
  auto stmt = Statement::prepare(db, fmt::format("SELECT {} FROM audit_events ORDER BY seq", storage::kAuditColumns));
  if (!stmt.ok()) return std::move(stmt).error();
  std::vector<storage::AuditEvent> stored;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) break;
    auto e = SqliteStorage::row_to_audit_event(*stmt);
    if (!e.ok()) return std::move(e).error();
    stored.push_back(std::move(*e));
  }
  // The database may have gone on after an earlier copy, so the file's events need only be its
  // beginning. With 3 events in the file and 5 stored, equal first 3 mean it was copied before;
  // with only 2 stored, the logs count as different. The size test comes first because std::equal
  // would otherwise read past the end of the stored events.
  if (!stored.empty()) {
    const bool copied_before =
        stored.size() >= events->size() && std::equal(events->begin(), events->end(), stored.begin());
    if (!copied_before) {
      audit_not_migrated(
          "the database already holds a different audit log, and two logs cannot be merged "
          "into one chain",
          log);
    }
    return common::ok_status();  // the transaction rolls back: nothing was written
  }
  // Reached only with an empty table, so the events keep the file's order and the chain just
  // verified. A failed insert returns before the commit, which leaves the table empty for the next
  // call.
  for (const storage::AuditEvent& e : *events) {
    if (auto st = SqliteStorage::insert_audit_event(db, e); !st.ok()) return st;
  }
  return tx->commit();
}

// Why a run.json is not a run, or none when it reads.
common::Result<report::SavedRun> read_run_file(const std::filesystem::path& file, std::string& reason) {
  // Each failure sets the reason, which is the text the caller prints; the returned error itself
  // is not shown.
  auto text = read_text_file(file);
  if (!text.ok()) {
    reason = "could not be read";
    return std::move(text).error();
  }
  if (!common::is_valid(*text)) {
    reason = "not JSON";
    return common::Error(reason);
  }
  auto run = report::read_saved_run(*text);
  if (!run.ok()) {
    // The text is parsed a second time only after a failure, to choose the message: a file cut off
    // after {"id": "a" is "not JSON", while one that parses but lacks a field is "not a run".
    reason =
        common::parse(*text).ok() ? "not a run (no id, timestamp or report, or a field of the wrong type)" : "not JSON";
  }
  return run;
}

// Missing, unreadable and malformed steps all give none, so the run is still copied, without
// steps.
std::optional<std::vector<StepInfo>> read_steps_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  auto text = read_text_file(file);
  if (!text.ok()) return std::nullopt;
  auto steps = read_steps(*text);
  if (!steps.ok()) return std::nullopt;
  return std::move(*steps);
}

}  // namespace

common::Result<std::uint64_t> migrate_files_to_sqlite(const std::filesystem::path& root) {
  // Checked before the database is opened, so a folder that does not exist answers zero instead of
  // an open error.
  if (!can_examine(root)) return std::uint64_t{0};
  auto opened = SqliteStorage::open(root);
  if (!opened.ok()) return std::move(opened).error();
  return migrate_files_to_sqlite(**opened, root);
}

common::Result<std::uint64_t> migrate_files_to_sqlite(const SqliteStorage& storage, const std::filesystem::path& root) {
  if (!can_examine(root)) return std::uint64_t{0};
  auto stored = stored_run_ids(storage);
  if (!stored.ok()) return std::move(stored).error();
  if (auto st = migrate_releases(storage, root); !st.ok()) return std::move(st).error();
  if (auto st = migrate_audit_log(storage, root); !st.ok()) return std::move(st).error();

  std::error_code ec;
  auto names = sorted_entries(root, true, ec);
  // Unlike the releases folder, a report folder that cannot be listed fails the call, because no
  // run could be found.
  if (!names) return common::Error::from_errno(root.string(), ec.value());
  std::uint64_t copied = 0;
  for (const auto& name : *names) {
    // The folder name only decides whether the entry was copied before; the run is
    // stored under the id inside its run.json.
    if (stored->count(name_text(name))) continue;
    const std::filesystem::path file = root / name / common::kRunRecord;
    // Folders without a run record, such as "_releases" and "_audit", are passed over here without
    // a message.
    if (!can_examine(file)) continue;
    std::string reason;
    auto run = read_run_file(file, reason);
    if (!run.ok()) {
      common::err_line(fmt::format("  [storage] skipped {}: {}", file.string(), reason));
      continue;
    }
    std::optional<std::vector<StepInfo>> steps = read_steps_file(root / name / common::kStepsRecord);
    common::Status st = storage.persist_run(*run, steps);
    // A lasting failure may come from the steps alone, so the run is tried once more without them.
    // A transient one would say nothing about the steps, and dropping them then would lose them
    // for good.
    if (!st.ok() && steps && !is_transient_db_error(st.error())) {
      common::err_line(fmt::format("  [storage] {}: steps not migrated: {}", file.string(), st.error().to_string()));
      st = storage.persist_run(*run, std::nullopt);
    }
    if (st.ok()) {
      ++copied;
      continue;
    }
    // Ends the whole call, also when the second try failed this way. Runs stored so far stay.
    if (is_transient_db_error(st.error())) return std::move(st).error();
    common::err_line(fmt::format("  [storage] skipped {}: {}", file.string(), st.error().to_string()));
  }
  return copied;
}

}  // namespace storage
