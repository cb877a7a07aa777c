// Reusing, building, pinning and pruning project images against a fake docker client.
#include "container/project_image.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "container/image_name.h"
#include "support/fake_docker.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace container;
using test_support::FakeDocker;
using test_support::TempDir;
using test_support::write_file;

// A Node project outside git whose installed Playwright is 1.48.2.
struct Project {
  // The installed package says exactly 1.48.2 while package.json gives only the range ^1.40.0. The
  // build line expected in TwoRunsBuildAMissingImageOnce names v1.48.2, so what is installed wins
  // over what is asked for.
  Project() {
    fs::create_directories(dir() / "node_modules" / "@playwright" / "test");
    write_file(dir() / "node_modules" / "@playwright" / "test" / "package.json", R"({"version": "1.48.2"})");
    write_file(dir() / "package.json", R"({"devDependencies": {"@playwright/test": "^1.40.0"}})");
    write_file(dir() / "a.spec.ts", "test");
  }
  fs::path dir() const { return root.path() / "shop"; }
  // Asks the code under test for the tag instead of spelling it out, so the expectations follow
  // whatever version it derives for this folder. The optional is dereferenced unchecked:
  // project_version must find a version here.
  std::string reference() const { return project_image_tag(dir(), *project_version(dir())); }
  TempDir root;
};

// The lines one caller received, from any thread.
struct Log {
  // The function holds a pointer to this Log, so the Log must outlive every call made through it.
  // No separator is added: the newlines in the expected texts arrive as part of the lines.
  executor::LineFn fn() {
    return [this](std::string_view line) {
      std::lock_guard hold(mu);
      text.append(line);
    };
  }
  // Returns a copy taken under the lock, so a test may read the text while a build thread is still
  // appending.
  std::string get() {
    std::lock_guard hold(mu);
    return text;
  }
  // Guards `text`, which the line function may append to from a thread other than the test's.
  std::mutex mu;
  std::string text;
};

// Waits until the fake has been asked to build `n` times.
void await_builds(const FakeDocker& docker, std::size_t n) {
  while (docker.count("build") < n) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Two runs of the project ask for its image; the second starts once the first is building.
std::pair<ImageChoice, ImageChoice> race(const Project& project, const FakeDocker& docker, Log& first, Log& second) {
  // Both start as a success that holds no image. Each thread then writes only its own variable,
  // and the joins make both writes visible before they are moved out.
  ImageChoice a = std::optional<BuiltImage>(), b = std::optional<BuiltImage>();
  std::thread one([&] { a = ensure_built_pinned(project.dir(), config::Runtime::kNode, std::nullopt, first.fn()); });
  // Without this wait either thread could become the builder, and which log says "waiting" would
  // be chance. It also needs a fake build that lasts: both callers let it sleep for 2 s, so the
  // second thread still finds it in progress.
  await_builds(docker, 1);
  std::thread two([&] { b = ensure_built_pinned(project.dir(), config::Runtime::kNode, std::nullopt, second.fn()); });
  one.join();
  two.join();
  return {std::move(a), std::move(b)};
}

// The runtime chooses the image variant; a word that names no runtime runs on Node's.
TEST(ProjectImage, BaseImageOfTheRuntimesVersion) {
  TempDir p;
  // A folder that names no Playwright version gives no base image, not a default one.
  EXPECT_EQ(base_image(config::Runtime::kNode, p.path()), std::nullopt);
  write_file(p / "package.json", R"({"devDependencies": {"@playwright/test": "~1.45.1"}})");
  // The two files name different versions, so each expected tag shows which file its runtime
  // reads: 1.45.1 from package.json, 1.44.0 from requirements.txt.
  write_file(p / "requirements.txt", "playwright==1.44.0\n");
  EXPECT_EQ(base_image(config::Runtime::kNode, p.path()), "mcr.microsoft.com/playwright:v1.45.1-jammy");
  EXPECT_EQ(base_image(config::Runtime::kOther, p.path()), "mcr.microsoft.com/playwright:v1.45.1-jammy");
  EXPECT_EQ(base_image(config::Runtime::kPython, p.path()), "mcr.microsoft.com/playwright/python:v1.44.0-jammy");
}

// The first run builds while the second waits for its result; a third run later finds the finished
// image. The build count stays at one through all three.
TEST(ProjectImage, TwoRunsBuildAMissingImageOnce) {
  FakeDocker docker;
  docker.answer("build", nlohmann::json{{"sleep", 2}});
  Project project;
  Log first, second;
  auto [a, b] = race(project, docker, first, second);
  ASSERT_TRUE(a.ok() && b.ok()) << first.get() << second.get();
  ASSERT_TRUE(a->has_value() && b->has_value());
  // The first star unwraps the result, the second the optional. The waiting run gets the same tag
  // and version as the one that built.
  EXPECT_EQ(**a, **b);
  EXPECT_EQ((*a)->tag, project.reference());
  // The "c-" prefix marks a content version; pruning goes by it and leaves other tags alone.
  EXPECT_EQ((*a)->version.substr(0, 2), "c-");
  EXPECT_EQ(docker.count("build"), 1u);
  const std::string ref = project.reference();
  // The builder's log is only searched, since it may hold more lines than these; the waiter's
  // below is compared whole, which shows that it hears nothing of the build's own output.
  EXPECT_NE(first.get().find("[ombrix] staging the build context of " + ref + "\n"), std::string::npos);
  EXPECT_NE(
      first.get().find("[ombrix] building " + ref + " from mcr.microsoft.com/playwright:v1.48.2-jammy (2 file(s))\n"),
      std::string::npos)
      << first.get();
  EXPECT_EQ(second.get(), "[ombrix] waiting for an in-progress build of " + ref + "\n[ombrix] image " + ref +
                              " built by another run\n");

  // Built once, it is reused without a lock or a build.
  Log third;
  auto again = ensure_built_pinned(project.dir(), config::Runtime::kNode, std::nullopt, third.fn());
  ASSERT_TRUE(again.ok() && again->has_value());
  // Comparing the whole text rules out a staging or waiting line as well.
  EXPECT_EQ(third.get(), "[ombrix] image " + ref + " already built\n");
  EXPECT_EQ(docker.count("build"), 1u);
  EXPECT_EQ(existing_image(project.dir(), config::Runtime::kNode, std::chrono::seconds(30)).value(), *again);
}

// The waiting run shares the builder's failure and does not start a build of its own. The failure
// is not kept, though: the next run to ask builds again.
TEST(ProjectImage, AFailedBuildIsReportedToBothAndRetriedByAThird) {
  FakeDocker docker;
  docker.answer("build", nlohmann::json{{"sleep", 2}, {"code", 1}, {"out", "no space\n"}});
  Project project;
  const std::string ref = project.reference();
  Log first, second;
  auto [a, b] = race(project, docker, first, second);
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(a.error().to_string(), "Failed to build " + ref + " (docker build exited 1)");
  // The waiter's error is the builder's full message behind a prefix of its own, so the exit code
  // reaches both callers.
  EXPECT_EQ(b.error().to_string(), "The build of " + ref + " started by another run failed: Failed to build " + ref +
                                       " (docker build exited 1)");
  // What docker printed goes to the builder's log, while the error carries only the exit code.
  EXPECT_NE(first.get().find("no space\n"), std::string::npos);
  EXPECT_EQ(docker.count("build"), 1u);
  // After a failed build the lookup itself succeeds and finds no image, which is different from a
  // lookup that fails.
  EXPECT_EQ(existing_image(project.dir(), config::Runtime::kNode, std::chrono::seconds(30)).value(), std::nullopt);

  docker.answer("build", nlohmann::json{{"code", 0}});
  Log third;
  auto c = ensure_built_pinned(project.dir(), config::Runtime::kNode, std::nullopt, third.fn());
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ((*c)->tag, ref);
  // The count runs over the fake's whole life: the failed build and this one make two.
  EXPECT_EQ(docker.count("build"), 2u);
}

// Hangs first the query and then the build, each time with a new call for the same image. The last
// call can only build if both timed-out calls let go of the lock.
TEST(ProjectImage, AHungDaemonFailsWithinTheLimitAndReleasesTheLock) {
  FakeDocker docker;
  Project project;
  const DockerLimits limits{std::chrono::seconds(1), std::chrono::seconds(1)};
  // Only the step that hangs has the short limit: the fake's other answers come from a
  // program that, on a loaded machine, may take longer than a second to start.
  const DockerLimits roomy{std::chrono::seconds(30 * test_support::kSlowdown),
                           std::chrono::seconds(30 * test_support::kSlowdown)};
  Log log;
  docker.answer("image inspect", nlohmann::json{{"hang", true}});
  const auto started = std::chrono::steady_clock::now();
  auto hung = ensure_built_pinned(project.dir(), config::Runtime::kNode, std::nullopt, log.fn(), limits);
  ASSERT_FALSE(hung.ok());
  EXPECT_TRUE(is_docker_timeout(hung.error()));
  EXPECT_EQ(hung.error().to_string(), "docker did not answer 'image inspect " + project.reference() +
                                          "' within 1s; is the docker engine (DOCKER_HOST) reachable?");
  // The bound is far above the 1 s limit, to allow for slow machines, yet it still shows that the
  // call gives up on the daemon by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20 * test_support::kSlowdown));

  // Exit code 1 with no output makes the image count as absent, so the next call gets past the
  // query and reaches the build that hangs.
  docker.answer("image inspect", "", 1);
  docker.answer("build", nlohmann::json{{"hang", true}});
  // The query gets the roomy limit and the build the short one, so a timeout here can only come
  // from the build.
  auto stuck = ensure_built_pinned(project.dir(), config::Runtime::kNode, std::nullopt, log.fn(),
                                   DockerLimits{roomy.query, limits.build});
  ASSERT_FALSE(stuck.ok());
  EXPECT_TRUE(is_docker_timeout(stuck.error()));
  EXPECT_NE(stuck.error().to_string().find("did not finish within 1s"), std::string::npos);

  docker.answer("build", nlohmann::json{{"code", 0}});
  auto built = ensure_built_pinned(project.dir(), config::Runtime::kNode, std::nullopt, log.fn(), roomy);
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  EXPECT_TRUE(built->has_value());
}

// A pin is looked up and never built: it is found in the project's repository, taken over from the
// legacy one, or refused.
TEST(ProjectImage, PinsChooseExistingImagesOnly) {
  FakeDocker docker;
  Project project;
  const std::string repo = image_repository(project.dir());
  const std::string legacy = legacy_repository(project.dir());
  docker.hold_images({repo + ":v1", repo + ":c-0123", legacy + ":old"});
  Log log;

  // The pin "V1" finds the tag v1, so case is ignored in the match, while the returned version
  // keeps the spelling that was asked for.
  auto pinned = ensure_built_pinned(project.dir(), config::Runtime::kNode, std::string("V1"), log.fn());
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(**pinned, (BuiltImage{repo + ":v1", "V1", std::nullopt}));
  EXPECT_EQ(log.get(), "[ombrix] pinned to " + repo + ":v1\n");

  auto missing = ensure_built_pinned(project.dir(), config::Runtime::kNode, std::string("v9"), log.fn());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_pin_refused(missing.error()));
  // The message lists the tags of the current repository only; "old", held under the legacy name,
  // is left out.
  EXPECT_EQ(missing.error().to_string(), "No image built for version 'v9'. Available: c-0123, v1");

  auto retagged = ensure_built_pinned(project.dir(), config::Runtime::kNode, std::string("old"), log.fn());
  ASSERT_TRUE(retagged.ok()) << retagged.error().to_string();
  EXPECT_EQ((*retagged)->tag, repo + ":old");
  // The legacy image is given the current repository's name by a docker tag, the last call made,
  // and no build takes place.
  EXPECT_EQ(docker.calls().back(), (std::vector<std::string>{"tag", legacy + ":old", repo + ":old"}));
  EXPECT_EQ(docker.count("build"), 0u);

  auto lookup = pinned_lookup(project.dir(), config::Runtime::kNode, "v9", std::chrono::seconds(30));
  ASSERT_FALSE(lookup.ok());
  // The lookup refuses the same pin but, unlike the call above, lists no alternatives.
  EXPECT_EQ(lookup.error().to_string(), "No image built for version 'v9'.");

  // From here the new fake answers in place of the first one, which held v1, and it holds no
  // images.
  FakeDocker empty;
  auto none = ensure_built_pinned(project.dir(), config::Runtime::kNode, std::string("v1"), log.fn());
  EXPECT_EQ(none.error().to_string(), "No image built for version 'v1'. Available: none");
}

TEST(ProjectImage, PruningKeepsTheNewestContentVersions) {
  EXPECT_EQ(keep_count(std::nullopt), 3u);
  // Blank, negative, non-numeric and overflowing values all fall back to the default of 3, and so
  // does a number with a plus sign.
  for (const char* v : {"", " ", "-1", "abc", "99999999999999999999", "+2"})
    EXPECT_EQ(keep_count(std::string(v)), 3u) << v;
  // Spaces around the number are trimmed, and zero is a valid count of its own, not a reason for
  // the default.
  EXPECT_EQ(keep_count(std::string(" 0 ")), 0u);
  EXPECT_EQ(keep_count(std::string("1")), 1u);

  const std::vector<std::string> listed{"c-new", "c-5", "abc1234", "c-4", "c-3", "c-2", "c-1"};
  // The list runs from newest to oldest and the current version counts towards the three: c-new,
  // c-5 and c-4 stay. The tag abc1234 is no content version, so it neither uses up a place nor is
  // removed.
  EXPECT_EQ(superseded_versions(listed, "c-new", 3), (std::vector<std::string>{"c-3", "c-2", "c-1"}));
  EXPECT_EQ(superseded_versions(listed, "c-new", 1), (std::vector<std::string>{"c-5", "c-4", "c-3", "c-2", "c-1"}));

  FakeDocker docker;
  Project project;
  const std::string repo = image_repository(project.dir());
  // Held from oldest to newest; the versions are listed the other way round.
  docker.hold_images({repo + ":c-1", repo + ":c-2", repo + ":abc", repo + ":c-3", repo + ":c-4", repo + ":c-new"});
  test_support::ScopedEnv keep("OMBRIX_RUNNER_KEEP", "2");
  Log log;
  prune_superseded(project.dir(), repo + ":c-new", log.fn());
  // With two to keep, c-new and c-4 stay, and the other content versions go, newest first.
  EXPECT_EQ(log.get(), "[ombrix] removed superseded image " + repo + ":c-3\n[ombrix] removed superseded image " + repo +
                           ":c-2\n[ombrix] removed superseded image " + repo + ":c-1\n");
  EXPECT_EQ(built_versions(project.dir()), (std::vector<std::string>{"c-new", "c-4", "abc"}));
}

TEST(ProjectImage, WhetherRunsUseBuiltImages) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool runs, pulls;
  };
  // "1" and "true" switch building on once trimmed, but "TRUE" and "yes" do not. A blank image
  // name counts as unset, while a real one turns both answers off. A pinned version still runs on
  // built images but stops builds on a pull.
  const Case cases[] = {
      {{{"OMBRIX_RUNNER_BUILD", " true "}, {"OMBRIX_EXECUTOR", "container"}}, true, true},
      {{{"OMBRIX_RUNNER_BUILD", "1"}, {"OMBRIX_EXECUTOR", "container"}, {"OMBRIX_RUNNER_IMAGE", "  "}}, true, true},
      {{{"OMBRIX_RUNNER_BUILD", "TRUE"}, {"OMBRIX_EXECUTOR", "container"}}, false, false},
      {{{"OMBRIX_RUNNER_BUILD", "yes"}, {"OMBRIX_EXECUTOR", "container"}}, false, false},
      {{{"OMBRIX_RUNNER_BUILD", "1"}, {"OMBRIX_EXECUTOR", "container"}, {"OMBRIX_RUNNER_IMAGE", "x"}}, false, false},
      {{{"OMBRIX_RUNNER_BUILD", "1"}, {"OMBRIX_EXECUTOR", "container"}, {"OMBRIX_RUNNER_VERSION", "v1"}}, true, false},
  };
  for (const auto& c : cases) {
    // Answers from the case's map, so the process's own environment stays out of the test; a name
    // not in the map reads as unset.
    const Lookup vars = [&](std::string_view name) -> std::optional<std::string> {
      const auto found = c.vars.find(std::string(name));
      return found == c.vars.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    EXPECT_EQ(runs_use_built_images(vars), c.runs);
    EXPECT_EQ(pull_builds(vars), c.pulls);
  }
}

}  // namespace
