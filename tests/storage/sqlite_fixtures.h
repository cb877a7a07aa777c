// Small builders of runs, reports and releases for the storage tests, and direct SQL
// access to a storage's database.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "report/saved_run.h"
#include "storage/release.h"
#include "storage/sqlite_db.h"

namespace sqlite_fixtures {

// One top-level suite per file, `tests` specs of one chromium test each; every
// `fail_every`-th test (from the first) is unexpected, the others expected.
inline report::Report report_with(int tests, int fail_every = 0, const std::string& file = "e2e/cart.spec.ts") {
  report::Report r;
  report::Suite suite;
  suite.title = file;
  suite.file = file;
  std::uint32_t failed = 0;
  for (int i = 0; i < tests; ++i) {
    report::Spec spec;
    spec.title = "test " + std::to_string(i);
    spec.tags = {"@smoke"};
    report::Test t;
    t.projectName = "chromium";
    t.expectedStatus = "passed";
    const bool fails = fail_every > 0 && i % fail_every == 0;
    t.status = fails ? "unexpected" : "expected";
    failed += fails ? 1 : 0;
    report::TestResult res;
    res.status = fails ? "failed" : "passed";
    res.duration = 10.0 + i;
    if (fails) res.errors.push_back(report::TestError{report::Text("expected 1 to be 2")});
    t.results.push_back(res);
    spec.ok = !fails;
    spec.tests.push_back(t);
    suite.specs.push_back(spec);
  }
  r.suites.push_back(suite);
  r.stats.startTime = "2024-01-01T00:00:00.000Z";
  r.stats.duration = 1234.5;
  r.stats.unexpected = failed;
  r.stats.expected = static_cast<std::uint32_t>(tests) - failed;
  return r;
}

inline report::SavedRun run_of(const std::string& id, const std::string& timestamp, int tests = 2, int fail_every = 0) {
  report::SavedRun run;
  run.id = id;
  run.timestamp = timestamp;
  run.report = report_with(tests, fail_every);
  return run;
}

inline storage::Release release_of(const std::string& id, const std::string& status, std::vector<std::string> run_ids,
                                   const std::string& created_at = "2024-06-01T00:00:00+00:00") {
  storage::Release r;
  r.id = id;
  r.name = "Release " + id;
  r.status = status;
  r.createdBy = "alice";
  r.createdAt = created_at;
  r.runIds = std::move(run_ids);
  return r;
}

// The first column of every row, NULL as "NULL" and numbers in decimal.
inline std::vector<std::string> query(const storage::Connection& db, const std::string& sql) {
  auto stmt = storage::Statement::prepare(db, sql);
  EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.error().to_string();
  std::vector<std::string> out;
  if (!stmt.ok()) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok()) << sql;
    if (!row.ok() || !*row) break;
    if (stmt->is_null(0)) {
      out.push_back("NULL");
    } else if (auto n = stmt->int64(0); n.ok()) {
      out.push_back(std::to_string(*n));
    } else if (auto t = stmt->text(0); t.ok()) {
      out.push_back(*t);
    } else {
      out.push_back(std::to_string(*stmt->real(0)));
    }
  }
  return out;
}

inline void exec(const storage::Connection& db, const std::string& sql) {
  auto st = db.exec(sql.c_str());
  ASSERT_TRUE(st.ok()) << sql << ": " << st.error().to_string();
}

// Runs the sqlite3 command-line program with the SQL on its standard input.
inline void sqlite3_cli(const std::filesystem::path& db, const std::string& sql, const std::filesystem::path& scratch) {
  std::filesystem::path script = scratch / "script.sql";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(sql.data(), 1, sql.size(), f);
    std::fclose(f);
  }
  std::string cmd = "sqlite3 -bail '" + db.string() + "' < '" + script.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace sqlite_fixtures
