/*
 * Allocates run folders below a report folder, seals or removes them, and checks which reports
 * they hold. RunFolder::allocate claims a name through make_run_id, and the handle then owns the
 * folder until keep, discard or its own end. The flag open_ carries that decision: abandon, run by
 * the destructor and by move assignment, touches the folder only while it is set. Both discard
 * functions first require the folder's resolved parent to be the report folder. The report checks
 * work relative to a directory descriptor, so RunFolderProbe can serve many runs from one opened
 * folder.
 */
#include "storage/run_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/file_io.h"
#include "common/file_names.h"
#include "common/utf8.h"
#include "config/paths.h"
#include "runner/run_redaction.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

// A run folder name never gets this far; the bound only keeps a broken file system from
// turning allocation into an endless loop.
constexpr int kMaxSuffix = 1000000;

// A taken name is a normal outcome, told through `existed`, and only other failures are errors.
// mkdir tests and creates in one step, so of two processes trying the same name just one sees it
// as new.
common::Status make_folder(const fs::path& p, bool& existed) {
  existed = false;
  // A run folder holds what a run's tests printed: its owner alone may read it.
  if (::mkdir(p.c_str(), 0700) == 0) return common::ok_status();
  if (errno == EEXIST) {
    existed = true;
    return common::ok_status();
  }
  return common::Error::from_errno("Failed to create folder '" + p.string() + "'", errno);
}

// Whether the run folder's parent is the report folder, both with every link resolved.
bool lies_directly_in(const fs::path& report_dir, const fs::path& run_dir) {
  // A bare relative name such as "run" has no parent part and is refused.
  if (!run_dir.has_parent_path()) return false;
  std::error_code ec;
  // Only the parent is resolved, so the last component may itself be a link. A path that cannot be
  // resolved counts as lying outside, and nothing is removed.
  const fs::path parent = fs::canonical(run_dir.parent_path(), ec);
  if (ec) return false;
  const fs::path root = fs::canonical(report_dir, ec);
  if (ec) return false;
  return parent == root;
}

}  // namespace

common::Result<RunDir> make_run_id(const fs::path& report_dir, common::time_text::TimePoint now) {
  const std::string base = common::time_text::format_utc(now, "%Y-%m-%d_%H-%M-%S");
  // This must come first, because make_folder creates just the last component of its path.
  if (auto made = common::create_private_dirs(report_dir); !made.ok()) {
    return common::Error("Failed to create folder '" + report_dir.string() + "': " + made.error().to_string());
  }
  // With the plain name and "_2" taken, the third round tries "_3". An error other than a taken
  // name ends the search at once.
  for (int n = 1; n <= kMaxSuffix; ++n) {
    std::string id = n == 1 ? base : base + "_" + std::to_string(n);
    const fs::path path = report_dir / id;
    bool existed = false;
    if (auto s = make_folder(path, existed); !s.ok()) return std::move(s).error();
    if (!existed) return RunDir{std::move(id), path};
  }
  return common::Error("No free run folder name for " + base + " in '" + report_dir.string() + "'");
}

std::optional<common::time_text::TimePoint> parse_run_id_time(std::string_view t) {
  // A suffixed id is longer and gives nothing: "_2" makes 21 characters.
  if (t.size() != 19) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd";
  // The shape is checked before `num` runs, since `num` subtracts '0' from each character without
  // looking at it.
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (kShape[i] == 'd' ? !digit : t[i] != kShape[i]) return std::nullopt;
  }
  const auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day date{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                            day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), m = num(14, 2), s = num(17, 2);
  // date.ok() refuses days the calendar lacks, such as 2023-02-29. A leap second written as 60 is
  // refused too.
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  // Time points count nanoseconds in 64 bits (about 1677 to 2262): a year beyond would
  // wrap around to a time in the past.
  const seconds since_epoch = (sys_days(date) + hours(h) + minutes(m) + seconds(s)).time_since_epoch();
  // The limit is cut down to whole seconds and the comparison is made in seconds, before the
  // conversion to nanoseconds. Year 9999 is therefore refused here instead of overflowing in the
  // conversion.
  constexpr auto kLimit = duration_cast<seconds>(common::time_text::TimePoint::duration::max());
  if (since_epoch >= kLimit || since_epoch <= -kLimit) return std::nullopt;
  return common::time_text::TimePoint(duration_cast<nanoseconds>(since_epoch));
}

bool is_run_id(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (const char c : text) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  // One rule covers every reserved folder of the report folder, since their names all begin with
  // "_".
  if (text.front() == '_') return false;
  return text != common::kDatabase && text != common::kDatabaseWal && text != common::kDatabaseShm &&
         text != common::kQueue;
}

common::Error invalid_run_id_error(std::string_view id) {
  return common::Error("Invalid run id \"" + std::string(id) + "\"");
}

void restrict_report_dir(const fs::path& report_dir) {
  for (const fs::path& folder :
       {report_dir, common::running_dir(report_dir), common::archive_dir(report_dir), common::audit_dir(report_dir)}) {
    common::restrict_to_owner(folder, 0700);
  }
  for (const fs::path& file : {common::database(report_dir), report_dir / common::kDatabaseWal,
                               report_dir / common::kDatabaseShm, common::audit_log(report_dir)}) {
    common::restrict_to_owner(file, 0600);
  }
}

// Goes depth first and stops at the first entry that is not a folder. A tree of nested empty
// folders gives false.
common::Result<bool> holds_a_file(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return common::Error("Failed to read folder '" + folder.string() + "': " + ec.message());
  for (; it != fs::directory_iterator();) {
    // The type of the entry itself is read, so a link counts as a file even when it points to a
    // folder, and the walk cannot leave the tree or run in a circle.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) {
      return common::Error("Failed to read the type of '" + it->path().string() + "': " + ec.message());
    }
    if (!fs::is_directory(st)) return true;
    auto inner = holds_a_file(it->path());
    if (!inner.ok() || *inner) return inner;
    // Advanced by hand because the ++ of a range-based loop would throw on a read error. The check
    // of `ec` must follow directly: a failed increment leaves the end iterator, which would
    // otherwise look like a finished folder.
    it.increment(ec);
    if (ec) return common::Error("Failed to read folder '" + folder.string() + "': " + ec.message());
  }
  return false;
}

bool discard_unstarted_run_dir(const fs::path& report_dir, const fs::path& run_dir) {
  if (!lies_directly_in(report_dir, run_dir)) return false;
  std::error_code ec;
  if (!fs::is_directory(run_dir, ec)) return false;
  auto holds = holds_a_file(run_dir);
  // A folder that could not be read completely is treated as holding something and stays.
  if (!holds.ok() || *holds) return false;
  fs::remove_all(run_dir, ec);
  return !ec;
}

bool discard_unrecorded_run_dir(const fs::path& report_dir, const fs::path& run_dir) {
  const bool inside = lies_directly_in(report_dir, run_dir);
  std::error_code ec;
  // Looks at the path itself: a link to a folder is not a directory here, so it is refused.
  const fs::file_status own = fs::symlink_status(run_dir, ec);
  if (ec || !fs::is_directory(own) || !inside) return false;
  fs::remove_all(run_dir, ec);
  return !ec;
}

RunFolder::RunFolder(fs::path report_dir, RunDir dir)
    : report_dir_(std::move(report_dir)), id_(std::move(dir.id)), path_(std::move(dir.path)) {}

common::Result<RunFolder> RunFolder::allocate(const fs::path& report_dir, common::time_text::TimePoint now) {
  auto made = make_run_id(report_dir, now);
  if (!made.ok()) return std::move(made).error();
  return RunFolder(report_dir, std::move(made).value());
}

// The source's open_ becomes false, so its destructor leaves the folder to the new handle. The
// redactor is not owned and its pointer is simply copied.
RunFolder::RunFolder(RunFolder&& other) noexcept
    : report_dir_(std::move(other.report_dir_)),
      id_(std::move(other.id_)),
      path_(std::move(other.path_)),
      open_(std::exchange(other.open_, false)),
      redactor_(other.redactor_),
      executing_(std::move(other.executing_)) {}

RunFolder& RunFolder::operator=(RunFolder&& other) noexcept {
  if (this != &other) {
    // The folder held so far is given up before its paths are overwritten, as abandon needs them.
    // The test for self-assignment keeps a handle from abandoning its own folder.
    abandon();
    report_dir_ = std::move(other.report_dir_);
    id_ = std::move(other.id_);
    path_ = std::move(other.path_);
    open_ = std::exchange(other.open_, false);
    redactor_ = other.redactor_;
    executing_ = std::move(other.executing_);
  }
  return *this;
}

RunFolder::~RunFolder() { abandon(); }

bool RunFolder::mark_executing(std::string_view label) {
  executing_ = ExecutingRun::mark(report_dir_, id_, label, path_);
  return executing_.held();
}

void RunFolder::mask_with(const secrets::Redactor& redactor) { redactor_ = &redactor; }

std::vector<std::string> RunFolder::seal() const {
  if (redactor_ != nullptr) return runner::seal_run_folder(*redactor_, path_);
  return runner::seal_run_folder(secrets::Redactor(), path_);
}

// Clears the flag only. The executing mark stays until the handle ends or is replaced.
void RunFolder::keep() { open_ = false; }

bool RunFolder::discard() {
  // Cleared before the removal, so a folder that could not be removed is not sealed or tried again
  // when the handle ends.
  open_ = false;
  return discard_unrecorded_run_dir(report_dir_, path_);
}

void RunFolder::abandon() {
  if (open_) {
    open_ = false;
    // What an abandoned run left is masked before anything else can read it; a folder it
    // left empty is not worth keeping.
    (void)seal();
    discard_unstarted_run_dir(report_dir_, path_);
  }
  // Outside the condition, so the mark also goes for a folder that was kept or discarded, and
  // after the folder has been dealt with.
  executing_.clear();
}

namespace {

// Follows links, so a dangling link counts as missing. An absolute path ignores `dir_fd`.
bool exists_at(int dir_fd, const std::string& path) {
  struct stat st;
  return ::fstatat(dir_fd, path.c_str(), &st, 0) == 0;
}

// `run` is a run folder path, relative to dir_fd or absolute; empty means dir_fd itself.
std::string below(const std::string& run, std::string_view name) {
  return run.empty() ? std::string(name) : run + "/" + std::string(name);
}

bool html_report_exists_at(int dir_fd, const std::string& run) {
  // The run list asks this for every run it lists: the common case (index.html present)
  // costs one stat. An existing index.html implies the folder exists.
  const std::string html = below(run, common::kHtmlReport);
  if (exists_at(dir_fd, html + "/" + std::string(common::kReportIndex))) return true;
  if (!exists_at(dir_fd, html)) return false;
  const int fd = ::openat(dir_fd, html.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the stream owns `fd` and closedir closes it. Only the failure branch has to close
  // it directly.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = common::decode_lossy(e->d_name);
    if (name.starts_with(common::kStepReportPrefix)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool allure_report_exists_at(int dir_fd, const std::string& run) {
  return exists_at(dir_fd, below(run, std::string(common::kAllureReport) + "/" + std::string(common::kReportIndex)));
}

}  // namespace

bool html_report_exists(const fs::path& run_dir) { return html_report_exists_at(AT_FDCWD, run_dir.native()); }

bool allure_report_exists(const fs::path& run_dir) { return allure_report_exists_at(AT_FDCWD, run_dir.native()); }

// O_PATH gives a descriptor that serves as a base for relative lookups and needs no read
// permission on the folder. A failed open leaves -1, which the other methods test for.
RunFolderProbe::RunFolderProbe(const fs::path& report_dir)
    : report_dir_(report_dir.native()), dir_fd_(::open(report_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

RunFolderProbe::~RunFolderProbe() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

// The form must match the base the callers choose: the bare id goes with dir_fd_, the path through
// the report folder with AT_FDCWD.
std::string RunFolderProbe::run_path(std::string_view run_id) const {
  if (dir_fd_ >= 0) return std::string(run_id);
  return (fs::path(report_dir_) / std::string(run_id)).native();
}

bool RunFolderProbe::has_html_report(std::string_view run_id) const {
  // Tested before the id becomes part of a path, so "../other" is answered without touching the
  // disk.
  if (!is_run_id(run_id)) return false;
  return html_report_exists_at(dir_fd_ >= 0 ? dir_fd_ : AT_FDCWD, run_path(run_id));
}

bool RunFolderProbe::has_allure_report(std::string_view run_id) const {
  if (!is_run_id(run_id)) return false;
  return allure_report_exists_at(dir_fd_ >= 0 ? dir_fd_ : AT_FDCWD, run_path(run_id));
}

void copy_playwright_report(const fs::path& output_dir, const fs::path& run_dir) {
  std::error_code ec;
  const auto html = common::kHtmlReport;
  if (!fs::exists(fs::symlink_status(output_dir / html, ec))) return;
  // The link itself is looked at, so even a dangling link named html-report in the run folder
  // counts as present and prevents the copy.
  if (fs::exists(fs::symlink_status(run_dir / html, ec))) return;
  (void)config::copy_tree(output_dir / html, run_dir / html);
}

}  // namespace storage
