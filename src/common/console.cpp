#include "common/console.h"

#include <unistd.h>

#include <cerrno>

namespace console {
namespace {

void write_all(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void out_line(std::string_view line) { write_all(STDOUT_FILENO, line); }
void err_line(std::string_view line) { write_all(STDERR_FILENO, line); }

std::string labelled(std::string_view label, std::string_view value) {
  std::string out = "  ";
  out += label;
  if (label.size() < kLabelWidth) out.append(kLabelWidth - label.size(), ' ');
  out += value;
  return out;
}

}  // namespace console
