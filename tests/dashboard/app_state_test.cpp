// The dashboard state and its session and project gate, over real settings files.
#include "dashboard/app_state.h"
#include "dashboard/access.h"

#include <gtest/gtest.h>

#include "common/file_io.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/state_root.h"
#include "dashboard/session.h"
#include "secrets/keystore.h"
#include "secrets/secret_crypto.h"
#include "support/accounts.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::account;
using test_support::TempDir;

// Gives each test a state root of its own, a clock that moves only when told, and a state bound to
// both. Tests save accounts to the real settings file, sign cookies for them and ask the gate, so
// the path from file to decision is the real one.
class GateTest : public testing::Test {
 protected:
  GateTest() {
    state_.project_dir = dir_.path() / "proj";
    state_.state_root = dir_.path();
    state_.clock = &clock_;
    // Token issue and expiry times are taken from this clock, so the start is fixed and the tests
    // decide how old a token gets.
    clock_.set_wall(common::time_text::TimePoint(std::chrono::seconds(1'800'000'000)));
  }
  // Writes a whole new configuration holding only these users, so anyone not in the list is
  // removed. A failed save marks the test as failed but returns only from this helper, not from
  // the test.
  void save_users(std::vector<config::User> users) {
    config::RunnerConfig cfg;
    cfg.users = std::move(users);
    ASSERT_TRUE(config::settings().save_runner_config(dir_.path(), cfg).ok());
  }
  // Signs with the keys the state holds at the moment of the call, so a test that swaps the keys
  // must make its cookies on the right side of the swap. The user need not be saved: only the gate
  // looks at the settings file.
  net::Headers cookie_for(const config::User& u) {
    net::Headers h;
    h.add("Cookie",
          "token=" + *dashboard::create_session_jwt(*state_.keys, *state_.settings, state_.state_root, u, clock_));
    return h;
  }
  // Folds the decision into one string, so that status and message are checked together.
  std::string refused(const net::Headers& h) {
    auto r = dashboard::require_auth(state_, h);
    if (r.ok()) return "passed";
    return std::to_string(r.error().status) + " " + r.error().message;
  }
  TempDir dir_;
  // Declared before state_, which points at it, and therefore destroyed after it.
  test_support::FakeClock clock_;
  dashboard::AppState state_;
};

TEST_F(GateTest, SessionAndProjectWhitelist) {
  const auto viewer = account("vera", "viewer", std::vector<std::string>{"shop"});
  const auto outsider = account("otto", "viewer", std::vector<std::string>{"Shop"});
  // An empty project list is not "no limit": once there is a current project, this account is
  // refused.
  const auto bare = account("bea", "executor", std::vector<std::string>{});
  const auto root = account("sam", "superAdmin");
  save_users({viewer, outsider, bare, root});

  EXPECT_EQ(refused({}), "401 Unauthorized");
  // No current project: every signed-in user passes.
  for (const auto& u : {viewer, outsider, bare, root}) EXPECT_EQ(refused(cookie_for(u)), "passed") << u.username;
  state_.current_project = "shop";
  EXPECT_EQ(refused(cookie_for(viewer)), "passed");
  EXPECT_EQ(refused(cookie_for(outsider)), "403 No access to this project.");  // case matters
  EXPECT_EQ(refused(cookie_for(bare)), "403 No access to this project.");
  EXPECT_EQ(refused(cookie_for(root)), "passed");

  // Expiry leeway of a token issued an hour (the default session) ago.
  const auto headers = cookie_for(viewer);
  // At 30 s past the hour the token still passes; 31 s more makes 61 s past it, beyond the leeway.
  // The same headers are used both times, so only the clock changes.
  clock_.advance(std::chrono::seconds(3600 + 30));
  EXPECT_EQ(refused(headers), "passed");
  clock_.advance(std::chrono::seconds(31));
  EXPECT_EQ(refused(headers), "401 Unauthorized");
}

// The token stays the same while the file behind it changes, so each change of answer comes from
// the users being read again.
TEST_F(GateTest, UsersAreRefreshedFromTheSettingsFile) {
  const auto viewer = account("vera", "viewer");
  save_users({viewer, account("sam", "superAdmin")});
  const auto headers = cookie_for(viewer);
  EXPECT_EQ(refused(headers), "passed");
  save_users({account("sam", "superAdmin")});  // the account is removed
  EXPECT_EQ(refused(headers), "401 Unauthorized");
  // The refusal above is not remembered: once the account is back, the old token works again.
  save_users({viewer});
  EXPECT_EQ(refused(headers), "passed");
  fs::remove(config::runner_config_path(dir_.path()));  // the users loaded last stay
  EXPECT_EQ(refused(headers), "passed");
  // A new session stamp voids the older token.
  auto stamped = viewer;
  // The account differs only in its stamp. The token signed before it is refused, and one signed
  // from the stamped account passes.
  stamped.session_stamp = "0123456789abcdef0123456789abcdef";
  save_users({stamped});
  EXPECT_EQ(refused(headers), "401 Unauthorized");
  EXPECT_EQ(refused(cookie_for(stamped)), "passed");
  // Another program replaces the file at once with one of the same size: still seen.
  const fs::path file = config::runner_config_path(dir_.path());
  std::string text = *common::read_file(file);
  // The new name is as long as the old one, so the file size gives no hint of the change.
  text.replace(text.find("\"vera\""), 6, "\"vora\"");
  ASSERT_TRUE(common::write_file(dir_.path() / "next.json", text).ok());
  // The rename puts the finished file in place in one step. The cookie still names vera, whom the
  // file no longer has.
  fs::rename(dir_.path() / "next.json", file);
  EXPECT_EQ(refused(cookie_for(stamped)), "401 Unauthorized");
}

// Two instances served by one process, each with the keystore and settings of its own
// state root: a session one of them signed is refused by the other and lasts as long as
// its own settings say, and a secret one sealed stays sealed for the other.
TEST_F(GateTest, TwoInstancesInOneProcessKeepTheirOwnKeys) {
  TempDir other_root;
  dashboard::AppState other;
  other.project_dir = other_root.path() / "proj";
  other.state_root = other_root.path();
  // Both states share one clock, so a single advance ages the sessions of both.
  other.clock = &clock_;
  testing::internal::CaptureStdout();  // each keystore's creation line
  state_.keys = std::make_shared<const secrets::Keys>(secrets::load_or_create(state_.state_root));
  other.keys = std::make_shared<const secrets::Keys>(secrets::load_or_create(other.state_root));
  testing::internal::GetCapturedStdout();
  const auto viewer = account("vera", "viewer");
  save_users({viewer});
  config::RunnerConfig cfg;
  cfg.users = {viewer};
  cfg.session_minutes = 5;
  ASSERT_TRUE(config::settings().save_runner_config(other.state_root, cfg).ok());

  // Takes the state as an argument, since the fixture's own helper asks only state_.
  const auto refused_by = [](dashboard::AppState& s, const net::Headers& h) {
    auto r = dashboard::require_auth(s, h);
    return r.ok() ? std::string("passed") : std::to_string(r.error().status) + " " + r.error().message;
  };
  const auto signed_by = [&](const dashboard::AppState& s) {
    net::Headers h;
    h.add("Cookie", "token=" + *dashboard::create_session_jwt(*s.keys, *s.settings, s.state_root, viewer, clock_));
    return h;
  };
  EXPECT_EQ(refused_by(state_, signed_by(state_)), "passed");
  EXPECT_EQ(refused_by(other, signed_by(other)), "passed");
  // Both instances have the same account saved, so the signing key alone causes the refusal.
  EXPECT_EQ(refused_by(other, signed_by(state_)), "401 Unauthorized");
  EXPECT_EQ(refused_by(state_, signed_by(other)), "401 Unauthorized");
  // Each session lasts as long as its own instance's settings say: 60 minutes, and 5.
  const auto own = signed_by(state_);
  const auto short_lived = signed_by(other);
  // Seven minutes is 420 s: more than the other instance's 300 s plus the leeway of about a
  // minute, and well short of this one's hour.
  clock_.advance(std::chrono::minutes(7));
  EXPECT_EQ(refused_by(state_, own), "passed");
  EXPECT_EQ(refused_by(other, short_lived), "401 Unauthorized");

  const std::string sealed = secrets::encrypt_secret(*state_.keys, "webhook-url");
  EXPECT_EQ(secrets::decrypt_secret(*state_.keys, sealed), "webhook-url");
  // A secret that the keys cannot open comes back as it went in, still sealed, and not as an error
  // or an empty text.
  EXPECT_EQ(secrets::decrypt_secret(*other.keys, sealed), sealed);
}

// The forms without keys are the instance forms under the process's keys: a state handed
// those keys (as start-up hands them) admits what they sign, one with keys of its own does not.
TEST_F(GateTest, ProcessFormsSignAndSealUnderTheProcessKeys) {
  const auto viewer = account("vera", "viewer");
  save_users({viewer});
  // Builds a shared pointer with no owner behind it: it points at the process's keys but never
  // deletes them, so those keys must outlive the state.
  state_.keys = std::shared_ptr<const secrets::Keys>(std::shared_ptr<void>(), &secrets::keys());
  net::Headers process_signed;
  process_signed.add("Cookie", "token=" + *dashboard::create_session_jwt(viewer, clock_));
  EXPECT_EQ(refused(process_signed), "passed");
  dashboard::UserList users{std::vector<config::User>{viewer}};
  // The cookie is signed with the state's keys, which at this point are the process's, so the form
  // without keys accepts it.
  const auto checked = dashboard::check_auth(users, cookie_for(viewer), clock_);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->username, "vera");
  // The account is still saved, so the refusals below come from the new keys alone.
  state_.keys = std::make_shared<const secrets::Keys>(secrets::ephemeral());
  EXPECT_EQ(refused(process_signed), "401 Unauthorized");
  // The reverse case: now the cookie carries the new keys' signature, while this form still checks
  // against the process's.
  EXPECT_FALSE(dashboard::check_auth(users, cookie_for(viewer), clock_).has_value());

  const std::string sealed = secrets::encrypt_secret("webhook-url");
  EXPECT_EQ(secrets::decrypt_secret(secrets::keys(), sealed), "webhook-url");
  EXPECT_EQ(secrets::decrypt_secret(*state_.keys, sealed), sealed);
}

TEST(AccessRules, WorkflowWhitelist) {
  auto executor = account("e", "executor");
  EXPECT_TRUE(dashboard::user_can_run_workflow(executor, std::nullopt));
  executor.workflows = std::vector<std::string>{};
  // Unlike an empty project list, an empty workflow list sets no limit.
  EXPECT_TRUE(dashboard::user_can_run_workflow(executor, "any"));
  executor.workflows = std::vector<std::string>{"a"};
  // With a list in place, a run that names no workflow is refused, since nothing in the list
  // covers it.
  EXPECT_FALSE(dashboard::user_can_run_workflow(executor, std::nullopt));
  EXPECT_TRUE(dashboard::user_can_run_workflow(executor, "a"));
  EXPECT_FALSE(dashboard::user_can_run_workflow(executor, "A"));
  auto admin = account("a", "admin");
  // An admin's list has no effect: "b" is allowed although only "a" is listed.
  admin.workflows = std::vector<std::string>{"a"};
  EXPECT_TRUE(dashboard::user_can_run_workflow(admin, "b"));
}

TEST(AppState, CurrentProjectTtlAndConcurrency) {
  config::RunnerConfig cfg;
  // The first two paths name the same folder once the dots and the trailing slash are resolved:
  // /srv/p/./x/../proj/ becomes /srv/p/proj. The first match in the list wins.
  cfg.projects = {{.name = "first", .path = "/srv/p/./x/../proj/"},
                  {.name = "second", .path = "/srv/p/proj"},
                  {.name = "other", .path = "/srv/q"}};
  EXPECT_EQ(dashboard::find_current_project(cfg, "/srv/p//proj"), "first");
  EXPECT_EQ(dashboard::find_current_project(cfg, "/srv/none"), std::nullopt);

  EXPECT_EQ(dashboard::report_ttl(std::nullopt), std::chrono::seconds(300));
  // Values are held between 60 and 3600 seconds: 10 is raised, 5000 is lowered and 120 stays.
  EXPECT_EQ(dashboard::report_ttl(10), std::chrono::seconds(60));
  EXPECT_EQ(dashboard::report_ttl(5000), std::chrono::seconds(3600));
  EXPECT_EQ(dashboard::report_ttl(120), std::chrono::seconds(120));

  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {{"3", 3},
                                                                        {" +3\t", 3},
                                                                        {"0", 1},
                                                                        {"-2", 1},
                                                                        {"abc", 1},
                                                                        {std::nullopt, 1},
                                                                        {"", 1},
                                                                        {"+", 1},
                                                                        {"++3", 1},
                                                                        {"99999999999999999999", 1},
                                                                        {"\u00a07\u3000", 7}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(dashboard::max_concurrent_runs_from(value), expected) << value.value_or("(unset)");
  }
}

TEST(AppState, ActivatedReportsExpireAfterTheirTtl) {
  TempDir dir;
  test_support::FakeClock clock;
  dashboard::AppState state;
  state.project_dir = dir.path();
  state.clock = &clock;
  const auto start = clock.steady();
  state.activated_reports.with([&](auto& m) {
    m["old"] = start;
    m["new"] = start + std::chrono::seconds(100);
  });
  // "old" is now 300 s old and "new" 200 s, so the limit is inclusive: a report goes when its age
  // reaches the time to live.
  clock.advance(std::chrono::seconds(300));  // "old" is exactly the default TTL old
  state.cleanup_expired();
  EXPECT_EQ(state.activated_reports.get().count("old"), 0u);
  EXPECT_EQ(state.activated_reports.get().count("new"), 1u);
  EXPECT_FALSE(state.any_run_active());
  state.active_runs.with([&](auto& runs) { runs.push_back({.id = "r1", .started = start}); });
  EXPECT_TRUE(state.any_run_active());
}

}  // namespace
