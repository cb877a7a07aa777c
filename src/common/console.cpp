#include "common/console.h"

#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"

namespace common {
namespace {

// The line feed is added first, so that a line goes out in one write whenever the
// descriptor takes it whole. A console that cannot be written to is reported nowhere.
void write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  (void)common::write_all(fd, buf);
}

}  // namespace

void out_line(std::string_view line) { write_line(STDOUT_FILENO, line); }
void err_line(std::string_view line) { write_line(STDERR_FILENO, line); }
void out_text(std::string_view text) { (void)common::write_all(STDOUT_FILENO, text); }
void err_text(std::string_view text) { (void)common::write_all(STDERR_FILENO, text); }

std::string heavy_rule(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\u2501";
  return out;
}

std::string labelled(std::string_view label, std::string_view value) {
  std::string out = "  ";
  out += label;
  if (label.size() < kLabelWidth) out.append(kLabelWidth - label.size(), ' ');
  out += value;
  return out;
}

}  // namespace common
