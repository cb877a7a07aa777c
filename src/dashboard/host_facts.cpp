/*
 * Binds each host and project lookup to its real probe, adapter or git call, and hands every
 * caller the same mutable set, so a replaced member takes effect for all later calls.
 */
#include "dashboard/host_facts.h"

#include <chrono>

#include "adapters/adapters.h"
#include "executor/capabilities.h"
#include "git/environment.h"
#include "git/git_runner.h"

namespace dashboard {
namespace {

HostFacts defaults() {
  HostFacts f;
  // Stores the functions without calling them, so no tool is started until a member is used.
  f.java_available = executor::is_java_available;
  f.git_available = executor::is_git_available;
  f.bun_available = executor::is_bun_available;
  f.allure_available = executor::is_allure_available;
  f.runtime = [](const std::filesystem::path& project) {
    return config::runtime_name(adapters::adapter_for_project(project)->runtime());
  };
  f.dependency_install_label = [](const std::filesystem::path& project) {
    return adapters::adapter_for_project(project)->dependency_install_label(project);
  };
  f.repository_root = git::repository_root;
  f.environment_report = [](const std::filesystem::path& project, const std::filesystem::path& state_root,
                            bool refresh) -> std::optional<common::Json> {
    return git::to_json(git::collect_cached(project, state_root, refresh));
  };
  return f;
}

}  // namespace

HostFacts& host_facts() {
  // Built once on the first call, even when threads race; the members themselves have no lock, so
  // replacing one while another thread calls it is a data race.
  static HostFacts facts = defaults();
  return facts;
}

}  // namespace dashboard
