#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "common/console.h"
#include "common/file_io.h"
#include "common/json_read.h"
#include "common/time_text.h"
#include "common/utf8.h"

namespace config {

namespace {

// Serialises the recovery of damaged files (every path, every record type, every settings
// object: the files are the process's).
std::mutex RECOVERY;
// Odd while a recovery is between setting a damaged file aside and restoring it; bumped at
// the start and the end of each. A reader that finds no file while a recovery overlapped
// its look waits for RECOVERY and looks again, so it never takes a file that is only
// briefly absent for a missing one.
std::atomic<std::uint64_t> RECOVERY_EPOCH{0};

common::Error os_error(int errnum) { return common::Error(common::Error::errno_text(errnum)); }

common::Error fs_error(const std::error_code& ec) { return common::Error(ec.message()); }

// Closes fd, keeping the first error.
void close_keeping(int fd, int& first_errno) {
  if (::close(fd) != 0 && first_errno == 0) first_errno = errno;
}

}  // namespace

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  if (!path.has_filename()) return path / std::string(suffix);
  fs::path out = path;
  out.replace_filename(path.filename().string() + std::string(suffix));
  return out;
}

std::optional<fs::path> quarantine(const fs::path& path) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const fs::path target = with_suffix(path, ".corrupt-" + common::time_text::format_utc(now, "%Y-%m-%dT%H-%M-%S-%3fZ"));
  if (::rename(path.c_str(), target.c_str()) != 0) return std::nullopt;
  return target;
}

common::Status copy_file(const fs::path& from, const fs::path& to, bool durable) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error(errno);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    const int e = errno;
    ::close(in);
    return os_error(e);
  }
  const mode_t mode = st.st_mode & 0777;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return os_error(e);
  }
  int err = 0;
  // An older file at `to` keeps its own mode through O_CREAT; the copy takes the source's.
  if (::fchmod(out, mode) != 0) err = errno;
  char buf[65536];
  while (err == 0) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    (void)common::write_all(out, std::string_view(buf, static_cast<std::size_t>(n)), &err);
  }
  if (err == 0 && durable && ::fsync(out) != 0) err = errno;
  close_keeping(out, err);
  ::close(in);
  if (err != 0) {
    // A partial copy is worse than none: readers would take it for the real file.
    (void)::unlink(to.c_str());
    return os_error(err);
  }
  return common::ok_status();
}

common::Status copy_file_atomic(const fs::path& from, const fs::path& to) {
  const fs::path tmp = common::temporary_beside(to);
  if (auto s = copy_file(from, tmp, true); !s.ok()) return s;
  return common::rename_into_place(tmp, to);
}

common::Status write_text_atomic(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(common::folder_of(path), ec);
  if (ec) return fs_error(ec);

  // A new document takes 0600 (settings may hold secrets); a replaced one keeps its mode.
  common::WriteOptions options;
  options.mode = 0600;
  options.keep_mode = true;
  auto tmp = common::write_temporary(path, text, options);
  if (!tmp.ok()) return std::move(tmp).error();

  // Best effort: a backup that cannot be written leaves the older one in place.
  if (common::exists(path)) (void)copy_file_atomic(path, with_suffix(path, ".bak"));

  return common::rename_into_place(*tmp, path);
}

common::Result<common::Json> read_object(const fs::path& path, bool* vanished) {
  if (vanished) *vanished = false;
  int e = 0;
  auto bytes = common::read_file(path, &e);
  if (!bytes.ok()) {
    if (vanished && e == ENOENT) *vanished = true;
    return std::move(bytes).error();
  }
  auto value = common::parse(common::decode_lossy(*bytes));
  if (!value.ok()) return std::move(value).error();
  if (!value->is_object()) return common::Error("not a JSON object");
  return std::move(value).value();
}

namespace detail {

Found read_with_recovery(const fs::path& path, const TryFile& try_file, const Restore& restore) {
  const std::uint64_t epoch = RECOVERY_EPOCH.load(std::memory_order_acquire);
  const auto recovery_overlapped = [&] {
    return (epoch & 1) != 0 || RECOVERY_EPOCH.load(std::memory_order_acquire) != epoch;
  };
  bool vanished = false;
  bool saw_damage = false;
  if (common::exists(path)) {
    if (try_file(path, false, &vanished).ok()) return Found::kMain;
    saw_damage = !vanished;
  }
  // No file (or gone between the status check and the read): missing, unless another
  // thread's recovery may have had it set aside for a moment.
  if (!saw_damage && !recovery_overlapped()) return Found::kMissing;

  std::lock_guard lock(RECOVERY);
  // A file that is now gone was set aside by another thread with no backup to restore:
  // for a thread that saw the damage the answer stays "damaged".
  const Found gone = saw_damage ? Found::kDamaged : Found::kMissing;
  if (!common::exists(path)) return gone;
  auto second = try_file(path, false, &vanished);
  if (second.ok()) return Found::kMain;  // another thread restored it meanwhile
  if (vanished) return gone;

  RECOVERY_EPOCH.fetch_add(1, std::memory_order_acq_rel);
  struct EpochEnd {
    ~EpochEnd() { RECOVERY_EPOCH.fetch_add(1, std::memory_order_acq_rel); }
  } epoch_end;

  const std::string shown = path.string();
  common::err_line("  Config file is unreadable: " + shown + " - " + second.error().to_string());

  const fs::path bak = with_suffix(path, ".bak");
  const bool have_backup = common::exists(bak) && try_file(bak, true, nullptr).ok();

  const auto moved = quarantine(path);
  if (moved) common::err_line("  Preserved the damaged file as " + moved->string());

  if (!have_backup) {
    common::err_line("  No usable backup for " + shown + ". Falling back to defaults.");
    return Found::kDamaged;
  }
  if (auto w = restore(path); !w.ok()) {
    // The backup is now the only good copy: the caller must not let a save of defaults
    // start a new history that would soon replace it.
    common::err_line("  Could not restore " + shown + " from " + bak.string() + ": " + w.error().to_string() +
                     ". Falling back to defaults.");
    return Found::kDamaged;
  }
  common::err_line("  Recovered " + shown + " from " + bak.string() + ".");
  if (moved) {
    common::err_line("  Changes made since the previous save are only in " + moved->string());
  }
  return Found::kBackup;
}

}  // namespace detail
}  // namespace config
