// The pure parts of the report routes: the CSV cell guard and quoting, file-name
// sanitising, test-case ids, the flat step rows and the path resolution inside a report
// folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "report_files/report_routes.h"
#include "report_files/step_folder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using report_files::csv_cell;
using report_files::safe_file_name;

// Checks the helpers behind the report routes without a server, mostly by tables of input and
// expected output. Cell quoting, file names, tags and step folder names are plain string cases.
// The step rows come from a report built in memory by step_report(), and path resolution runs
// against a real folder with symbolic links, since links can only be judged on disk.
TEST(CsvCell, GuardsFormulasAndQuotesAsSpreadsheetsNeed) {
  // An apostrophe goes before =, +, -, @, tab or CR at the start of the text, and before a formula
  // sign after a semicolon or line break, where a spreadsheet may begin a new cell. In "a\n\r=b"
  // only the = gets one, as the CR there is part of the break. Quotes are added for a comma,
  // quote, CR or LF, but not for a semicolon or tab.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"-5", "'-5"},
      {"+1", "'+1"},
      {"@x", "'@x"},
      {"\tx", "'\tx"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"x;=1", "x;'=1"},
      {"x;", "x;"},
      {"a\n=cmd", "\"a\n'=cmd\""},
      {"a\r\n-b", "\"a\r\n'-b\""},
      {"\rx", "\"'\rx\""},
      {"a\n\r=b", "\"a\n\r'=b\""},
      {"tab\tinside", "tab\tinside"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(csv_cell(in), want) << in;
}

TEST(SafeFileName, KeepsOnlyPortableCharactersOnePerCodePoint) {
  EXPECT_EQ(safe_file_name("2026-01-05_10-00-00"), "2026-01-05_10-00-00");
  EXPECT_EQ(safe_file_name("step 1/data"), "step_1_data");
  // The two bytes of the accented letter give one underscore and the colon gives the other; the
  // four-byte character below also gives just one.
  EXPECT_EQ(safe_file_name("caf\xC3\xA9:x"), "caf__x");
  EXPECT_EQ(safe_file_name("\xF0\x9F\x98\x80"), "_");
}

TEST(TestcaseId, TakesWholeTagsWithThePrefixInOrder) {
  const std::vector<std::string> tags = {"TC-12", "smoke", "TC-7"};
  EXPECT_EQ(report_files::testcase_id(tags, "TC-"), (std::vector<std::string>{"TC-12", "TC-7"}));
  EXPECT_TRUE(report_files::testcase_id(tags, "tc-").empty());
  // An empty prefix would match each tag, so it selects none.
  EXPECT_TRUE(report_files::testcase_id(tags, "").empty());
}

TEST(StepFolder, AcceptsOnlyOnePlainSegment) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "../x"}) {
    EXPECT_FALSE(report_files::is_plain_segment(bad)) << bad;
  }
  // The explicit length keeps the NUL inside the view; a plain literal would end at "a" and be
  // accepted.
  EXPECT_FALSE(report_files::is_plain_segment(std::string_view("a\0b", 3)));
  EXPECT_TRUE(report_files::is_plain_segment("step-1"));
  EXPECT_EQ(report_files::step_results_file(fs::path("/r/html"), "step-1"), fs::path("/r/html/step-1/results.json"));
  EXPECT_EQ(report_files::step_results_file(fs::path("/r/html"), ".."), std::nullopt);
}

// One test with two results, filled with awkward values: padded names, a blank title, an empty
// tag, and errors that are coloured, repeated, blank or absent. The test gets no status.
report::Report step_report() {
  report::Report r;
  report::Suite top;
  top.title = "a.spec.ts";
  top.file = " a.spec.ts";
  report::Suite inner;
  inner.title = " Cart ";
  report::Spec spec;
  spec.title = "   ";
  spec.tags = {" smoke ", "", "smoke"};
  report::Test t;
  t.projectName = "chromium";
  report::TestResult r1;
  r1.duration = 1200.4;
  r1.errors = {{"\x1b[31mError: boom\x1b[39m"}, {"Error: boom"}, {"   "}, {std::nullopt}};
  r1.attachments = {{"shot", "image/png", "a.png", std::nullopt}};
  report::TestResult r2;
  r2.duration = 300.1;
  r2.errors = {{"Error: two\n    at line"}};
  t.results = {r1, r2};
  spec.tests = {t};
  inner.specs = {spec};
  top.suites = report::List<report::Suite>{inner};
  r.suites = {top};
  return r;
}

TEST(FlattenStepTests, BuildsOneRowPerTestAsTheDashboardShowsIt) {
  const auto rows = report_files::flatten_step_tests(step_report());
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  // The key keeps the raw file and title with their spaces but uses the trimmed suite name, while
  // the file and title fields are cleaned up.
  EXPECT_EQ(row.key, " a.spec.ts::Cart \u203A    ::chromium");
  EXPECT_EQ(row.file, "a.spec.ts");
  // The outermost suite stands for the file and is left out of the path.
  EXPECT_EQ(row.suite, std::vector<std::string>{"Cart"});
  EXPECT_EQ(row.title, "(untitled)");
  EXPECT_EQ(row.status, "unknown");
  // The sum over both results is rounded once: 1200.4 + 300.1 = 1500.5 gives 1501.
  EXPECT_EQ(row.duration_ms, 1501);
  // Colour codes are removed before comparing, so the first two errors become one. Tags are
  // trimmed but keep their repeats.
  EXPECT_EQ(row.errors, (std::vector<std::string>{"Error: boom", "Error: two\n    at line"}));
  EXPECT_EQ(row.tags, (std::vector<std::string>{"smoke", "smoke"}));
  EXPECT_EQ(row.attachments.size(), 1u);
  EXPECT_FALSE(report_files::to_json(row).contains("attachments"));
}

class Locate : public testing::Test {
 protected:
  Locate() {
    fs::create_directories(folder() / "step-1");
    std::ofstream(folder() / "index.html") << "x";
    std::ofstream(dir_.path() / "outside.txt") << "secret";
    // One link leads out of the folder and one stays inside, so the test shows that the target
    // decides, not the mere presence of a link.
    fs::create_symlink(dir_.path() / "outside.txt", folder() / "escape.txt");
    fs::create_symlink(folder() / "index.html", folder() / "inside.txt");
  }
  fs::path folder() const { return dir_.path() / "html-report"; }
  test_support::TempDir dir_;
};

TEST_F(Locate, StaysInsideTheReportFolderLexicallyAndThroughLinks) {
  // Results are canonical paths, so the expected ones must start from the canonical folder in case
  // the temporary folder is itself reached through a link.
  const auto real = fs::canonical(folder());
  // Leaving the folder gives 403, by ".." or by a link, even if "a" does not exist. Leading
  // slashes are dropped, so /etc/passwd is looked up inside the folder and is merely missing, 404.
  // A folder is a valid result here. The length 15 keeps the NUL and the text after it.
  const std::pair<std::string, std::variant<int, fs::path>> cases[] = {
      {"index.html", real / "index.html"},
      {"//index.html", real / "index.html"},
      {"./index.html", real / "index.html"},
      {"step-1/../index.html", real / "index.html"},
      {"", real},
      {"step-1", real / "step-1"},
      {"inside.txt", real / "index.html"},
      {"../outside.txt", 403},
      {"a/../../x", 403},
      {"escape.txt", 403},
      {"/etc/passwd", 404},
      {"missing.html", 404},
      {std::string("index.html\0.png", 15), 404},
  };
  for (const auto& [path, want] : cases) {
    auto got = report_files::locate(folder(), path);
    if (std::holds_alternative<int>(want)) {
      ASSERT_FALSE(got.ok()) << path;
      EXPECT_EQ(got.error().to_response().status, std::get<int>(want)) << path;
    } else {
      ASSERT_TRUE(got.ok()) << path;
      EXPECT_EQ(*got, std::get<fs::path>(want)) << path;
    }
  }
}

}  // namespace
