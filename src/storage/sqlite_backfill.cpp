// Per-test rows: the one writer of run_tests (and of the run and test numbers it refers
// to, in run_keys and test_keys), and the rebuilding and filling-in that
// brings the table up to date at every open.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/console.h"
#include "report/cross_run.h"
#include "storage/sqlite_digests.h"
#include "storage/sqlite_rows.h"
#include "storage/sqlite_schema.h"
#include "storage/sqlite_storage.h"

namespace storage {

using storage::Statement;

namespace {

// One statement that steps to a single integer (its first column), or to no row.
common::Result<std::optional<std::int64_t>> single_integer(Statement& s) {
  auto row = s.step();
  if (!row.ok()) return std::move(row).error();
  std::optional<std::int64_t> value;
  if (*row) {
    auto v = s.int64(0);
    if (!v.ok()) return std::move(v).error();
    value = *v;
  }
  if (auto st = s.reset(); !st.ok()) return std::move(st).error();
  return value;
}

// The run's number in run_keys, given one when it has none yet.
common::Result<std::int64_t> run_number(const storage::Connection& db, const std::string& id) {
  auto add = Statement::prepare(db, "INSERT INTO run_keys (run_id) VALUES (?1) ON CONFLICT (run_id) DO NOTHING");
  if (!add.ok()) return std::move(add).error();
  if (auto st = add->bind_text(1, id); !st.ok()) return std::move(st).error();
  if (auto st = add->run(); !st.ok()) return std::move(st).error();
  auto get = Statement::prepare(db, "SELECT seq FROM run_keys WHERE run_id = ?1");
  if (!get.ok()) return std::move(get).error();
  if (auto st = get->bind_text(1, id); !st.ok()) return std::move(st).error();
  auto seq = single_integer(*get);
  if (!seq.ok()) return std::move(seq).error();
  if (!*seq) return common::Error("the run " + id + " has no number in run_keys");
  return **seq;
}

// The VALUES list of an insert of `rows` rows of `columns` parameters each.
std::string values_list(std::size_t rows, std::size_t columns) {
  std::string row = "(?";
  for (std::size_t c = 1; c < columns; ++c) row += ",?";
  row += ')';
  std::string list;
  list.reserve(rows * (row.size() + 1));
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) list += ',';
    list += row;
  }
  return list;
}

// A test's key in test_keys. The walk's texts are valid only for its call; a batch of
// tests keeps copies of them.
struct TestKey {
  std::string file;
  std::string title_path;
  std::string project;
};

// The numbers of tests in test_keys: looked up, and added for a test met the first time.
// A suite's tests are walked in the same order run after run and were numbered in the
// order first met, so the test after a known one is most often the next number: test_keys
// is read on from the previous number while each row read is the test at hand, and a test
// is looked up by its key only when the row is another one (after which the next test is
// looked up too, so that tests in another order cost no more than one lookup and a half
// each). New tests come in runs of their own as well (a new database, a file of new
// tests): after a test that was new, the next one is added first and looked up only when
// it turns out to be known; once two in a row were new, the rest of the batch is added
// in one statement (of_all).
class TestNumbers {
 public:
  static common::Result<TestNumbers> prepare(const storage::Connection& db) {
    auto find = Statement::prepare(db, "SELECT id FROM test_keys WHERE file = ?1 AND title_path = ?2 AND project = ?3");
    if (!find.ok()) return std::move(find).error();
    auto add = Statement::prepare(db,
                                  "INSERT INTO test_keys (file, title_path, project) VALUES (?1, ?2, ?3) "
                                  "ON CONFLICT (file, title_path, project) DO NOTHING");
    if (!add.ok()) return std::move(add).error();
    auto follow =
        Statement::prepare(db, "SELECT id, file, title_path, project FROM test_keys WHERE id > ?1 ORDER BY id");
    if (!follow.ok()) return std::move(follow).error();
    return TestNumbers(db, std::move(*find), std::move(*add), std::move(*follow));
  }

  // The numbers of a batch of tests, in its order. After two tests in a row that were new,
  // the rest of the batch is added in one statement; when all of it was new, its numbers
  // are those that statement gave, one after another (a row without a given id takes one
  // more than the largest in the table), and otherwise every test of it is in test_keys
  // now and is looked up. A single new test among known ones costs what it did alone.
  common::Status of_all(std::span<const TestKey> keys, std::vector<std::int64_t>& numbers) {
    numbers.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (new_in_a_row_ >= 2) {
        const std::size_t count = keys.size() - i;
        auto added = add_all(keys.subspan(i));
        if (!added.ok()) return std::move(added).error();
        if (*added == static_cast<std::int64_t>(count)) {
          const std::int64_t last = db_.last_insert_rowid();
          for (std::size_t k = 0; k < count; ++k) numbers.push_back(last - static_cast<std::int64_t>(count - 1 - k));
          previous_ = last;
          return common::ok_status();
        }
        // Each of the rest is found from here on.
        new_in_a_row_ = 0;
      }
      auto number = of(keys[i].file, keys[i].title_path, keys[i].project);
      if (!number.ok()) return std::move(number).error();
      numbers.push_back(*number);
    }
    return common::ok_status();
  }

 private:
  TestNumbers(const storage::Connection& db, Statement find, Statement add, Statement follow)
      : db_(db), find_(std::move(find)), add_(std::move(add)), follow_(std::move(follow)) {}

  // The number of one test.
  common::Result<std::int64_t> of(std::string_view file, std::string_view title_path, std::string_view project) {
    if (previous_ && new_in_a_row_ == 0 && !last_follow_missed_) {
      auto next = follow(file, title_path, project);
      if (!next.ok()) return std::move(next).error();
      if (*next) return *previous_ = **next;
      last_follow_missed_ = true;
    } else {
      last_follow_missed_ = false;
    }
    // Nothing is added while test_keys is being read on.
    if (auto st = stop_following(); !st.ok()) return std::move(st).error();
    auto number = find_or_add(file, title_path, project);
    if (number.ok()) previous_ = *number;
    return number;
  }

  // The next row of test_keys after the previous number when it is this test; none when it
  // is another test or there is none.
  common::Result<std::optional<std::int64_t>> follow(std::string_view file, std::string_view title_path,
                                                     std::string_view project) {
    if (!following_) {
      if (auto st = follow_.bind_int64(1, *previous_); !st.ok()) return std::move(st).error();
      following_ = true;
    }
    auto row = follow_.step();
    if (!row.ok()) return std::move(row).error();
    if (*row && follow_.unchecked_text(1) == file && follow_.unchecked_text(2) == title_path &&
        follow_.unchecked_text(3) == project) {
      auto id = follow_.int64(0);
      if (!id.ok()) return std::move(id).error();
      return std::optional<std::int64_t>(*id);
    }
    if (auto st = stop_following(); !st.ok()) return std::move(st).error();
    return std::optional<std::int64_t>();
  }

  common::Status stop_following() {
    if (!following_) return common::ok_status();
    following_ = false;
    return follow_.reset();
  }

  // Adds the keys that test_keys does not hold yet, in one statement; how many it added.
  common::Result<std::int64_t> add_all(std::span<const TestKey> keys) {
    if (auto st = stop_following(); !st.ok()) return std::move(st).error();
    const std::size_t count = keys.size();
    auto cached = add_batch_.find(count);
    if (cached == add_batch_.end()) {
      auto prepared =
          Statement::prepare(db_, "INSERT INTO test_keys (file, title_path, project) VALUES " + values_list(count, 3) +
                                      " ON CONFLICT (file, title_path, project) DO NOTHING");
      if (!prepared.ok()) return std::move(prepared).error();
      cached = add_batch_.emplace(count, std::move(*prepared)).first;
    }
    Statement& s = cached->second;
    common::Status st = common::ok_status();
    for (std::size_t i = 0; st.ok() && i < count; ++i) {
      const TestKey& key = keys[i];
      st = bind_key(s, static_cast<int>(i) * 3, key.file, key.title_path, key.project);
    }
    if (st.ok()) st = s.run();
    // Reset before the keys' texts bound in place can change.
    const common::Status reset = s.reset();
    if (st.ok()) st = reset;
    if (!st.ok()) return std::move(st).error();
    return db_.changes();
  }

  static common::Status bind_key(Statement& s, int base, std::string_view file, std::string_view title_path,
                                 std::string_view project) {
    common::Status st = s.bind_text_in_place(base + 1, file);
    if (st.ok()) st = s.bind_text_in_place(base + 2, title_path);
    if (st.ok()) st = s.bind_text_in_place(base + 3, project);
    return st;
  }

  common::Result<std::int64_t> find_or_add(std::string_view file, std::string_view title_path,
                                           std::string_view project) {
    // Both statements are reset before this returns, while the texts are still the walk's.
    auto bind = [&](Statement& s) { return bind_key(s, 0, file, title_path, project); };
    auto find = [&]() -> common::Result<std::optional<std::int64_t>> {
      if (auto st = bind(find_); !st.ok()) return std::move(st).error();
      return single_integer(find_);
    };
    if (new_in_a_row_ == 0) {
      auto found = find();
      if (!found.ok()) return std::move(found).error();
      if (*found) return **found;
    }
    common::Status st = bind(add_);
    if (st.ok()) st = add_.run();
    if (st.ok()) st = add_.reset();
    if (!st.ok()) return std::move(st).error();
    new_in_a_row_ = db_.changes() > 0 ? new_in_a_row_ + 1 : 0;
    if (new_in_a_row_ > 0) return db_.last_insert_rowid();
    auto found = find();
    if (!found.ok()) return std::move(found).error();
    if (!*found) return common::Error("a test is neither added to test_keys nor found there");
    return **found;
  }

  const storage::Connection& db_;
  Statement find_;
  Statement add_;
  Statement follow_;
  // The statements that add a run of new tests, by their number of rows.
  std::map<std::size_t, Statement> add_batch_;
  // The number of the previous test; none before the first.
  std::optional<std::int64_t> previous_;
  // Whether follow_ is being stepped (from previous_ as it was when it started).
  bool following_ = false;
  // How many tests before this one in a row were added rather than found.
  int new_in_a_row_ = 0;
  // Whether the previous test was not the row read on.
  bool last_follow_missed_ = false;
};

struct PendingRow {
  std::int64_t idx = 0;
  std::int64_t test = 0;
  std::string status;
  double duration_ms = 0;
  std::string tags_json;
  std::optional<std::string> error_message;
};

// Writes the rows of one run a batch at a time: one statement inserts kRowsPerInsert
// rows, so that the statement's own cost (bindings cleared, statement journal, the
// end-of-statement checks) is paid once per batch instead of once per row.
class RowInserter {
 public:
  static constexpr std::size_t kRowsPerInsert = 64;
  static constexpr int kColumns = 7;

  RowInserter(const storage::Connection& db, std::int64_t run) : db_(db), run_(run) {
    pending_.reserve(kRowsPerInsert);
  }

  common::Status add(PendingRow row) {
    pending_.push_back(std::move(row));
    return pending_.size() == kRowsPerInsert ? flush() : common::ok_status();
  }

  // Writes the rows still pending.
  common::Status flush() {
    if (pending_.empty()) return common::ok_status();
    std::optional<Statement>& stmt = pending_.size() == kRowsPerInsert ? full_ : last_;
    if (!stmt) {
      auto prepared = Statement::prepare(db_, insert_sql(pending_.size()));
      if (!prepared.ok()) return std::move(prepared).error();
      stmt.emplace(std::move(*prepared));
    }
    Statement& s = *stmt;
    common::Status st = common::ok_status();
    // The texts are bound in place: the pending rows stay as they are until the reset.
    for (std::size_t i = 0; st.ok() && i < pending_.size(); ++i) {
      const PendingRow& row = pending_[i];
      const int base = static_cast<int>(i) * kColumns;
      st = s.bind_int64(base + 1, run_);
      if (st.ok()) st = s.bind_int64(base + 2, row.idx);
      if (st.ok()) st = s.bind_int64(base + 3, row.test);
      if (st.ok()) st = s.bind_text_in_place(base + 4, row.status);
      if (st.ok()) st = s.bind_double(base + 5, row.duration_ms);
      if (st.ok()) st = s.bind_text_in_place(base + 6, row.tags_json);
      if (st.ok()) {
        st = row.error_message ? s.bind_text_in_place(base + 7, *row.error_message) : s.bind_null(base + 7);
      }
    }
    if (st.ok()) st = s.run();
    // Reset on every way out, before the texts bound in place go with the rows.
    const common::Status reset = s.reset();
    if (st.ok()) st = reset;
    pending_.clear();
    return st;
  }

 private:
  static std::string insert_sql(std::size_t rows) {
    return "INSERT INTO run_tests (run, idx, test, status, duration_ms, tags_json, error_message) VALUES " +
           values_list(rows, kColumns);
  }

  const storage::Connection& db_;
  const std::int64_t run_;
  std::vector<PendingRow> pending_;
  // Prepared once per run: the statement of a whole batch, and that of the last one.
  std::optional<Statement> full_;
  std::optional<Statement> last_;
};

}  // namespace

common::Result<std::size_t> SqliteStorage::insert_run_tests(const storage::Connection& db,
                                                            const report::SavedRun& run) {
  return insert_run_tests(db, run.id,
                          [&run](const report::TestVisitor& visit) { report::walk_tests(run.report, visit); });
}

common::Result<std::size_t> SqliteStorage::insert_run_tests(const storage::Connection& db, const std::string& run_id,
                                                            const TestWalk& walk) {
  auto seq = run_number(db, run_id);
  if (!seq.ok()) return std::move(seq).error();
  {
    auto del = Statement::prepare(db, "DELETE FROM run_tests WHERE run = ?1");
    if (!del.ok()) return std::move(del).error();
    if (auto st = del->bind_int64(1, *seq); !st.ok()) return std::move(st).error();
    if (auto st = del->run(); !st.ok()) return std::move(st).error();
  }
  auto tests = TestNumbers::prepare(db);
  if (!tests.ok()) return std::move(tests).error();
  RowInserter rows(db, *seq);
  DigestWriter digest(db);
  // The rows of report::flatten_tests, with the short error text of failed tests,
  // written a batch at a time as the walk meets them: no list of them all is built.
  // Consecutive tests mostly share their tags, whose JSON text is then made once.
  std::int64_t idx = 0;
  common::Status failed = common::ok_status();
  std::vector<std::string> last_tags;
  bool have_tags = false;
  std::string tags_json;
  // The batch: the tests' keys (their strings kept from one batch to the next) and, in the
  // same order, their rows but for their test numbers. A walk's spec and test may last
  // only for their visit, so the rows hold what they need of them.
  std::vector<TestKey> keys(RowInserter::kRowsPerInsert);
  std::vector<PendingRow> batch;
  batch.reserve(RowInserter::kRowsPerInsert);
  std::vector<std::int64_t> numbers;
  auto write_batch = [&]() -> common::Status {
    if (auto st = tests->of_all(std::span(keys).first(batch.size()), numbers); !st.ok()) return st;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      PendingRow& row = batch[i];
      row.test = numbers[i];
      common::Status st = digest.add(row.test, row.status, row.duration_ms, row.tags_json, row.error_message);
      if (st.ok()) st = rows.add(std::move(row));
      if (!st.ok()) return st;
    }
    batch.clear();
    return common::ok_status();
  };
  walk([&](std::string_view file, std::string_view title_path, const report::Spec& spec, const report::Test& test,
           const std::vector<std::string>&) {
    if (!failed.ok()) return;
    TestKey& key = keys[batch.size()];
    key.file.assign(file);
    key.title_path.assign(title_path);
    key.project.assign(test.projectName);
    if (!have_tags || last_tags != spec.tags) {
      tags_json = tags_to_json(spec.tags);
      last_tags = report::strings_of(spec.tags);
      have_tags = true;
    }
    PendingRow& row = batch.emplace_back(
        PendingRow{idx++, 0, std::string(test.status), report::duration_sum(test), tags_json, std::nullopt});
    if (test.status == "unexpected") row.error_message = report::stripped_error_message(test);
    if (batch.size() == RowInserter::kRowsPerInsert) failed = write_batch();
  });
  if (failed.ok() && !batch.empty()) failed = write_batch();
  if (failed.ok()) failed = rows.flush();
  if (failed.ok()) failed = digest.store(*seq);
  if (!failed.ok()) return std::move(failed).error();
  return static_cast<std::size_t>(idx);
}

namespace {

constexpr std::size_t kBackfillBatch = 200;

common::Result<std::optional<std::string>> stored_key_version(const storage::Connection& db) {
  auto stmt = Statement::prepare(db, "SELECT v FROM meta WHERE k = ?1");
  if (!stmt.ok()) return std::move(stmt).error();
  if (auto st = stmt->bind_text(1, storage::kTestKeyVersionKey); !st.ok()) return std::move(st).error();
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  // A NULL or non-text value is another version than the current one.
  auto v = stmt->optional_text(0);
  if (!v.ok()) return std::optional<std::string>(std::string());
  return std::optional<std::string>(v->value_or(std::string()));
}

// Deletes rows of another key version and records the current one, in one transaction.
common::Status settle_key_version(const storage::Connection& db, bool had_version) {
  auto tx = storage::Transaction::begin(db, storage::BeginMode::kDeferred);
  if (!tx.ok()) return std::move(tx).error();
  if (had_version) {
    if (auto st = db.exec("DELETE FROM run_tests"); !st.ok()) return st;
  }
  auto put = Statement::prepare(db,
                                "INSERT OR REPLACE INTO meta(k, v) "
                                "VALUES (?1, ?2)");
  if (!put.ok()) return std::move(put).error();
  if (auto st = put->bind_text(1, storage::kTestKeyVersionKey); !st.ok()) return st;
  if (auto st = put->bind_text(2, storage::kTestKeyVersion); !st.ok()) return st;
  if (auto st = put->run(); !st.ok()) return st;
  return tx->commit();
}

// A run has a digest exactly while it has rows (sqlite_digests.h; a run without tests has
// an empty one), so the runs without rows are those without a digest: found through the
// runs' id index, the digests' own index and run_keys, without reaching run_tests or a
// blob.
common::Result<std::vector<std::string>> runs_without_rows(const storage::Connection& db) {
  auto stmt = Statement::prepare(db,
                                 "SELECT id FROM runs WHERE id NOT IN (SELECT k.run_id FROM run_keys k WHERE k.seq IN "
                                 "(SELECT run FROM run_digests INDEXED BY idx_run_digests_run))");
  if (!stmt.ok()) return std::move(stmt).error();
  return stmt->column_texts(0);
}

common::Result<report::SavedRun> read_stored_run(const storage::Connection& db, const std::string& id) {
  auto stmt = Statement::prepare(db, fmt::format("SELECT {} FROM runs WHERE id = ?1", kRunColumns));
  if (!stmt.ok()) return std::move(stmt).error();
  if (auto st = stmt->bind_text(1, id); !st.ok()) return std::move(st).error();
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).error();
  if (!*row) return common::Error("the run is no longer stored");
  return row_to_saved_run(*stmt);
}

}  // namespace

common::Result<std::uint64_t> SqliteStorage::backfill_run_tests(const storage::Connection& db) {
  auto version = stored_key_version(db);
  if (!version.ok()) return std::move(version).error();
  if (*version != std::optional<std::string>(storage::kTestKeyVersion)) {
    if (auto st = settle_key_version(db, version->has_value()); !st.ok()) {
      return std::move(st).error();
    }
  }

  auto ids = runs_without_rows(db);
  if (!ids.ok()) return std::move(ids).error();
  const std::size_t total = ids->size();
  if (total == 0) return std::uint64_t{0};

  std::uint64_t indexed = 0;
  std::uint64_t failures = 0;
  std::size_t batches_done = 0;
  for (std::size_t start = 0; start < total; start += kBackfillBatch) {
    const std::size_t end = std::min(total, start + kBackfillBatch);
    auto tx = storage::Transaction::begin(db, storage::BeginMode::kDeferred);
    if (!tx.ok()) return std::move(tx).error();
    for (std::size_t i = start; i < end; ++i) {
      const std::string& id = (*ids)[i];
      auto run = read_stored_run(db, id);
      if (!run.ok()) {
        common::err_line(
            fmt::format("  [storage] could not read run {} to index its tests: {}", id, run.error().to_string()));
        ++failures;
        continue;
      }
      // One savepoint per run: a bad run keeps no partial rows and costs neither the
      // batch nor the runs before it.
      auto sp = storage::Savepoint::open(db, "index_run");
      common::Result<std::size_t> written =
          sp.ok() ? insert_run_tests(db, *run) : common::Result<std::size_t>(sp.error());
      if (written.ok()) {
        if (auto st = sp->release(); !st.ok()) written = std::move(st).error();
      }
      if (!written.ok()) {
        if (sp.ok()) sp->rollback();
        common::err_line(fmt::format("  [storage] could not index run {}: {}", id, written.error().to_string()));
        ++failures;
        continue;
      }
      if (*written > 0) ++indexed;
    }
    if (auto st = tx->commit(); !st.ok()) return std::move(st).error();
    ++batches_done;
    if (total > kBackfillBatch && indexed > 0) {
      common::err_line(fmt::format("  [storage] indexing earlier runs: {} of {}",
                                   std::min(batches_done * kBackfillBatch, total), total));
    }
  }
  if (failures > 0) {
    common::err_line(
        fmt::format("  [storage] run_tests backfill: {} run(s) could not be indexed; will retry on next "
                    "start",
                    failures));
  }
  return indexed;
}

}  // namespace storage
