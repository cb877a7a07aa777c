// The run list with its entity tag and the run detail, served from both storage kinds
// over one fixture history, and the session gate every history route shares.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "analytics/history_fixture.h"
#include "analytics/run_routes.h"
#include "common/json_read.h"
#include "common/time_text.h"
#include "net/content_coding.h"
#include "storage/storage.h"

namespace {

using history_fixture::History;
using history_fixture::Served;

// The parameter picks the storage kind, true for sqlite. Both servers and the history are static,
// so they are made once and shared by the tests of both parameter values; those tests must
// therefore not store or remove runs. Tests that change the history make a Served of their own.
class RunRoutes : public ::testing::TestWithParam<bool> {
 public:
  static void SetUpTestSuite() {
    // Comes before the servers, whose constructors store these runs.
    history_ = new History(history_fixture::whole_seconds_now());
    files_ = new Served(*history_, false);
    sqlite_ = new Served(*history_, true);
  }
  static void TearDownTestSuite() {
    delete files_;
    delete sqlite_;
    delete history_;
  }
  const Served& served() const { return GetParam() ? *sqlite_ : *files_; }
  static const History& history() { return *history_; }

  static History* history_;
  static Served* files_;
  static Served* sqlite_;
};
History* RunRoutes::history_ = nullptr;
Served* RunRoutes::files_ = nullptr;
Served* RunRoutes::sqlite_ = nullptr;

// Usable just inside test bodies: history_ is null until SetUpTestSuite has run.
std::string id(std::size_t i) { return RunRoutes::history_->runs()[i].id; }

// The ids listed by a run-list body, in order.
std::vector<std::string> listed_ids(const std::string& body) {
  std::vector<std::string> ids;
  auto json = common::parse(body);
  // Returns the body as a single fake id, so the comparison in the caller fails and prints what
  // the server really sent.
  if (!json.ok() || !json->is_array()) return {"<not an array: " + body + ">"};
  for (const auto& s : *json) ids.push_back(s["id"].get<std::string>());
  return ids;
}

TEST_P(RunRoutes, ListFiltersAndTagsAsTheQueryAsks) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::string etag;
  };
  // The tag reads workflow, env, number of runs, id of the last run, then two digits for its HTML
  // and Allure reports; just run 4 has an HTML report, hence "10" or "00". An empty workflow
  // selects the runs without one, but an empty env means no filter. A workflow given twice counts
  // as not given. "__none__" and the empty workflow list the same run under different tags, and an
  // empty list leaves the id and the digits blank.
  const Case cases[] = {
      {"", {id(0), id(1), id(2), id(3), id(4)}, "W/\"all-all-5-" + id(4) + "-10\""},
      {"?workflow=wf-a", {id(0), id(1), id(2), id(4)}, "W/\"wf-a-all-4-" + id(4) + "-10\""},
      {"?workflow=__none__", {id(3)}, "W/\"__none__-all-1-" + id(3) + "-00\""},
      {"?workflow=", {id(3)}, "W/\"-all-1-" + id(3) + "-00\""},
      {"?workflow", {id(3)}, "W/\"-all-1-" + id(3) + "-00\""},
      {"?workflow=wf-a&workflow=x", {id(0), id(1), id(2), id(3), id(4)}, "W/\"all-all-5-" + id(4) + "-10\""},
      {"?env=staging", {id(2), id(4)}, "W/\"all-staging-2-" + id(4) + "-10\""},
      {"?env=__default__", {id(0), id(1), id(3)}, "W/\"all--3-" + id(3) + "-00\""},
      {"?env=", {id(0), id(1), id(2), id(3), id(4)}, "W/\"all-all-5-" + id(4) + "-10\""},
      {"?env=prod", {}, "W/\"all-prod-0--\""},
      {"?workflow=%C3%A9", {}, "W/\"\xC3\xA9-all-0--\""},
  };
  for (const Case& c : cases) {
    auto r = served().get("/api/runs" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(listed_ids(r.body), c.ids) << c.query;
    EXPECT_EQ(r.headers["etag"], c.etag) << c.query;
    EXPECT_EQ(r.headers["cache-control"], "private, no-cache") << c.query;
  }
}

TEST_P(RunRoutes, ListAnswersNotModifiedOnlyForTheSameTag) {
  auto first = served().get("/api/runs");
  const std::string tag = first.headers["etag"];
  auto again = served().get("/api/runs", "vera", {"-H", "If-None-Match: " + tag});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.headers["etag"], tag);
  EXPECT_EQ(again.headers["cache-control"], "private, no-cache");
  EXPECT_TRUE(again.body.empty());
  // Drops the leading W/ and leaves the quoted part.
  const std::string bare = tag.substr(2);
  // Just the exact tag earns a 304: a list holding it twice, a star, the tag without W/ and the
  // tag with extra bytes all get the full list.
  for (const std::string& other : {tag + ", " + tag, std::string("*"), bare, tag + "\xC3\xA9"}) {
    auto r = served().get("/api/runs", "vera", {"-H", "If-None-Match: " + other});
    EXPECT_EQ(r.status, 200) << other;
    EXPECT_EQ(listed_ids(r.body).size(), 5u) << other;
  }
}

TEST_P(RunRoutes, EveryQueryAnswersNotModifiedForItsOwnTag) {
  // Covers the tags with blank fields as well, including the one for an empty list, since these
  // must also survive the trip through a request header.
  for (const std::string q : {"", "?workflow=wf-a", "?workflow=__none__", "?workflow=", "?env=staging",
                              "?env=__default__", "?workflow=wf-a&env=staging", "?env=prod"}) {
    const std::string tag = served().get("/api/runs" + q).headers["etag"];
    auto again = served().get("/api/runs" + q, "vera", {"-H", "If-None-Match: " + tag});
    EXPECT_EQ(again.status, 304) << q;
    EXPECT_EQ(again.headers["etag"], tag) << q;
    EXPECT_TRUE(again.body.empty()) << q;
  }
}

TEST_P(RunRoutes, ControlBytesInTheTagAnswerAnInternalError) {
  // The filter value is copied into the tag, so these decoded bytes (newline, DEL and 0x01) would
  // end up in a response header. The answer is then a 500 without any tag.
  for (const std::string q : {"?workflow=a%0Ab", "?env=x%7F", "?env=%01"}) {
    auto r = served().get("/api/runs" + q);
    EXPECT_EQ(r.status, 500) << q;
    EXPECT_EQ(r.body, R"({"error":"Internal server error"})") << q;
    EXPECT_FALSE(r.headers.count("etag")) << q;
  }
  EXPECT_EQ(served().get("/api/runs?env=a%09b").status, 200);  // a tab may stand in a header
}

TEST_P(RunRoutes, DetailCarriesNoAttachments) {
  auto r = served().get("/api/runs/" + id(2));
  ASSERT_EQ(r.status, 200) << r.body;
  // A copy, because strip changes the suites in place and the history is shared with the other
  // tests.
  auto expected = history().runs()[2];
  report::without_attachments::strip(expected.report.suites);
  EXPECT_EQ(r.body, report::to_compact(expected));
  // The fixture gives every test result a screenshot, so this would also notice if strip itself
  // left attachments in the expected body.
  EXPECT_EQ(r.body.find("screenshot"), std::string::npos);
  EXPECT_NE(r.body.find("Error at /home/ci/tests/a.spec.ts:42:13"), std::string::npos);

  for (const std::string missing : {"2020-01-01_00-00-00", "..", "no%2Fsuch"}) {
    auto none = served().get("/api/runs/" + missing);
    EXPECT_EQ(none.status, 404) << missing;
    EXPECT_EQ(none.body, R"({"error":"Not found"})") << missing;
  }
}

TEST_P(RunRoutes, EveryHistoryRouteNeedsASessionInsideTheWhitelist) {
  const std::vector<std::string> paths = {"/api/runs", "/api/runs/" + id(0)};
  for (const std::string& path : paths) {
    auto none = served().get(path, "");
    EXPECT_EQ(none.status, 401) << path;
    EXPECT_EQ(none.body, R"({"error":"Unauthorized"})") << path;
    auto outside = served().get(path, "bea");
    EXPECT_EQ(outside.status, 403) << path;
    EXPECT_EQ(outside.body, R"({"error":"No access to this project."})") << path;
    EXPECT_EQ(served().get(path, "vera").status, 200) << path;
    // The superAdmin account lists no projects and still gets in, unlike the executor "bea".
    EXPECT_EQ(served().get(path, "sam").status, 200) << path;
  }
}

// The compressed list is the list compressed as every JSON answer is, with the same
// headers in the same order, and it follows the tag when a run is stored.
TEST(RunListCompressed, IsTheListCompressedAndFollowsItsTag) {
  for (const bool sqlite : {false, true}) {
    // A history and server for each storage kind, because the rounds below store runs and would
    // upset the counts of the shared ones.
    const History history(history_fixture::whole_seconds_now());
    const Served served(history, sqlite);
    const std::vector<std::string> gzip = {"-H", "Accept-Encoding: gzip"};
    // Removes the header names that compression may add; the remaining names must match in order.
    const auto without = [](std::vector<std::string> names) {
      std::erase_if(names, [](const std::string& n) { return n == "Content-Encoding" || n == "Vary"; });
      return names;
    };
    // The second round starts with the run stored by the first, so a compressed list kept from
    // before would show up as a wrong body.
    for (int round = 0; round < 2; ++round) {
      const auto plain = served.get("/api/runs");
      // Below this size the gzip checks would say nothing about the compressed list, so the test
      // stops here.
      ASSERT_GE(plain.body.size(), net::kCompressJsonFrom) << "the list is compressed only from that size";
      for (int ask = 0; ask < 2; ++ask) {  // made, then kept
        const auto packed = served.get("/api/runs", "vera", gzip);
        EXPECT_EQ(packed.status, 200);
        EXPECT_EQ(packed.headers.at("content-encoding"), "gzip");
        EXPECT_EQ(packed.headers.at("vary"), "Accept-Encoding");
        EXPECT_EQ(packed.headers.at("etag"), plain.headers.at("etag"));
        EXPECT_EQ(without(packed.header_names), without(plain.header_names));
        EXPECT_EQ(packed.body, net::gzip_json_body(plain.body).value_or(""))
            << "sqlite " << sqlite << ", round " << round;
      }
      // A newer run: another tag, and the compressed list made anew.
      report::SavedRun newer = history.runs().back();
      // One minute ahead in the first round and two in the second, so the new id differs from the
      // earlier ones and is later than all of them.
      const auto at = history_fixture::whole_seconds_now() + std::chrono::minutes(1 + round);
      newer.id = common::time_text::format_utc(at, "%Y-%m-%d_%H-%M-%S");
      newer.timestamp = common::time_text::rfc3339_utc(at);
      // Written by the test process straight into the report directory, so the server gets no
      // request that tells it of the change.
      auto storage = storage::create_storage(served.instance().report_dir(), sqlite);
      ASSERT_TRUE(storage.ok());
      ASSERT_TRUE((*storage)->persist_run(newer, std::nullopt).ok());
      EXPECT_NE(served.get("/api/runs").headers.at("etag"), plain.headers.at("etag"));
    }
  }
}

// Once the server knows the head of the list, the 304 comes as it came when the head was
// read, header for header; and a change another process makes to the stored runs (a run
// stored, one stored again later under its id, one pruned) ends every 304 to the old tag.
TEST(RunListFromMemory, AnswersAsBeforeAndNeverForAnOldTag) {
  const History history(history_fixture::whole_seconds_now());
  const Served served(history, true);
  auto storage = storage::create_storage(served.instance().report_dir(), true);
  ASSERT_TRUE(storage.ok());
  // Two answers may fall in different seconds, so the date line is left out before the rest is
  // compared.
  const auto lines_but_date = [](const test_support::HttpAnswer& a) {
    auto lines = a.header_lines;
    std::erase_if(lines, [](const auto& line) { return line.first == "date"; });
    return lines;
  };
  const auto later = [&](int minutes) { return history_fixture::whole_seconds_now() + std::chrono::minutes(minutes); };
  // The order matters, as each change builds on the one before: the number of runs goes from 5 to
  // 6, stays at 6, then returns to 5.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"a run stored",
       [&] {
         report::SavedRun newer = history.runs().back();
         newer.id = common::time_text::format_utc(later(1), "%Y-%m-%d_%H-%M-%S");
         newer.timestamp = common::time_text::rfc3339_utc(later(1));
         ASSERT_TRUE((*storage)->persist_run(newer, std::nullopt).ok());
       }},
      {"the oldest run stored again, now the newest",
       [&] {
         // Keeps its id and gets a new timestamp, so the number of runs does not show the change.
         report::SavedRun again = history.runs().front();
         again.timestamp = common::time_text::rfc3339_utc(later(2));
         ASSERT_TRUE((*storage)->persist_run(again, std::nullopt).ok());
       }},
      {"a run pruned",
       [&] {
         // The oldest left is 50 hours old, the next 26.
         auto pruned = (*storage)->prune(common::time_text::rfc3339_utc(later(-30 * 60)));
         // The cutoff is 30 hours ago, between those two. Run 0 was moved to the future by the
         // previous change; without that step it would be pruned as well and the count would be 2.
         ASSERT_TRUE(pruned.ok() && *pruned == 1u);
       }},
  };
  std::string tag = served.get("/api/runs").headers.at("etag");
  for (const auto& [what, change] : changes) {
    const auto read = served.get("/api/runs", "vera", {"-H", "If-None-Match: " + tag});  // reads the head
    // The same request again: the answer must not show whether the head was read or remembered.
    const auto known = served.get("/api/runs", "vera", {"-H", "If-None-Match: " + tag});
    EXPECT_EQ(read.status, 304) << what;
    EXPECT_EQ(known.status, 304) << what;
    EXPECT_EQ(lines_but_date(known), lines_but_date(read)) << what;
    EXPECT_EQ(known.header_names, read.header_names) << what;
    EXPECT_TRUE(known.body.empty()) << what;
    change();
    // Still sends the old tag, which must now bring the whole list and a new tag.
    const auto after = served.get("/api/runs", "vera", {"-H", "If-None-Match: " + tag});
    EXPECT_EQ(after.status, 200) << what;
    EXPECT_NE(after.headers.at("etag"), tag) << what;
    EXPECT_EQ(after.body, served.get("/api/runs").body) << what;
    // The next change needs the current tag, or its first request would already answer 200.
    tag = after.headers.at("etag");
  }
}

// The name generator ends the test names in "Files" or "Sqlite" instead of an index.
INSTANTIATE_TEST_SUITE_P(BothStorageKinds, RunRoutes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sqlite" : "Files"; });

TEST(RunListTag, FieldsOfTheTag) {
  // The first summary stays blank, which shows that id and report digits come from the last
  // element: "r2" and "01" for its Allure report.
  std::vector<report::RunSummary> list(2);
  list[1].id = "r2";
  list[1].has_allure_report = true;
  analytics::RunsQuery q;
  EXPECT_EQ(analytics::run_list_etag(q, {}), "W/\"all-all-0--\"");
  EXPECT_EQ(analytics::run_list_etag(q, list), "W/\"all-all-2-r2-01\"");
  q.workflow = "";
  q.env = "__default__";
  // Both filters stand for "without a value" here, so both fields are blank and the tag opens with
  // two dashes.
  EXPECT_EQ(analytics::run_list_etag(q, list), "W/\"--2-r2-01\"");
  // Tab, space and bytes above 0x7F fit a header value; newline and DEL do not.
  EXPECT_TRUE(analytics::fits_header_value("a\tb \xC3\xA9~"));
  EXPECT_FALSE(analytics::fits_header_value("a\nb"));
  EXPECT_FALSE(analytics::fits_header_value("\x7F"));
}

}  // namespace
