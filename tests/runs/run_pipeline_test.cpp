// The run pipeline against the built server on 127.0.0.1 with the real fixture projects:
// workflow runs end to end in both storages, the queue under a limit of one across a
// SIGKILL and a restart, the webhook's answers, an automatic rerun, and a secret a test
// prints kept out of everything stored and served.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/run_state.h"
#include "net/http_test_support.h"
#include "secrets/secret_crypto.h"
#include "storage/run_folders.h"
#include "storage/storage.h"
#include "support/accounts.h"
#include "support/fixture_projects.h"
#include "support/instance.h"
#include "support/process_state.h"
#include "support/sanitizer.h"

namespace {

namespace fs = std::filesystem;
using test_support::curl;
using test_support::ServerProcess;
using Json = nlohmann::json;

// An upper limit and not a pause: the waits poll and return early. The factor stretches it where
// the programs run slower.
const auto kRunWait = std::chrono::seconds(120 * test_support::kSlowdown);

// The parameters come in order of how often tests set them, while the struct wants config, project
// and grep. The defaults fit the Playwright fixture; pytest workflows pass "__all__" and their own
// config instead.
config::WorkflowStep step(std::string grep, std::string project = "chromium",
                          std::string config = "playwright.config.js") {
  return {std::move(config), std::move(project), std::move(grep), std::nullopt};
}

// The id is copied and not moved, because the name is built from it on the next line. Tests look
// for that name, such as "Workflow two", in answers and logs.
config::Workflow workflow(std::string id, std::vector<config::WorkflowStep> steps) {
  config::Workflow w;
  w.id = id;
  w.name = "Workflow " + id;
  w.enabled = true;
  w.steps = std::move(steps);
  return w;
}

// A project served by the built server from its own folder, signed in as "sam".
class Served {
 public:
  // The accounts and the storage choice are saved before any server is started on the folder.
  Served(const fs::path& dir, std::optional<config::StorageBackend> storage = std::nullopt) : dir_(dir), inst_(dir) {
    config::RunnerConfig cfg;
    cfg.users = {test_support::account("sam", "superAdmin"), test_support::account("vic", "viewer")};
    cfg.storage = storage;
    inst_.save(cfg);
    // Only an explicit choice of files turns this off, so an unset backend counts as SQLite.
    // storage() must open the same kind as the server, or it would look in the wrong place.
    sqlite_ = storage != config::StorageBackend::kFiles;
  }
  // Loads the document and replaces just the list of workflows, so settings saved earlier, such as
  // the python runtime, stay in place.
  void set_workflows(std::vector<config::Workflow> workflows) {
    auto doc = config::settings().load_velmora_in(dir_, dir_);
    doc.workflows = std::move(workflows);
    ASSERT_TRUE(config::settings().save_velmora_in(dir_, dir_, doc).ok());
  }
  void start(std::vector<std::string> env = {}) {
    // The old server has to be gone before the new one is built. Without this line make_unique
    // would run first, and two servers would share the folder for a moment.
    server_.reset();
    server_ = std::make_unique<ServerProcess>(
        dir_, std::vector<std::string>{"--project-dir", dir_.string(), "--report-dir", (dir_ / "reports").string()},
        env);
    ASSERT_NE(server_->port(), 0) << server_->startup();
  }
  ServerProcess& server() { return *server_; }
  // The session cookie comes from the instance and not from a login at the server, so it can be
  // used again after a restart. An empty body sends no data and no content type.
  test_support::HttpAnswer call(const std::string& method, const std::string& path, const std::string& body = "",
                                const std::string& user = "sam") {
    std::vector<std::string> args = {"-X", method, "-H", inst_.cookie(user)};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
    args.push_back(server_->url(path));
    return curl(args);
  }
  Json status() { return Json::parse(call("GET", "/api/run/status").body); }
  // The status once the current run has ended.
  Json wait_for_end() {
    const auto deadline = std::chrono::steady_clock::now() + kRunWait;
    while (std::chrono::steady_clock::now() < deadline) {
      Json s = status();
      // Idle counts as not ended too, so a caller that asks right after starting a run does not
      // mistake the state before it for its end.
      if (s["status"] != "running" && s["status"] != "idle") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "the run did not end";
    return status();
  }
  // Opens the server's own report folder from the test process, also while the server runs. A new
  // handle for each call shows what has been stored up to then.
  std::unique_ptr<storage::RunStorage> storage() {
    auto s = storage::create_storage(dir_ / "reports", sqlite_);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
  const fs::path& dir() const { return dir_; }
  // A workflow variable of kind secret, stored encrypted as the admin pages store it.
  config::StepEnvVar secret_var(const std::string& key, const std::string& value) const {
    // Encrypted with the key of this instance, which the server needs to read the value back.
    return config::StepEnvVar::of(config::StepEnvVarKind::kSecret, key,
                                  secrets::encrypt_secret_with(inst_.encryption_key(), value));
  }

 private:
  fs::path dir_;
  test_support::Instance inst_;
  bool sqlite_ = true;
  // Declared last and so destroyed first: the server is stopped before the instance it runs on is
  // taken down.
  std::unique_ptr<ServerProcess> server_;
};

// Compared as text, so the order of the keys and the null fields are part of the check.
constexpr std::string_view kStarted =
    R"({"status":"started","env":null,"elapsed_secs":0,"run_id":null,"success":null,"log":null,"error":null})";

// Each backend gets a new project and a new server, so no record of the first can satisfy the
// checks on the second.
TEST(RunPipeline, AWorkflowOfTwoPlaywrightStepsIsRunAndStoredInBothStorages) {
  for (const auto backend : {config::StorageBackend::kFiles, config::StorageBackend::kSqlite}) {
    test_support::PlaywrightProject project;
    project.copy_fixture();
    Served served(project.dir(), backend);
    // The failing step comes first on purpose. As the workflow does not stop on a failure, the
    // second step must still run, and its success must not hide the failure of the whole.
    auto two = workflow("two", {step("fails with a multi-line"), step("page renders")});
    two.stop_on_failure = false;
    served.set_workflows({two});
    served.start();

    // The config sent along with the workflow must have no effect; the stored run is checked
    // further down to have none.
    auto started = served.call("POST", "/api/run", R"({"workflow":"two","config":"ignored"})");
    EXPECT_EQ(started.body, kStarted);
    const Json end = served.wait_for_end();
    ASSERT_EQ(end["status"], "finished") << end.dump();
    EXPECT_EQ(end["success"], false);
    EXPECT_EQ(end["workflow_name"], "Workflow two");
    const std::string log = end["log"];
    // The heading of a step is followed directly by its command line, which starts with "$ ".
    // Steps are numbered from 1.
    EXPECT_NE(log.find("\u2500\u2500 Step 1: chromium (playwright.config.js) \u2500\u2500\n$ "), std::string::npos)
        << log;
    EXPECT_NE(log.find("\u2500\u2500 Step 2: chromium (playwright.config.js)"), std::string::npos) << log;

    auto store = served.storage();
    const std::string id = end["run_id"];
    auto run = store->load_run(id);
    // Two conditions in one: the read succeeded, and it found a run of that id.
    ASSERT_TRUE(run.ok() && *run) << id;
    EXPECT_EQ((*run)->workflow, "two");
    EXPECT_EQ((*run)->config, std::nullopt);
    // The stored figures are sums over both steps, one test passing in one and one failing in the
    // other.
    EXPECT_EQ((*run)->report.stats.expected, 1u);
    EXPECT_EQ((*run)->report.stats.unexpected, 1u);
    auto steps = store->load_steps(id);
    ASSERT_TRUE(steps.ok());
    ASSERT_EQ(steps->size(), 2u);
    EXPECT_FALSE((*steps)[0].success);
    EXPECT_TRUE((*steps)[1].success);
    // Each step keeps its report in a folder named after its number and project.
    EXPECT_TRUE(fs::exists(served.dir() / "reports" / id / "html-report" / "step-1-chromium" / "results.json"));
    auto tests = store->load_run_tests(id);
    ASSERT_TRUE(tests.ok());
    EXPECT_EQ(tests->size(), 2u);
  }
}

TEST(RunPipeline, AWorkflowOfThePytestProjectIsRunAndStored) {
  test_support::PytestProject project;
  Served served(project.dir());
  auto doc = config::settings().load_velmora_in(project.dir(), project.dir());
  // Saved before set_workflows, which loads the document again and carries this setting over.
  doc.project_settings.runtime = common::Word<config::Runtime>("python");
  ASSERT_TRUE(config::settings().save_velmora_in(project.dir(), project.dir(), doc).ok());
  // No filter and no config, so the one step covers all tests of the project.
  served.set_workflows({workflow("py", {step("", "__all__", "")})});
  served.start();

  EXPECT_EQ(served.call("POST", "/api/run", R"({"workflow":"py"})").body, kStarted);
  const Json end = served.wait_for_end();
  ASSERT_EQ(end["status"], "finished") << end.dump();
  auto store = served.storage();
  const std::string id = end["run_id"];
  auto run = store->load_run(id);
  ASSERT_TRUE(run.ok() && *run);
  EXPECT_EQ((*run)->report.stats.expected, 3u);
  EXPECT_EQ((*run)->report.stats.unexpected, 1u);
  auto steps = store->load_steps(id);
  ASSERT_TRUE(steps.ok() && steps->size() == 1u);
  EXPECT_EQ((*steps)[0].dir, "step-1-__all__");
  auto tests = store->load_run_tests(id);
  ASSERT_TRUE(tests.ok());
  // Three expected and one unexpected make four; the fifth test is stored too but falls under
  // neither figure.
  EXPECT_EQ(tests->size(), 5u);
}

// The slow test waits 25 seconds under its own limit of 30, long enough to hold the only slot
// while the queue is filled and looked at. It never finishes, as the server is killed first.
TEST(RunPipeline, WithOneSlotRunsQueueSurviveASigkillAndStartInOrder) {
  test_support::PlaywrightProject project;
  project.copy_fixture();
  // A test that holds its slot until the server is killed.
  std::ofstream(project.dir() / "tests" / "slow.spec.js")
      << "const { test } = require('@playwright/test');\n"
         "test('waits', async () => { test.setTimeout(30000); await new Promise(r => setTimeout(r, 25000)); });\n";
  Served served(project.dir());
  std::vector<config::Workflow> flows = {workflow("slow", {step("waits")})};
  // w0 is run to its end before anything is queued; w1 to w5 then fill the queue exactly.
  for (int i = 0; i < 6; ++i) flows.push_back(workflow("w" + std::to_string(i), {step("fails with a multi-line")}));
  served.set_workflows(flows);
  // The limit lives in the environment only, so the restart further down has to pass it again.
  const std::vector<std::string> limit = {"OMBRIX_MAX_CONCURRENT_RUNS=1"};
  served.start(limit);

  EXPECT_EQ(served.call("POST", "/api/run", R"({"workflow":"w0"})").body, kStarted);
  const Json first = served.wait_for_end();
  ASSERT_EQ(first["status"], "finished") << first.dump();
  // Kept to show after the kill that a finished run is still in the storage.
  const std::string kept_run = first["run_id"];

  EXPECT_EQ(served.call("POST", "/api/run", R"({"workflow":"slow"})").body, kStarted);
  for (int i = 1; i <= 5; ++i) {
    auto queued = served.call("POST", "/api/run", R"({"workflow":"w)" + std::to_string(i) + R"("})");
    EXPECT_EQ(
        queued.body,
        R"({"status":"queued","env":null,"elapsed_secs":null,"run_id":null,"success":null,"log":null,"error":null})");
  }
  // This request matches nothing running or queued, so it can only be refused because the queue is
  // full.
  EXPECT_EQ(
      served.call("POST", "/api/run", R"({"config":"playwright.config.js"})").body,
      R"({"status":"error","env":null,"elapsed_secs":null,"run_id":null,"success":null,"log":null,"error":"Queue full (max 5)."})");
  // The queue is still full at this point, yet the answer names the running workflow: the check
  // for duplicates comes before the one for space.
  EXPECT_EQ(Json::parse(served.call("POST", "/api/run", R"({"workflow":"slow"})").body)["error"],
            "This workflow+config+project+env is currently running.");
  const Json view = Json::parse(served.call("GET", "/api/run/queue").body);
  // One running entry at the front and the five queued behind it, in the order they were sent.
  ASSERT_EQ(view.size(), 6u);
  EXPECT_EQ(view[0]["status"], "running");
  EXPECT_EQ(view[0]["workflow"], "slow");
  EXPECT_EQ(view[5]["workflow"], "w5");
  // The queue must be on disk already, since SIGKILL leaves a server no chance to save anything on
  // its way out.
  EXPECT_EQ(dashboard::load_queue(served.dir() / "reports").size(), 5u);

  ::kill(served.server().pid(), SIGKILL);
  served.start(limit);
  // Five and not six: the interrupted slow run is not put back into the queue.
  EXPECT_NE(served.server().startup().find("  Queue:     restored 5 pending run(s) from queue.json"), std::string::npos)
      << served.server().startup();
  EXPECT_EQ(served.status()["status"], "idle");  // settings intact: the session still counts
  auto kept = served.storage()->load_run(kept_run);
  EXPECT_TRUE(kept.ok() && *kept);

  // Keep w1 and w2; the processor starts them one after the other, in queue order.
  const auto restored = dashboard::load_queue(served.dir() / "reports");
  ASSERT_EQ(restored.size(), 5u);
  // Removes positions 2 to 4, which are w3 to w5. The ids are read from the file because the
  // answers to the queued requests did not carry any.
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(served.call("DELETE", "/api/run/queue/" + restored[i].id).body,
              R"({"success":true,"message":"Removed."})");
  }
  // Twice the usual limit, as two runs have to follow one another.
  const auto deadline = std::chrono::steady_clock::now() + 2 * kRunWait;
  std::vector<report::RunSummary> later;
  while (std::chrono::steady_clock::now() < deadline) {
    const Json q = Json::parse(served.call("GET", "/api/run/queue").body);
    int running = 0;
    // The comparison adds 1 for each running entry. The sum is checked on every poll, so two runs
    // at the same time would show up while they overlap.
    for (const auto& e : q) running += e["status"] == "running";
    EXPECT_LE(running, 1);
    auto all = served.storage()->load_run_summaries();
    ASSERT_TRUE(all.ok());
    later.clear();
    for (const auto& r : *all) {
      // Leaves out the run finished before the kill, so two remaining records mean that w1 and w2
      // are both done.
      if (r.id != kept_run) later.push_back(r);
    }
    if (later.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_EQ(later.size(), 2u);
  // Summaries are expected oldest first, so their order is the order in which the runs took place.
  EXPECT_EQ(later[0].workflow, "w1");
  EXPECT_EQ(later[1].workflow, "w2");
}

// The pytest process and its child would each sleep for 300 seconds, so an end within the short
// bound must have been brought about from outside.
TEST(RunPipeline, AKilledServerLeavesNoProcessOfItsRunAndTheNextStartNamesTheRun) {
  test_support::PytestProject project;
  // The test starts a process of its own and reports both ids, then outlasts any wait.
  std::ofstream(project.dir() / "tests" / "test_slow_kill.py")
      << "import os, subprocess, time\n"
         "def test_sleeps_until_killed():\n"
         "    child = subprocess.Popen(['sleep', '300'])\n"
         "    with open(os.path.join(os.path.dirname(__file__), '..', 'pids'), 'w') as f:\n"
         "        f.write(f'{os.getpid()} {child.pid}\\n')\n"
         "    time.sleep(300)\n";
  Served served(project.dir());
  served.set_workflows({workflow("slow", {step("sleeps_until_killed", "__all__", "")})});
  served.start();
  EXPECT_EQ(served.call("POST", "/api/run", R"({"workflow":"slow"})").body, kStarted);
  // Waits for a whole line, so both ids are complete when they are parsed.
  std::istringstream pids(test_support::wait_for_line(project.dir() / "pids", kRunWait));
  pid_t runner = 0, child = 0;
  ASSERT_TRUE(pids >> runner >> child) << pids.str();
  // Asked while the runner is alive, because the group cannot be looked up once the process is
  // gone.
  const pid_t group = ::getpgid(runner);
  ASSERT_GT(group, 0);
  // The runner must have a group apart from the server's, or the wait for its end would also
  // depend on the server itself.
  ASSERT_NE(group, ::getpgid(served.server().pid()));
  std::string run_id;
  // The answer to the start has a null run_id, so the id is taken from the work folder, the one
  // folder here whose name has the form of a run id.
  for (const auto& e : fs::directory_iterator(served.dir() / "reports")) {
    if (storage::is_run_id(e.path().filename().string()) && e.is_directory()) run_id = e.path().filename().string();
  }
  ASSERT_FALSE(run_id.empty());

  ASSERT_EQ(::kill(served.server().pid(), SIGKILL), 0);
  const auto bound = std::chrono::seconds(2 * test_support::kSlowdown);
  EXPECT_TRUE(test_support::wait_group_ended(group, bound)) << "the runner's group outlived the server";
  EXPECT_TRUE(test_support::wait_process_ended(child, bound));

  served.start();
  const std::string& out = served.server().startup();
  EXPECT_NE(out.find("  Run " + run_id +
                     " of workflow \"Workflow slow\" was interrupted when the server stopped; its work folder "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("/" + run_id + " was removed\n"), std::string::npos) << out;
  // The interrupted run's folder must really be gone, and not just be reported as removed.
  EXPECT_FALSE(fs::exists(served.dir() / "reports" / run_id));
  EXPECT_EQ(served.status()["status"], "idle");
}

// A project whose one test starts a child in its group, one process in a session of its
// own and one behind a double fork whose middle process made a group of its own, writes
// the runner's id and those three to "pids", then outlasts any wait.
class EscapingProject {
 public:
  // The members are built before this body runs, so the test file lands in an existing project and
  // before any server is started.
  EscapingProject() {
    // The middle process hands the last id through a pipe, as the test cannot learn it otherwise,
    // and then exits. That leaves the grandchild in a foreign group and with no living parent that
    // leads back to the runner.
    std::ofstream(project_.dir() / "tests" / "test_escapes.py")
        << "import os, subprocess, time\n"
           "def test_leaves_its_group():\n"
           "    in_group = subprocess.Popen(['sleep', '300'])\n"
           "    session = subprocess.Popen(['setsid', 'sleep', '300'])\n"
           "    r, w = os.pipe()\n"
           "    middle = os.fork()\n"
           "    if middle == 0:\n"
           "        os.setpgid(0, 0)\n"
           "        pid = os.fork()\n"
           "        if pid == 0:\n"
           "            os.execvp('sleep', ['sleep', '300'])\n"
           "        os.write(w, str(pid).encode())\n"
           "        os._exit(0)\n"
           "    os.close(w)\n"
           "    grandchild = int(os.read(r, 32))\n"
           "    os.waitpid(middle, 0)\n"
           "    with open(os.path.join(os.path.dirname(__file__), '..', 'pids'), 'w') as f:\n"
           "        f.write(f'{os.getpid()} {in_group.pid} {session.pid} {grandchild}\\n')\n"
           "    time.sleep(300)\n";
    served_.set_workflows({workflow("escapes", {step("leaves_its_group", "__all__", "")})});
  }
  Served& served() { return served_; }
  // Starts the run and answers the four ids once the test has written them; each is
  // killed when the test ends, whatever became of the server.
  std::array<pid_t, 4> run() {
    // A file left by an earlier run() would satisfy the wait at once and return ids of processes
    // that have already ended.
    fs::remove(project_.dir() / "pids");
    EXPECT_EQ(served_.call("POST", "/api/run", R"({"workflow":"escapes"})").body, kStarted);
    std::istringstream in(test_support::wait_for_line(project_.dir() / "pids", kRunWait));
    std::array<pid_t, 4> ids{};
    for (auto& id : ids) in >> id;
    // Registered before the checks below, so the processes are ended even if one of those fails.
    cleanup_.add({ids[0], ids[1], ids[2], ids[3]});
    // Once one number cannot be read, the rest stay at zero, so a last id that is not zero means
    // all four were read.
    EXPECT_NE(ids[3], 0) << in.str();
    // These two checks make sure that the processes have really left the runner's session and
    // group; otherwise the tests would say nothing about such escapes.
    EXPECT_NE(::getsid(ids[2]), ::getsid(ids[0]));
    EXPECT_NE(::getpgid(ids[3]), ::getpgid(ids[0]));
    return ids;
  }
  test_support::KillAtEnd& cleanup() { return cleanup_; }

 private:
  test_support::KillAtEnd cleanup_;  // destroyed last: after the servers have stopped
  test_support::PytestProject project_;
  // Built from the project above it, so the two members must keep this order.
  Served served_{project_.dir()};
};

// Far below the 300 seconds the processes would sleep, so none can end by itself within it.
const auto kKillBound = std::chrono::seconds(2 * test_support::kSlowdown);

// Two rounds: in the first the keeper survives the server and ends all four processes, in the
// second it dies without doing so and the next server has to.
TEST(RunPipeline, WhatARunStartsOutsideItsGroupEndsWithAKilledServerOrAtTheNextStart) {
  EscapingProject project;
  Served& served = project.served();
  served.start();
  auto ids = project.run();
  ASSERT_EQ(::kill(served.server().pid(), SIGKILL), 0);
  for (const pid_t id : ids) EXPECT_TRUE(test_support::wait_process_ended(id, kKillBound)) << id;

  // The keeper killed with the server, without its pass (it is stopped first): everything
  // runs on until the next start.
  served.start();
  // Holds the ids of the second run from here on; those of the first have ended.
  ids = project.run();
  const pid_t keeper = test_support::wait_keeper_of(served.server().pid());
  ASSERT_NE(keeper, 0);
  project.cleanup().add({keeper});
  ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
  ASSERT_EQ(::kill(served.server().pid(), SIGKILL), 0);
  // The server has to be dead before the keeper is killed, because a living server replaces a lost
  // keeper, as the next test shows.
  ASSERT_TRUE(test_support::wait_process_ended(served.server().pid(), kKillBound));
  // SIGKILL takes effect on a stopped process as well, so the keeper ends without having run
  // again.
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  ASSERT_TRUE(test_support::wait_process_ended(keeper, kKillBound));
  // All four must still be alive here, or the next start would have nothing to end.
  for (const pid_t id : ids) EXPECT_FALSE(test_support::process_ended(id)) << id;

  served.start();
  for (const pid_t id : ids) EXPECT_TRUE(test_support::wait_process_ended(id, kKillBound)) << id;
  // Told once they have ended, which may be after the server has begun to serve.
  EXPECT_TRUE(served.server().wait_for("  Ended 1 process group(s) left running by a previous server\n"))
      << served.server().startup();
  EXPECT_TRUE(served.server().wait_for("  Ended 2 process(es) left running by a previous server outside its groups\n"))
      << served.server().startup();
}

TEST(RunPipeline, AKilledKeeperIsReplacedAndTheRunStillEndsWithTheServer) {
  EscapingProject project;
  Served& served = project.served();
  served.start();
  const auto ids = project.run();
  const pid_t server = served.server().pid();
  const pid_t keeper = test_support::wait_keeper_of(server);
  ASSERT_NE(keeper, 0);
  // `pidof ombrix` names the server, never its keeper.
  const auto pidof = test_support::run_command({"pidof", "ombrix"});
  // Only the first line is used, with a blank at each end, so each id can be searched with blanks
  // around it and 12 is not found inside 123.
  const std::string listed = " " + pidof.out.substr(0, pidof.out.find('\n')) + " ";
  EXPECT_NE(listed.find(" " + std::to_string(server) + " "), std::string::npos) << listed;
  EXPECT_EQ(listed.find(" " + std::to_string(keeper) + " "), std::string::npos) << listed;

  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  // The killed keeper's id is passed so that it is not taken for its own replacement.
  const pid_t next = test_support::wait_keeper_of(server, keeper);
  ASSERT_NE(next, 0) << "no keeper replaced the killed one";
  project.cleanup().add({next});
  // Losing the keeper alone must not end the run, as the server is still there.
  for (const pid_t id : ids) EXPECT_FALSE(test_support::process_ended(id)) << id;
  // The new keeper shows in the process list before the server has handed it the mark and
  // the groups (it says so on its standard error, which this test does not read): give the
  // hand-over a moment before the server dies.
  std::this_thread::sleep_for(std::chrono::milliseconds(500) * test_support::kSlowdown);

  ASSERT_EQ(::kill(server, SIGKILL), 0);
  for (const pid_t id : ids) EXPECT_TRUE(test_support::wait_process_ended(id, kKillBound)) << id;
  // The keeper must not stay behind either: it ends after the run's processes are dealt with.
  EXPECT_TRUE(test_support::wait_process_ended(next, kKillBound));
}

TEST(RunPipeline, ARunKilledRightAfterItsStartWasAnsweredIsNamedAtTheNextStart) {
  // The project's interpreter holds the run in its dependency check, before the run has a
  // folder of its own: only a mark taken before the answer can name the run.
  test_support::TempDir root;
  const fs::path project = root.path() / "project";
  const fs::path held = root.path() / "held";
  test_support::write_file(project / ".venv" / "bin" / "python",
                           "#!/bin/sh\n"
                           "[ \"$1 $2 $3\" = \"-m pytest --version\" ] || exit 1\n"
                           "echo $$ > '" +
                               held.string() + "'\nexec sleep 300\n");
  ::chmod((project / ".venv" / "bin" / "python").c_str(), 0755);
  test_support::set_runtime(project, "python");
  Served served(project);
  served.set_workflows({workflow("held", {step("x", "__all__", "pytest.ini")})});
  served.start();
  EXPECT_EQ(served.call("POST", "/api/run", R"({"workflow":"held"})").body, kStarted);
  // Sent with no wait after the answer, so whatever names the run later must have been stored
  // before the server replied.
  ASSERT_EQ(::kill(served.server().pid(), SIGKILL), 0);

  served.start();
  const std::string& out = served.server().startup();
  const std::string line =
      " of workflow \"Workflow held\" was interrupted when the server stopped, before it had made "
      "a work folder\n";
  const auto at = out.find(line);
  EXPECT_NE(at, std::string::npos) << out;
  // The id of the run is not known here. Both searches go backwards from the known ending, so they
  // agree only if the message begins its line with "Run manual_"; on the first line npos + 1 wraps
  // to 0, which is right too.
  EXPECT_EQ(out.rfind("  Run manual_", at), out.rfind('\n', at) + 1) << out;
  EXPECT_EQ(served.status()["status"], "idle");
  // The check the killed server had started is no child of this test: end it here.
  if (fs::exists(held)) {
    std::ifstream pid_file(held);
    pid_t pid = 0;
    // The id is checked to be positive because kill treats zero and negative numbers as whole
    // groups of processes.
    if (pid_file >> pid && pid > 0) ::kill(pid, SIGKILL);
  }
}

TEST(RunPipeline, TheWebhookStartsARunForItsTokenAndRefusesTheRest) {
  test_support::PlaywrightProject project;
  project.copy_fixture();
  Served served(project.dir());
  // The workflow stores just the hash, while the token itself goes into the requests below.
  const auto [token, hash] = config::generate_webhook_token();
  auto hook = workflow("hook", {step("fails with a multi-line")});
  hook.webhook_token_hash = hash;
  // The copy shares the hash, so its token is the right one and the refusal can only come from the
  // disabled flag.
  auto off = hook;
  off.id = "off";
  off.enabled = false;
  // This workflow has no hash at all and is refused in the same words as a wrong token.
  auto bare = workflow("bare", {step("x")});
  served.set_workflows({hook, off, bare});
  served.start();

  // Sends no session cookie: the token is all that the webhook gets to decide by.
  const auto post = [&](const std::string& id, std::vector<std::string> args) {
    args.insert(args.begin(), {"-X", "POST"});
    args.push_back(served.server().url("/api/webhook/workflows/" + id + "/run"));
    return curl(args);
  };
  const std::string bearer = "Authorization: Bearer " + token;
  const auto refusal = [](std::string_view text) {
    return R"({"error":")" + std::string(text) + R"(","status":"error"})";
  };
  struct Case {
    std::string id;
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  // The scheme word must be "Bearer" with a capital, and a token of blanks counts as missing.
  // Answers about the token or the workflow carry a status field, while the one about the form of
  // the body has only the error.
  const Case cases[] = {
      {"hook", {}, 401, refusal("Missing bearer token.")},
      {"hook", {"-H", "Authorization: bearer " + token}, 401, refusal("Missing bearer token.")},
      {"hook", {"-H", "Authorization: Bearer    "}, 401, refusal("Missing bearer token.")},
      {"gone", {"-H", bearer}, 404, refusal("Workflow not found.")},
      {"off", {"-H", bearer}, 400, refusal("Workflow is disabled.")},
      {"bare", {"-H", bearer}, 401, refusal("Invalid webhook token.")},
      {"hook", {"-H", "Authorization: Bearer trvh_wrong"}, 401, refusal("Invalid webhook token.")},
      {"hook",
       {"-H", bearer, "-H", "Content-Type: application/json", "-d", "\"text\""},
       400,
       R"({"error":"The request body must be a JSON object."})"},
      {"hook", {"-H", bearer, "-H", "Content-Type: application/json", "-d", R"({"env":"nope"})"}, 400, ""},
  };
  for (const auto& c : cases) {
    auto a = post(c.id, c.args);
    EXPECT_EQ(a.status, c.status) << c.id << " " << a.body;
    // An empty expected body means that only the status code is compared.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.id;
    }
  }
  // None of the refused requests may have started a run.
  EXPECT_EQ(served.status()["status"], "idle");

  // An empty env is accepted and means none, unlike the unknown name "nope" above.
  auto started = post("hook", {"-H", bearer, "-H", "Content-Type: application/json", "-d", R"({"env":""})"});
  EXPECT_EQ(started.body, R"({"error":null,"run_id":null,"status":"started"})");
  // This request has no body at all and still counts as the same run, so a missing env and an
  // empty one are treated alike.
  EXPECT_EQ(post("hook", {"-H", bearer}).body, refusal("This workflow+config+project+env is currently running."));
  const Json end = served.wait_for_end();
  EXPECT_EQ(end["status"], "finished") << end.dump();
  EXPECT_EQ(end["workflow_name"], "Workflow hook");
}

TEST(RunPipeline, AFailedWorkflowWithAutoRerunIsRunAgainWithTheAttemptRaised) {
  test_support::PlaywrightProject project;
  project.copy_fixture();
  Served served(project.dir());
  auto flaky = workflow("flaky", {step("fails with a multi-line")});
  // Room for exactly one rerun. The test always fails, so the rerun fails too and must not bring
  // about another.
  flaky.auto_rerun_failed = 1;
  served.set_workflows({flaky});
  served.start();

  EXPECT_EQ(served.call("POST", "/api/run", R"({"workflow":"flaky"})").body, kStarted);
  const auto deadline = std::chrono::steady_clock::now() + 2 * kRunWait;
  std::optional<report::SavedRun> rerun;
  while (!rerun && std::chrono::steady_clock::now() < deadline) {
    auto all = served.storage()->load_runs_in_window(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(all.ok());
    for (const auto& r : *all) {
      // The first run has no attempt number, so any value here marks the rerun.
      if (r.retry_attempt) rerun = r;
    }
    if (!rerun) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(rerun) << "no rerun was recorded";
  EXPECT_EQ(rerun->retry_attempt, 1u);
  EXPECT_EQ(rerun->workflow, "flaky");
  auto all = served.storage()->load_runs_in_window(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(all->size(), 2u);  // one rerun only: its budget is used up
}

}  // namespace

namespace {

// Every text a file or an answer carries, for a search: the bytes themselves, and the
// entries of a zip archive and the report data a Playwright HTML report embeds in its page
// (a base64 zip), opened by Python's own zip reader, not ours.
constexpr std::string_view kUnpack = R"(import base64, io, re, sys, zipfile
def texts(data, depth=0):
    out = [data]
    if depth < 3:
        m = re.search(rb'<template id="playwrightReportBase64">data:application/zip;base64,([^<]*)</template>', data)
        if m: out += texts(base64.b64decode(m.group(1)), depth + 1)
        if data[:4] == b'PK\x03\x04':
            z = zipfile.ZipFile(io.BytesIO(data))
            for n in z.namelist(): out += texts(z.read(n), depth + 1)
    return out
sys.stdout.buffer.write(b'\n'.join(texts(open(sys.argv[1], 'rb').read())))
)";

// Data that is neither a zip nor a report page is returned as it came, which spares a Python
// process for each small answer. The script's depth limit is enough for a downloaded archive: the
// archive is at depth 0, the page at 1, the zip embedded in it at 2 and its entries at 3.
std::string unpacked(const test_support::TempDir& tmp, const std::string& bytes) {
  if (!bytes.starts_with("PK\x03\x04") && bytes.find("playwrightReportBase64") == std::string::npos) return bytes;
  test_support::write_file(tmp / "unpack.py", std::string(kUnpack));
  // Both files are overwritten on each call, so one temporary folder serves the whole test.
  test_support::write_file(tmp / "blob", bytes);
  const std::string command = "python3 " + (tmp / "unpack.py").string() + " " + (tmp / "blob").string();
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return bytes;
  char buf[65536];
  // Reads to the end before pclose, since the script could otherwise block on a full pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // A script that failed halfway would deliver too little text, and the search for the secret
  // would pass for the wrong reason.
  EXPECT_EQ(::pclose(pipe), 0) << "could not unpack";
  return out;
}

// Stream iterators take each byte as it is, blanks and zero bytes included, and binary mode leaves
// line ends alone.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// A test puts a workflow secret into its assertion message, its output and attachments (one
// of them with a byte that is not UTF-8 before it, kept in the test's trace too): nothing
// the run stores anywhere under the state root (file or SQLite storage, the run's
// folder with its report files) and no answer a viewer can fetch holds it; the messages
// stay readable with the mask in place, and the run folder is its owner's alone.
TEST(RunPipeline, ASecretATestPrintsIsMaskedInEverythingStoredAndServed) {
  // A quote and a backslash: the JSON records are masked on their decoded texts. The
  // search looks for the part without them, which any escaped form still holds.
  const std::string secret = "tok\"en\\Zq7-9xYw-4411";
  const std::string needle = "Zq7-9xYw-4411";
  struct Case {
    bool pytest;
    config::StorageBackend backend;
  };
  for (const Case c : {Case{true, config::StorageBackend::kFiles}, Case{false, config::StorageBackend::kSqlite}}) {
    SCOPED_TRACE(c.pytest ? "pytest, file storage" : "Playwright, SQLite storage");
    // Only the project the case needs is created, and it lives until the end of the loop body,
    // longer than the server using it.
    std::optional<test_support::PytestProject> py;
    std::optional<test_support::PlaywrightProject> pw;
    fs::path dir;
    if (c.pytest) {
      dir = py.emplace().dir();
      test_support::write_file(dir / "tests" / "test_secret.py",
                               "import os\n"
                               "def test_leaks_the_token():\n"
                               "    print('stdout says ' + os.environ['API_TOKEN'])\n"
                               "    assert False, 'token is ' + os.environ['API_TOKEN']\n");
    } else {
      dir = pw.emplace().dir();
      pw->copy_fixture();
      test_support::write_file(
          dir / "tests" / "secret.spec.js",
          "const { test, expect } = require('@playwright/test');\n"
          "test.use({ trace: 'on' });\n"
          "test('leaks the token', async ({}, testInfo) => {\n"
          "  console.log('stdout says ' + process.env.API_TOKEN);\n"
          "  await testInfo.attach('note', { body: 'attached ' + process.env.API_TOKEN, contentType: 'text/plain' });\n"
          "  const raw = Buffer.concat([Buffer.from([0xff]), Buffer.from(process.env.API_TOKEN)]);\n"
          "  await testInfo.attach('raw', { body: raw, contentType: 'text/plain' });\n"
          "  expect(false, 'token is ' + process.env.API_TOKEN).toBe(true);\n"
          "});\n");
    }
    Served served(dir, c.backend);
    if (c.pytest) {
      auto doc = config::settings().load_velmora_in(dir, dir);
      doc.project_settings.runtime = common::Word<config::Runtime>("python");
      ASSERT_TRUE(config::settings().save_velmora_in(dir, dir, doc).ok());
    }
    auto flow =
        c.pytest ? workflow("leak", {step("leaks", "__all__", "")}) : workflow("leak", {step("leaks the token")});
    // The value reaches the project folder only in encrypted form, and the test sources name just
    // the variable. Plain text found in a file later must therefore have come from the run.
    flow.env_vars = {served.secret_var("API_TOKEN", secret)};
    served.set_workflows({flow});
    served.start();
    ASSERT_EQ(served.call("POST", "/api/run", R"({"workflow":"leak"})").body, kStarted);
    const Json end = served.wait_for_end();
    ASSERT_EQ(end["status"], "finished") << end.dump();
    const std::string id = end["run_id"];
    // A folder apart from the project, so the copies made while unpacking are not part of the tree
    // searched below.
    test_support::TempDir tmp;

    // Readable, masked.
    auto run = served.storage()->load_run(id);
    ASSERT_TRUE(run.ok() && *run);
    const auto tests = test_support::tests_by_title((*run)->report.suites);
    const auto leak = tests.find(c.pytest ? "test_leaks_the_token" : "leaks the token");
    ASSERT_NE(leak, tests.end());
    // Has to stop the test when it fails, because the next line takes the first error of the first
    // result.
    ASSERT_FALSE(leak->second.results.empty() || leak->second.results[0].errors.empty());
    const std::string message(leak->second.results[0].errors[0].message.value_or(""));
    // The searches for the secret would also pass on an empty message; this one makes sure that
    // the text is still there with the mask in it.
    EXPECT_NE(message.find("token is ***"), std::string::npos) << message;
    for (const auto& [title, test] : tests) {
      for (const auto& result : test.results) {
        for (const auto& a : result.attachments) {
          if (!a.body) continue;
          // Base64 would hide the secret from a plain search, so the body is decoded first. A body
          // that does not decode is searched as it stands.
          const std::string body = common::base64::decode_strict(*a.body).value_or(std::string(*a.body));
          EXPECT_EQ(body.find(needle), std::string::npos) << title << ": " << a.name;
        }
      }
    }

    // Every answer a viewer can fetch.
    const std::string run_path = "/api/reports/" + id;
    // Done as the viewer, before the report's files are asked for below.
    auto activated = served.call("POST", run_path + "/activate", "", "vic");
    EXPECT_EQ(activated.status, 200) << activated.body;
    std::vector<std::string> answers = {"/api/runs",
                                        "/api/runs/" + id,
                                        "/api/runs/errors",
                                        "/api/runs/last-failures",
                                        "/api/runs/test-stats",
                                        run_path + "/steps",
                                        run_path + "/steps/1/tests",
                                        run_path + "/export.csv",
                                        run_path + "/download"};
    const fs::path html = dir / "reports" / id / "html-report";
    for (const auto& e : fs::recursive_directory_iterator(html)) {
      if (e.is_regular_file()) answers.push_back(run_path + "/files/" + fs::relative(e.path(), html).string());
    }
    // Nine addresses are fixed, so ten or more means that the walk found at least one file of the
    // report.
    EXPECT_GE(answers.size(), 10u);
    for (const auto& path : answers) {
      const auto answer = served.call("GET", path, "", "vic");
      // An error page would hold no secret either, so each answer must be a real one.
      EXPECT_EQ(answer.status, 200) << path;
      EXPECT_EQ(unpacked(tmp, answer.body).find(needle), std::string::npos) << path;
    }
    EXPECT_NE(served.call("GET", run_path + "/steps/1/tests", "", "vic").body.find("token is ***"), std::string::npos);

    // Everything stored under the state root, and the run folder's modes.
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      // Links are sorted out first because is_regular_file follows them to their target.
      if (it->is_symlink() || !it->is_regular_file()) continue;
      ++files;
      EXPECT_EQ(unpacked(tmp, read_bytes(it->path())).find(needle), std::string::npos) << it->path();
    }
    // Guards against a walk that passes because it met hardly any files.
    EXPECT_GT(files, 5u);
    std::vector<fs::path> stored = {dir / "reports" / id};
    // The iterator gets its path before the first push_back, so the growing vector does not
    // disturb the loop.
    for (const auto& e : fs::recursive_directory_iterator(stored[0])) stored.push_back(e.path());
    for (const auto& path : stored) {
      struct stat st {};
      // lstat looks at a link itself and not at its target, so a link in the run folder would be
      // held to the file mode too.
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << path;
    }
  }
}
