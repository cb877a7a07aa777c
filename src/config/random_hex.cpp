/*
 * Fills a string with random bytes from getrandom, falling back to /dev/urandom when that call
 * fails, and turns bytes into hex text two digits at a time.
 */
#include "config/random_hex.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace auth {
namespace {

bool fill_from_urandom(char* out, std::size_t n) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (n > 0) {
    const ssize_t r = ::read(fd, out, n);
    if (r < 0 && errno == EINTR) continue;
    // End of file counts as failure too; retrying on 0 would loop without progress.
    if (r <= 0) {
      ::close(fd);
      return false;
    }
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  ::close(fd);
  return true;
}

}  // namespace

std::string os_random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t r = ::getrandom(out.data() + done, count - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Only the part still unfilled is requested; bytes already delivered by getrandom stay.
      if (!fill_from_urandom(out.data() + done, count - done)) std::abort();
      break;
    }
    done += static_cast<std::size_t>(r);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the table index in 0..15: byte 0xAF gives "a" then "f", where a
  // negative char would index before the table.
  for (const unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string random_hex(std::size_t count) { return hex_lower(os_random_bytes(count)); }

}  // namespace auth
