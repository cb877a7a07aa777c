// The container executor against a fake docker client: the command lines of a run, the
// settings that shape them, copy mode, env files, and a whole Playwright step whose
// container commands run on this host.
#include "container/container_executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "adapters/test_step.h"
#include "config/instance_id.h"
#include "container/choose.h"
#include "container/container_paths.h"
#include "container/env_file.h"
#include "container/image_name.h"
#include "executor/local_process.h"
#include "support/fake_docker.h"
#include "support/fixture_projects.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using container::ContainerExecutor;
using test_support::FakeDocker;
using test_support::TempDir;
using test_support::write_file;
using Vars = std::map<std::string, std::string>;

// Runs the container executor against a fake docker client that records each argument list, so the
// tests can compare whole command lines. Settings come from a map: lookup turns it into the
// function that from_vars_building reads, and make unwraps the executor it chooses. Choosing
// creates no container; the first run_step does, later steps reuse it, and dispose or destruction
// removes it. The fake is therefore declared before the executor, so that it still exists when the
// removal is issued.
container::Lookup lookup(const Vars& vars) {
  // The map is captured by copy, because callers pass temporaries that are gone before the lookup
  // is used. A missing name gives nullopt, which differs from a name set to an empty string.
  return [vars](std::string_view name) -> std::optional<std::string> {
    const auto found = vars.find(std::string(name));
    return found == vars.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
}

// Gathers the lines from setup and steps into one string. The callback holds a pointer to this
// object, so a Log has to outlive every executor that was given its fn().
struct Log {
  executor::LineFn fn() {
    return [this](std::string_view line) {
      std::lock_guard hold(mu);
      // Text is appended exactly as it arrives, with no line break added, so the expected strings
      // below carry their own "\n".
      text.append(line);
    };
  }
  std::mutex mu;
  std::string text;
};

// A successful result without an image: there was nothing to build. That is a different outcome
// from a build error, and the fallback test below tells the two apart by their log lines.
const container::BuildFn kNoBuild = [] { return container::ImageChoice(std::nullopt); };

// The choice has three outcomes: an error, success without an executor, and an executor. The first
// two both give nullptr, but only an error fails the test here, so cases that expect an error call
// from_vars_building directly.
std::unique_ptr<ContainerExecutor> make(const fs::path& project, const fs::path& work, const Vars& vars, Log& log,
                                        const container::BuildFn& build = kNoBuild) {
  auto chosen = ContainerExecutor::from_vars_building(project, work, lookup(vars), log.fn(), build);
  EXPECT_TRUE(chosen.ok());
  if (!chosen.ok() || !chosen->has_value()) return nullptr;
  // The first star opens the result and the second the optional inside it, which leaves the
  // unique_ptr to move out.
  return std::move(**chosen);
}

// A step whose command does not matter, for tests that look at the docker calls around it.
executor::TaskSpec step(const fs::path& project) {
  executor::TaskSpec spec("true", project);
  return spec;
}

TEST(ContainerExecutor, ATwoStepRunCreatesOnceAndRemovesOnce) {
  FakeDocker docker;
  TempDir dir;
  // The space and capitals show two treatments of one path: the container name gets the cleaned
  // "my-shop", while the mount and label arguments keep the folder as it is.
  const fs::path project = dir.path() / "My Shop", work = dir.path() / "run" / "work";
  fs::create_directories(project);
  Log log;
  // Both an image and a build are asked for, and the named image wins: its spaces are trimmed and
  // code_version stays empty.
  auto ex = make(project, work, {{"OMBRIX_RUNNER_IMAGE", " img:1 "}, {"OMBRIX_RUNNER_BUILD", "1"}}, log);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->image(), "img:1");
  EXPECT_EQ(ex->code_version(), std::nullopt);
  // The digest is taken from the work folder, so two runs of one project with different work
  // folders get different container names.
  const std::string name = "ombrix-qx-my-shop-" + container::short_digest(work.string());
  EXPECT_EQ(ex->container_name(), name);

  executor::TaskSpec first(project / "node_modules" / ".bin" / "playwright", project);
  first.add_args({"test", "--output"}).arg(work / "step-1");
  // The variable travels in the env file, not on the command line. That is why the exec call below
  // shows an --env-file argument but no REPORT.
  first.add_env("REPORT", work / "step-1" / "r.json");
  ASSERT_TRUE(ex->run_step(first, work / "step-1", log.fn()).ok());
  ASSERT_TRUE(ex->run_step(step(project), work / "step-2", log.fn()).ok());
  // Two dispose calls and the destructor give three occasions to remove the container, yet a
  // single rm is expected.
  ex->dispose();
  ex->dispose();
  ex.reset();
  EXPECT_EQ(docker.commands(), (std::vector<std::string>{"create", "start", "exec", "exec", "rm"}));
  const auto calls = docker.calls();
  // The entry point is replaced by "sleep infinity" so that the container stays up between steps
  // and each step can be its own exec.
  EXPECT_EQ(calls[0],
            (std::vector<std::string>{
                "create", "--name", name, "--label", "ombrix.instance=" + config::instance_label(), "--label",
                "ombrix.project=" + project.string(), "--shm-size=2g", "-v", project.string() + ":/work/project", "-v",
                work.string() + ":/work/out", "--entrypoint", "sleep", "img:1", "infinity"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"start", name}));
  // Ten arguments: exec, -w and its folder, --env-file and its path, the container name, then the
  // program with its three arguments. Checking the size first keeps the indexing below in range.
  ASSERT_EQ(calls[2].size(), 10u);
  EXPECT_EQ(std::vector<std::string>(calls[2].begin(), calls[2].begin() + 3),
            (std::vector<std::string>{"exec", "-w", "/work/project"}));
  EXPECT_EQ(calls[2][3], "--env-file");
  // Host paths under the project become /work/project and those under the work folder become
  // /work/out, both in the program path and in the arguments.
  EXPECT_EQ(std::vector<std::string>(calls[2].begin() + 5, calls[2].end()),
            (std::vector<std::string>{name, "/work/project/node_modules/.bin/playwright", "test", "--output",
                                      "/work/out/step-1"}));
  EXPECT_FALSE(fs::exists(calls[2][4]));  // removed after the step
  EXPECT_EQ(fs::path(calls[2][4]).parent_path(), container::env_file_dir());
  EXPECT_EQ(calls[4], (std::vector<std::string>{"rm", "-f", name}));

  // An executor that never created its container removes nothing.
  docker.forget_calls();
  make(project, work, {{"OMBRIX_EXECUTOR", "container"}, {"OMBRIX_RUNNER_IMAGE", "x"}}, log).reset();
  EXPECT_TRUE(docker.calls().empty());
}

TEST(ContainerExecutor, SettingsShapeTheCreateCommand) {
  TempDir dir;
  const fs::path project = dir.path() / "p", work = dir.path() / "w";
  fs::create_directories(project);
  Log log;
  struct Case {
    Vars vars;
    bool container;
    std::vector<std::string> middle;  // between --shm-size and --entrypoint
  };
  // A blank image counts as unset, and "Container" with a capital does not switch container mode
  // on. An empty shm setting falls back to 2g. The mounts are split at commas, trimmed, and
  // stripped of empty entries, so " /a:/a , ,/b:/b:ro," gives two. Copy mode leaves out the
  // /work/out mount.
  const Case cases[] = {
      {{{"OMBRIX_RUNNER_IMAGE", "   "}}, false, {}},
      {{{"OMBRIX_EXECUTOR", "Container"}}, false, {}},
      {{{"OMBRIX_RUNNER_IMAGE", "i"},
        {"OMBRIX_RUNNER_SHM", ""},
        {"OMBRIX_RUNNER_PROJECT_RO", "true"},
        {"OMBRIX_RUNNER_MOUNTS", " /a:/a , ,/b:/b:ro,"}},
       true,
       {"--shm-size=2g", "-v", project.string() + ":/work/project:ro", "-v", work.string() + ":/work/out", "-v",
        "/a:/a", "-v", "/b:/b:ro"}},
      {{{"OMBRIX_RUNNER_IMAGE", "i"},
        {"OMBRIX_RUNNER_SHM", "1g"},
        {"OMBRIX_RUNNER_USER", "1000:1000"},
        {"OMBRIX_RUNNER_TRANSFER", "copy"}},
       true,
       {"--user", "1000:1000", "--shm-size=1g", "-v", project.string() + ":/work/project"}},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case makes the first recorded call the create command of that case.
    FakeDocker docker;
    auto ex = make(project, work, c.vars, log);
    ASSERT_EQ(ex != nullptr, c.container);
    if (!ex) continue;
    ASSERT_TRUE(ex->run_step(step(project), work, log.fn()).ok());
    auto create = docker.calls().front();
    // --user comes before --shm-size but is there only when set, so the slice starts at whichever
    // of the two is found first.
    const auto from = std::find_if(create.begin(), create.end(),
                                   [](const std::string& a) { return a == "--user" || a.starts_with("--shm-size="); });
    const auto to = std::find(create.begin(), create.end(), "--entrypoint");
    EXPECT_EQ(std::vector<std::string>(from, to), c.middle);
  }
}

TEST(ContainerExecutor, ProjectImagesAndTheFallbacks) {
  TempDir dir;
  const fs::path project = dir.path() / "p", work = dir.path() / "w";
  fs::create_directories(project / "node_modules" / "@playwright" / "test");
  // The installed package's version decides the base image: 1.48.2 here leads to the v1.48.2-jammy
  // tag expected further down.
  write_file(project / "node_modules" / "@playwright" / "test" / "package.json", R"({"version": "1.48.2"})");
  const Vars build{{"OMBRIX_EXECUTOR", "container"}, {"OMBRIX_RUNNER_BUILD", "true"}};

  FakeDocker docker;
  Log built_log;
  // Stands for a successful build: the image reference, its code version, and the pre-script
  // already baked into it.
  const container::BuildFn image = [] {
    return container::ImageChoice(
        std::optional<container::BuiltImage>({"ombrix-qx-p-1:c-1", "c-1", std::vector<std::string>{"gen"}}));
  };
  auto ex = make(project, work, build, built_log, image);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->code_version(), "c-1");
  EXPECT_EQ(ex->baked_pre_script(), std::vector<std::string>{"gen"});
  ASSERT_TRUE(ex->run_step(step(project), work, built_log.fn()).ok());
  const auto create = docker.calls().front();
  // A built image already holds the project, so mounting the host folder over /work/project would
  // hide the baked copy.
  EXPECT_EQ(std::count(create.begin(), create.end(), project.string() + ":/work/project"), 0);
  // The create command ends with the image and then "infinity", so the image is the last argument
  // but one.
  EXPECT_EQ(create[create.size() - 2], "ombrix-qx-p-1:c-1");

  Log fell_back;
  // An ordinary build error is not fatal: the run goes on with the base image. The log line
  // carries the outer context, not the inner "disk full".
  const container::BuildFn failing = [] {
    return container::ImageChoice(common::Error("disk full").with_context("Failed to build x"));
  };
  auto base = make(project, work, build, fell_back, failing);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->image(), "mcr.microsoft.com/playwright:v1.48.2-jammy");
  EXPECT_EQ(fell_back.text, "[ombrix] project image build failed, falling back to the base image: Failed to build x\n");

  Log nothing;
  // Having nothing to build also leads to an executor on the base image, with a log line of its
  // own.
  ASSERT_TRUE(make(project, work, build, nothing));
  EXPECT_EQ(nothing.text, "[ombrix] no project image to build (no version or no Playwright dependency)\n");

  // pin_refused makes an error that must not fall back, because running the base image would
  // ignore the version that was asked for.
  const container::BuildFn refused = [] {
    return container::ImageChoice(container::pin_refused("No image built for version 'v9'."));
  };
  Log pin_log;
  auto pin = ContainerExecutor::from_vars_building(project, work, lookup(build), pin_log.fn(), refused);
  ASSERT_FALSE(pin.ok());
  EXPECT_EQ(pin.error().to_string(), "No image built for version 'v9'.");
  // A docker engine that stopped answering fails the run too: the base image would hang alike.
  const container::BuildFn hung = [] {
    // The code is what separates this error from the "disk full" one above; a plain error would be
    // treated as a failed build and fall back.
    return container::ImageChoice(
        common::Error("docker did not answer").with_code(std::string(container::kDockerTimeout), 1));
  };
  auto stuck = ContainerExecutor::from_vars_building(project, work, lookup(build), pin_log.fn(), hung);
  ASSERT_FALSE(stuck.ok());
  // Both errors go to the caller and leave the log empty, so no fallback was announced.
  EXPECT_EQ(pin_log.text, "");

  TempDir bare;
  Log local;
  // Without an installed Playwright package there is no version to pick a base image from. The
  // result is ok but holds no executor, and one log line says so.
  auto none = ContainerExecutor::from_vars_building(bare.path(), work, lookup({{"OMBRIX_EXECUTOR", "container"}}),
                                                    local.fn(), kNoBuild);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(local.text.rfind("[ombrix] container mode is on", 0), 0u) << local.text;
}

TEST(ContainerExecutor, CopyModeCopiesTheReportFolderOut) {
  FakeDocker docker;
  TempDir dir;
  const fs::path project = dir.path() / "p", work = dir.path() / "w";
  fs::create_directories(project);
  Log log;
  auto ex = make(project, work, {{"OMBRIX_RUNNER_IMAGE", "i"}, {"OMBRIX_RUNNER_TRANSFER", "copy"}}, log);
  ASSERT_TRUE(ex->run_step(step(project), work / "s1", log.fn()).ok());
  // A failed copy does not fail the step. With no output from docker there is nothing to report;
  // with output, as in the next step, the trimmed text is logged. That is why the log holds one
  // line after two failures.
  docker.answer("cp", "", 1);
  ASSERT_TRUE(ex->run_step(step(project), work / "s2", log.fn()).ok());
  docker.answer("cp", "  no such path \n", 1);
  ASSERT_TRUE(ex->run_step(step(project), work / "s3", log.fn()).ok());
  EXPECT_EQ(docker.commands(), (std::vector<std::string>{"create", "start", "exec", "cp", "exec", "cp", "exec", "cp"}));
  // The "/." at the end makes docker cp copy the contents of the folder; without it the folder
  // itself would land inside an existing s1.
  EXPECT_EQ(docker.calls()[3],
            (std::vector<std::string>{"cp", ex->container_name() + ":/work/out/s1/.", (work / "s1").string()}));
  EXPECT_EQ(log.text, "[ombrix] no artifacts copied back: no such path\n");
  // With commands run on this host, the step's output reaches the host folder only by the copy.
  const fs::path inside = dir.path() / "container-out";
  // The container's output path is mapped to a folder other than the work folder, so a file
  // written by the step cannot appear in the work folder by itself.
  docker.run_execs({{"/work/project", project.string()}, {"/work/out", inside.string()}});
  // Replaces the failing answer set above, so that the copy after this step carries files again.
  docker.answer("cp", nlohmann::json{{"default", true}});
  executor::TaskSpec writes("sh", project);
  writes.add_args({"-c", "mkdir -p \"$OUT\" && echo done > \"$OUT/result.txt\""});
  // The value is a host path that must be rewritten to /work/out/s4 for the command. The fake then
  // maps that to container-out/s4, where the file is first looked for.
  writes.add_env("OUT", work / "s4");
  ASSERT_TRUE(ex->run_step(writes, work / "s4", log.fn()).ok());
  EXPECT_TRUE(fs::exists(inside / "s4" / "result.txt"));
  EXPECT_EQ(test_support::read_file(work / "s4" / "result.txt"), "done\n");

  // A listing cannot copy the project in: no executor for it.
  EXPECT_FALSE(ContainerExecutor::for_listing(std::move(ex), std::chrono::seconds(5)));
  // The refused executor was moved into the call and owned a running container, so letting go of
  // it removes that container.
  EXPECT_EQ(docker.commands().back(), "rm");
}

TEST(ContainerExecutor, FailedCreateAndStartAndLineBreaks) {
  TempDir dir;
  const fs::path project = dir.path() / "p", work = dir.path() / "w";
  fs::create_directories(project);
  Log log;
  {
    FakeDocker docker;
    docker.answer("create", "no such image\n", 1);
    auto ex = make(project, work, {{"OMBRIX_RUNNER_IMAGE", "i"}}, log);
    auto r = ex->run_step(step(project), work, log.fn());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "docker create failed for image i");
    // Docker's own output goes to the log while the returned error names just the step and the
    // image. The Log is shared by the blocks, so this exact comparison has to come first.
    EXPECT_EQ(log.text, "no such image\n");
    EXPECT_EQ(docker.commands(), std::vector<std::string>{"create"});
  }
  {
    FakeDocker docker;
    docker.answer("start", "boom\n", 1);
    auto ex = make(project, work, {{"OMBRIX_RUNNER_IMAGE", "i"}}, log);
    auto r = ex->run_step(step(project), work, log.fn());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "docker start failed for container " + ex->container_name());
    // After a failed start the container already exists, so destroying the executor still has to
    // remove it. The reset comes before the comparison so that the rm is recorded.
    ex.reset();
    EXPECT_EQ(docker.commands(), (std::vector<std::string>{"create", "start", "rm"}));
  }
  {
    FakeDocker docker;
    auto ex = make(project, work, {{"OMBRIX_RUNNER_IMAGE", "i"}}, log);
    auto spec = step(project);
    // An env file holds one NAME=value per line, so this value would turn into a second variable
    // named LD_PRELOAD.
    spec.add_env("SAFE", "x").add_env("SMUGGLED", "a\nLD_PRELOAD=/evil.so");
    auto r = ex->run_step(spec, work, log.fn());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error().to_string(),
        "The value of SMUGGLED holds a line break, which a container env file cannot carry; the step was not run");
    // The values are checked before the container is created, so a refused step leaves nothing
    // behind to remove.
    EXPECT_TRUE(docker.calls().empty());
  }
}

TEST(ContainerExecutor, PathsAreRewrittenToTheirContainerForm) {
  using container::replace_path;
  // The prefix matches where the path ends or a slash follows, and each such place in the text is
  // replaced.
  EXPECT_EQ(replace_path("/p /p/x /p", "/p", "/W"), "/W /W/x /W");
  // A dash, dot, underscore, letter or non-ASCII byte after the prefix makes it a different name,
  // so "/p-x" must stay as it is.
  EXPECT_EQ(replace_path("/p-x /p.y /p_z /pq /p\xC3\xA9", "/p", "/W"), "/p-x /p.y /p_z /pq /p\xC3\xA9");
  // The output folder lies inside the project here, so its rule has to win. With the project
  // replaced first, /a/proj/out/r would become /work/project/out/r.
  EXPECT_EQ(container::translate("/a/proj", "/a/proj/out", "/a/proj/out/r /a/proj/src"),
            "/work/out/r /work/project/src");
  EXPECT_EQ(container::in_image_path("", "x"), "x");
}

TEST(ContainerExecutor, EnvFilesArePrivate) {
  auto path = container::write_env_file("A=1\n");
  ASSERT_TRUE(path.ok()) << path.error().to_string();
  struct stat file {
  }, folder{};
  // lstat does not follow links, so a symbolic link in place of the file or folder would be
  // examined itself.
  ASSERT_EQ(::lstat(path->c_str(), &file), 0);
  ASSERT_EQ(::lstat(path->parent_path().c_str(), &folder), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others. The folder also needs the owner's search bit, hence 0700.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(test_support::read_file(*path), "A=1\n");
  // A caller of write_env_file deletes the file itself; run_step does the same for the files it
  // makes.
  fs::remove(*path);
}

TEST(ContainerExecutor, AWholePlaywrightStepInTheContainerGivesItsReport) {
  FakeDocker docker;
  test_support::PlaywrightProject project;
  project.copy_fixture();
  fs::create_directories(project.out());
  // The recorded exec is really run on this host, with the container paths mapped back to the
  // folders of the fixture project.
  docker.run_execs({{"/work/project", project.dir().string()}, {"/work/out", project.out().string()}});
  Log log;
  auto ex = make(project.dir(), project.out(), {{"OMBRIX_RUNNER_IMAGE", "img"}}, log);
  ASSERT_TRUE(ex);
  runner::RunConfig config;
  config.project_dir = project.dir();
  config.out_dir = project.out();
  // Keeps local connections away from a proxy set on the host. Both spellings are given because
  // programs differ in which one they read.
  config.env = {{"NO_PROXY", "127.0.0.1,localhost"}, {"no_proxy", "127.0.0.1,localhost"}};
  const secrets::Redactor redactor;
  auto captured = adapters::run_tests_captured(config, *ex, redactor);
  // Disposing before the assertion removes the container even when the step failed, and puts the
  // rm into the command list checked at the end.
  ex->dispose();
  ASSERT_TRUE(captured.ok()) << captured.error().to_string();
  // One unexpected and one flaky test are results inside the report, not an error of the step, so
  // captured is still ok.
  EXPECT_EQ(captured->report.stats.expected, 3u) << captured->log;
  EXPECT_EQ(captured->report.stats.unexpected, 1u);
  EXPECT_EQ(captured->report.stats.flaky, 1u);
  // A single exec produces the report, and no cp follows because the output folder is mounted.
  EXPECT_EQ(docker.commands(), (std::vector<std::string>{"create", "start", "exec", "rm"}));
}

}  // namespace

namespace {

TEST(ContainerExecutor, TheChoosersReadTheServerEnvironment) {
  TempDir dir;
  const fs::path project = dir.path() / "p", work = dir.path() / "w";
  fs::create_directories(project);
  std::vector<std::string> lines;
  const container::SetupLog log = [&](const std::string& line) { lines.push_back(line); };
  {
    // The mode is trimmed before it is compared. The project folder is empty, so no base image can
    // be derived and the run falls back to a local process with one notice.
    test_support::ScopedEnv mode("OMBRIX_EXECUTOR", " container ");
    test_support::ScopedEnv image("OMBRIX_RUNNER_IMAGE", std::nullopt);
    auto local = container::for_run(project, work, log);
    ASSERT_TRUE(local.ok());
    // The chooser returns a base pointer, so the cast is how the test learns which kind it got.
    EXPECT_NE(dynamic_cast<executor::LocalProcess*>(local->get()), nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[ombrix] container mode is on", 0), 0u);
    // A SetupLog receives the notice without its line break, unlike the text gathered by Log
    // above.
    EXPECT_FALSE(lines[0].ends_with("\n"));
  }
  {
    // Naming an image is enough to choose the container, without setting OMBRIX_EXECUTOR.
    test_support::ScopedEnv image("OMBRIX_RUNNER_IMAGE", "img");
    test_support::ScopedEnv transfer("OMBRIX_RUNNER_TRANSFER", "copy");
    auto run = container::for_run(project, work, log);
    ASSERT_TRUE(run.ok());
    EXPECT_NE(dynamic_cast<ContainerExecutor*>(run->get()), nullptr);
    auto listing = container::for_listing(project, work, std::chrono::seconds(5));
    ASSERT_TRUE(listing.ok());
    EXPECT_FALSE(listing->has_value());  // copy mode without a project image cannot list
  }
  test_support::ScopedEnv image("OMBRIX_RUNNER_IMAGE", std::nullopt);
  test_support::ScopedEnv mode("OMBRIX_EXECUTOR", std::nullopt);
  // With neither variable set, listing gets a local process. An ok result without a value, as in
  // the block above, means that listing is not possible.
  auto plain = container::for_listing(project, work, std::chrono::seconds(5));
  ASSERT_TRUE(plain.ok() && plain->has_value());
  EXPECT_NE(dynamic_cast<executor::LocalProcess*>(plain->value().get()), nullptr);
}

}  // namespace
