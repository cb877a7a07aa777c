// Whole-file reads, the one way the program reads a small file into memory (settings,
// records, keys, certificates). Opened close-on-exec; EINTR retried. Thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace file_io {

// The bytes of a plain file, or the operating system's error text ("No such file or
// directory", "Is a directory"); anything else in the file's place (a FIFO, a device) is
// refused with "not a regular file" without waiting on it.
// When `errnum` is given it receives the errno of a failure (0 on success), so callers
// can tell a missing file (ENOENT) from one that could not be read.
common::Result<std::string> read_file(const std::filesystem::path& path, int* errnum = nullptr);

}  // namespace file_io
