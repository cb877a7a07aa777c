/*
 * Opens real SQLite databases in temporary folders and checks what opening does to them: the
 * tables and indexes created, the connection settings, the columns added to an older table and the
 * errors on unusable paths. The later tests use the opened database to exercise the connection,
 * statement, transaction and savepoint wrappers. Expected values are mostly read back as text
 * through one helper that walks the rows of a query. Because transactions, savepoints and
 * connections end with their objects, the inner scopes and reassignments in the tests are part of
 * what is tested.
 */
#include "storage/sqlite_schema.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace storage {
namespace {

// Runs the sqlite3 command-line program on a database, as an older program version
// (or an operator) would have written it.
void sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  // The SQL sits between double quotes for the shell, so it must not contain double quotes, dollar
  // signs or backticks, and the path must not contain a single quote. The sqlite3 program has to
  // be on the search path.
  std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Turns one column into texts so that integers, nulls and strings can be compared in a single
// list. The queries here yield no other kinds of value.
std::vector<std::string> column_of(const Connection& db, const std::string& sql, int col = 0) {
  auto stmt = Statement::prepare(db, sql);
  EXPECT_TRUE(stmt.ok()) << stmt.error().to_string();
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok());
    // Ends the loop after the last row and also after a failed step, which would otherwise repeat
    // without end.
    if (!row.ok() || !*row) break;
    // Null is tested first because neither of the two reads below accepts it. The integer read
    // succeeds only for real integers, so a text made of digits falls through to the text branch.
    if (stmt->is_null(col)) {
      out.push_back("NULL");
    } else if (auto n = stmt->int64(col); n.ok()) {
      out.push_back(std::to_string(*n));
    } else {
      out.push_back(*stmt->text(col));
    }
  }
  return out;
}

TEST(SqliteSchema, NewFolderGetsEveryTableAndIndexInWalModeWithForeignKeys) {
  test_support::TempDir tmp;
  // None of these nested folders exists yet; opening has to create the whole path.
  auto dir = tmp / "a/b/reports";
  auto db = open_database(dir);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(dir / "runs.db"));

  // Sorting by rowid gives the order of creation, so this also pins the order in which the schema
  // is set up.
  EXPECT_EQ(column_of(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::string>{"runs", "run_steps", "releases", "release_runs", "meta", "audit_events",
                                      "run_keys", "test_keys", "run_tests", "digest_texts", "run_digests"}));
  // SQLite creates indexes of its own for primary keys and unique constraints; their sql is null,
  // and the condition leaves them out.
  EXPECT_EQ(column_of(*db,
                      "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                      "ORDER BY rowid"),
            (std::vector<std::string>{"idx_runs_timestamp", "idx_runs_workflow", "idx_runs_env", "idx_release_runs_run",
                                      "idx_run_tests_test", "idx_run_tests_failed", "idx_run_digests_run"}));
  EXPECT_EQ(column_of(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // SQLite keeps this setting for each connection and not in the file, so every open has to turn
  // it on. WAL mode, by contrast, is stored in the database file.
  EXPECT_EQ(column_of(*db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(column_of(*db, "PRAGMA synchronous"), std::vector<std::string>{"1"});  // NORMAL
  EXPECT_EQ(column_of(*db, "SELECT name FROM pragma_table_info('runs')"),
            (std::vector<std::string>{"id", "timestamp", "workflow", "workflow_name", "retry_attempt", "config",
                                      "project", "env", "script", "project_version", "passed", "failed", "flaky",
                                      "skipped", "duration_ms", "report_json"}));
  // Opening again changes nothing.
  db = Connection();
  // The first connection was closed by the assignment above, so this opens an existing file with
  // the full schema, where creating everything a second time would fail.
  ASSERT_TRUE(open_database(dir).ok());
}

TEST(SqliteSchema, OneCommandsConnectionSyncsEveryCommitOnANewFileAndAnExistingOne) {
  test_support::TempDir tmp;
  // Both rounds use the same folder: the first creates the file, and the second finds it because
  // the connection is closed at the end of each round. The setting must not depend on which path
  // opening takes.
  for (const char* file : {"new", "existing"}) {
    SCOPED_TRACE(file);
    auto db = open_database(tmp.path(), StorageUse::kOneCommand);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_EQ(column_of(*db, "PRAGMA synchronous"), std::vector<std::string>{"2"});  // FULL
    EXPECT_EQ(column_of(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'run_tests'"),
              std::vector<std::string>{"1"});
  }
}

// An older table must gain new columns without being rebuilt, since its rows have to survive.
TEST(SqliteSchema, OlderRunsTableGetsTheMissingColumnsAppendedAndKeepsItsRows) {
  test_support::TempDir tmp;
  auto file = tmp / "runs.db";
  // Has 14 columns and lacks retry_attempt and project_version; adding those two gives the 16
  // checked below.
  sqlite3_cli(file,
              "CREATE TABLE runs (id TEXT PRIMARY KEY, timestamp TEXT NOT NULL, workflow TEXT, "
              "workflow_name TEXT, config TEXT, project TEXT, env TEXT, script TEXT, "
              "passed INTEGER NOT NULL DEFAULT 0, failed INTEGER NOT NULL DEFAULT 0, "
              "flaky INTEGER NOT NULL DEFAULT 0, skipped INTEGER NOT NULL DEFAULT 0, "
              "duration_ms REAL NOT NULL DEFAULT 0, report_json TEXT NOT NULL); "
              "INSERT INTO runs (id, timestamp, workflow, passed, report_json) "
              "VALUES ('2024-01-01_00-00-00', '2024-01-01T00:00:00+00:00', 'wf', 7, '{}');");
  auto db = open_database(tmp.path());
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  auto columns = column_of(*db, "SELECT name FROM pragma_table_info('runs')");
  ASSERT_EQ(columns.size(), 16u);
  EXPECT_EQ(columns[13], "report_json");
  // SQLite appends added columns at the end, so here this one is at position 14, while a newly
  // created table has it at position 4. Queries on runs must therefore name their columns and not
  // rely on positions.
  EXPECT_EQ(columns[14], "retry_attempt");
  EXPECT_EQ(columns[15], "project_version");
  // Joining a null with text gives null in SQL, so the two new columns are replaced by the word
  // NULL to keep the rest of the row visible.
  EXPECT_EQ(column_of(*db,
                      "SELECT id || '|' || workflow || '|' || passed || '|' || "
                      "COALESCE(retry_attempt, 'NULL') || '|' || "
                      "COALESCE(project_version, 'NULL') FROM runs"),
            std::vector<std::string>{"2024-01-01_00-00-00|wf|7|NULL|NULL"});
}

TEST(SqliteSchema, OpenFailuresCarryTheLibraryMessage) {
  test_support::TempDir tmp;
  // Not a database: the first pragma fails.
  test_support::write_file(tmp / "bad/runs.db", std::string(4096, 'x'));
  auto bad = open_database(tmp / "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "file is not a database");
  // Trying again cannot repair the file, so the error must not count as transient.
  EXPECT_FALSE(is_transient_db_error(bad.error()));

  // runs.db that is a folder cannot be opened.
  std::filesystem::create_directories(tmp / "dir/runs.db");
  auto dir = open_database(tmp / "dir");
  ASSERT_FALSE(dir.ok());
  // Compares only the beginning, which names the path; the library's own message follows it.
  EXPECT_EQ(dir.error().to_string().rfind("Failed to open SQLite at " + (tmp / "dir/runs.db").string() + ": ", 0), 0u)
      << dir.error().to_string();

  // A report folder below a plain file cannot be created.
  test_support::write_file(tmp / "file", "x");
  auto nodir = open_database(tmp / "file/reports");
  ASSERT_FALSE(nodir.ok());
  EXPECT_NE(nodir.error().to_string().find("Not a directory"), std::string::npos);
  EXPECT_FALSE(is_transient_db_error(nodir.error()));
}

// Callers can decide by this test whether repeating an operation makes sense, so only lock
// conflicts may pass it.
TEST(SqliteSchema, TransientErrorsAreTheBusyKindsThroughAnyContext) {
  test_support::TempDir tmp;
  auto a = open_database(tmp.path());
  ASSERT_TRUE(a.ok());
  auto b = Connection::open(tmp / "runs.db", 0);
  ASSERT_TRUE(b.ok());
  // An immediate transaction takes the write lock at its start. The second connection therefore
  // fails in begin itself and not later at its first write.
  auto writer = Transaction::begin(*a, BeginMode::kImmediate);
  ASSERT_TRUE(writer.ok());
  auto busy = Transaction::begin(*b, BeginMode::kImmediate);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(is_transient_db_error(busy.error()));
  // Added context changes the message but has to keep the kind of error, or a wrapped lock
  // conflict would look permanent.
  EXPECT_TRUE(is_transient_db_error(busy.error().with_context("Failed to store").with_context("Failed to migrate")));
  // Ends the open transaction so that the insert below runs and commits on its own.
  writer->rollback();

  ASSERT_TRUE(a->exec("INSERT INTO meta (k, v) VALUES ('x', '1')").ok());
  // The key is already taken, so the same statement would fail every time; this is a database
  // error but not a transient one.
  auto dup = a->exec("INSERT INTO meta (k, v) VALUES ('x', '2')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().to_string(), "UNIQUE constraint failed: meta.k");
  EXPECT_FALSE(is_transient_db_error(dup.error()));
  // An error from the operating system carries no SQLite code and must not be mistaken for one.
  EXPECT_FALSE(is_transient_db_error(common::Error::from_errno("read", EIO)));
}

TEST(SqliteDb, ColumnTextsGivesEveryRowInOrderOrFailsOnTheFirstBadValue) {
  test_support::TempDir tmp;
  auto db = open_database(tmp.path());
  ASSERT_TRUE(db.ok());
  // Inserted out of order, so the expected one, two can only come from the sorting by k.
  ASSERT_TRUE(db->exec("INSERT INTO meta (k, v) VALUES ('b', 'two'), ('a', 'one'), ('c', NULL)").ok());
  auto texts = Statement::prepare(*db, "SELECT v FROM meta WHERE v IS NOT NULL ORDER BY k");
  ASSERT_TRUE(texts.ok());
  auto got = texts->column_texts(0);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, (std::vector<std::string>{"one", "two"}));
  // Key c sorts last and is null. The call fails although two good values came before it, and
  // returns no shortened list.
  auto with_null = Statement::prepare(*db, "SELECT v FROM meta ORDER BY k");
  ASSERT_TRUE(with_null.ok());
  EXPECT_FALSE(with_null->column_texts(0).ok());
}

TEST(SqliteDb, SavepointRollsBackOnlyItsOwnWorkAndStatementsBindEveryValue) {
  test_support::TempDir tmp;
  auto db = open_database(tmp.path());
  ASSERT_TRUE(db.ok());
  {
    auto tx = Transaction::begin(*db, BeginMode::kDeferred);
    ASSERT_TRUE(tx.ok());
    auto insert = Statement::prepare(*db, "INSERT INTO meta (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(insert.ok());
    ASSERT_TRUE(insert->bind_text(1, "kept").ok());
    // Quotes, a semicolon and a comment mark are stored unchanged, because a bound value is data
    // and is not parsed as SQL.
    ASSERT_TRUE(insert->bind_text(2, "it's \"quoted\"; DROP TABLE runs; --").ok());
    ASSERT_TRUE(insert->run().ok());
    {
      auto sp = Savepoint::open(*db, "unit");
      ASSERT_TRUE(sp.ok());
      // SQLite refuses new bindings on a statement that has been stepped and not reset. Both
      // parameters are then bound again, so no value from the first insert is reused.
      ASSERT_TRUE(insert->reset().ok());
      ASSERT_TRUE(insert->bind_text(1, "dropped").ok());
      ASSERT_TRUE(insert->bind_null(2).ok());
      ASSERT_TRUE(insert->run().ok());
      // Dropped without release: rolled back.
    }
    // Commits the outer transaction after the savepoint was undone, so only the first insert
    // reaches the table.
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(column_of(*db, "SELECT k FROM meta"), std::vector<std::string>{"kept"});
  EXPECT_EQ(column_of(*db, "SELECT v FROM meta"), std::vector<std::string>{"it's \"quoted\"; DROP TABLE runs; --"});
  {
    auto tx = Transaction::begin(*db, BeginMode::kDeferred);
    // The delete takes effect inside the transaction, and the row is back once the scope ends
    // without a commit.
    ASSERT_TRUE(db->exec("DELETE FROM meta").ok());
    // Dropped without commit: rolled back.
  }
  EXPECT_EQ(column_of(*db, "SELECT k FROM meta"), std::vector<std::string>{"kept"});

  // One row with a null, an integer, a text and a real number to show which reads accept which
  // kind.
  auto stmt = Statement::prepare(*db, "SELECT NULL, 5, 'x', 1.5");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  // Reads do not convert as SQLite itself would: null and 5 are not texts, and 'x' and 1.5 are not
  // integers. The one widening allowed is an integer read as a real number, 5 as 5.0.
  EXPECT_FALSE(stmt->text(0).ok());
  EXPECT_FALSE(stmt->text(1).ok());
  EXPECT_FALSE(stmt->int64(2).ok());
  EXPECT_FALSE(stmt->int64(3).ok());
  EXPECT_EQ(*stmt->real(1), 5.0);
  // The optional read accepts null and gives an empty optional, so a nullable column needs this
  // one instead of the plain text read.
  EXPECT_FALSE(stmt->optional_text(0)->has_value());
  EXPECT_EQ(**stmt->optional_text(2), "x");
  // SQLite compiles only the first statement of a string and leaves the rest, so accepting this
  // would silently drop the second one.
  EXPECT_FALSE(Statement::prepare(*db, "SELECT 1; SELECT 2").ok());
}

}  // namespace
}  // namespace storage
