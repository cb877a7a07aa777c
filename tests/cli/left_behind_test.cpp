// A server started where a killed one left processes running: nothing it starts runs
// before those processes have ended, although it serves while it ends them.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "common/fd.h"
#include "common/file_io.h"
#include "config/runner_config.h"
#include "config/settings.h"
#include "executor/child_groups.h"
#include "executor/marked_processes.h"
#include "executor/process.h"
#include "net/http_test_support.h"
#include "support/accounts.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using test_support::ServerProcess;
using test_support::TempDir;

// The server runs as the unprivileged user, so that a process of root in a group it ends
// outlives the kill.
constexpr uid_t kUser = test_support::kUnprivilegedUser;

void give_to_user(const fs::path& dir) {
  ::chown(dir.c_str(), kUser, kUser);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) ::chown(entry.path().c_str(), kUser, kUser);
}

// `program` run as the user, through setpriv.
executor::Command user_command(const std::string& program) {
  const auto prefix = test_support::UnprivilegedSelf::prefix();
  executor::Command command(prefix.front());
  for (std::size_t i = 1; i < prefix.size(); ++i) command.arg(prefix[i]);
  command.arg(program);
  return command;
}

executor::Child started(executor::Command command) {
  command.stdin_mode(executor::Stdio::kNull);
  auto child = command.spawn();
  EXPECT_TRUE(child.ok());
  return child.ok() ? std::move(child).value() : executor::Child();
}

// What a killed predecessor (of the user) left running: a group it recorded, with a
// member of root that the user cannot end, so that the group never empties while start-up
// waits for it; and outside the group, two processes of its mark (flock and the sleep it
// starts) that hold a lock on `lock_file` while they live.
class Leftovers {
 public:
  Leftovers(const fs::path& lock_file, const std::string& mark) {
    executor::Command leader = user_command("sleep");
    leader.arg("300").process_group(0);
    leader_ = started(leader);
    executor::Command member("sleep");
    member.arg("300").process_group(leader_.id());
    member_ = started(member);
    EXPECT_TRUE(test_support::eventually([&] { return test_support::group_members(leader_.id()) == 2; },
                                         std::chrono::seconds(10)));
    start_ = executor::proc_stat(leader_.id())->start_time;

    executor::Command holder = user_command("flock");
    holder.arg(lock_file.string()).arg("sleep").arg("300").env(executor::kChildMarkVar, mark);
    holder_ = started(holder);
    // Held once a try of this process's own fails.
    const common::Fd probe(::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_TRUE(test_support::eventually(
        [&] { return ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 || ::flock(probe.get(), LOCK_UN) != 0; },
        std::chrono::seconds(10)));
  }
  ~Leftovers() {
    ::kill(-leader_.id(), SIGKILL);
    for (executor::Child* c : {&member_, &holder_, &leader_}) {
      (void)c->kill();
      (void)c->wait();
    }
  }
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;

  // The group's line of the predecessor's record.
  std::string record_line() const { return std::to_string(leader_.id()) + " " + std::to_string(start_) + "\n"; }

 private:
  executor::Child leader_, member_, holder_;
  std::uint64_t start_ = 0;
};

std::string noted(const fs::path& log) {
  auto text = common::read_file(log);
  return text.ok() ? std::move(text).value() : std::string();
}

// A program first on the server's PATH that notes in `log` its name and whether the
// predecessor's processes still held the lock (tried shared, so that the programs' own
// tries never meet).
void lock_noting(const fs::path& bin, const std::string& name, const fs::path& lock_file, const fs::path& log) {
  std::ofstream(bin / name) << "#!/bin/sh\nif flock -n -s '" << lock_file.string() << "' true; then echo " << name
                            << " free >> '" << log.string() << "'; else echo " << name << " held >> '" << log.string()
                            << "'; fi\nexit 7\n";
  fs::permissions(bin / name, fs::perms::all);
}

TEST(LeftBehind, NoChildOfARestartedServerStartsBeforeThePredecessorsProcessesHaveEnded) {
  TempDir dir;
  // Signing in through a provider runs curl, untimed, for the provider's discovery document.
  config::RunnerConfig cfg;
  cfg.users = {test_support::account("owner", "superAdmin")};
  cfg.auth_mode = common::Word<config::AuthMode>("both");
  config::OidcConfig oidc;
  oidc.enabled = true;
  oidc.issuer = "http://127.0.0.1:9";
  oidc.client_id = "dash";
  oidc.redirect_uri = "http://localhost/api/auth/oidc/callback";
  cfg.oidc = oidc;
  ASSERT_TRUE(config::settings().save_runner_config(dir.path(), cfg).ok());
  give_to_user(dir.path());
  const fs::path lock_file = dir.path() / "leftover.lock";
  const fs::path log = dir.path() / "children.log";
  const std::string mark = "0123456789abcdef0123456789abcdef";
  Leftovers leftovers(lock_file, mark);
  std::ofstream(dir.path() / ".ombrix-app" / "child-groups")
      << "boot " << test_support::boot_id() << "\nmark " << mark << "\n"
      << leftovers.record_line();

  // In container mode the server's first child is docker, timed, listing the containers a
  // predecessor left; the sign-in start runs curl.
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  for (const std::string name : {"docker", "curl"}) lock_noting(bin, name, lock_file, log);
  give_to_user(dir.path());
  const test_support::UnprivilegedSelf ombrix(test_support::kOmbrixBinary);

  ServerProcess server(dir.path(), {},
                       {"PATH=" + bin.string() + ":" + std::getenv("PATH"), "OMBRIX_EXECUTOR=container"},
                       {"--serve", "--port", "0"}, ombrix.prefix(), ombrix.exe().string());
  ASSERT_NE(server.port(), 0) << server.startup();
  // Asked while start-up still waits (a second) for the predecessor's group to empty.
  EXPECT_NE(test_support::curl({server.url("/api/auth/oidc/start")}).status, 0);

  EXPECT_TRUE(test_support::eventually(
      [&] {
        const std::string calls = noted(log);
        return calls.find("docker") != std::string::npos && calls.find("curl") != std::string::npos;
      },
      std::chrono::seconds(10)));
  const std::string calls = noted(log);
  EXPECT_EQ(calls.find("held"), std::string::npos) << calls;
  EXPECT_TRUE(
      server.wait_for("  Ended 1 process group(s) left running by a previous server\n"
                      "  Ended 2 process(es) left running by a previous server outside its groups\n"))
      << server.startup();
}

}  // namespace
