// Run digests: the per-test rows of every stored run once more, packed into two blobs per
// run (run_digests), which the history analyses (test statistics, error groups, the
// catalog and the requirement matrix) read instead of run_tests: each of their requests
// walks the rows of hundreds of runs, and one blob per run costs a fraction of a b-tree
// row per test.
//
// `rows` holds, per test row in report order, 20 bytes, each number little-endian: the
// test's number in test_keys (4), the numbers of its status and of its tags text (compact
// JSON) in digest_texts (4 + 4), its duration as an IEEE double (8). `failures` holds,
// for every row with a stored error text (only "unexpected" rows have one), the row's
// position (4), its test's number (4), its duration (8), the text's length (4) and the
// text. Texts are the
// bytes run_tests holds.
//
// The one writer of run_tests (SqliteStorage::insert_run_tests) writes the run's digest
// beside its rows, inside the same transaction; a digest goes with its run_keys row (ON
// DELETE CASCADE), and every deletion of run_tests rows deletes the digests too. A run
// that has a digest has its rows, so the filling-in at open looks for runs without one.
// digest_texts, like test_keys, only grows: a committed number names the same text for
// good, so the in-memory DigestCache is never stale, only short of newer entries.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/text_hash.h"
#include "report/tally.h"
#include "storage/sqlite_db.h"

namespace storage {

// Builds one run's digest row by row, inside the caller's transaction.
class DigestWriter {
 public:
  explicit DigestWriter(const Connection& db) : db_(db) {}

  common::Status add(std::int64_t test, std::string_view status, double duration_ms, std::string_view tags_json,
                     const std::optional<std::string_view>& error_message);
  // Writes the digest of run `run` (its number in run_keys), replacing any earlier one.
  common::Status store(std::int64_t run);

 private:
  common::Result<std::uint32_t> text_number(std::string_view text);

  const Connection& db_;
  common::TextMap<std::uint32_t> texts_;
  std::string rows_;
  std::string failures_;
  std::uint32_t count_ = 0;
};

// Gives every run that has per-test rows a digest made from its rows, replacing any it
// had: the step that brings a database written before digests existed up to date. One
// pass over run_tests in key order; inside the caller's transaction.
common::Status fill_run_digests(const Connection& db);

// One row of a digest.
struct DigestRow {
  std::uint32_t test = 0;
  std::uint32_t status = 0;
  std::uint32_t tags = 0;
  double duration_ms = 0;
};

// One failure of a digest; the text is a view into the blob.
struct DigestFailure {
  std::uint32_t idx = 0;
  std::uint32_t test = 0;
  double duration_ms = 0;
  std::string_view error_message;
};

// Digest blobs as read: views into the statement's bytes, valid while its row is.
class DigestView {
 public:
  static constexpr std::size_t kRowBytes = 20;
  // A failure's bytes before its text.
  static constexpr std::size_t kFailureBytes = 20;

  DigestView(std::string_view rows, std::string_view failures) : rows_(rows), failures_(failures) {}
  // False when the bytes are no digest's (the failures are not checked against the rows,
  // which a reader of the failures alone does not have).
  bool well_formed() const;
  std::size_t size() const { return rows_.size() / kRowBytes; }
  DigestRow row(std::size_t i) const {
    const char* p = rows_.data() + i * kRowBytes;
    return DigestRow{u32(p), u32(p + 4), u32(p + 8), f64(p + 12)};
  }
  // The failures in row order; call only on a well-formed view.
  std::vector<DigestFailure> failures() const;
  // The same into `out` (cleared first), for a reader that keeps one list for many runs.
  void failures(std::vector<DigestFailure>& out) const;

 private:
  // Little-endian numbers at `p`.
  static std::uint32_t u32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  }
  static double f64(const char* p) {
    const std::uint64_t bits = std::uint64_t{u32(p)} | std::uint64_t{u32(p + 4)} << 32;
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  std::string_view rows_;
  std::string_view failures_;
};

// Reads one blob column of run_digests ("rows" or "failures") run after run through one
// incremental-blob handle, into a buffer kept for every run: no statement step and no
// allocation per run. Use inside a read transaction that outlives the reader, and only
// for runs known to have a digest.
class DigestBlobReader {
 public:
  DigestBlobReader(const Connection& db, const char* column) : db_(db.get()), column_(column) {}
  DigestBlobReader(const DigestBlobReader&) = delete;
  DigestBlobReader& operator=(const DigestBlobReader&) = delete;
  ~DigestBlobReader() { close(); }

  // The column's bytes of run `run` (its number in run_keys), valid until the next read.
  common::Result<std::string_view> read(std::int64_t run);

 private:
  void close();

  sqlite3* db_;
  const char* column_;
  sqlite3_blob* blob_ = nullptr;
  std::string buffer_;
};

// What the readers know of test_keys and digest_texts, loaded as far as committed and
// extended on each refresh. Used under its owner's connection lock.
class DigestCache {
 public:
  struct Test {
    // The bytes as stored, their test key, and a number shared by every test of that key.
    std::string file, title_path, project, key;
    std::uint32_t key_number = 0;
    // The same texts made valid UTF-8 (equal to the above for valid texts), their key and
    // the number shared by every test of that key.
    std::string clean_file, clean_title_path, clean_project, clean_key;
    std::uint32_t clean_key_number = 0;
  };
  struct Text {
    std::string raw;                                    // as stored
    std::string clean;                                  // made valid UTF-8
    report::Outcome outcome = report::Outcome::kOther;  // as a status
  };

  // Loads the entries committed since the last refresh.
  common::Status refresh(const Connection& db);
  // None for a number not loaded.
  const Test* test(std::uint32_t number) const { return number < test_at_.size() ? test_at_[number] : nullptr; }
  const Text* text(std::uint32_t number) const { return number < text_at_.size() ? text_at_[number] : nullptr; }
  // The same, refreshing once for a number not loaded yet (a digest another connection
  // committed after the last refresh); none when the database has no such entry either.
  // Entries never move: what the readers hand out stays valid while the cache lives.
  const Test* find_test(const Connection& db, std::uint32_t number) {
    if (const Test* t = test(number)) return t;
    return refresh(db).ok() ? test(number) : nullptr;
  }
  const Text* find_text(const Connection& db, std::uint32_t number) {
    if (const Text* t = text(number)) return t;
    return refresh(db).ok() ? text(number) : nullptr;
  }
  // Every number loaded is below these.
  std::size_t test_bound() const { return test_at_.size(); }
  std::size_t text_bound() const { return text_at_.size(); }
  // How many distinct keys (raw / clean) the loaded tests have; key numbers are below it.
  std::size_t key_count() const { return keys_.size(); }
  std::size_t clean_key_count() const { return clean_keys_.size(); }

 private:
  // By number; a deque, so that growing it leaves the entries where they are.
  std::deque<std::optional<Test>> tests_;
  std::deque<std::optional<Text>> texts_;
  // The same entries by number in flat lists, for the loops over millions of rows.
  std::vector<const Test*> test_at_;
  std::vector<const Text*> text_at_;
  std::int64_t last_test_ = 0;
  std::int64_t last_text_ = 0;
  std::unordered_map<std::string, std::uint32_t> keys_;
  std::unordered_map<std::string, std::uint32_t> clean_keys_;
};

}  // namespace storage
