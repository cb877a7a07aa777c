// The Playwright project listing: the real fixture listed by Playwright itself, one shared
// listing per config, bounded waits, freshness, resets, and the probe's failures.
#include "dashboard/config_projects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "net/runtime.h"
#include "support/fake_clock.h"
#include "support/fixture_projects.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace dashboard;
using test_support::run_to_end;
using test_support::write_file;

// A std::string rather than a character array, because a later test puts a path in front of it
// with +.
const std::string kConfig = "playwright.config.js";

// A project folder with one config naming two projects in its text.
struct Written {
  // One name is in single and one in double quotes. These are the names a listing falls back to
  // while Playwright has given no answer, so both kinds must be readable from the text alone.
  Written() {
    fs::create_directories(dir());
    write_file(dir() / kConfig, "module.exports = { projects: [{ name: 'alpha' }, { name: \"beta\" }] };\n");
  }
  fs::path dir() const { return root.path() / "proj"; }
  test_support::TempDir root;
};

// A listing job the test releases; counts its runs.
struct Gate {
  // The job keeps a pointer to the Gate, so the Gate must outlive it. The run is counted first, so
  // a test can see that the job has started; seen_env is written after that and may be read only
  // once the listing has answered.
  ListingJob job(std::optional<Names> answer) {
    return [this, answer](const EnvVars& env) {
      ++runs;
      seen_env = env;
      released.wait();
      return answer;
    };
  }
  // Atomic because the test polls it while the job runs on another thread.
  std::atomic<int> runs{0};
  EnvVars seen_env;
  std::promise<void> release;
  // Must stay below `release`, from which it is initialised. Being shared, it lets any number of
  // jobs wait, and once released it holds up none that come later.
  std::shared_future<void> released = release.get_future().share();
};

TEST(ConfigProjects, TheFixtureConfigIsListedByPlaywright) {
  test_support::PlaywrightProject project;
  project.copy_fixture();
  test_support::TempDir reports;
  net::Runtime runtime;
  // Runs the real probe, so this test needs the fixture's Playwright; the others replace this job
  // with their own.
  const ListingJob probe = [&](const EnvVars& env) {
    return probe_config_projects(project.dir(), reports.path(), kConfig, env);
  };
  const auto list = run_to_end(runtime, list_config_projects_with(project.dir(), kConfig, probe, common::real_clock(),
                                                                  std::chrono::seconds(120)));
  EXPECT_EQ(list, (ProjectList{Names{"chromium"}, ProjectsState::kResolved}));
  EXPECT_EQ(to_json(list), R"({"names":["chromium"],"state":"resolved"})");
  // The parent folder stays and must exist, since asking whether a missing folder is empty would
  // throw.
  EXPECT_TRUE(fs::is_empty(reports.path() / ".config-projects"));  // the work folder is gone
}

TEST(ConfigProjects, ConcurrentRequestsShareOneListing) {
  Written project;
  net::Runtime runtime;
  test_support::FakeClock clock;
  Gate gate;
  auto first = std::async(std::launch::async, [&] {
    return run_to_end(runtime, list_config_projects_with(project.dir(), kConfig, gate.job(Names{"a", "b"}), clock,
                                                         std::chrono::seconds(60)));
  });
  while (gate.runs == 0) std::this_thread::yield();
  // Offers other names than the first job: had this request started a listing of its own, "x"
  // would show in its answer.
  auto second = std::async(std::launch::async, [&] {
    return run_to_end(runtime, list_config_projects_with(project.dir(), kConfig, gate.job(Names{"x"}), clock,
                                                         std::chrono::seconds(60)));
  });
  // The second request may not have joined yet. Then it finds the finished listing still fresh, so
  // the result is the same either way.
  gate.release.set_value();
  const ProjectList both{Names{"a", "b"}, ProjectsState::kResolved};
  EXPECT_EQ(first.get(), both);
  EXPECT_EQ(second.get(), both);
  EXPECT_EQ(gate.runs, 1);
  EXPECT_EQ(gate.seen_env.at("OMBRIX_ENV"), "default");

  // Fresh for 600 s: no new listing; after that a refresh runs while the cached names answer.
  Gate later;
  // Released beforehand, so a listing started by mistake would finish and be counted instead of
  // blocking.
  later.release.set_value();
  EXPECT_EQ(run_to_end(runtime, list_config_projects_with(project.dir(), kConfig, later.job(Names{"c"}), clock,
                                                          std::chrono::seconds(1))),
            both);
  EXPECT_EQ(later.runs, 0);
}

TEST(ConfigProjects, ASlowListingAnswersPendingThenResolved) {
  Written project;
  net::Runtime runtime;
  test_support::FakeClock clock;
  Gate gate;
  // The job cannot finish before the release, so the 200 ms run out. The caller gets the names
  // written in the config, and the listing goes on running behind it.
  const auto pending = run_to_end(runtime, list_config_projects_with(project.dir(), kConfig, gate.job(Names{"a"}),
                                                                     clock, std::chrono::milliseconds(200)));
  EXPECT_EQ(pending, (ProjectList{Names{"alpha", "beta"}, ProjectsState::kPending}));
  gate.release.set_value();
  // A reader without the start right waits on the running listing and gets its names.
  const auto resolved = run_to_end(
      runtime, list_config_projects_with(project.dir(), kConfig, std::nullopt, clock, std::chrono::seconds(60)));
  EXPECT_EQ(resolved, (ProjectList{Names{"a"}, ProjectsState::kResolved}));
  EXPECT_EQ(gate.runs, 1);
}

TEST(ConfigProjects, FailuresResetsAndReaders) {
  Written project;
  net::Runtime runtime;
  test_support::FakeClock clock;
  // With no job the caller is a mere reader, which may use a listing but not start one.
  const auto list = [&](std::optional<ListingJob> job) {
    return run_to_end(
        runtime, list_config_projects_with(project.dir(), kConfig, std::move(job), clock, std::chrono::seconds(60)));
  };
  const ProjectList written_unresolved{Names{"alpha", "beta"}, ProjectsState::kUnresolved};

  EXPECT_EQ(list(std::nullopt), written_unresolved);  // a reader starts nothing
  EXPECT_EQ(list(std::nullopt), written_unresolved);
  EXPECT_EQ(run_to_end(runtime, list_config_projects_with(project.dir(), "missing.config.js", std::nullopt, clock,
                                                          std::chrono::seconds(1))),
            (ProjectList{std::nullopt, ProjectsState::kUnresolved}));
  // The path leads back to the very same file, yet it yields no names: a config must be named
  // inside the project folder, without a detour.
  EXPECT_EQ(run_to_end(runtime, list_config_projects_with(project.dir(), "../proj/" + kConfig, std::nullopt, clock,
                                                          std::chrono::seconds(1))),
            (ProjectList{std::nullopt, ProjectsState::kUnresolved}));

  std::atomic<int> runs{0};
  // An exception from the job counts as a failed listing and does not reach the caller, who gets
  // the written names.
  const ListingJob failing = [&](const EnvVars&) -> std::optional<Names> {
    ++runs;
    throw std::runtime_error("crash");
  };
  EXPECT_EQ(list(failing), written_unresolved);
  EXPECT_EQ(list(failing), written_unresolved);  // a failure holds for 30 s
  EXPECT_EQ(runs, 1);
  // One second past the 30 s for which the failure holds, so the next request may start a job
  // again.
  clock.advance(std::chrono::seconds(31));
  const ListingJob works = [&](const EnvVars&) -> std::optional<Names> {
    ++runs;
    return Names{"one", "two"};
  };
  EXPECT_EQ(list(works), (ProjectList{Names{"one", "two"}, ProjectsState::kResolved}));
  EXPECT_EQ(runs, 2);

  // Editing the config changes the fingerprint: the cached names go and a new listing runs.
  write_file(project.dir() / kConfig, "module.exports = { projects: [{ name: 'gamma' }] };\n");
  const ListingJob third = [&](const EnvVars&) -> std::optional<Names> {
    ++runs;
    return Names{"three"};
  };
  // The clock has not moved since the last listing, so only the edit can have made it stale.
  // "gamma" does not show, because the new listing finished in time.
  EXPECT_EQ(list(third), (ProjectList{Names{"three"}, ProjectsState::kResolved}));
  EXPECT_EQ(runs, 3);
}

TEST(ConfigProjects, TheProbeFailsQuietlyWithoutPlaywrightAndSweepsItsWorkFolder) {
  Written project;
  test_support::TempDir reports;
  EXPECT_EQ(probe_config_projects(project.dir(), reports.path(), kConfig, {}), std::nullopt);
  // The work folder is removed after a failed probe too, not only after a good one.
  EXPECT_TRUE(fs::is_empty(reports.path() / ".config-projects"));

  fs::create_directories(reports.path() / ".config-projects" / "left");
  sweep_listing_dirs(reports.path());
  EXPECT_FALSE(fs::exists(reports.path() / ".config-projects"));
  fs::create_directories(reports.path() / ".config-projects" / "left");
  // The trailing dot is resolved before the folder is looked up among those already swept, so this
  // call does nothing and the leftover stays.
  sweep_listing_dirs(reports.path() / ".");  // the same folder: swept once per process
  EXPECT_TRUE(fs::exists(reports.path() / ".config-projects"));
}

}  // namespace
