#include "executor/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/utf8.h"

namespace executor {
namespace {

void deliver(std::string_view block, const BlockFn& on_block) {
  try {
    // A newline byte never belongs to an ill-formed sequence, so decoding a block whole
    // gives the same lines as decoding each line alone.
    if (common::is_valid(block)) {
      on_block(block);
    } else {
      on_block(common::decode_lossy(block));
    }
  } catch (...) {
    // Dropped: the reader must go on draining the pipe whatever the receiver does.
  }
}

}  // namespace

void stream_line_blocks(common::Fd pipe, const BlockFn& on_block) {
  char buf[kLineReaderBuffer];
  // The start of a line whose newline has not been read yet.
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const void* last_nl = ::memrchr(chunk.data(), '\n', chunk.size());
    if (last_nl == nullptr) {
      pending.append(chunk);
      continue;
    }
    const std::size_t complete = static_cast<const char*>(last_nl) - chunk.data() + 1;
    if (pending.empty()) {
      deliver(chunk.substr(0, complete), on_block);
    } else {
      pending.append(chunk.substr(0, complete));
      deliver(pending, on_block);
      pending.clear();
    }
    pending.append(chunk.substr(complete));
  }
  if (!pending.empty()) deliver(pending, on_block);
  pipe.reset();
}

void for_each_line(std::string_view block, const LineFn& on_line) {
  while (!block.empty()) {
    const auto nl = block.find('\n');
    const std::size_t len = nl == std::string_view::npos ? block.size() : nl + 1;
    try {
      on_line(block.substr(0, len));
    } catch (...) {
      // Dropped, so that the lines after it still arrive.
    }
    block.remove_prefix(len);
  }
}

void stream_lines(common::Fd pipe, const LineFn& on_line) {
  stream_line_blocks(std::move(pipe), [&on_line](std::string_view block) { for_each_line(block, on_line); });
}

}  // namespace executor
