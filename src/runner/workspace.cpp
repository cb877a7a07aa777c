/*
 * Creates a scratch folder under a fresh name and deletes it with its owner. create chooses the
 * base folder and hands over to create_in, which draws names with draw_name until mkdir accepts
 * one. The Workspace returned then holds the path, and an empty path means that it owns nothing.
 * The name counter is shared by the whole process and is atomic, so threads can draw names at the
 * same time.
 */
#include "runner/workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace runner {

std::atomic<std::uint64_t> WORKSPACE_SEQ{0};

namespace {

// Names drawn before giving up when each one exists already; a fresh counter value makes
// a clash with anything but a deliberate squatter practically impossible.
constexpr int kNameAttempts = 64;

// std::to_string has no overload for 128-bit integers. Digits come out last first and are put in
// front: 120 grows as "0", "20", "120".
std::string decimal(unsigned __int128 n) {
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  return out;
}

std::filesystem::path draw_name(const std::filesystem::path& base, std::string_view prefix,
                                const common::Clock& clock) {
  const auto since_epoch = clock.wall().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count, which would turn into a huge number when
  // made unsigned, so it is stamped as 0.
  const unsigned __int128 stamp = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
  const std::uint64_t seq = WORKSPACE_SEQ.fetch_add(1);
  std::string name = "ombrix-";
  name.append(prefix);
  name += '-';
  name += decimal(stamp);
  name += '-';
  name += std::to_string(seq);
  return base / name;
}

common::Error failure(const std::filesystem::path& path, int errnum) {
  return common::Error(common::Error::errno_text(errnum))
      .with_context("Failed to create run workspace " + path.string());
}

}  // namespace

common::Result<Workspace> Workspace::create(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  return create_in(tmp != nullptr && *tmp != '\0' ? std::filesystem::path(tmp) : "/tmp", prefix);
}

common::Result<Workspace> Workspace::create_in(const std::filesystem::path& base, std::string_view prefix,
                                               const common::Clock& clock) {
  std::filesystem::path path = draw_name(base, prefix, clock);
  std::error_code ec;
  // Creates the base only. The workspace itself is left to mkdir, which reports an existing name
  // as EEXIST where create_directories would accept an existing folder.
  std::filesystem::create_directories(base, ec);
  if (ec) return failure(path, ec.value());
  for (int attempt = 1;; ++attempt) {
    if (::mkdir(path.c_str(), 0700) == 0) return Workspace(std::move(path));
    const int err = errno;
    // Another name helps only against a clash, so any other error ends the search at once. The
    // 64th clash is returned as an error too.
    if (err != EEXIST || attempt == kNameAttempts) return failure(path, err);
    path = draw_name(base, prefix, clock);
  }
}

Workspace& Workspace::operator=(Workspace&& other) noexcept {
  // Without this test, assigning a workspace to itself would delete the folder it still owns.
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

Workspace::~Workspace() { remove(); }

void Workspace::remove() {
  // A moved-from workspace has an empty path and must not delete the folder that now belongs to
  // another.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace runner
