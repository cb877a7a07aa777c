// The process-wide mutex of a report folder: release writes and the retention sweep of one
// folder serialise on it. Paths are compared by their components (a trailing or doubled
// separator or a "." component makes no difference; ".." and links are not resolved).
// Entries are created on first use and live as long as the process. Any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace storage {

std::shared_ptr<std::mutex> report_dir_lock(const std::filesystem::path& dir);

}  // namespace storage
