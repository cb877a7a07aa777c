/*
 * Tells a folder's runtime from its marker files, and picks the adapter of a configured project
 * from its saved setting, without looking at those markers again.
 */
#include "adapters/adapters.h"

#include "adapters/node.h"
#include "adapters/python.h"
#include "common/file_io.h"
#include "config/settings.h"
#include "config/velmora_file.h"

namespace adapters {

std::optional<std::string> detect_runtime(const std::filesystem::path& folder) {
  static constexpr std::pair<const char*, const char*> kMarkers[] = {
      {"package.json", "node"}, {"pyproject.toml", "python"}, {"requirements.txt", "python"},
      {"pytest.ini", "python"}, {"conftest.py", "python"},
  };
  // The first match wins, so a folder with both package.json and requirements.txt is "node".
  for (const auto& [name, runtime] : kMarkers) {
    if (common::exists(folder / name)) return std::string(runtime);
  }
  return std::nullopt;
}

std::unique_ptr<RuntimeAdapter> adapter_for_project(const std::filesystem::path& project) {
  if (config::settings().load_velmora(project).project_settings.runtime == config::Runtime::kPython) {
    return std::make_unique<adapters::PythonAdapter>();
  }
  return std::make_unique<NodeAdapter>();
}

}  // namespace adapters
