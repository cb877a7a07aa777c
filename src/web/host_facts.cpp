/*
 * Fills one process-wide table of callables that answer questions about the host and about a
 * project folder.
 */
#include "web/host_facts.h"

#include <chrono>

#include "executor/adapters/adapters.h"
#include "executor/capabilities.h"
#include "git/environment.h"
#include "git/git_runner.h"

namespace web {
namespace {

HostFacts defaults() {
  HostFacts f;
  f.java_available = capabilities::is_java_available;
  f.git_available = capabilities::is_git_available;
  f.bun_available = capabilities::is_bun_available;
  f.allure_available = capabilities::is_allure_available;
  // The adapter is chosen on each call from the folder passed in; none is kept here.
  f.runtime = [](const std::filesystem::path& project) {
    return adapters::adapter_for_project(project)->runtime();
  };
  f.dependency_install_label = [](const std::filesystem::path& project) {
    return adapters::adapter_for_project(project)->dependency_install_label(project);
  };
  f.repository_root = git::repository_root;
  f.environment_report = [](const std::filesystem::path& project, const std::filesystem::path& state_root,
                            bool refresh) -> std::optional<common::Json> {
    return environment::to_json(environment::collect_cached(project, state_root, refresh));
  };
  return f;
}

}  // namespace

// Built on the first call, once even when threads race here; later writes to members take no lock.
HostFacts& host_facts() {
  static HostFacts facts = defaults();
  return facts;
}

}  // namespace web
