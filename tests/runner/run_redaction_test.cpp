#include "runner/run_redaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>

#include "common/base64.h"
#include "common/json.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// A quote and a backslash: only the decoded text of a JSON document holds it as written.
const std::string kSecret = "pa\"ss\\word-77";

secrets::Redactor redactor() {
  secrets::Redactor r;
  r.hide(kSecret);
  return r;
}

std::string mask_of(const secrets::Redactor& r) { return r.rules().front().second; }

// A zip archive of (name, content) entries, and the entries of one, through libzip.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  zip_source_keep(src);
  for (const auto& [name, content] : entries) {
    zip_file_add(za, name.c_str(), zip_source_buffer(za, content.data(), content.size(), 0), 0);
  }
  EXPECT_EQ(zip_close(za), 0);
  zip_stat_t st;
  zip_source_stat(src, &st);
  std::string out(st.size, '\0');
  zip_source_open(src);
  zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

std::map<std::string, std::string> zip_entries(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  std::map<std::string, std::string> out;
  if (za == nullptr) {
    ADD_FAILURE() << "not a zip archive";
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    out[st.name] = content;
  }
  zip_discard(za);
  return out;
}

std::string json_of(const std::string& text) { return common::Json(text).dump(); }

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One file named `name` holding `bytes`, sealed in a run folder of its own: what it holds
// then, nothing when the seal left it as it was.
std::optional<std::string> sealed(const secrets::Redactor& r, const std::string& name, const std::string& bytes) {
  TempDir run;
  write_file(run / name, bytes);
  EXPECT_EQ(runner::seal_run_folder(r, run.path()), std::vector<std::string>{}) << name;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(run.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "the seal leaves no file of its own";
  std::string after = read_bytes(run / name);
  if (after == bytes) return std::nullopt;
  return after;
}

TEST(RunRedaction, FilesAreMaskedOnTheirDecodedTextsAndStayReadable) {
  const auto r = redactor();
  const std::string mask = mask_of(r);
  const std::string doc =
      "{\n  \"message\": " + json_of("token " + kSecret + " refused") + ",\n  \"n\": 3,\n  \"ok\": true\n}";
  const std::string page_head =
      "<html><body>" + kSecret + "<template id=\"playwrightReportBase64\">data:application/zip;base64,";
  const std::string page =
      page_head +
      common::base64::encode(make_zip({{"report.json", doc}, {"logo.png", std::string("\x89PNG\0\0", 6)}})) +
      "</template></body></html>";

  // The JSON document: parses, same values, the secret masked.
  const auto json = sealed(r, "results.json", doc);
  ASSERT_TRUE(json);
  const auto parsed = common::Json::parse(*json);
  EXPECT_EQ(parsed["message"], "token " + mask + " refused");
  EXPECT_EQ(parsed["n"], 3);

  // Text, HTML page with its embedded report data, and a zip archive.
  EXPECT_EQ(sealed(r, "error-context.md", "# " + kSecret + "\n"), "# " + mask + "\n");
  const auto masked_page = sealed(r, "index.html", page);
  ASSERT_TRUE(masked_page);
  ASSERT_TRUE(masked_page->starts_with("<html><body>" + mask + "<template"));
  const std::size_t at = masked_page->find("base64,") + 7;
  const auto data = common::base64::decode_strict(masked_page->substr(at, masked_page->find("</template>") - at));
  ASSERT_TRUE(data);
  auto entries = zip_entries(*data);
  EXPECT_EQ(common::Json::parse(entries["report.json"])["message"], "token " + mask + " refused");
  EXPECT_EQ(entries["logo.png"], std::string("\x89PNG\0\0", 6));
  const auto archive = sealed(r, "trace.zip", make_zip({{"0-trace.trace", "x " + kSecret}}));
  ASSERT_TRUE(archive);
  EXPECT_EQ(zip_entries(*archive)["0-trace.trace"], "x " + mask);

  // Nothing to mask, binary content, and a name that is not JSON: left as they are.
  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"results.json", "{\"message\": \"fine\"}"},
                                                        {"shot.png", std::string("\x89PNG\0", 5) + kSecret},
                                                        {"broken.json", "{\"a\": "},
                                                        {"index.html", page_head + "not base64!</template>"}}) {
    const auto out = sealed(r, name, bytes);
    if (name == "index.html") {
      // The page text is still masked; the data it cannot read stays as it was.
      ASSERT_TRUE(out) << name;
      EXPECT_NE(out->find("not base64!</template>"), std::string::npos);
    } else {
      EXPECT_EQ(out, std::nullopt) << name;
    }
  }
}

TEST(RunRedaction, TheReportTreeIsMaskedInItsTextsAndKeepsItsShape) {
  const auto r = redactor();
  const std::string mask = mask_of(r);
  report::Report rep;
  rep.stats.unexpected = 1;
  report::Suite suite;
  suite.title = "suite " + kSecret;
  suite.file = "file.spec.js";
  report::Spec spec;
  spec.title = "uses " + kSecret;
  spec.tags = {report::Text("@" + kSecret)};
  report::Test test;
  test.status = "unexpected";
  test.projectName = "chromium";
  report::TestResult result;
  result.status = "failed";
  result.errors = {{report::Text("Error: token is " + kSecret + "\n    at stack")}};
  result.attachments = {
      {"stdout", "text/plain", std::nullopt, report::Text(common::base64::encode("printed " + kSecret))},
      {"shot", "image/png", report::Text("/a/" + kSecret + ".png"),
       report::Text(common::base64::encode(std::string("\x89PNG\0", 5) + kSecret))}};
  test.results = {result};
  spec.tests = {test};
  suite.specs = {spec};
  suite.suites = report::List<report::Suite>{suite};
  rep.suites = {suite};
  const report::Report before = rep;

  runner::redact_report(r, rep);
  for (const auto* s : {&rep.suites[0], &(*rep.suites[0].suites)[0]}) {
    EXPECT_EQ(s->title, "suite " + mask);
    const auto& sp = s->specs[0];
    EXPECT_EQ(sp.title, "uses " + mask);
    EXPECT_EQ(sp.tags[0], "@" + mask);
    const auto& res = sp.tests[0].results[0];
    EXPECT_EQ(res.errors[0].message, "Error: token is " + mask + "\n    at stack");
    EXPECT_EQ(common::base64::decode_strict(*res.attachments[0].body), "printed " + mask);
    // A path still names its file; a binary body is not text to mask.
    EXPECT_EQ(res.attachments[1].path, before.suites[0].specs[0].tests[0].results[0].attachments[1].path);
    EXPECT_EQ(res.attachments[1].body, before.suites[0].specs[0].tests[0].results[0].attachments[1].body);
    EXPECT_EQ(sp.tests[0].status, "unexpected");
  }
  EXPECT_EQ(rep.stats, before.stats);
}

TEST(RunRedaction, SealingMasksEveryFileBelowTheFolderAndClosesItToOthers) {
  TempDir outside;
  write_file(outside / "kept.txt", kSecret);
  TempDir run;
  fs::create_directories(run / "html-report" / "step-1-chromium");
  write_file(run / "html-report" / "step-1-chromium" / "results.json", "{\"m\": " + json_of(kSecret) + "}");
  write_file(run / "log.txt", "said " + kSecret);
  fs::create_symlink(outside / "kept.txt", run / "link.txt");
  ::chmod((run / "log.txt").c_str(), 0644);
  ::chmod((run / "html-report").c_str(), 0755);

  const auto r = redactor();
  runner::seal_run_folder(r, run.path());

  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(run / "log.txt"), "said " + mask_of(r));
  EXPECT_EQ(common::Json::parse(read(run / "html-report" / "step-1-chromium" / "results.json"))["m"], mask_of(r));
  EXPECT_EQ(read(outside / "kept.txt"), kSecret);  // a link is not followed
  for (const auto& [path, mode] :
       std::vector<std::pair<fs::path, unsigned>>{{run.path(), 0700},
                                                  {run / "html-report", 0700},
                                                  {run / "log.txt", 0600},
                                                  {run / "html-report" / "step-1-chromium" / "results.json", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

}  // namespace

namespace {

using namespace std::string_literals;

// Bytes that are not UTF-8 before the secret and a NUL after it: no text decoder reads
// them, the secret's bytes stand there all the same.
const std::string kRaw = "\xff" + kSecret + "\0 end"s;
const std::string kPng = "\x89PNG\r\n\x1a\n"s + kSecret;

TEST(RunRedaction, ASecretIsMaskedOnItsBytesWhateverElseTheBodyHolds) {
  const auto r = redactor();
  const std::string masked_raw = "\xff" + mask_of(r) + "\0 end"s;

  // A trace archive of the HTML report: the attachment entry masked, the picture kept.
  const auto trace = sealed(r, "3f2a.zip", make_zip({{"attachments/3f2a", kRaw}, {"resources/page.png", kPng}}));
  ASSERT_TRUE(trace);
  auto entries = zip_entries(*trace);
  EXPECT_EQ(entries["attachments/3f2a"], masked_raw);
  EXPECT_EQ(entries["resources/page.png"], kPng);
  // Files of the folder, one of them named as an archive that is none.
  EXPECT_EQ(sealed(r, "attachment-1.bin", kRaw), masked_raw);
  EXPECT_EQ(sealed(r, "named.zip", kRaw), masked_raw);
  EXPECT_EQ(sealed(r, "shot.png", kPng), std::nullopt);

  // Base64 bodies, in a results file and in the report tree, on the bytes they decode to;
  // the secret stands one byte in, where its own base64 form is not found.
  common::Json doc = {{"attachments",
                       {{{"name", "raw"}, {"contentType", "text/plain"}, {"body", common::base64::encode(kRaw)}},
                        {{"name", "shot"}, {"contentType", "image/png"}, {"body", common::base64::encode(kPng)}}}}};
  const auto json = sealed(r, "results.json", doc.dump());
  ASSERT_TRUE(json);
  const auto parsed = common::Json::parse(*json);
  EXPECT_EQ(common::base64::decode_strict(parsed["attachments"][0]["body"].get<std::string>()), masked_raw);
  EXPECT_EQ(parsed["attachments"][1], doc["attachments"][1]);

  report::Report rep;
  report::TestResult result;
  result.attachments = {{"raw", "text/plain", std::nullopt, report::Text(common::base64::encode(kRaw))}};
  rep.suites = {report::Suite{}};
  rep.suites[0].specs = {report::Spec{}};
  rep.suites[0].specs[0].tests = {report::Test{}};
  rep.suites[0].specs[0].tests[0].results = {result};
  runner::redact_report(r, rep);
  EXPECT_EQ(common::base64::decode_strict(*rep.suites[0].specs[0].tests[0].results[0].attachments[0].body), masked_raw);
}

// Archives inside archives are unpacked under one budget: what fits is masked, an entry
// past the budget or an archive nested too deep is removed and named for the run log,
// and the budget left after a removal still serves the entries after it.
TEST(RunRedaction, ArchivesAreSealedWithinABudgetAndWhatCannotBeScannedIsRemoved) {
  const auto r = redactor();
  const std::string mask = mask_of(r);
  const std::string big = std::string(600'000, 'x') + kSecret;
  const std::string deep = make_zip({{"deeper.zip", make_zip({{"d.txt", kSecret}})}});
  const std::string inner = make_zip({{"big-1.txt", big},
                                      {"big-2.txt", big},
                                      {"pic.png", kPng},
                                      {"deep.zip", deep},
                                      {"z-after.txt", "after " + kSecret}});
  TempDir run;
  write_file(run / "outer.zip", make_zip({{"a.txt", kRaw}, {"inner.zip", inner}}));
  // Read a piece at a time: a secret across the end of the first piece.
  write_file(run / "long.log", std::string((1 << 20) - 3, 'y') + kSecret);

  runner::SealLimits limits;
  limits.floor_bytes = 1 << 20;
  limits.folder_factor = 0;
  const auto lines = runner::seal_run_folder(r, run.path(), limits);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Sealing the run folder: removed outer.zip/inner.zip/big-2.txt (past the 1 MiB of archive "
                       "content one run's folder may unpack)",
                       "Sealing the run folder: removed outer.zip/inner.zip/deep.zip/deeper.zip (an archive nested "
                       "deeper than 3 archives)"}));

  auto outer = zip_entries(read_bytes(run / "outer.zip"));
  EXPECT_EQ(outer["a.txt"], "\xff" + mask + "\0 end"s);
  auto unpacked = zip_entries(outer["inner.zip"]);
  EXPECT_EQ(unpacked.size(), 4u);
  EXPECT_EQ(unpacked["big-1.txt"], std::string(600'000, 'x') + mask);
  EXPECT_EQ(unpacked.count("big-2.txt"), 0u);
  EXPECT_EQ(unpacked["pic.png"], kPng);
  EXPECT_EQ(unpacked["z-after.txt"], "after " + mask);
  EXPECT_TRUE(zip_entries(unpacked["deep.zip"]).empty());
  EXPECT_EQ(read_bytes(run / "long.log"), std::string((1 << 20) - 3, 'y') + mask);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(run.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);
}

}  // namespace
