// The session and project gate alone: dashboard::require_auth over a real settings file (the
// cached read with its file check, the HS256 verification and the account lookup), the
// per-request cost every authenticated route pays before its own work.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <filesystem>

#include "config/runner_config_file.h"
#include "config/settings.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "dashboard/session.h"

namespace {

void BM_RequireAuth(benchmark::State& st) {
  char tmpl[] = "/tmp/ombrix-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl);
  config::RunnerConfig cfg;
  for (int i = 0; i < 50; ++i) {
    config::User u;
    u.username = "user" + std::to_string(i);
    u.role = "viewer";
    u.projects = std::vector<std::string>{"shop"};
    cfg.users.push_back(u);
  }
  (void)config::settings().save_runner_config(root, cfg);
  dashboard::AppState state;
  state.state_root = root;
  state.current_project = "shop";
  net::Headers headers;
  headers.add("Cookie", "theme=dark; token=" + *dashboard::create_session_jwt(*state.keys, *state.settings,
                                                                              state.state_root, cfg.users.back()));
  for (auto _ : st) {
    auto user = dashboard::require_auth(state, headers);
    benchmark::DoNotOptimize(user);
    if (!user.ok()) st.SkipWithError("refused");
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_RequireAuth)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
