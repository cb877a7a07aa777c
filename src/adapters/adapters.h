// Choosing a project's runtime: `detect_runtime` tells from a folder's files whether it
// holds a Node or a Python project (used when a project is added), and
// `adapter_for_project` hands out the runtime adapter that a configured project's
// settings choose. Neither fails; both only read files; any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "adapters/runtime_adapter.h"

namespace adapters {

// The first entry directly in the folder that exists (metadata readable, links followed;
// a folder counts): package.json gives "node"; pyproject.toml, requirements.txt,
// pytest.ini or conftest.py give "python"; none of them gives nothing.
std::optional<std::string> detect_runtime(const std::filesystem::path& folder);

// The Python adapter when the project's `runtime` setting is exactly "python", else the
// Node adapter (unreadable settings read as the defaults). A new object per call.
std::unique_ptr<RuntimeAdapter> adapter_for_project(const std::filesystem::path& project);

}  // namespace adapters
