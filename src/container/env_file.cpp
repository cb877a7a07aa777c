/*
 * Puts a step's variables into a private temporary file and clears away old ones. write_env_file
 * sweeps leftovers, checks the folder, then creates and fills a file under a new name. The caller
 * owns the returned path and hands it to a TempFile, whose destructor deletes the file.
 */
#include "container/env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

#include "common/file_io.h"
#include "container/project_image.h"

namespace container {
namespace {

namespace fs = std::filesystem;

constexpr auto kLeftoverAge = std::chrono::minutes(10);
constexpr int kNameAttempts = 16;

// Makes the folder, or accepts an existing one only when it is a real folder (not a link)
// of this user that nobody else may enter.
common::Status ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return common::Error::from_errno(dir.string(), errno);
  struct stat st {};
  // lstat does not follow a link, so a link placed under this name fails the folder check below.
  if (::lstat(dir.c_str(), &st) != 0) return common::Error::from_errno(dir.string(), errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return common::Error(dir.string() + " is not a folder of this user");
  }
  // An existing folder of mode 0755 has 055 left under the mask and is tightened to 0700; one of
  // mode 0700 has nothing left and is not touched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return common::Error::from_errno(dir.string(), errno);
  }
  return common::ok_status();
}

long long now_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : ns;
}

}  // namespace

// The user id in the name gives each user a separate folder, since one owned by somebody else is
// refused.
fs::path env_file_dir() { return container::system_temp_dir() / ("ombrix-env-files-" + std::to_string(::geteuid())); }

common::Result<fs::path> write_env_file(std::string_view content) {
  sweep_env_files();
  const fs::path dir = env_file_dir();
  fs::path path = dir / ("ombrix-env-" + std::to_string(now_ns()));
  const auto failed = [&](common::Error cause) {
    return std::move(cause).with_context("Failed to write container env file " + path.string());
  };
  if (auto ready = ensure_private_dir(dir); !ready.ok()) return failed(std::move(ready).error());
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // O_EXCL turns a name already taken into EEXIST, which leads to another attempt under a new
    // name; other errors end the loop at once.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
    path = dir / ("ombrix-env-" + std::to_string(now_ns()) + "-" + std::to_string(attempt));
  }
  if (fd < 0) return failed(common::Error(common::Error::errno_text(errno)));
  auto written = common::write_all(fd, content);
  ::close(fd);
  // A partly written file is unlinked here because the caller gets no path to delete.
  if (!written.ok()) {
    ::unlink(path.c_str());
    return failed(std::move(written).error());
  }
  return path;
}

void sweep_env_files() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    const auto cutoff = fs::file_time_type::clock::now() - kLeftoverAge;
    // A missing folder sets ec, so the loop body does not run and the sweep ends quietly.
    for (fs::directory_iterator it(env_file_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      if (!it->path().filename().string().starts_with("ombrix-env-")) continue;
      // Files changed within the last ten minutes stay, as another live process may be about to
      // use them; a file whose type or time cannot be read is skipped too.
      if (!it->is_regular_file(entry_ec) || it->last_write_time(entry_ec) > cutoff || entry_ec) continue;
      fs::remove(it->path(), entry_ec);
    }
  });
}

TempFile::~TempFile() {
  std::error_code ec;
  fs::remove(path_, ec);
}

}  // namespace container
