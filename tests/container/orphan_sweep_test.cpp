// The leftover container sweep: listing and removing by label, the report of containers
// under the older label, the once-per-folder registry and the bounded wait before the
// first container step.
#include "container/orphan_sweep.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "support/fake_docker.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace container;

// A scripted docker callable: answers "ps" with `ps` and "rm" with `rm_ok`, and keeps
// every call.
struct Script {
  // The callable reads ps and rm_ok at the moment of each call, so a test can change the answers
  // between two sweeps. It points at this object, which has to outlive it.
  DockerFn fn() {
    return [this](const std::vector<std::string>& args) -> std::optional<DockerAnswer> {
      std::lock_guard hold(mu);
      calls.push_back(args);
      if (args.front() == "ps") return ps;
      return DockerAnswer{rm_ok, ""};
    };
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  // The default is a successful listing with no containers. nullopt stands for a docker call that
  // gave no answer at all.
  std::optional<DockerAnswer> ps = DockerAnswer{true, ""};
  bool rm_ok = true;
};

// Lengths 12 and 64 are the two ends of the accepted range, and the 16 of kId3 lies between them.
const std::string kId1(12, 'a'), kId2(64, '0'), kId3 = "0123456789abcdef";

TEST(OrphanSweep, OnlyLabelledIdsAreRemovedInOneCall) {
  // Surrounding spaces and the "\r" are trimmed. Capitals, 11 or 65 characters, and letters beyond
  // f are dropped, so stray text in docker's output cannot end up as an argument of rm.
  EXPECT_EQ(container_ids("  " + kId1 + "  \n\nABCDEF012345\n" + std::string(11, 'a') + "\n" + std::string(65, 'a') +
                          "\n" + kId2 + "\r\nxyz123456789\n" + kId3),
            (std::vector<std::string>{kId1, kId2, kId3}));

  Script script;
  script.ps = DockerAnswer{true, kId1 + "\n" + kId2 + "\n" + kId3 + "\n"};
  EXPECT_EQ(sweep_orphans("inst", "/srv/p", script.fn()), 3u);
  ASSERT_EQ(script.calls.size(), 2u);
  // Both labels are required, so containers of another instance or of another project are left out
  // of the listing.
  EXPECT_EQ(script.calls[0], (std::vector<std::string>{"ps", "-aq", "--filter", "label=ombrix.instance=inst",
                                                       "--filter", "label=ombrix.project=/srv/p"}));
  EXPECT_EQ(script.calls[1], (std::vector<std::string>{"rm", "-f", kId1, kId2, kId3}));

  script.rm_ok = false;
  // Three ids were found, but a failed rm counts as nothing removed.
  EXPECT_EQ(sweep_orphans("inst", "/srv/p", script.fn()), 0u);
  Script none;
  EXPECT_EQ(sweep_orphans("inst", "/srv/p", none.fn()), 0u);
  EXPECT_EQ(none.calls.size(), 1u);  // no rm without ids
  Script failing;
  failing.ps = std::nullopt;
  EXPECT_EQ(sweep_orphans("inst", "/srv/p", failing.fn()), 0u);
}

TEST(OrphanSweep, OlderLabelsAreReportedAndLeftRunning) {
  Script script;
  script.ps = DockerAnswer{true, kId1 + "\n" + kId3 + "\n"};
  std::vector<std::string> warnings;
  EXPECT_EQ(
      report_legacy_leftovers("/srv/root", "/srv/p", script.fn(), [&](const std::string& w) { warnings.push_back(w); }),
      2u);
  ASSERT_EQ(warnings.size(), 1u);
  // The warning ends in a complete rm command with the found ids, so the person who reads it can
  // decide whether to run it.
  EXPECT_EQ(warnings[0],
            "  2 container(s) of /srv/p were labelled by an earlier ombrix (ombrix.instance=/srv/root), "
            "which shared that label with every instance on this host, so they are not removed. If they "
            "are this instance's, remove them: docker rm -f " +
                kId1 + " " + kId3);
  // The single call is the listing, so no rm was issued.
  EXPECT_EQ(script.calls.size(), 1u);
}

TEST(OrphanSweep, ABackgroundSweepRunsOncePerFolderAndTheFirstStepWaitsForIt) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "swept";
  std::promise<void> release;
  // A shared future can be captured by copy and waited on by more than one ps call.
  auto released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> printed;
  int runs = 0;
  const DockerFn slow = [&, released](const std::vector<std::string>& args) -> std::optional<DockerAnswer> {
    {
      // The lock ends with this inner block, before the wait below, so a blocked listing does not
      // hold up the print callback or the test.
      std::lock_guard hold(mu);
      ++runs;
    }
    if (args.front() == "ps") {
      // Keeps the sweep unfinished until the test releases it, which makes the waiting visible.
      released.wait();
      return DockerAnswer{true, kId1 + "\n" + kId2 + "\n" + kId3 + "\n"};
    }
    return DockerAnswer{true, ""};
  };
  const auto print = [&](const std::string& line) {
    std::lock_guard hold(mu);
    printed.push_back(line);
  };
  start_orphan_sweep_with(folder, slow, print);
  start_orphan_sweep_with(folder, slow, print);  // already registered: nothing starts

  // The wait runs on its own thread so that the test can watch it block and then release it.
  auto waited = std::async(std::launch::async, [&] { wait_for_orphan_sweep(folder); });
  // A timeout is the expected result here: the waiter must still be held while the listing has not
  // returned.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  // The limit is generous and grows with the sanitizer slowdown; a normal run ends as soon as the
  // sweep is done.
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(30 * test_support::kSlowdown)), std::future_status::ready);
  // The sweep's thread may still be printing, so the lines are read under the same lock that print
  // takes.
  std::lock_guard hold(mu);
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.front(), "  Removed 3 container(s) left by a previous run of " + folder.string() + ".");
  // Two starts were requested for the folder, yet the removal is reported once. Other lines may
  // follow the first, so just those with this prefix are counted.
  EXPECT_EQ(
      std::count_if(printed.begin(), printed.end(), [](const std::string& l) { return l.starts_with("  Removed"); }),
      1);
}

TEST(OrphanSweep, ARunBeforeAnySweepMarksTheFolderSwept) {
  const fs::path folder = "/nonexistent/ombrix-first-run";
  const auto started = std::chrono::steady_clock::now();
  // With no sweep registered there is nothing to wait for, so the call returns at once and records
  // the folder as done. A sweep started later could otherwise remove the container of the run that
  // is now beginning.
  wait_for_orphan_sweep(folder);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  int calls = 0;
  start_orphan_sweep_with(
      folder,
      [&](const std::vector<std::string>&) {
        ++calls;
        return std::optional<DockerAnswer>();
      },
      [](const std::string&) {});
  // The start found the folder already registered, so docker was not called.
  EXPECT_EQ(calls, 0);
  // at() throws for an unknown folder, so this also proves that the wait made the entry.
  EXPECT_TRUE(SWEEPS.with([&](auto& m) { return m.at(folder)->done; }));
}

TEST(OrphanSweep, ASweepStillRunningDelaysTheStepOnlyUpToTheLimit) {
  const fs::path folder = "/nonexistent/ombrix-stuck-sweep";
  // Registers a sweep by hand with nothing running behind it, so it will not finish and the wait
  // has to reach its limit.
  SWEEPS.with([&](auto& m) { m.emplace(folder, std::make_shared<Sweep>()); });
  const auto started = std::chrono::steady_clock::now();
  wait_for_orphan_sweep(folder, std::chrono::milliseconds(300));
  // Just the lower bound is checked: the wait must not give up before its 300 ms are over.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

TEST(OrphanSweep, ModeAndTheSweepRunnerOfTheRealClient) {
  const auto vars = [](std::map<std::string, std::string> m) -> VarFn {
    return [m](std::string_view n) -> std::optional<std::string> {
      const auto f = m.find(std::string(n));
      return f == m.end() ? std::nullopt : std::optional<std::string>(f->second);
    };
  };
  // The mode is trimmed but compared with its case, so "Container" is refused below. An image name
  // alone also asks for container mode, unless it is blank.
  EXPECT_TRUE(container_mode_requested(vars({{"OMBRIX_EXECUTOR", " container "}})));
  EXPECT_TRUE(container_mode_requested(vars({{"OMBRIX_RUNNER_IMAGE", "x"}})));
  EXPECT_FALSE(container_mode_requested(vars({{"OMBRIX_RUNNER_IMAGE", "  "}})));
  EXPECT_FALSE(container_mode_requested(vars({{"OMBRIX_EXECUTOR", "Container"}})));

  test_support::FakeDocker docker;
  docker.answer("ps", kId1 + "\n", 0);
  // Goes through the real client code, with the fake docker answering in place of an engine.
  const auto answer = docker_for_sweep({"ps", "-aq"});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->success);
  // The output comes back untrimmed; splitting and cleaning are left to container_ids.
  EXPECT_EQ(answer->output, kId1 + "\n");
}

}  // namespace
