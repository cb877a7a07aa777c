/*
 * Finds or creates the random identifier of a state root. A valid stored identifier is returned
 * without any locking. Otherwise a fresh one is written to a temporary file and hard-linked into
 * place, and if the link fails, it is renamed over the target under a lock file. The target is
 * then read again, so a process that lost the race returns the winner's identifier. The label for
 * the process caches this result.
 */
#include "config/instance_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/file_io.h"
#include "common/hex.h"
#include "common/js_trim.h"
#include "common/random.h"
#include "config/paths.h"
#include "config/state_root.h"

namespace config {

using common::js_trim;
namespace {

using std::chrono::steady_clock;

constexpr auto kAbandonedAfter = std::chrono::seconds(10);
constexpr auto kGiveUpAfter = std::chrono::seconds(2);
constexpr auto kRetryPause = std::chrono::milliseconds(5);
// Anything longer cannot be a valid identifier, whatever white space surrounds it.
constexpr std::size_t kMaxRead = 4096;

// Gives nothing for a file that is missing, too long or not exactly 32 hex digits after trimming,
// so callers treat absent and invalid content alike.
std::optional<std::string> read_identifier(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxRead) break;
  }
  ::close(fd);
  if (text.size() > kMaxRead) return std::nullopt;
  const std::string_view id = js_trim(text);
  if (id.size() != 32) return std::nullopt;
  for (const char c : id)
    if (common::hex::digit_value(c) < 0) return std::nullopt;
  return std::string(id);
}

bool write_new(const std::filesystem::path& t, const std::string& id) { return common::write_file(t, id + "\n").ok(); }

// True when the lock file's modification time lies more than 10 seconds in the past.
bool abandoned(const std::filesystem::path& lock) {
  // A failed stat counts as not abandoned: the holder may have removed the lock since the open
  // failed, and the next round simply tries to create it again.
  struct stat st;
  if (::stat(lock.c_str(), &st) != 0) return false;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - mtime > kAbandonedAfter;
}

// Takes the lock file; nothing when it could not be had in time or at all.
std::optional<std::filesystem::path> take_lock(const std::filesystem::path& lock) {
  const auto start = steady_clock::now();
  for (;;) {
    // O_EXCL makes creating the file and testing for it one step, so only one process can succeed.
    // The descriptor is not needed afterwards, because the file's existence is the lock.
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return lock;
    }
    if (errno != EEXIST) return std::nullopt;
    if (abandoned(lock)) {
      (void)::unlink(lock.c_str());
      continue;
    }
    // The wait is shorter than the abandonment age. A lock already 9 seconds old is taken over
    // after about 1 second, while one 3 seconds old is only 5 when the waiter gives up.
    if (steady_clock::now() - start > kGiveUpAfter) return std::nullopt;
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

IdentityLock::~IdentityLock() { (void)::unlink(path_.c_str()); }

std::string instance_id_in(const std::filesystem::path& root) {
  const auto dir = root / std::string(config::kAppDir);
  const auto p = dir / "instance-id";
  if (auto id = read_identifier(p)) return *id;

  // 16 random bytes make the 32 digits that read_identifier demands. They also name the temporary
  // file, which keeps racing processes off each other's files.
  const std::string fresh = common::random_source::hex(16);
  const auto t = dir / ("instance-id." + fresh);
  // The lambda lets any step give up early and still reach the removal of the temporary file
  // below.
  [&] {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return;
    if (!write_new(t, fresh)) return;
    // Unlike rename, link fails when the target exists, so the first process wins and its file
    // appears with complete content.
    if (::link(t.c_str(), p.c_str()) == 0) return;
    const auto lock_path = take_lock(dir / "instance-id.lock");
    if (!lock_path) return;
    IdentityLock lock(*lock_path);
    // The check is repeated under the lock, since a process that held it earlier may have replaced
    // the invalid file; renaming now would discard an identifier already handed out.
    if (read_identifier(p)) return;  // another process installed one meanwhile
    (void)::rename(t.c_str(), p.c_str());
  }();
  (void)::unlink(t.c_str());
  if (auto id = read_identifier(p)) return *id;
  return fresh;
}

std::string instance_label() {
  const auto root = STATE_ROOT.get();
  if (!root) return "unset";
  static std::once_flag once;
  static std::string label;
  // The unset case returns before this point, so "unset" is never cached and a root set later
  // still gets its label.
  std::call_once(once, [&] { label = instance_id_in(*root); });
  return label;
}

}  // namespace config
