/*
 * Wraps SQLite connections, prepared statements, transactions and savepoints in owning objects,
 * and turns result codes into common::Error values. A connection is opened first; statements are
 * prepared on it, bound, stepped and then read by column, and reset before they are bound again.
 * Opening turns on extended result codes, which db_error relies on to match a failure with the
 * connection's message. Transactions and savepoints send plain SQL through Connection::exec and
 * roll back on destruction unless they were committed or released, so the connection has to
 * outlive them and its statements.
 */
#include "storage/sqlite_db.h"

#include <fmt/format.h>

#include <climits>
#include <cstring>

#include "common/utf8.h"
#include "storage/sqlite_vfs.h"

namespace storage {

// Decides on the primary code, held in the low byte, so extended variants count too:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY. Errors from another domain are
// never transient here, whatever their number.
bool is_transient_db_error(const common::Error& error) {
  if (error.code_domain() != storage::kErrorDomain) return false;
  switch (error.code() & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// Callers should pass the extended code, because the comparison is exact: a plain 5 does not match
// a connection that holds 517, and the error then carries only the generic text for 5. A null db
// also gets the generic text.
common::Error db_error(sqlite3* db, int rc) {
  std::string message;
  // The connection's message belongs to its most recent failure; use it only when it is
  // the failure at hand.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) message = sqlite3_errmsg(db);
  if (message.empty()) message = sqlite3_errstr(rc);
  return common::Error(std::move(message)).with_code(kErrorDomain, rc);
}

namespace {

// Settings of the library itself, which take effect only when made before its first use:
// no count of the library's memory in use (kept under a process-wide lock taken at every
// one of its allocations, and read by nothing here).
bool configure_library() {
  // A failure keeps the library's defaults, which only cost time.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // The value carries no outcome; it exists so that a static initialiser can make the call.
  return true;
}

}  // namespace

common::Result<Connection> Connection::open(const std::filesystem::path& file, int busy_timeout_ms) {
  // A local static is initialised once, even with several threads opening, and comes before the
  // open below because sqlite3_config is refused once the library is initialised.
  [[maybe_unused]] static const bool configured = configure_library();
  const std::string& name = file.native();
  // c_str() would end at the NUL, and SQLite would open a different, shorter path.
  if (name.find('\0') != std::string::npos) {
    return common::Error("the path holds a NUL character").with_code(kErrorDomain, SQLITE_CANTOPEN);
  }
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves the connection without a lock of its own, so two threads must not
  // use it or its statements at the same time.
  int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           gathering_vfs_name());
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // error is built first because closing destroys that message. Extended codes are not switched
    // on yet, so the code is asked for explicitly.
    common::Error error = db_error(db, db == nullptr ? rc : sqlite3_extended_errcode(db));
    sqlite3_close(db);
    return error;
  }
  // From here conn owns the handle, so the early return below closes it.
  Connection conn(db);
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_busy_timeout(db, busy_timeout_ms);
  if (rc != SQLITE_OK) return db_error(db, rc);
  return conn;
}

// The handle held before is closed first, and sqlite3_close refuses while statements remain, so
// those must already be finalised. The source is left null, which its destructor skips.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  // Every statement is finalised by its owner before the connection goes, so a plain
  // close succeeds; close_v2 still defers the close should one be left.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Stops SQLite from checkpointing the write-ahead log when the last connection closes, so the log
// file stays in place with its content.
common::Status Connection::keep_log_on_close() const {
  int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (rc != SQLITE_OK) return db_error(db_, rc);
  return common::ok_status();
}

void Connection::gather_log_writes() const { (void)storage::gather_log_writes(db_); }

// Accepts several statements separated by semicolons, which Savepoint::rollback uses, and stops at
// the first failure. Rows are discarded, as no callback is given.
common::Status Connection::exec(const char* sql) const {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return db_error(db_, sqlite3_extended_errcode(db_));
  return common::ok_status();
}

common::Result<Statement> Statement::prepare(const Connection& db, std::string_view sql) {
  // SQLite takes the length as an int, so a larger size must be refused before the cast.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return common::Error("statement too long").with_code(kErrorDomain, SQLITE_TOOBIG);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return db_error(db.get(), sqlite3_extended_errcode(db.get()));
  // Empty text or a lone comment compiles without an error but yields no statement.
  if (stmt == nullptr) {
    return common::Error("the statement text holds no statement").with_code(kErrorDomain, SQLITE_MISUSE);
  }
  // Ownership passes to out before the check below, so a refusal finalises the statement.
  Statement out(db.get(), stmt);
  // A second statement after the first would be silently ignored; refuse it instead.
  for (const char* p = tail; p != nullptr && *p != '\0'; ++p) {
    // For "SELECT 1; SELECT 2" the tail is " SELECT 2": the space is skipped and the S is refused.
    // Trailing blanks and semicolons pass, but a trailing comment is refused at its first
    // character.
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      return common::Error("multiple statements given to prepare").with_code(kErrorDomain, SQLITE_MISUSE);
    }
  }
  return out;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Typical failures are an index outside the statement's parameters, which count from 1, and
// binding after a step without a reset.
common::Status Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return common::ok_status();
  return db_error(db_, rc);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so value may die right after the
// call.
common::Status Statement::bind_text(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// Nothing is copied: the bytes must stay alive and unchanged until the parameter is bound again,
// reset() clears it or the statement is finalised.
common::Status Statement::bind_text_in_place(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

common::Status Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

common::Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

common::Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

common::Status Statement::bind_blob(int index, std::string_view bytes) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

// An absent value becomes NULL, while an empty string stays an empty text.
common::Status Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

common::Status Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

// This is the largest parameter index, not a tally: a statement whose only parameter is ?5 gives
// 5.
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// True means a row is ready for the column readers, false that the statement has finished.
common::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_error(db_, rc);
}

// Reads from the next row to the end. A NULL or other non-text value fails the whole call, and the
// texts gathered so far are dropped.
common::Result<std::vector<std::string>> Statement::column_texts(int column) {
  std::vector<std::string> out;
  for (;;) {
    auto more = step();
    if (!more.ok()) return std::move(more).error();
    if (!*more) return out;
    auto value = text(column);
    if (!value.ok()) return std::move(value).error();
    out.push_back(std::move(*value));
  }
}

// Steps until done, discarding rows; outside a transaction, a write commits only when its
// statement finishes.
common::Status Statement::run() {
  for (;;) {
    auto more = step();
    if (!more.ok()) return std::move(more).error();
    if (!*more) return common::ok_status();
  }
}

common::Status Statement::reset() {
  // The result of reset repeats the last step's failure, which was already reported.
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps bindings, so without this a parameter left unbound in the next run would
  // reuse its old value.
  int rc = sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return db_error(db_, rc);
  return common::ok_status();
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// Call it before reading the value, since a conversion can change the reported type. Columns count
// from 0: a NULL in column 2, named size, read through int64() gives "column 2 (size) holds NULL,
// expected an integer".
common::Error Statement::column_error(int column, std::string_view expected) const {
  const char* kind = "a value";
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_NULL:
      kind = "NULL";
      break;
    case SQLITE_INTEGER:
      kind = "an integer";
      break;
    case SQLITE_FLOAT:
      kind = "a real";
      break;
    case SQLITE_TEXT:
      kind = "a text";
      break;
    case SQLITE_BLOB:
      kind = "a blob";
      break;
  }
  const char* name = sqlite3_column_name(stmt_, column);
  return common::Error(
             fmt::format("column {} ({}) holds {}, expected {}", column, name != nullptr ? name : "?", kind, expected))
      .with_code(kErrorDomain, SQLITE_MISMATCH);
}

common::Result<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return column_error(column, "a text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is asked for after the text, so it counts the UTF-8 bytes just returned, embedded
  // NULs included.
  int n = sqlite3_column_bytes(stmt_, column);
  std::string_view raw(p != nullptr ? p : "", p != nullptr ? static_cast<std::size_t>(n) : 0);
  if (common::is_valid(raw)) return std::string(raw);
  // Malformed UTF-8 is decoded lossily instead of failing the read.
  return common::decode_lossy(raw);
}

// SQLite converts other types, so an integer 42 reads as "42" and NULL as an empty view. UTF-8 is
// not checked, and the view points into SQLite's memory, valid only until the next step, reset or
// finalise.
std::string_view Statement::unchecked_text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string_view> Statement::blob(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return std::nullopt;
  const void* p = sqlite3_column_blob(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob; the empty view keeps it distinct from
  // nullopt, which means the column is not a blob.
  if (p == nullptr) return std::string_view();
  return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// No conversion is accepted: a text "12" or a real 1.0 is an error.
common::Result<std::int64_t> Statement::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return column_error(column, "an integer");
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

common::Result<double> Statement::real(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  // Integers are accepted too, so a stored 3 reads as 3.0; beyond 2^53 they may be rounded.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return column_error(column, "a real");
  return sqlite3_column_double(stmt_, column);
}

// Only NULL maps to an empty optional; another non-text type is still an error.
common::Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto t = text(column);
  if (!t.ok()) return std::move(t).error();
  return std::optional<std::string>(std::move(*t));
}

common::Result<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>();
  auto v = int64(column);
  if (!v.ok()) return std::move(v).error();
  return std::optional<std::int64_t>(*v);
}

// Immediate mode takes the write lock here, so contention with another writer shows up now;
// deferred mode takes no lock until the first access. The object exists only once BEGIN succeeded,
// so a failed begin rolls nothing back.
common::Result<Transaction> Transaction::begin(const Connection& db, BeginMode mode) {
  auto st = db.exec(mode == BeginMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!st.ok()) return std::move(st).error();
  return Transaction(db);
}

Transaction::~Transaction() { rollback(); }

common::Status Transaction::commit() {
  if (!open_) return common::Error("the transaction is no longer open");
  auto st = db_->exec("COMMIT");
  if (!st.ok()) {
    // A COMMIT that fails as busy leaves the transaction open, so it is undone here; a retry must
    // repeat the whole work, not just the commit.
    rollback();
    return st;
  }
  open_ = false;
  return common::ok_status();
}

void Transaction::rollback() {
  if (!open_) return;
  // Cleared before the attempt, so the destructor does not try again.
  open_ = false;
  // A failed rollback leaves nothing more to do: the library has ended the transaction
  // itself, or the connection is unusable and its owner will report that next.
  (void)db_->exec("ROLLBACK");
}

// The name is joined into the SQL unquoted and must be a plain identifier. Outside a transaction,
// SAVEPOINT starts one, and releasing it then commits.
common::Result<Savepoint> Savepoint::open(const Connection& db, const char* name) {
  std::string sql = std::string("SAVEPOINT ") + name;
  auto st = db.exec(sql.c_str());
  if (!st.ok()) return std::move(st).error();
  return Savepoint(db, name);
}

Savepoint::~Savepoint() { rollback(); }

// Inside a transaction this only merges the changes into it; they are still lost if the outer
// transaction rolls back.
common::Status Savepoint::release() {
  if (!open_) return common::Error("the savepoint is no longer open");
  std::string sql = std::string("RELEASE ") + name_;
  auto st = db_->exec(sql.c_str());
  if (!st.ok()) {
    rollback();
    return st;
  }
  open_ = false;
  return common::ok_status();
}

void Savepoint::rollback() {
  if (!open_) return;
  open_ = false;
  // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so RELEASE must follow
  // to remove it.
  std::string sql = std::string("ROLLBACK TO ") + name_ + "; RELEASE " + name_;
  (void)db_->exec(sql.c_str());
}

}  // namespace storage
