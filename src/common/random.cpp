/*
 * Fills buffers from getrandom and turns to /dev/urandom for the remainder when that call fails.
 * bytes and hex both go through fill, which either returns with the whole buffer written or ends
 * the process.
 */
#include "common/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/error.h"
#include "common/hex.h"

namespace common::random_source {
namespace {

// Fills the rest from /dev/urandom; the errno of the failure, or 0.
int fill_from_urandom(std::uint8_t* out, std::size_t n) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int failure = 0;
  while (n > 0) {
    const ssize_t r = ::read(fd, out, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // End of file sets no errno, so EIO stands in; a 0 here would report success with the buffer
      // partly unfilled.
      failure = r < 0 ? errno : EIO;
      break;
    }
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  ::close(fd);
  return failure;
}

[[noreturn]] void fatal(int errnum) {
  std::fprintf(stderr, "  FATAL: the system random source failed: %s\n", common::Error::errno_text(errnum).c_str());
  std::abort();
}

}  // namespace

void fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t r = ::getrandom(out.data() + done, out.size() - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      // Bytes already obtained are kept, and the fallback starts at done. The message carries
      // getrandom's errno, saved in e before the fallback's own calls can overwrite it.
      if (fill_from_urandom(out.data() + done, out.size() - done) != 0) fatal(e);
      return;
    }
    done += static_cast<std::size_t>(r);
  }
}

std::string bytes(std::size_t count) {
  std::string out(count, '\0');
  fill(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

std::string hex(std::size_t count) { return common::hex::lower(bytes(count)); }

}  // namespace common::random_source
