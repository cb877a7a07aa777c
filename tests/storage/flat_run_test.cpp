// A terminal run stored from a flat report stores exactly what the same run stores from
// its tree: every row and blob of the database, every file of the report folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "report/junit.h"
#include "storage/storage.h"
#include "support/fake_clock.h"
#include "support/junit_doc.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const test_support::FakeClock& clock_of_runs() {
  static const test_support::FakeClock clock(*common::time_text::parse_rfc3339("2024-03-05T14:07:09.25Z"));
  return clock;
}

// Every file under the folder but the database's, by its path within it. The files
// beside a run.json name its state (size, inode, time) by a stamp, which is written as
// "<stamp>" here.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::string stamp;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.rfind("runs.db", 0) == 0) continue;
    const std::string text = test_support::read_file(entry.path().string());
    // The digest's second line is the stamp.
    if (name == "run-rows.digest") {
      const std::size_t from = text.find('\n') + 1;
      stamp = text.substr(from, text.find('\n', from) - from);
    }
    out[fs::relative(entry.path(), dir).string()] = text;
  }
  for (auto& [name, text] : out) {
    for (std::size_t at; !stamp.empty() && (at = text.find(stamp)) != std::string::npos;)
      text.replace(at, stamp.size(), "<stamp>");
  }
  return out;
}

std::vector<std::string> names_of(const std::map<std::string, std::string>& files) {
  std::vector<std::string> names;
  for (const auto& [name, text] : files) names.push_back(name);
  return names;
}

// The database as SQL text: its schema and every row, blobs in hexadecimal.
std::string dump_of(const fs::path& db) {
  std::string out;
  std::FILE* p = ::popen(("sqlite3 '" + db.string() + "' .dump").c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(FlatTerminalRun, StoresExactlyWhatTheTreeStores) {
  const std::string doc = test_support::junit_of(700);
  const auto now = *common::time_text::parse_rfc3339("2025-02-03T04:05:06Z");
  report::JunitStream reader(now);
  reader.feed(doc);
  const report::FlatReport flat = reader.finish();
  ASSERT_EQ(flat.size(), 700u);
  for (const bool sqlite : {false, true}) {
    SCOPED_TRACE(sqlite ? "SQLite" : "files");
    test_support::TempDir tmp;
    test_support::write_file(tmp / "out/html-report/index.html", "<html>");
    test_support::write_file(tmp / "project/.velmora.json", R"({"project_settings": {"runtime": "python"}})");
    const auto stored = [&](const fs::path& dir, bool as_tree) {
      auto storage = storage::create_storage(dir, sqlite, clock_of_runs(), storage::StorageUse::kOneCommand);
      EXPECT_TRUE(storage.ok());
      auto run = as_tree ? storage::persist_cli_result(**storage, tmp / "project", tmp / "out", flat.to_report(),
                                                       std::string("staging"), std::string("test:e2e"))
                         : storage::persist_cli_result(**storage, tmp / "project", tmp / "out", flat,
                                                       std::string("staging"), std::string("test:e2e"));
      EXPECT_TRUE(run.ok()) << run.error().to_string();
      return std::move(*run);
    };
    const report::SavedRun from_tree = stored(tmp / "tree", true);
    const report::SavedRun from_flat = stored(tmp / "flat", false);
    EXPECT_EQ(from_flat.id, from_tree.id);
    EXPECT_EQ(from_flat.timestamp, from_tree.timestamp);
    EXPECT_EQ(from_flat.env, std::optional<std::string>("staging"));
    EXPECT_EQ(from_flat.report.stats, from_tree.report.stats);
    EXPECT_TRUE(from_flat.report.suites.empty());

    const auto tree_files = files_under(tmp / "tree");
    const auto flat_files = files_under(tmp / "flat");
    EXPECT_EQ(names_of(flat_files), names_of(tree_files));
    // Compared whole, not printed: a record of 700 tests would fill the screen.
    EXPECT_TRUE(flat_files == tree_files);
    EXPECT_TRUE(tree_files.count(from_tree.id + "/html-report/index.html"));
    EXPECT_EQ(tree_files.count(from_tree.id + "/run.json"), sqlite ? 0u : 1u);
    if (sqlite) {
      const std::string dump = dump_of(tmp / "tree/runs.db");
      EXPECT_NE(dump.find("INSERT INTO run_tests"), std::string::npos);
      EXPECT_TRUE(dump_of(tmp / "flat/runs.db") == dump);
    }
  }
}

}  // namespace
