// Reading a child's whole output on a thread of its own, for callers that need it as
// one block (short queries, secret helpers) while they watch the child's deadline.
#pragma once

#include <future>
#include <string>
#include <system_error>

#include "common/error.h"
#include "common/fd.h"

namespace executor {

// Reads the pipe to its end on a detached thread and delivers every byte read (up to a
// read error) at once; the thread closes the pipe. Fails only when no thread could be
// started (the pipe is then closed).
common::Result<std::future<std::string>> read_all_on_a_thread(common::Fd pipe);

// "Could not start a reader thread: <what>": the failure of a thread that would read a
// child's output.
common::Error reader_thread_error(const std::system_error& e);

}  // namespace executor
