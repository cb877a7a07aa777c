/*
 * Restarts the server in place and runs the browser and dependency installers in the background.
 * Both kinds of work are spawned on the runtime, so the request is answered while they are still
 * to be done. An installation first claims the shared record by setting it to "running", then
 * appends its output there and leaves a final status, which clients poll for. The restart looks up
 * its executable and arguments before it stops anything.
 */
#include "admin/maintenance_routes.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "adapters/adapters.h"
#include "admin/admin_access.h"
#include "admin/self_exec.h"
#include "common/console.h"
#include "common/json_write.h"
#include "dashboard/app_state.h"
#include "executor/timed.h"
#include "net/runtime.h"

namespace admin {
namespace {

using net::Response;

// Waits so that the answer reaches the client, then replaces the process image.
net::Async<void> restart_later() {
  co_await net::sleep_for(std::chrono::seconds(1));
  auto executable = own_executable();
  // Giving up here or at the command line leaves the server running with its timed tasks
  // untouched; the client has already been told that a restart is coming.
  if (!executable.ok()) {
    common::err_line(std::string(kNoExecutablePath) + ": " + executable.error().to_string());
    co_return;
  }
  auto command_line = own_command_line();
  if (!command_line.ok()) {
    common::err_line(std::string(kNoExecutablePath) + ": " + command_line.error().to_string());
    co_return;
  }
  // Comes after both lookups, because from here on the process is either replaced or ended.
  executor::stop_timed_tasks();
  // Control comes back only when the replacement failed.
  const common::Error failure = exec_self(*executable, *command_line);
  common::err_line(fmt::format(fmt::runtime(kRestartFailed), failure.to_string()));
  // _exit runs no exit handlers and flushes no streams, so buffered output has to be written out
  // first.
  std::fflush(nullptr);
  ::_exit(1);
}

net::Async<void> run_installer(std::shared_ptr<dashboard::AppState> state, Installer installer) {
  std::function<void()> job = [state, installer = std::move(installer)] {
    const std::filesystem::path project = state->project_dir;
    // Refers to the job's own copy of state, so the sink must not be used after the installer has
    // returned. Each piece takes the record's lock briefly, which lets status requests read the
    // log in between.
    const executor::LineFn sink = [&state](std::string_view piece) {
      state->install.with([&](net::InstallState& s) { s.log.append(piece); });
    };
    common::Status outcome = common::Error("the installer did not run");
    // An exception becomes an ordinary failure, so that the final status below is still set.
    try {
      outcome = installer(project, sink);
    } catch (const std::exception& e) {
      outcome = common::Error(e.what());
    }
    // The log is left as it is, so the output stays readable beside the final status.
    state->install.with([&](net::InstallState& s) {
      if (outcome.ok()) {
        s.status = "finished";
      } else {
        s.status = "error";
        s.message = outcome.error().headline();
      }
    });
  };
  const bool ran = co_await net::run_blocking(std::move(job));
  if (!ran) {
    // The pool refused or lost the job: the record must not stay "running" for ever.
    state->install.with([](net::InstallState& s) {
      // A final status set by the job itself is kept.
      if (s.status == "running") {
        s.status = "error";
        s.message = std::string(kInstallerNotRun);
      }
    });
  }
}

}  // namespace

Response start_install(const std::shared_ptr<dashboard::AppState>& state, std::string kind, Installer installer,
                       std::string started) {
  // Testing and claiming under one lock lets just one of two simultaneous requests through. The
  // new record also clears the log and message of the previous installation.
  const bool claimed = state->install.with([&](net::InstallState& s) {
    if (s.status == "running") return false;
    s = net::InstallState{.status = "running", .log = {}, .message = std::nullopt, .kind = std::move(kind)};
    return true;
  });
  if (!claimed) return simple(200, false, std::string(kInstallRunning));
  net::Runtime* runtime = net::Runtime::current();
  // Without a runtime nothing will ever finish the claimed record, so it is closed at once; left
  // at "running" it would block later installations.
  if (runtime == nullptr) {
    state->install.with([](net::InstallState& s) {
      s.status = "error";
      s.message = std::string(kInstallerNotRun);
    });
  } else {
    runtime->spawn(run_installer(state, std::move(installer)), "installer");
  }
  return simple(200, true, std::move(started));
}

net::Async<Response> api_restart(dashboard::Call<>) {
  net::Runtime* runtime = net::Runtime::current();
  if (runtime == nullptr) co_return net::Refusal::internal("no runtime to restart from").to_response();
  // Spawned, not awaited: the answer has to go out during the one-second wait.
  runtime->spawn(restart_later(), "restart");
  co_return simple(200, true, std::string(kRestarting));
}

net::Async<Response> api_reinstall_browsers(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  std::shared_ptr<const adapters::RuntimeAdapter> adapter = adapters::adapter_for_project(state->project_dir);
  // The captured shared pointer keeps the adapter alive, since the installer runs on after this
  // handler has answered.
  Installer installer = [adapter](const std::filesystem::path& project, const executor::LineFn& sink) {
    return adapter->install_browsers(project, sink);
  };
  co_return start_install(state, "browsers", std::move(installer), std::string(kBrowsersStarted));
}

net::Async<Response> api_install_dependencies(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  std::shared_ptr<const adapters::RuntimeAdapter> adapter = adapters::adapter_for_project(state->project_dir);
  const std::string started =
      fmt::format(fmt::runtime(kDependenciesStarted), adapter->dependency_install_label(state->project_dir));
  Installer installer = [adapter](const std::filesystem::path& project, const executor::LineFn& sink) {
    return adapter->install_dependencies(project, sink);
  };
  co_return start_install(state, "dependencies", std::move(installer), started);
}

net::Async<Response> api_install_status(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  co_return Response::json(200, common::compact(state->install.get().to_json()));
}

net::Async<Response> api_dependency_status(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  const auto adapter = adapters::adapter_for_project(state->project_dir);
  // An empty result means the tooling is present: installed is then true and message is null.
  // Otherwise message carries the problem's text.
  const auto problem = adapter->dependency_error(state->project_dir);
  common::Json body = common::Json::object();
  body["install_label"] = adapter->dependency_install_label(state->project_dir);
  body["installed"] = !problem.has_value();
  body["message"] = problem ? common::Json(*problem) : common::Json(nullptr);
  co_return Response::json(200, common::compact(body));
}

}  // namespace admin
