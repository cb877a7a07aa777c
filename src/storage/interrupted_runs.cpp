/*
 * The lock on a mark file, not the file's existence, tells whether its run is still alive, because
 * the kernel drops a flock when the process ends in whatever way. ExecutingRun::mark writes the
 * label line and the work path while holding the lock, and clear deletes the file before letting
 * the lock go. sweep_interrupted_runs walks the same folder, takes the locks that are free,
 * deletes those marks and passes their work paths to remove_work, which decides whether the folder
 * may go.
 */
#include "storage/interrupted_runs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "common/console_text.h"
#include "common/file_io.h"
#include "common/file_names.h"
#include "storage/run_folders.h"
#include "storage/run_storage.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInterrupted = " was interrupted when the server stopped; its work folder ";
constexpr std::string_view kInterruptedEarly =
    " was interrupted when the server stopped, before it had made a work folder";

// The mark's lock when no live process holds it and the file is still the one opened.
common::Fd take_abandoned(const fs::path& file) {
  // O_CLOEXEC matters because a flock belongs to the open file: a program started meanwhile would
  // otherwise inherit it and keep the mark locked. LOCK_NB makes a live run's mark fail at once
  // instead of blocking start-up.
  common::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return common::Fd();
  struct stat held {
  }, named{};
  // The lock is on the inode, not the name. If the owner deleted the file between the open and the
  // flock, this lock covers a file that no longer has a name, or whose name now belongs to a newer
  // mark.
  if (::fstat(fd.get(), &held) != 0 || ::stat(file.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    return common::Fd();  // its run ended and removed it meanwhile
  }
  return fd;
}

// Removes the work folder of an abandoned mark; none when it is not one to remove.
std::optional<std::string> remove_work(const RunStorage& storage, std::string_view name, const fs::path& work) {
  // None means the folder is kept and no line is printed, an empty string means it is gone, and
  // other text is the reason it could not be removed.
  std::error_code ec;
  const fs::path report_dir = storage.report_dir();
  if (work == common::run_dir(report_dir, name) && is_run_id(name)) {
    const auto recorded = storage.load_run(std::string(name));
    // A storage that cannot answer counts as "may be recorded", so the folder stays.
    if (!recorded.ok() || recorded->has_value() || fs::exists(work / common::kRunRecord, ec)) return std::nullopt;
    if (!fs::exists(fs::symlink_status(work, ec))) return "";
    if (!discard_unrecorded_run_dir(report_dir, work)) return "it is not a run folder of the report folder";
    return "";
  }
  if (!work.filename().string().starts_with(kRunWorkspacePrefix)) return std::nullopt;
  const auto status = fs::symlink_status(work, ec);
  if (!fs::exists(status)) return "";
  // symlink_status does not follow links, so a link to a folder is not a directory here and stays.
  if (!fs::is_directory(status)) return std::nullopt;
  fs::remove_all(work, ec);
  if (ec) return ec.message();
  return "";
}

}  // namespace

ExecutingRun ExecutingRun::mark(const fs::path& report_dir, std::string_view name, std::string_view label,
                                const fs::path& work) {
  ExecutingRun out;
  const fs::path dir = common::running_dir(report_dir);
  (void)common::create_private_dirs(dir);  // a failure shows in the open below
  std::error_code ec;
  const fs::path file = dir / std::string(name);
  common::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return out;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
      !common::write_all(fd.get(), common::one_line(label) + "\n" + work.string()).ok()) {
    fs::remove(file, ec);
    return out;
  }
  // Set only once the lock is held and the content written, so held() is never true for a
  // half-made mark.
  out.file_ = file;
  out.lock_ = std::move(fd);
  return out;
}

ExecutingRun& ExecutingRun::operator=(ExecutingRun&& other) noexcept {
  if (this != &other) {
    clear();
    // The exchange leaves the source path empty, so the source's destructor deletes nothing.
    file_ = std::exchange(other.file_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void ExecutingRun::clear() {
  if (file_.empty()) return;
  // Removed while still locked, so that no sweep takes a mark of a run that has ended.
  std::error_code ec;
  fs::remove(file_, ec);
  file_.clear();
  lock_.reset();
}

std::vector<std::string> sweep_interrupted_runs(const RunStorage& storage) {
  std::vector<std::string> lines;
  std::error_code ec;
  const fs::path dir = common::running_dir(storage.report_dir());
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path file = it->path();
    const common::Fd lock = take_abandoned(file);
    if (!lock.valid()) continue;
    auto text = common::read_file(file);
    std::error_code ignored;
    fs::remove(file, ignored);
    if (!text.ok()) continue;
    const auto eol = text->find('\n');
    // Without a newline the content was never completely written, so there is no label to report.
    if (eol == std::string::npos) continue;
    const std::string label = text->substr(0, eol);
    const fs::path work = text->substr(eol + 1);
    if (work.empty()) {
      lines.push_back("  " + label + std::string(kInterruptedEarly));
      continue;
    }
    const auto removed = remove_work(storage, file.filename().string(), work);
    if (!removed) continue;
    std::string line = "  " + label + std::string(kInterrupted) + work.string();
    line += removed->empty() ? " was removed" : " could not be removed: " + *removed;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace storage
