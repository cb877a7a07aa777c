#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/file_pieces.h"
#include "common/utf8.h"

namespace common {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> TMP_COUNTER{0};

namespace {

common::Error os_error(int e, int* errnum) {
  if (errnum) *errnum = e;
  return common::Error(common::Error::errno_text(e));
}

// The fault set by a test. `armed` is read on every write; the rest only while it is set.
struct FaultState {
  std::atomic<bool> armed{false};
  std::mutex mu;
  std::optional<WriteFault> fault;  // guarded by mu
};
FaultState& fault_state() {
  static FaultState* state = new FaultState();  // lives until the process ends
  return *state;
}

bool fd_matches(int fd, const std::string& prefix) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0) return false;
  return std::string_view(target, static_cast<std::size_t>(n)).starts_with(prefix);
}

// How many of `wanted` bytes the fault lets through to this descriptor (taken from its
// budget), or nothing when the write must fail with *errnum.
std::optional<std::size_t> reserve(int fd, std::size_t wanted, bool& reserved, int& errnum) {
  reserved = false;
  FaultState& s = fault_state();
  std::string prefix;
  {
    std::lock_guard lock(s.mu);
    if (!s.fault) return wanted;
    prefix = s.fault->prefix;
  }
  // Outside the lock: the look-up is a system call, and a console write may come from
  // any thread.
  if (!fd_matches(fd, prefix)) return wanted;
  std::lock_guard lock(s.mu);
  if (!s.fault) return wanted;
  if (s.fault->budget == 0) {
    errnum = s.fault->errnum;
    return std::nullopt;
  }
  const auto allowed =
      static_cast<std::size_t>(std::min<std::uint64_t>(s.fault->budget, static_cast<std::uint64_t>(wanted)));
  s.fault->budget -= allowed;
  reserved = true;
  return allowed;
}

// Gives back the part of a reservation that was not written.
void unreserve(std::size_t unused) {
  FaultState& s = fault_state();
  std::lock_guard lock(s.mu);
  if (s.fault) s.fault->budget += unused;
}

}  // namespace

common::Status create_private_dirs(const fs::path& dir, int* errnum) {
  if (errnum) *errnum = 0;
  if (dir.empty() || ::mkdir(dir.c_str(), 0700) == 0) return common::ok_status();
  int e = errno;
  if (e == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = create_private_dirs(dir.parent_path(), errnum); !up.ok()) return up;
    if (::mkdir(dir.c_str(), 0700) == 0) return common::ok_status();
    e = errno;
  }
  if (e == EEXIST && common::is_directory(dir)) return common::ok_status();
  return os_error(e == EEXIST ? ENOTDIR : e, errnum);
}

void restrict_to_owner(const fs::path& path, mode_t mode) {
  // Opened without following a link and without waiting on a FIFO; the mode is changed
  // through the descriptor, so what is changed is what was looked at.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && (st.st_mode & 077) != 0) {
    (void)::fchmod(fd, mode);
  }
  ::close(fd);
}

fs::path folder_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

bool exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// read_file's reading: `sized` is given the file's size once it is open, then `take`
// each piece read, in order.
template <class Sized, class Take>
common::Status read_plain_file(const fs::path& path, int* errnum, Sized&& sized, Take&& take) {
  if (errnum) *errnum = 0;
  const auto fail = [&](int e) -> common::Status { return os_error(e, errnum); };
  // Non-blocking open, so that a FIFO put in a file's place cannot hang the reader; only
  // plain files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (errnum) *errnum = EINVAL;
    return common::Error("not a regular file");
  }
  sized(st.st_size);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    take(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return common::ok_status();
}

}  // namespace

common::Result<std::string> read_file(const fs::path& path, int* errnum) {
  std::string out;
  // Reading into a buffer of the file's size spares a large report the copies of a
  // growing string; a file that grows meanwhile is still read to its end. The size is
  // only a hint, capped so that a huge sparse file reserves no more than 1 GiB up front.
  auto read = read_plain_file(
      path, errnum, [&](off_t size) { out.reserve(static_cast<std::size_t>(std::min<off_t>(size, off_t{1} << 30))); },
      [&](std::string_view piece) { out.append(piece); });
  if (!read.ok()) return std::move(read).error();
  return out;
}

common::Status read_file_in_pieces(const fs::path& path, const Piece& take, int* errnum) {
  return read_plain_file(
      path, errnum, [](off_t) {}, take);
}

common::Result<std::size_t> write_some(int fd, std::string_view bytes, int* errnum) {
  if (errnum) *errnum = 0;
  std::size_t allowed = bytes.size();
  bool reserved = false;
  if (fault_state().armed.load(std::memory_order_acquire) && !bytes.empty()) {
    int injected = 0;
    const auto r = reserve(fd, bytes.size(), reserved, injected);
    if (!r) return os_error(injected, errnum);
    allowed = *r;
  }
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), allowed);
    if (n >= 0) {
      if (reserved) unreserve(allowed - static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    const int e = errno;
    if (reserved) unreserve(allowed);
    if (e == EAGAIN || e == EWOULDBLOCK) return std::size_t{0};
    return os_error(e, errnum);
  }
}

common::Status write_all(int fd, std::string_view bytes, int* errnum) {
  if (errnum) *errnum = 0;
  while (!bytes.empty()) {
    auto n = write_some(fd, bytes, errnum);
    if (!n.ok()) return std::move(n).error();
    // Nothing taken: a non-blocking descriptor that is full.
    if (*n == 0) return os_error(EAGAIN, errnum);
    bytes.remove_prefix(*n);
  }
  return common::ok_status();
}

common::Status write_file(const fs::path& path, std::string_view bytes, const WriteOptions& options, int* errnum) {
  return write_file_in_pieces(
      path, [bytes](const Piece& put) { put(bytes); }, options, errnum);
}

common::Status write_file_in_pieces(const fs::path& path, const Pieces& pieces, const WriteOptions& options,
                                    int* errnum) {
  if (errnum) *errnum = 0;
  if (options.atomic) {
    auto tmp = write_temporary_in_pieces(path, pieces, options, errnum);
    if (!tmp.ok()) return std::move(tmp).error();
    return rename_into_place(*tmp, path, errnum);
  }

  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.exclusive ? O_EXCL : O_TRUNC);
  if (options.no_follow) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags, options.mode);
  if (fd < 0) return os_error(errno, errnum);  // nothing was created or truncated
  int err = 0;
  // After the first failure the rest of the pieces are made but not written.
  pieces([fd, &err](std::string_view piece) {
    if (err == 0) (void)write_all(fd, piece, &err);
  });
  if (err == 0 && options.fsync && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    // A partial file would later be taken for the real one.
    (void)::unlink(path.c_str());
    return os_error(err, errnum);
  }
  return common::ok_status();
}

fs::path temporary_beside(const fs::path& path) {
  const std::string name = common::decode_lossy(path.filename().string());
  const std::uint64_t counter = TMP_COUNTER.fetch_add(1);
  return folder_of(path) / ("." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter));
}

common::Result<fs::path> write_temporary(const fs::path& path, std::string_view bytes, const WriteOptions& options,
                                         int* errnum) {
  return write_temporary_in_pieces(
      path, [bytes](const Piece& put) { put(bytes); }, options, errnum);
}

common::Result<fs::path> write_temporary_in_pieces(const fs::path& path, const Pieces& pieces,
                                                   const WriteOptions& options, int* errnum) {
  WriteOptions temporary;
  temporary.mode = options.mode;
  struct stat st {};
  if (options.keep_mode && ::stat(path.c_str(), &st) == 0) temporary.mode = st.st_mode & 0777;
  temporary.fsync = true;
  // A fresh name: whatever is found there was not made by this write.
  temporary.no_follow = true;
  fs::path tmp = temporary_beside(path);
  if (auto s = write_file_in_pieces(tmp, pieces, temporary, errnum); !s.ok()) return std::move(s).error();
  return tmp;
}

common::Status rename_into_place(const fs::path& from, const fs::path& to, int* errnum) {
  if (errnum) *errnum = 0;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int e = errno;
    (void)::unlink(from.c_str());
    return os_error(e, errnum);
  }
  fsync_dir(folder_of(to));
  return common::ok_status();
}

void fsync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return;
  (void)::fsync(fd);
  (void)::close(fd);
}

void set_write_fault(std::optional<WriteFault> fault) {
  FaultState& s = fault_state();
  std::lock_guard lock(s.mu);
  s.armed.store(fault.has_value(), std::memory_order_release);
  s.fault = std::move(fault);
}

}  // namespace common
