// A thin RAII layer over the SQLite C interface: one owned connection, prepared
// statements with bound values, transactions and savepoints that roll back unless they
// are finished.
//
// Every failure comes back as a common::Error whose message is the library's own text
// and which carries the domain "sqlite" and the extended result code, so that
// storage::is_transient_db_error can tell a busy database from a broken one. Values are
// always bound, never pasted into SQL text; the SQL texts given here are constants.
//
// None of these types locks anything: a connection is opened without the library's own
// mutex, and its owner serialises every use of it (SqliteStorage's connection lock).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace storage {

// True when the error is a database failure that may pass on a later attempt: its code
// comes from SQLite and its primary result code is BUSY, LOCKED, NOMEM, READONLY,
// IOERR, FULL, CANTOPEN or PROTOCOL. Every other error is permanent.
bool is_transient_db_error(const common::Error& error);

inline constexpr const char* kErrorDomain = "sqlite";

// The error of a failed call on `db` with result code `rc`: the connection's message
// when it has one for that code, else the library's text for the code.
common::Error db_error(sqlite3* db, int rc);

class Connection {
 public:
  // Opens (creating when missing) the file for reading and writing, without the
  // library's own locking, with extended result codes and a busy timeout.
  static common::Result<Connection> open(const std::filesystem::path& file, int busy_timeout_ms);

  Connection() = default;
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }

  // Runs constant SQL text that may hold several statements and binds nothing.
  common::Status exec(const char* sql) const;
  // Closing leaves the write-ahead log and its index as they are, without the checkpoint
  // that the last connection's close otherwise runs.
  common::Status keep_log_on_close() const;
  // From now on the write-ahead log is written 64 KiB at a time instead of a page at a time
  // (storage/sqlite_vfs.h). Only for a connection whose every commit syncs the log
  // (synchronous = FULL), which is where what was held back is written out; a speed-up
  // only, so a connection that cannot have it writes as before.
  void gather_log_writes() const;
  // The rowid of the last row this connection inserted into a rowid table.
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  // The rows the last finished INSERT, UPDATE or DELETE of this connection changed (0
  // for an insert that met its conflict and did nothing).
  std::int64_t changes() const { return sqlite3_changes64(db_); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  // Owned; null only for a moved-from or default-made object.
  sqlite3* db_ = nullptr;
};

// One prepared statement. Parameters are numbered from 1 as in the SQL text (?1, ?2).
class Statement {
 public:
  static common::Result<Statement> prepare(const Connection& db, std::string_view sql);

  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  common::Status bind_text(int index, std::string_view value);
  // Binds the text in place, without a copy: it must stay valid and unchanged until the
  // statement is reset or the parameter bound again.
  common::Status bind_text_in_place(int index, std::string_view value);
  common::Status bind_int64(int index, std::int64_t value);
  common::Status bind_double(int index, double value);
  common::Status bind_null(int index);
  common::Status bind_blob(int index, std::string_view bytes);
  // NULL when absent.
  common::Status bind_optional_text(int index, const std::optional<std::string>& value);
  common::Status bind_optional_int64(int index, std::optional<std::int64_t> value);

  int parameter_count() const;

  // Steps once: true with a row to read, false when the statement is done.
  common::Result<bool> step();
  // Steps a statement that returns no row, to its end.
  common::Status run();
  // Makes the statement ready to be stepped again, its bindings cleared.
  common::Status reset();
  // Steps to the end, giving the strict text of `column` of every row in row order; the
  // first failing step or column fails the whole.
  common::Result<std::vector<std::string>> column_texts(int column);

  // Column readers, positions from 0. The strict readers fail on NULL and on a value of
  // another storage class (a real read as an integer, an integer read as a text); a real
  // accepts an integer. Text is handed out as UTF-8, invalid bytes replaced.
  bool is_null(int column) const;
  common::Result<std::string> text(int column) const;
  common::Result<std::int64_t> int64(int column) const;
  common::Result<double> real(int column) const;
  // NULL gives none; another class than text fails.
  common::Result<std::optional<std::string>> optional_text(int column) const;
  // The column's bytes in place, valid until the statement is stepped, reset or
  // finalised; no check at all (NULL reads as empty, invalid UTF-8 stays), for loops over
  // many rows whose texts the program wrote itself.
  std::string_view unchecked_text(int column) const;
  // The column's bytes in place (valid as unchecked_text's) when it holds a blob; none
  // for a value of any other class.
  std::optional<std::string_view> blob(int column) const;
  common::Result<std::optional<std::int64_t>> optional_int64(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  common::Status check_bind(int rc) const;
  common::Error column_error(int column, std::string_view expected) const;

  sqlite3* db_;
  // Owned; finalised on destruction.
  sqlite3_stmt* stmt_;
};

enum class BeginMode { kDeferred, kImmediate };

// A transaction that is rolled back when it is dropped before commit() succeeded.
class Transaction {
 public:
  static common::Result<Transaction> begin(const Connection& db, BeginMode mode);

  Transaction(Transaction&& other) noexcept : db_(other.db_), open_(other.open_) { other.open_ = false; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // A failed commit rolls the transaction back before the error is returned.
  common::Status commit();
  void rollback();

 private:
  Transaction(const Connection& db) : db_(&db) {}
  const Connection* db_;
  // True between a successful BEGIN and the COMMIT or ROLLBACK.
  bool open_ = true;
};

// A savepoint inside a transaction; dropped unreleased it is rolled back and released,
// so the work since it was opened is undone and the outer transaction goes on.
class Savepoint {
 public:
  // `name` is a constant identifier chosen by the caller.
  static common::Result<Savepoint> open(const Connection& db, const char* name);

  Savepoint(Savepoint&& other) noexcept : db_(other.db_), name_(other.name_), open_(other.open_) {
    other.open_ = false;
  }
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();

  // A failed release rolls back to the savepoint and releases it before returning.
  common::Status release();
  void rollback();

 private:
  Savepoint(const Connection& db, const char* name) : db_(&db), name_(name) {}
  const Connection* db_;
  const char* name_;
  // True between SAVEPOINT and its RELEASE or rollback.
  bool open_ = true;
};

}  // namespace storage
