#include "web/host_facts.h"

#include <chrono>

#include "common/js_trim.h"
#include "config/velmora_file.h"
#include "executor/capture.h"
#include "executor/process.h"

namespace web {
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(60);

bool probe(const char* program, const char* arg) {
  return executor::stdout_within(executor::Command(program).arg(arg), kProbeLimit).has_value();
}

HostFacts defaults() {
  HostFacts f;
  f.java_available = [] { static const bool v = probe("java", "-version"); return v; };
  f.git_available = [] { static const bool v = probe("git", "--version"); return v; };
  f.bun_available = [] { static const bool v = probe("bun", "--version"); return v; };
  f.allure_available = [] { static const bool v = probe("allure", "--version"); return v; };
  f.runtime = [](const std::filesystem::path& project) -> std::string {
    return auth::load_velmora(project).project_settings.runtime == "python" ? "python" : "node";
  };
  f.dependency_install_label = [](const std::filesystem::path& project) -> std::string {
    const auto settings = auth::load_velmora(project).project_settings;
    if (settings.runtime == "python") return "pip install";
    return settings.package_manager == "bun" ? "bun install" : "npm ci";
  };
  f.repository_root = [](const std::filesystem::path& project) -> std::optional<std::filesystem::path> {
    auto out = executor::stdout_within(
        executor::Command("git").arg("rev-parse").arg("--show-toplevel").current_dir(project),
        kProbeLimit);
    if (!out) return std::nullopt;
    const std::string_view top = auth::js_trim(*out);
    if (top.empty()) return std::nullopt;
    return std::filesystem::path(std::string(top));
  };
  f.environment_report = [](const std::filesystem::path&, const std::filesystem::path&,
                            bool) -> std::optional<common::Json> { return std::nullopt; };
  return f;
}

}  // namespace

HostFacts& host_facts() {
  static HostFacts facts = defaults();
  return facts;
}

}  // namespace web
