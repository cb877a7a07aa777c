// The line reader shared by every streamed child output.
//
// Reads a pipe through an 8192-byte buffer and hands its output on in whole lines, each
// with its newline; the last line of the stream may lack one. A line that is not valid
// UTF-8 is handed on decoded lossily (U+FFFD per ill-formed sequence) and reading goes on,
// so the pipe is drained to its end and the writer never fails on it; for the same reason
// a line or block whose delivery throws is dropped. Stops at end of file or a read error
// and then closes the pipe. Blocks its thread; one reader per pipe.
#pragma once

#include <functional>
#include <string_view>

#include "common/fd.h"
#include "executor/executor.h"

namespace executor {

inline constexpr std::size_t kLineReaderBuffer = 8192;

// One or more whole lines in a row (only the stream's last line may lack its newline).
using BlockFn = std::function<void(std::string_view block)>;

// Delivers the output one line at a time.
void stream_lines(common::Fd pipe, const LineFn& on_line);

// Delivers the output in blocks: each holds the lines that one read completed, so a
// consumer that queues the output pays per read rather than per line.
void stream_line_blocks(common::Fd pipe, const BlockFn& on_block);

// Calls `on_line` for each line of a block, in order; a line whose delivery throws is
// dropped.
void for_each_line(std::string_view block, const LineFn& on_line);

}  // namespace executor
