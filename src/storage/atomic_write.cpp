/*
 * Serialises a record into a hidden, uniquely named sibling of the target and swaps it in with
 * rename. The order of write, fsync, close, backup and rename carries the guarantee: renaming
 * before the sync could leave an empty target after a crash. The temporary file sits in the
 * target's own folder because rename replaces a file only within one filesystem. The final folder
 * sync is best effort and cannot fail the call.
 */
#include "storage/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "common/json_write.h"

namespace atomic_write {
namespace {

namespace fs = std::filesystem;

common::Status write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so each pass resumes at done; an interrupted call
  // wrote nothing and is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Error::from_errno("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return common::ok_status();
}

}  // namespace

common::Status write_json_atomic(const fs::path& target, const common::Json& record) {
  const std::string what = "Failed to write '" + target.string() + "'";
  // A bare name such as "a.json" has an empty parent, which create_directories and open could not
  // use.
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return common::Error(ec.message()).with_context(what);

  mode_t mode = 0600;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // The pid tells processes apart and the counter calls within one; O_EXCL refuses a name that
  // already exists.
  static std::atomic<unsigned> counter{0};
  const fs::path temp = parent / ("." + target.filename().string() + ".tmp-" +
                                  std::to_string(::getpid()) + "-" +
                                  std::to_string(counter.fetch_add(1)));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return common::Error::from_errno("create temporary file", errno).with_context(what);
  const auto fail = [&](common::Error e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::move(e).with_context(what);
  };
  // The umask filters the mode given to open (0664 under 022 becomes 0644), so it is set again
  // here.
  if (::fchmod(fd, mode) != 0) return fail(common::Error::from_errno("chmod", errno));
  if (auto s = write_all(fd, json_text::pretty(record)); !s.ok()) return fail(std::move(s).error());
  if (::fsync(fd) != 0) return fail(common::Error::from_errno("fsync", errno));
  // The fail helper is not used here because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return common::Error::from_errno("close", errno).with_context(what);
  }
  if (fs::exists(target, ec)) {
    fs::copy_file(target, fs::path(target.string() + ".bak"), fs::copy_options::overwrite_existing,
                  ec);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return common::Error::from_errno("rename", err).with_context(what);
  }
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return common::ok_status();
}

}  // namespace atomic_write
