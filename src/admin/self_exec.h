// Replacing the running program by a fresh copy of itself: the same executable file, the
// same command line, the same process id, environment, working folder and standard
// streams. Every other descriptor (listening sockets, client connections, pipes, the
// event loop's own) is closed by the exec, so the new image starts like a fresh start and
// can bind the same port again.
//
// Callers stop what must not outlive the old image first (the timed child processes).
// Any thread; the other threads simply vanish with the old image.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace admin {

// The running program's own executable file.
common::Result<std::filesystem::path> own_executable();

// The running program's command line as it was started, the program name first.
common::Result<std::vector<std::string>> own_command_line();

// Marks every descriptor above standard error close-on-exec, clears the calling thread's
// signal mask and SIGPIPE's ignored disposition, then replaces the image.
// Returns only when the replacement failed, with the operating system's error.
common::Error exec_self(const std::filesystem::path& executable, const std::vector<std::string>& command_line);

}  // namespace admin
