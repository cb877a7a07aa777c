/*
 * Packs a run's test rows into two blobs, reads such blobs back, and loads the tests and texts
 * their numbers stand for. DigestWriter::add collects rows and store writes them; fill_run_digests
 * drives that pair over run_tests. For reading, DigestBlobReader fetches a column, DigestView
 * checks and splits its bytes, and DigestCache::refresh loads the entries behind the numbers.
 * Writer and view share one byte layout, so both must change together, and digests already stored
 * would then need rewriting.
 */
#include "storage/sqlite_digests.h"

#include <cstring>

#include "common/utf8.h"
#include "report/cross_run.h"

namespace storage {
namespace {

// Lowest byte first whatever the machine's own order: 0x01020304 is appended as 04 03 02 01, which
// DigestView::u32 joins again.
void put_u32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                         static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  out.append(bytes, 4);
}

void put_f64(std::string& out, double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  put_u32(out, static_cast<std::uint32_t>(bits));
  put_u32(out, static_cast<std::uint32_t>(bits >> 32));
}

// Numbers of test_keys and digest_texts as a digest holds them (four bytes, never 0).
common::Result<std::uint32_t> narrow_number(std::int64_t n) {
  // The upper bound also keeps number + 1 in place() from wrapping to 0.
  if (n <= 0 || n > INT32_MAX) return common::Error("a digest number is out of range");
  return static_cast<std::uint32_t>(n);
}

std::string clean(std::string_view raw) { return common::is_valid(raw) ? std::string(raw) : common::decode_lossy(raw); }

// The number of `key` in `numbers`, given the next one when it is new.
std::uint32_t key_number(std::unordered_map<std::string, std::uint32_t>& numbers, const std::string& key) {
  // The size is taken before the insertion, so the first key gets 0 and numbers have no gaps;
  // emplace leaves a known key's number alone.
  return numbers.emplace(key, static_cast<std::uint32_t>(numbers.size())).first->second;
}

template <class T>
void place(std::deque<std::optional<T>>& slots, std::vector<const T*>& at, std::uint32_t number, T value) {
  // Ids may have gaps: placing number 5 in empty lists makes six slots, with 0 to 4 left empty and
  // null, which lookups report as not loaded.
  if (slots.size() <= number) slots.resize(number + 1);
  if (at.size() <= number) at.resize(number + 1, nullptr);
  slots[number] = std::move(value);
  at[number] = &*slots[number];
}

// Calls fn(number, row) for every row of `sql` (number first) after `after`, and moves
// `after` past them.
template <class Fn>
common::Status each_new_entry(const Connection& db, const char* sql, std::int64_t& after, Fn&& fn) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt.ok()) return std::move(stmt).error();
  if (auto st = stmt->bind_int64(1, after); !st.ok()) return st;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) return common::ok_status();
    auto n = stmt->int64(0);
    if (!n.ok()) return std::move(n).error();
    auto number = narrow_number(*n);
    if (!number.ok()) return std::move(number).error();
    fn(*number, *stmt);
    // Moved only after fn has taken the row, so a later failure keeps what was loaded and the next
    // call resumes behind it. This needs SQL that gives ids in ascending order.
    after = *n;
  }
}

}  // namespace

common::Result<std::uint32_t> DigestWriter::text_number(std::string_view text) {
  if (auto it = texts_.find(text); it != texts_.end()) return it->second;
  // The insert does nothing for a text already there and the select then finds the id in both
  // cases. The last inserted rowid would not do, since a skipped insert leaves it unchanged.
  for (const char* sql : {"INSERT INTO digest_texts (text) VALUES (?1) ON CONFLICT (text) DO NOTHING",
                          "SELECT id FROM digest_texts WHERE text = ?1"}) {
    auto stmt = Statement::prepare(db_, sql);
    if (!stmt.ok()) return std::move(stmt).error();
    if (auto st = stmt->bind_text(1, text); !st.ok()) return std::move(st).error();
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) continue;
    auto id = stmt->int64(0);
    if (!id.ok()) return std::move(id).error();
    auto number = narrow_number(*id);
    if (!number.ok()) return number;
    // Kept across runs of this writer; the number holds only while the transaction that stored the
    // text is not rolled back.
    texts_.emplace(std::string(text), *number);
    return number;
  }
  return common::Error("a digest text was neither stored nor found");
}

common::Status DigestWriter::add(std::int64_t test, std::string_view status, double duration_ms,
                                 std::string_view tags_json, const std::optional<std::string_view>& error_message) {
  // All three numbers are settled before anything is appended, so a failed add leaves both blobs
  // and the count as they were.
  auto test_number = narrow_number(test);
  if (!test_number.ok()) return std::move(test_number).error();
  auto status_number = text_number(status);
  if (!status_number.ok()) return std::move(status_number).error();
  auto tags_number = text_number(tags_json);
  if (!tags_number.ok()) return std::move(tags_number).error();
  if (error_message && status == "unexpected") {
    // count_ is still this row's own position: a failure in the third row is recorded with 2, by
    // which a reader of the rows matches it. A present but empty error text is recorded too, with
    // length 0.
    put_u32(failures_, count_);
    put_u32(failures_, *test_number);
    put_f64(failures_, duration_ms);
    put_u32(failures_, static_cast<std::uint32_t>(error_message->size()));
    failures_.append(*error_message);
  }
  put_u32(rows_, *test_number);
  put_u32(rows_, *status_number);
  put_u32(rows_, *tags_number);
  put_f64(rows_, duration_ms);
  ++count_;
  return common::ok_status();
}

common::Status DigestWriter::store(std::int64_t run) {
  auto stmt = Statement::prepare(db_, "INSERT OR REPLACE INTO run_digests (run, failures, rows) VALUES (?1, ?2, ?3)");
  if (!stmt.ok()) return std::move(stmt).error();
  common::Status st = stmt->bind_int64(1, run);
  if (st.ok()) st = stmt->bind_blob(2, failures_);
  if (st.ok()) st = stmt->bind_blob(3, rows_);
  if (st.ok()) st = stmt->run();
  // Emptied even when the write failed, so the next run starts at position 0 with no rows left
  // over.
  rows_.clear();
  failures_.clear();
  count_ = 0;
  return st;
}

common::Status fill_run_digests(const Connection& db) {
  auto rows = Statement::prepare(db,
                                 "SELECT run, test, status, duration_ms, tags_json, error_message FROM run_tests "
                                 "ORDER BY run, idx");
  if (!rows.ok()) return std::move(rows).error();
  DigestWriter writer(db);
  std::optional<std::int64_t> run;
  for (;;) {
    auto more = rows->step();
    if (!more.ok()) return std::move(more).error();
    auto this_run = *more ? rows->int64(0) : common::Result<std::int64_t>(std::int64_t{0});
    if (!this_run.ok()) return std::move(this_run).error();
    // A run is complete when another run's row or the end arrives, hence the ORDER BY. Rows of
    // runs 3, 3, 7 store 3 at the first row of 7, and 7 at the end; an empty table stores nothing.
    if (run && (!*more || *this_run != *run)) {
      if (auto st = writer.store(*run); !st.ok()) return st;
    }
    if (!*more) return common::ok_status();
    run = *this_run;
    auto test = rows->int64(1);
    if (!test.ok()) return std::move(test).error();
    auto duration = rows->real(3);
    if (!duration.ok()) return std::move(duration).error();
    std::optional<std::string_view> message;
    // These views end at the next step; add copies what it keeps before then.
    if (!rows->is_null(5)) message = rows->unchecked_text(5);
    if (auto st = writer.add(*test, rows->unchecked_text(2), *duration, rows->unchecked_text(4), message); !st.ok()) {
      return st;
    }
  }
}

common::Result<std::string_view> DigestBlobReader::read(std::int64_t run) {
  int rc = blob_ != nullptr ? sqlite3_blob_reopen(blob_, run)
                            : sqlite3_blob_open(db_, "main", "run_digests", column_, run, 0, &blob_);
  if (rc == SQLITE_OK) {
    buffer_.resize(static_cast<std::size_t>(sqlite3_blob_bytes(blob_)));
    rc = sqlite3_blob_read(blob_, buffer_.data(), static_cast<int>(buffer_.size()), 0);
  }
  if (rc != SQLITE_OK) {
    // Built before close(), while the connection still holds the message of the failed call.
    common::Error error = db_error(db_, rc);
    close();  // a handle that failed cannot be moved on
    return error;
  }
  return std::string_view(buffer_);
}

void DigestBlobReader::close() {
  if (blob_ != nullptr) sqlite3_blob_close(blob_);
  // Null keeps the destructor from closing twice after a failed read, and makes the next read open
  // a new handle.
  blob_ = nullptr;
}

bool DigestView::well_formed() const {
  if (rows_.size() % kRowBytes != 0) return false;
  std::size_t at = 0;
  while (at < failures_.size()) {
    if (failures_.size() - at < kFailureBytes) return false;
    const std::uint32_t n = DigestView::u32(failures_.data() + at + 16);
    at += kFailureBytes;
    // Compared with what is left, so no sum can overflow; at never passes the size, so the
    // difference cannot wrap. A 5-byte text needs 25 bytes in all, and 24 fail here.
    if (failures_.size() - at < n) return false;
    at += n;
  }
  return true;
}

std::vector<DigestFailure> DigestView::failures() const {
  std::vector<DigestFailure> out;
  failures(out);
  return out;
}

void DigestView::failures(std::vector<DigestFailure>& out) const {
  out.clear();
  for (std::size_t at = 0; at < failures_.size();) {
    const std::uint32_t n = DigestView::u32(failures_.data() + at + 16);
    out.push_back(DigestFailure{DigestView::u32(failures_.data() + at), DigestView::u32(failures_.data() + at + 4),
                                DigestView::f64(failures_.data() + at + 8), failures_.substr(at + kFailureBytes, n)});
    at += kFailureBytes + n;
  }
}

common::Status DigestCache::refresh(const Connection& db) {
  auto st = each_new_entry(db, "SELECT id, file, title_path, project FROM test_keys WHERE id > ?1 ORDER BY id",
                           last_test_, [&](std::uint32_t number, const Statement& row) {
                             Test t;
                             t.file = row.unchecked_text(1);
                             t.title_path = row.unchecked_text(2);
                             t.project = row.unchecked_text(3);
                             t.key = report::test_key(t.file, t.title_path, t.project);
                             t.key_number = key_number(keys_, t.key);
                             t.clean_file = clean(t.file);
                             t.clean_title_path = clean(t.title_path);
                             t.clean_project = clean(t.project);
                             // Built from the cleaned parts, so tests whose stored keys differ
                             // only in invalid bytes can share a clean key number while their raw
                             // numbers differ.
                             t.clean_key = report::test_key(t.clean_file, t.clean_title_path, t.clean_project);
                             t.clean_key_number = key_number(clean_keys_, t.clean_key);
                             place(tests_, test_at_, number, std::move(t));
                           });
  if (!st.ok()) return st;
  return each_new_entry(db, "SELECT id, text FROM digest_texts WHERE id > ?1 ORDER BY id", last_text_,
                        [&](std::uint32_t number, const Statement& row) {
                          Text t;
                          t.raw = row.unchecked_text(1);
                          t.clean = clean(t.raw);
                          // digest_texts holds statuses and tags alike, so a tags text gets an
                          // outcome too; working it out once here spares the row loops a text
                          // comparison.
                          t.outcome = report::outcome_of(t.clean);
                          place(texts_, text_at_, number, std::move(t));
                        });
}

}  // namespace storage
