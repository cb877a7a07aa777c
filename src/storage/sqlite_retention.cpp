// SqliteStorage: retention. Both passes select the expired runs that no signed release
// holds, act on their folders without holding the connection lock, and only then delete
// the rows.
#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "common/console.h"
#include "common/file_io.h"
#include "common/file_names.h"
#include "storage/archive.h"
#include "storage/run_folders.h"
#include "storage/sqlite_storage.h"

namespace storage {

using storage::Statement;

namespace {

// Writes the whole text into the file, created or truncated in place.
common::Status write_whole_file(const std::filesystem::path& path, const std::string& text) {
  int e = 0;
  if (!common::write_file(path, text, {}, &e).ok()) return common::Error::from_errno(path.string(), e);
  return common::ok_status();
}

// Deletes the rows of these runs one statement after the other; the first failure ends it.
common::Status delete_runs(const storage::Connection& db, const std::vector<std::string>& ids) {
  auto del = Statement::prepare(db, "DELETE FROM runs WHERE id = ?1");
  if (!del.ok()) return std::move(del).error();
  for (const std::string& id : ids) {
    common::Status st = del->bind_text(1, id);
    if (st.ok()) st = del->run();
    if (st.ok()) st = del->reset();
    if (!st.ok()) return st;
  }
  return common::ok_status();
}

enum class Entry { kMissing, kFolder, kOther };

// The entry's own type, links not followed.
Entry entry_kind(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) return Entry::kMissing;
  return st.type() == std::filesystem::file_type::directory ? Entry::kFolder : Entry::kOther;
}

bool is_plain_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) && !ec;
}

void note_not_archived(const std::string& id, const std::string& why) {
  common::err_line(fmt::format("  [storage] run {} not archived: {}", id, why));
}

}  // namespace

common::Result<std::vector<std::string>> SqliteStorage::expired_run_ids(std::string_view cutoff) const {
  auto held = held_run_ids();
  if (!held.ok()) return std::move(held).error();
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> hold(conn_mu_);
    // A run without a time stamp has no age and is never expired.
    auto stmt = Statement::prepare(conn_, "SELECT id FROM runs WHERE timestamp < ?1 AND timestamp <> ''");
    if (!stmt.ok()) return std::move(stmt).error();
    if (auto st = stmt->bind_text(1, cutoff); !st.ok()) return std::move(st).error();
    auto found = stmt->column_texts(0);
    if (!found.ok()) return std::move(found).error();
    ids = std::move(*found);
  }
  std::erase_if(ids, [&](const std::string& id) { return held->count(id) || !is_run_id(id); });
  return ids;
}

common::Result<std::uint64_t> SqliteStorage::prune(std::string_view cutoff) const {
  auto ids = expired_run_ids(cutoff);
  if (!ids.ok()) return std::move(ids).error();
  if (ids->empty()) return std::uint64_t{0};
  for (const std::string& id : *ids) {
    // Only a real folder is removed: never a link or a plain file of that name.
    const std::filesystem::path dir = report_dir_ / id;
    if (entry_kind(dir) == Entry::kFolder) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  std::lock_guard<std::mutex> hold(conn_mu_);
  auto tx = storage::Transaction::begin(conn_, storage::BeginMode::kDeferred);
  if (!tx.ok()) return std::move(tx).error();
  if (auto st = delete_runs(conn_, *ids); !st.ok()) return std::move(st).error();
  if (auto st = tx->commit(); !st.ok()) return std::move(st).error();
  return static_cast<std::uint64_t>(ids->size());
}

common::Result<std::uint64_t> SqliteStorage::archive(std::string_view cutoff) const {
  auto ids = expired_run_ids(cutoff);
  if (!ids.ok()) return std::move(ids).error();
  std::vector<std::string> packed;
  for (const std::string& id : *ids) {
    const std::filesystem::path dir = report_dir_ / id;
    const Entry kind = entry_kind(dir);
    if (kind == Entry::kOther) {
      note_not_archived(id, dir.string() + " is not a folder");
      continue;
    }
    // Packing removes the folder and the rows go only at the end of the pass; a pass cut
    // short in between (a restart, a failed delete) leaves a finished archive, no folder
    // and the row. Packing the recreated folder would replace that archive with one that
    // holds nothing but the record, so only the row is deleted.
    if (kind == Entry::kMissing && is_plain_file(common::archived_run(report_dir_, id))) {
      packed.push_back(id);
      continue;
    }
    // An archive must hold the run's record: pack only after run.json (and steps.json
    // for a multi-step run) were written from a stored report that read.
    bool report_read = false;
    auto run = load_run_checked(id, &report_read);
    if (!run.ok()) {
      note_not_archived(id, run.error().to_string());
      continue;
    }
    if (!*run) continue;  // deleted meanwhile
    if (!report_read) {
      note_not_archived(id, "its stored report could not be read");
      continue;
    }
    auto steps = load_steps(id);
    if (!steps.ok()) {
      note_not_archived(id, steps.error().to_string());
      continue;
    }
    if (kind == Entry::kMissing) {
      // A failure shows in the write below.
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
    }
    if (auto st = write_whole_file(dir / common::kRunRecord, report::to_pretty(**run)); !st.ok()) {
      note_not_archived(id, st.error().to_string());
      continue;
    }
    if (!steps->empty()) {
      if (auto st = write_whole_file(dir / common::kStepsRecord, steps_to_pretty(*steps)); !st.ok()) {
        note_not_archived(id, st.error().to_string());
        continue;
      }
    }
    if (archive_run_dir(report_dir_, id)) packed.push_back(id);
  }
  if (packed.empty()) return std::uint64_t{0};

  // One statement after the other without a transaction: every row deleted belongs to
  // a finished archive, whatever fails after it.
  std::lock_guard<std::mutex> hold(conn_mu_);
  if (auto st = delete_runs(conn_, packed); !st.ok()) return std::move(st).error();
  return static_cast<std::uint64_t>(packed.size());
}

}  // namespace storage
