// The run, queue and schedule routes over HTTP against the built server: their refusals
// in order, the role and workflow rules, and the answers of a dashboard with no run.
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/run_state.h"
#include "net/http_test_support.h"
#include "support/accounts.h"
#include "support/instance.h"

namespace {

namespace fs = std::filesystem;
using test_support::curl;
using test_support::ServerProcess;

// GoogleTest builds a new fixture for each test, so each one gets its own instance folder and
// server process, and changes to the queue or schedules in one test cannot reach another.
class RunRoutes : public ::testing::Test {
 protected:
  // Settings and queue are written before the server process is started, so both are already on
  // disk when it comes up. A failed ASSERT here ends SetUp and GoogleTest then skips the test
  // body.
  void SetUp() override {
    config::RunnerConfig cfg;
    auto eve = test_support::account("eve", "executor");
    // Only eve carries a workflow list. ed has the same role without one, and the tests rely on
    // the difference: eve is refused for B, while ed may act on it.
    eve.workflows = std::vector<std::string>{"A"};
    cfg.users = {test_support::account("sam", "superAdmin"), test_support::account("vic", "viewer"), eve,
                 test_support::account("ed", "executor")};
    inst_.save(cfg);
    config::Velmora doc;
    config::Workflow a;
    a.id = "A";
    a.name = "A";
    a.enabled = true;
    // A copy of A in which only the id and the enabled flag differ, so a refusal to run it comes
    // from those two.
    config::Workflow off = a;
    off.id = "off";
    off.enabled = false;
    doc.workflows = {a, off};
    // With env files switched off, a run that names "staging" is refused with 400.
    doc.project_settings.env_files = "disabled";
    ASSERT_TRUE(config::settings().save_velmora_in(inst_.path(), inst_.path(), doc).ok());
    fs::create_directories(inst_.report_dir());
    // The four entries cover separate cases: a stored status of "running", a workflow outside
    // eve's list, no workflow at all, and an id used twice. The stream is a temporary, so the file
    // is flushed and closed at the end of this statement, before the server starts.
    std::ofstream(inst_.report_dir() / "queue.json")
        << R"([{"id":"q1","workflow":"A","status":"running"},{"id":"q2","workflow":"B"},{"id":"q3"},{"id":"q2"}])";
    server_ = std::make_unique<ServerProcess>(inst_.path(), inst_.serve_args());
    ASSERT_NE(server_->port(), 0) << server_->startup();
  }

  // An empty who sends no cookie, which makes the request anonymous. A missing body sends neither
  // the JSON content type nor any data, which is not the same as passing an empty string.
  test_support::HttpAnswer call(const std::string& who, const std::string& method, const std::string& path,
                                std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> args = {"-X", method};
    if (!who.empty()) args.insert(args.end(), {"-H", inst_.cookie(who)});
    if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", *body});
    args.push_back(server_->url(path));
    return curl(args);
  }

  test_support::Instance inst_;
  // Declared after inst_, so it is destroyed first, while the instance whose path the server was
  // started with still exists.
  std::unique_ptr<ServerProcess> server_;
};

// Both arguments go into the text unescaped. env must already be JSON, such as "\"x\"" with its
// quotes or the bare word null, and error must hold no quotes or backslashes.
std::string refused(std::string_view env, std::string_view error) {
  return R"({"status":"error","env":)" + std::string(env) +
         R"(,"elapsed_secs":null,"run_id":null,"success":null,"log":null,"error":")" + std::string(error) + "\"}";
}

TEST_F(RunRoutes, RunStartRefusalsInTheirOrder) {
  struct Case {
    std::string who;
    std::optional<std::string> body;
    int status;
    // Left empty when only the status is to be checked.
    std::string answer;
  };
  // Rows that break two rules show which check wins. The anonymous 415 and 400 rows show that the
  // body is judged before the login, and eve's row with workflow B and env "x" gets the workflow
  // refusal, not the env file one. The last two rows are refusals that still answer 200, so there
  // the error is only in the body.
  const Case cases[] = {
      {"", std::nullopt, 415, R"({"error":"Expected a JSON request body."})"},
      {"", "[1]", 400, R"({"error":"The request body must be a JSON object."})"},
      {"sam", R"({"env":5})", 422, ""},
      {"", "{}", 401, R"({"error":"Unauthorized"})"},
      {"vic", "{}", 403, R"({"error":"Forbidden"})"},
      {"eve", R"({"workflow":"B","env":"x"})", 403, refused("\"x\"", "You are not allowed to run this workflow.")},
      {"eve", R"({"config":"c.config.ts"})", 403, refused("null", "You are not allowed to run this workflow.")},
      {"ed", R"({"workflow":"A","env":"staging"})", 400,
       refused("\"staging\"", "This project has env files switched off, so an env file cannot be selected.")},
      {"ed", R"({"workflow":"off","env":".env_blank"})", 200,
       refused("\".env_blank\"", "Workflow not found or disabled.")},
      {"ed", R"({"workflow":"","config":""})", 200, refused("null", "Config file is required.")},
  };
  for (const auto& c : cases) {
    auto a = call(c.who, "POST", "/api/run", c.body);
    EXPECT_EQ(a.status, c.status) << c.who << " " << c.body.value_or("-") << " " << a.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.who << " " << c.body.value_or("-");
    }
  }
}

// The calls share one queue, so their order matters. Of four entries, eve's clear takes q1 and
// ed's delete takes both q2 entries, which leaves 4 - 1 - 2 = 1.
TEST_F(RunRoutes, StatusAndQueueViewsAndTheirMaintenance) {
  EXPECT_EQ(
      call("vic", "GET", "/api/run/status").body,
      R"({"status":"idle","env":null,"elapsed_secs":null,"run_id":null,"success":null,"log":null,"error":null,"at_capacity":false})");
  auto view = call("vic", "GET", "/api/run/queue");
  // 104 characters is exactly the opening bracket plus the whole first entry. It also shows that
  // q1, stored as "running", is listed as "queued".
  EXPECT_EQ(
      view.body.substr(0, 104),
      R"([{"id":"q1","workflow":"A","config":null,"project":null,"env":null,"schedule_id":null,"status":"queued"})");
  EXPECT_EQ(call("vic", "POST", "/api/run/queue/clear").body, R"({"error":"Forbidden"})");
  EXPECT_EQ(call("vic", "DELETE", "/api/run/queue/q2").status, 403);
  EXPECT_EQ(call("eve", "DELETE", "/api/run/queue/q2").body,
            R"({"success":false,"message":"You are not allowed to run this workflow."})");
  // The clear path empties the queue only by POST. With DELETE it answers as for an unknown id,
  // and q1 is still there for the next call.
  EXPECT_EQ(call("ed", "DELETE", "/api/run/queue/clear").body, R"({"success":false,"message":"Not found."})");
  // The executor limited to A clears only A's entry.
  EXPECT_EQ(call("eve", "POST", "/api/run/queue/clear").body, R"({"success":true,"message":"Cleared 1 items."})");
  // Both entries of one id go.
  EXPECT_EQ(call("ed", "DELETE", "/api/run/queue/q2").body, R"({"success":true,"message":"Removed."})");
  // %zz is not a valid percent escape, so the request is refused as malformed and not looked up as
  // an id.
  EXPECT_EQ(call("ed", "DELETE", "/api/run/queue/q%zz").status, 400);
  // Loaded in the test process from the report folder, not through the server, so it proves that
  // the removals were saved.
  const auto left = dashboard::load_queue(inst_.report_dir());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "q3");
}

TEST_F(RunRoutes, SchedulesAreCheckedStoredEditedAndDeleted) {
  struct Case {
    std::string who;
    std::string body;
    int status;
    std::string answer;
  };
  // The first "ed" row has both a bad time and a bad mode and gets the time message, so time is
  // checked first. "Daily" shows that the mode is case-sensitive. Only the last two rows store
  // anything.
  const Case creates[] = {
      {"vic", R"({"time":"08:30","mode":"daily"})", 403, R"({"error":"Forbidden"})"},
      {"ed", R"({"time":"8:30","mode":"bad"})", 200,
       R"({"success":false,"message":"Invalid time format. Use HH:MM."})"},
      {"ed", R"({"time":830,"mode":"daily"})", 200, R"({"success":false,"message":"Invalid time format. Use HH:MM."})"},
      {"ed", R"({"time":"08:30","mode":"Daily"})", 200,
       R"({"success":false,"message":"Mode must be 'once', 'daily', or 'hourly'."})"},
      {"eve", R"({"time":"08:30","mode":"daily","workflow":""})", 403,
       R"({"success":false,"message":"You are not allowed to schedule this workflow."})"},
      {"ed", R"({"time":"ab:cd","mode":"once","workflow":"","env":""})", 200,
       R"({"success":true,"message":"Schedule created."})"},
      {"eve", R"({"time":"09:00","mode":"hourly","workflow":"A"})", 200,
       R"({"success":true,"message":"Schedule created."})"},
  };
  for (const auto& c : creates) {
    auto a = call(c.who, "POST", "/api/schedules", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  auto list = nlohmann::json::parse(call("vic", "GET", "/api/schedules").body);
  ASSERT_EQ(list.size(), 2u);
  const std::string first = list[0]["id"], second = list[1]["id"];
  EXPECT_NE(first, second);
  // nlohmann::json keeps object keys sorted, so the expected text is alphabetical whatever order
  // the server sends. The empty workflow and env strings that were posted come back as null.
  EXPECT_EQ(list[0].dump(), R"({"enabled":true,"env":null,"id":")" + first +
                                R"(","last_run":null,"mode":"once","time":"ab:cd","workflow":null})");

  EXPECT_EQ(call("eve", "PUT", "/api/schedules/" + first, "{}").status, 403);  // no workflow: not eve's
  EXPECT_EQ(call("ed", "PUT", "/api/schedules/nope", "{}").body, R"({"success":false,"message":"Not found."})");
  // The string "false" is not a boolean and the time is empty, so both fields keep their old
  // values, as the stored copy below confirms.
  EXPECT_EQ(call("ed", "PUT", "/api/schedules/" + first, R"({"enabled":"false","time":"","mode":"weekly"})").body,
            R"({"success":true,"message":"Schedule updated."})");
  const auto stored = config::settings().load_velmora_in(inst_.path(), inst_.path()).schedules;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_EQ(stored[0].time, "ab:cd");
  EXPECT_EQ(stored[0].mode, "weekly");
  EXPECT_EQ(call("ed", "DELETE", "/api/schedules/nope").body, R"({"success":false,"message":"Deleted."})");
  // eve may delete this one because it belongs to workflow A. One schedule remains for the steps
  // below.
  EXPECT_EQ(call("eve", "DELETE", "/api/schedules/" + second).body, R"({"success":true,"message":"Deleted."})");

  // A save that fails changes nothing, whatever the route: the list stays what the file
  // holds, and once the disk is back a retry stores its change once.
  const auto folder = config::velmora_path_in(inst_.path(), inst_.path()).parent_path();
  // Dumped and parsed again so that both sides are nlohmann values, which compare by content and
  // not by key order.
  const auto stored_list = [&] {
    return nlohmann::json::parse(
        to_json(config::settings().load_velmora_in(inst_.path(), inst_.path()).schedules).dump());
  };
  const auto listed = [&] { return nlohmann::json::parse(call("vic", "GET", "/api/schedules").body); };
  ASSERT_EQ(listed(), stored_list());
  const auto before = listed();
  // With a plain file at the folder's path, nothing can be opened or created beneath it, so each
  // save must fail until the folder is moved back.
  fs::rename(folder, folder.string() + ".away");
  std::ofstream(folder) << "a plain file where the settings folder was";
  const std::string change = R"({"time":"10:00","mode":"daily","enabled":false})";
  const std::tuple<std::string, std::string, std::optional<std::string>> writes[] = {
      {"POST", "/api/schedules", change},
      {"PUT", "/api/schedules/" + first, change},
      {"DELETE", "/api/schedules/" + first, std::nullopt}};
  for (const auto& [method, path, body] : writes) {
    auto failed = call("ed", method, path, body);
    EXPECT_EQ(failed.status, 500) << method << " " << failed.body;
    EXPECT_NE(failed.body.find(R"("success":false)"), std::string::npos) << failed.body;
    // The settings file is out of reach at this point, so the list comes from what the server
    // holds. A change applied there before its save failed would show up here.
    EXPECT_EQ(listed(), before) << method;
  }
  // The plain file has to go first, since a directory cannot be renamed onto an existing regular
  // file.
  fs::remove(folder);
  fs::rename(folder.string() + ".away", folder);
  EXPECT_EQ(stored_list(), before);
  EXPECT_EQ(call("ed", "POST", "/api/schedules", change).status, 200);
  // One schedule was left, so the count must now be 2. A leftover from the failed POST would make
  // it 3.
  EXPECT_EQ(listed().size(), before.size() + 1);
  EXPECT_EQ(listed(), stored_list());
}

}  // namespace
