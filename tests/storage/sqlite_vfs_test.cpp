// A connection whose log writes are gathered: every commit is in the files when it
// returns (another connection, with file handles of its own, reads it at once), and a
// transaction that spills pages to the log before it ends, re-reads them, writes some of
// them again or is rolled back leaves exactly what a connection without gathering would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/sqlite_db.h"
#include "storage/sqlite_fixtures.h"
#include "storage/sqlite_vfs.h"
#include "support/temp_dir.h"

namespace storage {
namespace {

using sqlite_fixtures::query;

Connection open_log_mode(const std::filesystem::path& file, bool gather) {
  auto db = Connection::open(file, 5000);
  EXPECT_TRUE(db.ok()) << db.error().to_string();
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"}) {
    EXPECT_TRUE(db->exec(pragma).ok()) << pragma;
  }
  if (gather) {
    EXPECT_EQ(gather_log_writes(db->get()), SQLITE_OK);
  }
  return std::move(*db);
}

// Rows of 1,000-byte texts, a different text per round so that every page changes.
void write_rows(const Connection& db, int from, int count, char fill) {
  auto stmt = Statement::prepare(db, "INSERT OR REPLACE INTO t (k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(stmt.ok()) << stmt.error().to_string();
  for (int k = from; k < from + count; ++k) {
    ASSERT_TRUE(stmt->bind_int64(1, k).ok());
    ASSERT_TRUE(stmt->bind_text(2, std::string(1000, fill) + std::to_string(k)).ok());
    ASSERT_TRUE(stmt->run().ok());
    ASSERT_TRUE(stmt->reset().ok());
  }
}

std::vector<std::string> summary(const Connection& db) {
  return query(db,
               "SELECT count(*) || ':' || total(length(v)) || ':' || group_concat(DISTINCT substr(v, 1, 1)) FROM t");
}

TEST(SqliteVfs, GatheredCommitsReadBackAtOnceAndMatchAnUngatheredConnection) {
  test_support::TempDir tmp;
  struct Case {
    const char* name;
    // A page cache this small spills to the log within a transaction.
    const char* cache;
  };
  const std::vector<std::string> after_rewrite{"3000:3010890.0:b"};
  for (const Case& c : {Case{"cache holds the transaction", "PRAGMA cache_size = -65536"},
                        Case{"cache spills", "PRAGMA cache_size = 8"}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> seen;
    for (bool gather : {false, true}) {
      const std::filesystem::path file = tmp.path() / (std::string(c.name) + (gather ? "-gathered.db" : "-plain.db"));
      Connection writer = open_log_mode(file, gather);
      ASSERT_TRUE(writer.exec(c.cache).ok());
      ASSERT_TRUE(writer.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)").ok());
      Connection reader = open_log_mode(file, false);

      // Small commits, then one of some 3 MB: each is read back by the other connection.
      for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(writer.exec("BEGIN").ok());
        write_rows(writer, round * 10, 10, 'a');
        ASSERT_TRUE(writer.exec("COMMIT").ok());
        EXPECT_EQ(query(reader, "SELECT count(*) FROM t"), std::vector<std::string>{std::to_string(10 * (round + 1))});
      }
      ASSERT_TRUE(writer.exec("BEGIN").ok());
      write_rows(writer, 0, 3000, 'a');
      // The same pages again within the transaction, after they may have gone to the log.
      write_rows(writer, 0, 3000, 'b');
      EXPECT_EQ(query(writer, "SELECT count(*) FROM t WHERE v LIKE 'b%'"), std::vector<std::string>{"3000"});
      ASSERT_TRUE(writer.exec("COMMIT").ok());
      EXPECT_EQ(summary(reader), after_rewrite);

      // A transaction rolled back after spilling leaves the last commit as it was, and the
      // next commit is whole.
      ASSERT_TRUE(writer.exec("BEGIN").ok());
      write_rows(writer, 0, 3000, 'c');
      ASSERT_TRUE(writer.exec("ROLLBACK").ok());
      EXPECT_EQ(summary(writer), after_rewrite);
      EXPECT_EQ(summary(reader), after_rewrite);
      ASSERT_TRUE(writer.exec("BEGIN").ok());
      write_rows(writer, 3000, 5, 'd');
      ASSERT_TRUE(writer.exec("COMMIT").ok());
      seen.push_back(summary(reader));

      // The log folded into the file and cut to nothing, then a new commit from its start.
      EXPECT_EQ(query(writer, "PRAGMA wal_checkpoint(TRUNCATE)"), std::vector<std::string>{"0"});
      write_rows(writer, 3005, 1, 'e');
      EXPECT_EQ(query(reader, "SELECT count(*) FROM t"), std::vector<std::string>{"3006"});
      EXPECT_EQ(query(reader, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      writer = Connection();
      reader = Connection();
      Connection again = open_log_mode(file, false);
      EXPECT_EQ(query(again, "SELECT count(*) FROM t"), std::vector<std::string>{"3006"});
      EXPECT_EQ(query(again, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], seen[0]);
  }
}

}  // namespace
}  // namespace storage
