// Serving: one project dashboard, or one dashboard per enabled project with the launcher
// in front of them on the main port.
//
// One dashboard when --project-dir is given or the settings hold no project; it serves
// in the calling task and only a start-up failure returns. Otherwise every enabled
// project gets a task of its own on its port (a project whose dashboard cannot start is
// reported and the others go on), the launcher takes the main port unless a project
// uses it, and the call returns once every task has ended: with kNothingServed when no
// dashboard could start and no launcher ran, else with success. Runs as a task of the
// process's net::Runtime, after the shutdown hook that kills timed child groups is in
// place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "cli/cli.h"
#include "common/error.h"
#include "config/runner_config.h"
#include "config/settings.h"
#include "net/async.h"
#include "net/http_server.h"
#include "net/runtime_fwd.h"
#include "secrets/keystore.h"
#include "secrets/vault_client.h"

namespace cli {

inline constexpr std::string_view kNothingServed =
    "Nothing is served: no project dashboard could start and the launcher is not running.";

struct ServeContext {
  std::filesystem::path state_root;
  std::uint16_t port = kDefaultPort;  // the main port after the port rule
  net::ServeOptions options;          // connection and body limits of every dashboard
  // The process's Vault read cache, shared by every dashboard it serves.
  std::shared_ptr<secrets::VaultReads> vault_reads;
  // The instance's keys, loaded once at start-up.
  std::shared_ptr<const secrets::Keys> keys;
  // The process's settings object, shared by every server it starts.
  std::shared_ptr<config::Settings> settings;
};

net::Async<common::Status> serve(net::Runtime& runtime, const Cli& cli, ServeContext context,
                                 config::RunnerConfig settings);

}  // namespace cli
