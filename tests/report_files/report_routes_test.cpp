// The report-file routes against the built executable, over both storage kinds: step
// views, the CSV export, activation and the time-limited serving of report files, and the
// download archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "analytics/history_fixture.h"
#include "common/json_read.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "net/http_test_support.h"
#include "storage/storage.h"
#include "support/accounts.h"
#include "support/instance.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using history_fixture::T;
using test_support::HttpAnswer;

// Sends real HTTP requests to two running servers, one with file storage and one with SQLite, and
// expects the same answers from both. Each server gets three runs written straight into its
// storage before it starts: one with steps, one with an Allure folder and one bare. The servers
// live for the whole suite, so an activation made in one test is still there in the next unless it
// is taken back.
constexpr const char* kRun = "2026-01-05_10-00-00";
constexpr const char* kAllureRun = "2026-01-04_10-00-00";
constexpr const char* kBareRun = "2026-01-03_10-00-00";

// Creates missing parent folders, and writes in binary mode so that the CSV and ZIP bodies saved
// through it stay byte for byte the same.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Cuts the compact JSON at its "stats" key and appends the given text instead, which allows counts
// that a typed report could not hold, such as 1.0 or -2. This relies on stats being the last
// member of the object, because everything after the cut is replaced by a single closing brace.
std::string step_results(const report::Report& report, const std::string& stats) {
  std::string text = report::to_compact(report);
  const auto at = text.find("\"stats\":");
  return text.substr(0, at) + "\"stats\":" + stats + "}";
}

// The parameter tells whether storage is SQLite and also serves as the index into served_, so each
// test runs once against each server.
class ReportRoutes : public ::testing::TestWithParam<bool> {
 public:
  static void SetUpTestSuite() {
    for (bool sqlite : {false, true}) served_[sqlite] = std::make_unique<Server>(sqlite);
  }
  static void TearDownTestSuite() {
    for (auto& s : served_) s.reset();
  }

  struct Server {
    // The work sits in a separate void method because the ASSERT macros return from the function
    // they are in, which a constructor does not allow.
    explicit Server(bool sqlite) { setup(sqlite); }
    void setup(bool sqlite) {
      config::RunnerConfig cfg;
      cfg.projects = {{.name = "shop", .path = inst.path().string(), .port = 1}};
      // vera may see the project under test; otto has a valid account but only for another
      // project, which gives the refusal for a signed-in user.
      cfg.users = {test_support::account("vera", "viewer", std::vector<std::string>{"shop"}),
                   test_support::account("otto", "executor", std::vector<std::string>{"other"})};
      cfg.storage = sqlite ? config::StorageBackend::kSqlite : config::StorageBackend::kFiles;
      inst.save(cfg);
      auto doc = config::settings().load_velmora_in(inst.path(), inst.path());
      // The export fills its TestCaseID column from tags with this prefix; the run below has two
      // such tags and one without it.
      doc.project_settings.testcase_id_prefix = "TC-";
      ASSERT_TRUE(config::settings().save_velmora_in(inst.path(), inst.path(), doc).ok());

      // The test writes through its own storage object, so the kind chosen here has to match
      // cfg.storage, or the server would look for the runs in the other backend.
      auto storage = storage::create_storage(inst.report_dir(), sqlite);
      ASSERT_TRUE(storage.ok());
      report::SavedRun run;
      run.id = kRun;
      run.timestamp = "2026-01-05T10:00:00+00:00";
      run.workflow = "smoke";
      run.workflow_name = "Smoke";
      run.report = history_fixture::make_report({{"own.spec.ts", "own", "chromium", "expected", 5}});
      // The third step names a folder outside the report. It stays in the step list, but no
      // results are read for it.
      const std::vector<storage::StepInfo> steps = {
          {1, "chromium", true, "step-1"}, {2, "firefox", false, "step-2"}, {3, "webkit", false, "../escape"}};
      ASSERT_TRUE((*storage)->persist_run(run, steps).ok());
      auto one =
          history_fixture::make_report({{"a.spec.ts", "=adds", "chromium", "expected", 1200.4},
                                        {"a.spec.ts", "fails", "chromium", "unexpected", 300, "Error: one\n   at x"}});
      one.suites[0].suites->at(0).specs[0].tags = {"TC-12", "smoke", "TC-7"};
      const fs::path html = inst.report_dir() / kRun / "html-report";
      write(html / "step-1" / "results.json",
            step_results(one, R"({"startTime":"","duration":1500,"expected":1,"unexpected":1,"flaky":0,"skipped":0})"));
      // Counts the report reader refuses: the steps route still shows them, coerced.
      write(html / "step-2" / "results.json",
            step_results(one, R"({"expected":3,"unexpected":1.0,"flaky":-2,"duration":1500})"));
      write(html / "step-1" / "index.html", "<html>step one</html>");
      // The same file name at a step's root and one level deeper, because only the first may be
      // fetched without a session.
      write(html / "step-1" / "manifest.webmanifest", "{}");
      write(html / "step-1" / "deep" / "manifest.webmanifest", "{}");
      write(html / "index.html", "<html>report</html>");
      write(html / "data" / "test.json", "{\"a\":1}");
      write(inst.report_dir() / kRun / "run-secret.txt", "outside");
      // The link lies inside the report while its target is beside it, in the run folder. Serving
      // must refuse it and the archive must leave it out.
      fs::create_symlink(inst.report_dir() / kRun / "run-secret.txt", html / "link.txt");

      // Copied from the first run, so it keeps workflow "smoke" and the report of its own, but it
      // is stored without steps. Its empty workflow name differs from the bare run's absent one:
      // the empty one is shown as it is, the absent one falls back to the workflow.
      report::SavedRun allure = run;
      allure.id = kAllureRun;
      allure.workflow_name = "";
      ASSERT_TRUE((*storage)->persist_run(allure, std::nullopt).ok());
      // Both report kinds exist for this run, so activation has to choose between them.
      write(inst.report_dir() / kAllureRun / "allure-report" / "index.html", "<html>allure</html>");
      write(inst.report_dir() / kAllureRun / "html-report" / "index.html", "<html>html</html>");

      report::SavedRun bare = run;
      bare.id = kBareRun;
      bare.workflow_name = std::nullopt;
      ASSERT_TRUE((*storage)->persist_run(bare, std::nullopt).ok());

      // Started last, once the settings, runs and report files are all on disk.
      server = std::make_unique<test_support::ServerProcess>(inst.path(), inst.serve_args());
    }
    // An empty user sends no cookie at all, which stands for a visitor without a session.
    HttpAnswer call(const std::string& method, const std::string& path, const std::string& user = "vera") const {
      std::vector<std::string> args = {"-X", method};
      if (!user.empty()) args.insert(args.end(), {"-H", inst.cookie(user)});
      args.push_back(server->url(path));
      return test_support::curl(args);
    }
    test_support::Instance inst;
    std::unique_ptr<test_support::ServerProcess> server;
  };

  const Server& s() const { return *served_[GetParam()]; }
  static std::unique_ptr<Server> served_[2];
};
std::unique_ptr<ReportRoutes::Server> ReportRoutes::served_[2];

TEST_P(ReportRoutes, EveryRouteChecksTheSessionAndTheProject) {
  for (const std::string& path :
       std::vector<std::string>{"/api/reports/active", std::string("/api/reports/") + kRun + "/steps",
                                std::string("/api/reports/") + kRun + "/export.csv",
                                std::string("/api/reports/") + kRun + "/files/index.html"}) {
    // Without a session the answer is 401; with one, the project check comes next and refuses
    // otto.
    EXPECT_EQ(s().call("GET", path, "").status, 401) << path;
    EXPECT_EQ(s().call("GET", path, "otto").body, R"({"error":"No access to this project."})") << path;
  }
}

TEST_P(ReportRoutes, StepsCarryTheirCountsAndTestsByIndex) {
  const auto steps = s().call("GET", std::string("/api/reports/") + kRun + "/steps");
  // Step 2 shows the coercion: 3 stays, while 1.0, -2 and the absent skipped count all become 0.
  // Step 3 has no stats member, since its folder name is refused.
  EXPECT_EQ(steps.body, R"([{"index":1,"project":"chromium","success":true,"dir":"step-1",)"
                        R"("stats":{"expected":1,"unexpected":1,"flaky":0,"skipped":0,"duration":1500.0}},)"
                        R"({"index":2,"project":"firefox","success":false,"dir":"step-2",)"
                        R"("stats":{"expected":3,"unexpected":0,"flaky":0,"skipped":0,"duration":1500.0}},)"
                        R"({"index":3,"project":"webkit","success":false,"dir":"../escape"}])");
  EXPECT_EQ(s().call("GET", "/api/reports/2020-01-01_00-00-00/steps").body, "[]");

  const std::string base = std::string("/api/reports/") + kRun + "/steps/";
  // The index is read leniently: a leading space or plus sign and trailing letters are accepted,
  // so "1abc" means step 1. Text without a number is invalid, and -1 is a number that no step has.
  // 4294967297 is 2^32 + 1, which would become 1 if cut to 32 bits and wrongly return step 1.
  // Steps 2 and 3 exist but have no readable results, hence the empty lists.
  const std::pair<std::string, std::string> cases[] = {
      {"1", "two rows"},
      {"%201", "two rows"},
      {"+1", "two rows"},
      {"1abc", "two rows"},
      {"2", "[]"},
      {"3", "[]"},
      {"abc", R"({"error":"Invalid step index"})"},
      {"-1", R"({"error":"Step not found"})"},
      {"4294967297", R"({"error":"Step not found"})"},
  };
  for (const auto& [index, want] : cases) {
    const auto got = s().call("GET", base + index + "/tests");
    if (want == "two rows") {
      auto rows = common::parse(got.body);
      ASSERT_TRUE(rows.ok() && rows->is_array()) << got.body;
      ASSERT_EQ(rows->size(), 2u) << index;
      EXPECT_EQ((*rows)[0]["title"], "=adds");
      EXPECT_EQ((*rows)[0]["duration_ms"], 1200);
      EXPECT_EQ((*rows)[1]["errors"][0], "Error: one\n   at x");
    } else {
      EXPECT_EQ(got.body, want) << index;
    }
  }
}

TEST_P(ReportRoutes, CsvOpensInPythonWithItsHeaderBomAndCrlf) {
  const auto got = s().call("GET", std::string("/api/reports/") + kRun + "/export.csv");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.at("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(got.headers.at("content-disposition"), std::string("attachment; filename=\"") + kRun + "_results.csv\"");
  ASSERT_TRUE(got.body.starts_with("\xEF\xBB\xBFRun ID,Workflow,Step,"));
  test_support::TempDir dir;
  write(dir.path() / "r.csv", got.body);
  // Python's csv module acts as an independent reader. The script first requires that each LF in
  // the raw bytes follows a CR, cells included, and then prints the rows as JSON for the checks
  // below.
  const auto parsed =
      test_support::run_command({"python3", "-c",
                                 "import csv,sys,json\n"
                                 "raw=open(sys.argv[1],'rb').read()\n"
                                 "assert raw.count(b'\\r\\n')==raw.count(b'\\n'), 'bare LF'\n"
                                 "rows=list(csv.reader(open(sys.argv[1],encoding='utf-8-sig',newline='')))\n"
                                 "print(json.dumps(rows))",
                                 (dir.path() / "r.csv").string()});
  ASSERT_EQ(parsed.status, 0) << parsed.out;
  auto rows = common::parse(parsed.out);
  ASSERT_TRUE(rows.ok());
  // The header and the two tests of step 1; the other steps add no rows.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(
      (*rows)[0].dump(),
      R"x(["Run ID","Workflow","Step","Project","Suite","Title","Status","TestCaseID","Duration (ms)","Tags","File","Errors"])x");
  // The title carries the apostrophe of the formula guard, 1200.4 ms is written as 1200, and only
  // the tags with the prefix reach the TestCaseID column.
  EXPECT_EQ(
      (*rows)[1].dump(),
      std::string(R"([")") + kRun +
          R"(","Smoke","1: chromium","chromium","Cart","'=adds","expected","TC-12, TC-7","1200","TC-12, smoke, TC-7","a.spec.ts",""])");
  // The line break and indentation of the error are folded into one space, so the message stays on
  // one line.
  EXPECT_EQ((*rows)[2][11], "Error: one at x");

  // No step rows: the run's own report, with empty Step cells; "" workflow name wins.
  const auto own = s().call("GET", std::string("/api/reports/") + kAllureRun + "/export.csv");
  EXPECT_NE(own.body.find("\r\n" + std::string(kAllureRun) + ",,,chromium,Cart,own,expected,,5,,own.spec.ts,\r\n"),
            std::string::npos)
      << own.body;
  // This run has no workflow name, so the workflow itself fills the cell, followed by the empty
  // Step cell.
  EXPECT_NE(s().call("GET", std::string("/api/reports/") + kBareRun + "/export.csv").body.find(",smoke,,"),
            std::string::npos);
  EXPECT_EQ(s().call("GET", "/api/reports/2020-01-01_00-00-00/export.csv").body, R"({"error":"Run not found"})");
}

TEST_P(ReportRoutes, ActivationOpensReportFilesInsideTheirFolderOnly) {
  const std::string files = std::string("/api/reports/") + kRun + "/files/";
  // The file exists and vera may see the project, yet it stays closed until the report is
  // activated.
  EXPECT_EQ(s().call("GET", files + "index.html").status, 403);
  EXPECT_EQ(s().call("POST", "/api/reports/2020-01-01_00-00-00/activate").body,
            R"({"success":false,"message":"Report not found.","url":null,"remaining_secs":null})");
  // The link leads to the page of step 1, even though the report folder has an index.html of its
  // own.
  EXPECT_EQ(s().call("POST", std::string("/api/reports/") + kRun + "/activate").body,
            std::string(R"({"success":true,"message":"Activated for 5 min.","url":"/api/reports/)") + kRun +
                R"(/files/step-1/index.html","remaining_secs":300})");
  EXPECT_EQ(s().call("POST", std::string("/api/reports/") + kRun + "/activate").body,
            std::string(R"({"success":true,"message":"Timer refreshed.","url":"/api/reports/)") + kRun +
                R"(/files/step-1/index.html","remaining_secs":300})");
  // With both folders present, the Allure report is the one that gets linked.
  EXPECT_NE(s().call("POST", std::string("/api/reports/") + kAllureRun + "/activate").body.find("/allure/index.html"),
            std::string::npos);

  const auto page = s().call("GET", files + "index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>report</html>");
  EXPECT_EQ(page.headers.at("cache-control"), "public, max-age=0");
  EXPECT_EQ(page.headers.at("x-content-type-options"), "nosniff");
  EXPECT_TRUE(page.headers.at("content-security-policy").starts_with("sandbox allow-scripts"));
  EXPECT_EQ(s().call("GET", files + "data/test.json").headers.at("content-type").substr(0, 16), "application/json");

  // Percent-encoded forms are treated like plain ones: a path that leaves the folder gives 403,
  // whether by ".." or through the link. An encoded leading slash is looked up inside the folder
  // and not found. The step folder exists but is not a file, so it gives 404 as well.
  const std::pair<std::string, int> paths[] = {
      {"a/../index.html", 200},        {"./index.html", 200},
      {"..%2Frun-secret.txt", 403},    {"%2e%2e/run-secret.txt", 403},
      {"a/../../run-secret.txt", 403}, {"link.txt", 403},
      {"%2Fetc%2Fpasswd", 404},        {"index.html%00.png", 404},
      {"nothing.html", 404},           {"step-1", 404},
  };
  for (const auto& [path, status] : paths) EXPECT_EQ(s().call("GET", files + path).status, status) << path;

  // A manifest is fetched without credentials, but only at the report or a step root.
  EXPECT_EQ(s().call("GET", files + "step-1/manifest.webmanifest", "").status, 200);
  EXPECT_EQ(s().call("GET", files + "step-1/deep/manifest.webmanifest", "").status, 401);
  EXPECT_EQ(s().call("GET", files + "step-1/index.html", "").status, 401);

  // The run id itself decodes to "../" here and must not lead out of the run folder.
  EXPECT_EQ(s().call("GET", "/api/reports/..%2F/files/index.html").status, 404);
  // The number is left out of the comparison because real time passes on this server and the
  // remaining seconds may already have dropped.
  EXPECT_NE(
      s().call("GET", "/api/reports/active").body.find(std::string(R"({"id":")") + kRun + R"(","remaining_secs":)"),
      std::string::npos);
  // Also resets the shared server: the download test begins by expecting 403 for this same run.
  EXPECT_EQ(s().call("POST", std::string("/api/reports/") + kRun + "/deactivate").body,
            R"({"success":true,"message":"Deactivated.","url":null,"remaining_secs":null})");
  EXPECT_EQ(s().call("GET", files + "index.html").status, 403);
}

TEST_P(ReportRoutes, DownloadsAnActiveReportFolderAsZip) {
  const std::string base = std::string("/api/reports/") + kRun + "/download";
  EXPECT_EQ(s().call("GET", base).status, 403);
  ASSERT_EQ(s().call("POST", std::string("/api/reports/") + kRun + "/activate").status, 200);
  struct Case {
    std::string query;
    int status;
    std::string name;
    std::vector<std::string> entries;
  };
  // An empty dir means the whole report, just like no dir. The run has no Allure folder, so asking
  // for that kind gives 404. A dir that climbs out gives 403, while one with a leading slash is
  // searched inside the report and not found, and a file is not accepted as a folder. The entries
  // are names that must be present, not the full content.
  const Case cases[] = {
      {"", 200, "report", {"data/test.json", "index.html", "step-1/deep/manifest.webmanifest"}},
      {"?dir=step-1",
       200,
       "step-1",
       {"deep/manifest.webmanifest", "index.html", "manifest.webmanifest", "results.json"}},
      {"?report=html&dir=", 200, "report", {"index.html"}},
      {"?report=allure", 404, "", {}},
      {"?dir=..%2Fallure-report", 403, "", {}},
      {"?dir=%2Fetc", 404, "", {}},
      {"?dir=index.html", 404, "", {}},
  };
  test_support::TempDir dir;
  for (const Case& c : cases) {
    const auto got = s().call("GET", base + c.query);
    ASSERT_EQ(got.status, c.status) << c.query << " " << got.body;
    if (c.status != 200) continue;
    EXPECT_EQ(got.headers.at("content-type"), "application/zip");
    // The archive is named after the run and the chosen folder, or "report" for the whole of it.
    EXPECT_EQ(got.headers.at("content-disposition"),
              std::string("attachment; filename=\"") + kRun + "_" + c.name + ".zip\"");
    write(dir.path() / "a.zip", got.body);
    const auto listed = test_support::run_command(
        {"python3", "-c", "import zipfile,sys\nprint('\\n'.join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))",
         (dir.path() / "a.zip").string()});
    ASSERT_EQ(listed.status, 0);
    // Names are matched with their line end, which print also adds after the last one, so a longer
    // name that merely starts the same does not count.
    for (const auto& entry : c.entries) EXPECT_NE(listed.out.find(entry + "\n"), std::string::npos) << c.query << entry;
    // A link to a file outside the report is never packed.
    EXPECT_EQ(listed.out.find("link.txt"), std::string::npos);
    // A second reader, unzip, must accept the archive too.
    EXPECT_EQ(test_support::run_command({"unzip", "-l", (dir.path() / "a.zip").string()}).status, 0);
  }
}

// The generator gives the two instances readable names, so a failure shows which storage kind it
// belongs to.
INSTANTIATE_TEST_SUITE_P(BothStorages, ReportRoutes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sqlite" : "Files"; });

}  // namespace
