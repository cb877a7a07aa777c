// The active-report window in one dashboard's state under a clock the test moves: expiry
// at the TTL, the limit of ten active reports, and the remaining time of the active list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/dashboard_table.h"
#include "common/json_read.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "net/runtime.h"
#include "report_files/report_routes.h"
#include "secrets/keystore.h"
#include "storage/storage.h"
#include "support/accounts.h"
#include "support/fake_clock.h"
#include "support/route_row.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "tokens/session_token.h"

namespace {

namespace fs = std::filesystem;

// Calls the report handlers in-process, through the dashboard's route table and gate, on an
// AppState whose clock is a FakeClock. Activation, serving and listing share the state's
// activated_reports, so moving clock_ forward ages the activations without waiting. A test sets
// the TTL first, stores its runs, activates them and then advances the clock. The session token is
// separate from that: it is signed with the system time.
class ReportExpiry : public testing::Test {
 protected:
  // The fake clock starts at the present time, and storage gets the same clock as the state.
  ReportExpiry() : clock_(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())) {
    state_ = std::make_shared<dashboard::AppState>();
    state_->project_dir = dir_.path();
    state_->report_dir = dir_.path() / "run-history";
    state_->state_root = dir_.path();
    state_->clock = &clock_;
    state_->storage = std::move(storage::create_storage(state_->report_dir, false, clock_)).value();
    config::RunnerConfig cfg;
    cfg.users = {test_support::account("vera", "viewer")};
    EXPECT_TRUE(config::settings().save_runner_config(dir_.path(), cfg).ok());
    const auto& secret = state_->keys->jwt_secret;
    // Taken from the system clock, so advancing clock_ leaves these two times as they are; 7200
    // seconds outlast the test run.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    cookie_ =
        "token=" + *tokens::sign_token({"vera", now, now + 7200},
                                       std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
  }

  // Loads the document before saving it, so the other settings stay as they were. An empty value
  // removes the setting, which makes the default of 300 seconds apply.
  void ttl(std::optional<std::uint32_t> secs) {
    auto doc = config::settings().load_velmora(dir_.path());
    doc.project_settings.report_ttl_secs = secs;
    ASSERT_TRUE(config::settings().save_velmora(dir_.path(), doc).ok());
  }
  // Ids differ only in their last two digits, so 3 gives 2026-01-01_00-00-03, and i has to stay
  // below 100 to keep that form. The index.html is what activation links to and what serve()
  // fetches.
  std::string stored_run(int i) {
    char id[32];
    std::snprintf(id, sizeof id, "2026-01-01_00-00-%02d", i);
    report::SavedRun run;
    run.id = id;
    run.timestamp = "2026-01-01T00:00:00+00:00";
    EXPECT_TRUE(state_->storage->persist_run(run, std::nullopt).ok());
    const fs::path html = state_->report_dir / id / "html-report";
    fs::create_directories(html);
    std::ofstream(html / "index.html") << "<html></html>";
    return id;
  }
  // Goes through the row registered for the handler, so the gate sees the cookie as it would for a
  // real request, and blocks until the response is complete.
  template <class Fn>
  net::Response call(Fn* handler, std::vector<std::pair<std::string, std::string>> params) {
    net::Request request;
    request.method = "GET";
    request.headers.add("Cookie", cookie_);
    return test_support::run_to_end(
        runtime_, test_support::through_row(app::dashboard_routes(), dashboard::dashboard_gate(), state_, handler,
                                            std::move(request), net::PathParams{std::move(params)}));
  }
  std::string activate(const std::string& id) { return call(report_files::api_activate_report, {{"id", id}}).body; }
  int serve(const std::string& id) {
    return call(report_files::api_serve_report_file, {{"id", id}, {"path", "index.html"}}).status;
  }

  test_support::TempDir dir_;
  // Declared before state_, which keeps a raw pointer to it: members are destroyed in reverse
  // order, so the fixture lets go of its state before the clock ends.
  test_support::FakeClock clock_;
  net::Runtime runtime_{net::Runtime::Options{.io_threads = 2}};
  std::shared_ptr<dashboard::AppState> state_;
  std::string cookie_;
};

TEST_F(ReportExpiry, TheTtlFollowsTheSettingWithinItsBounds) {
  const std::string id = stored_run(0);
  // The setting is held between 60 and 3600 seconds, and the message rounds up to whole minutes:
  // 30 becomes 60, 5000 becomes 3600, and 61 stays 61 but reads as 2 min.
  const std::pair<std::optional<std::uint32_t>, std::string> cases[] = {
      {std::nullopt,
       "Activated for 5 min.\",\"url\":\"/api/reports/" + id + "/files/index.html\",\"remaining_secs\":300}"},
      {30, "Activated for 1 min.\",\"url\":\"/api/reports/" + id + "/files/index.html\",\"remaining_secs\":60}"},
      {61, "Activated for 2 min.\",\"url\":\"/api/reports/" + id + "/files/index.html\",\"remaining_secs\":61}"},
      {5000, "Activated for 60 min.\",\"url\":\"/api/reports/" + id + "/files/index.html\",\"remaining_secs\":3600}"},
  };
  for (const auto& [secs, tail] : cases) {
    ttl(secs);
    // Without this the second case would find the report still active and answer "Timer
    // refreshed." instead.
    state_->activated_reports.with([](auto& m) { m.clear(); });
    EXPECT_EQ(activate(id), "{\"success\":true,\"message\":\"" + tail);
  }
}

TEST_F(ReportExpiry, AReportClosesAtItsTtlAndTheLimitIsTen) {
  ttl(60);
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) ids.push_back(stored_run(i));
  for (int i = 0; i < 10; ++i) ASSERT_NE(activate(ids[i]).find("Activated"), std::string::npos);
  EXPECT_EQ(activate(ids[10]),
            R"({"success":false,"message":"Max 10 active reports.","url":null,"remaining_secs":null})");
  // A refresh needs no new slot, so it works even with all ten taken.
  EXPECT_NE(activate(ids[3]).find("Timer refreshed."), std::string::npos);
  EXPECT_EQ(serve(ids[0]), 200);

  clock_.advance(std::chrono::seconds(20));
  auto listed = common::parse(call(report_files::api_active_reports, {}).body);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 10u);
  // 60 - 20 = 40 for the refreshed entry too, because the clock had not moved between its
  // activation and its refresh.
  for (const auto& entry : *listed) EXPECT_EQ(entry["remaining_secs"], 40) << entry.dump();

  // Now 20 + 40 = 60 seconds have passed, exactly the TTL, and a report with nothing left counts
  // as closed.
  clock_.advance(std::chrono::seconds(40));
  EXPECT_EQ(serve(ids[0]), 403);  // expired without any deactivation
  // The sweep of this activation drops the expired entries, so there is room again.
  EXPECT_NE(activate(ids[10]).find("Activated"), std::string::npos);
  EXPECT_EQ(serve(ids[10]), 200);
}

}  // namespace
