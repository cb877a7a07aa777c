// Whole-file reads, and every write the program makes itself (SQLite and libzip write
// through their own code).
//
// read_file is the one way the program reads a small file into memory (settings, records,
// keys, certificates). write_some / write_all are the only write loops: files, pipes to
// children, in-memory files and the console all go through them, so that the test seam
// at the end of this header reaches each of those writes. write_file writes a whole file,
// in place or as an atomic replacement.
//
// Descriptors are opened close-on-exec; EINTR is retried. Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// The bytes of a plain file, or the operating system's error text ("No such file or
// directory", "Is a directory"); anything else in the file's place (a FIFO, a device) is
// refused with "not a regular file" without waiting on it.
// When `errnum` is given it receives the errno of a failure (0 on success), so callers
// can tell a missing file (ENOENT) from one that could not be read.
common::Result<std::string> read_file(const std::filesystem::path& path, int* errnum = nullptr);

// Whether something is at the path (a file, a folder, anything), links followed; and
// whether that is a regular file, or a folder. All answer false on any error, so an entry
// that cannot be examined counts as absent.
bool exists(const std::filesystem::path& path);
bool is_regular_file(const std::filesystem::path& path);
bool is_directory(const std::filesystem::path& path);

// ---- folders and modes -----------------------------------------------------------------

// Creates the folder and its missing ancestors, every folder it creates with mode 0700
// (before the umask), so that nobody but the owner may enter what it makes; an existing
// folder is left as it is. The error is the operating system's text alone, and `errnum`,
// when given, receives its errno (0 on success).
common::Status create_private_dirs(const std::filesystem::path& dir, int* errnum = nullptr);

// Sets the permission bits of the folder or regular file at the path to `mode` when they
// grant the group or others anything; a link is never followed, and nothing at the path,
// or anything else there, is left alone. Failures are ignored.
void restrict_to_owner(const std::filesystem::path& path, mode_t mode);

// ---- writing --------------------------------------------------------------------------
// The errors below are the operating system's text alone ("No space left on device");
// callers add what was being written. `errnum`, when given, receives the errno of a
// failure (0 on success).

// One write of as much of `bytes` as the descriptor takes now: the count written, which
// is 0 when a non-blocking descriptor is full (EAGAIN).
common::Result<std::size_t> write_some(int fd, std::string_view bytes, int* errnum = nullptr);

// Writes all of `bytes`, carrying on after short writes. On a non-blocking descriptor
// that fills up this fails with EAGAIN; use write_some there.
common::Status write_all(int fd, std::string_view bytes, int* errnum = nullptr);

struct WriteOptions {
  // Permission bits of a file this call creates, before the umask.
  mode_t mode = 0666;
  // With `atomic`: the new file takes the bits of the file it replaces instead (through
  // the umask, as any new file), so that a replacement keeps an operator's choice.
  bool keep_mode = false;
  // Flush the content to disk before returning (always done with `atomic`).
  bool fsync = false;
  // Write a temporary file beside the target, flush it, rename it over the target and
  // flush the folder: readers and crashes see the complete old or the complete new file,
  // and a failure leaves the old one untouched.
  bool atomic = false;
  // Fail with EEXIST when anything is at the path already (never with `atomic`).
  bool exclusive = false;
  // Refuse to write through a symbolic link at the path (ELOOP).
  bool no_follow = false;
};

// Writes the whole file. On failure nothing this call wrote is left at the path: the
// temporary file of an atomic write, or the file a plain write created or truncated, is
// removed (a plain write has already lost the old content by then, so use `atomic`
// wherever it matters).
common::Status write_file(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options = {},
                          int* errnum = nullptr);

// The pieces of an atomic write, for callers that act between writing the new content and
// putting it in place (the settings writer keeps a backup copy there).
//
// Counter in temporary file names; one fetch-and-add per temporary file.
extern std::atomic<std::uint64_t> TMP_COUNTER;
// The folder that holds `path`: its parent, or "." for a bare file name.
std::filesystem::path folder_of(const std::filesystem::path& path);
// `<folder>/.<name>.tmp-<pid>-<counter>`, unique within the process and among processes.
std::filesystem::path temporary_beside(const std::filesystem::path& path);
// Writes the bytes to a new temporary file beside `path`, flushed, with the mode an atomic
// write under `options` gives; its name. Nothing is left behind on failure.
common::Result<std::filesystem::path> write_temporary(const std::filesystem::path& path, std::string_view bytes,
                                                      const WriteOptions& options, int* errnum = nullptr);
// Renames `from` over `to` and flushes the folder; `from` is removed when that fails.
common::Status rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                 int* errnum = nullptr);
// Opens the folder read-only, fsyncs and closes it; errors are ignored.
void fsync_dir(const std::filesystem::path& dir);

// ---- test seam ------------------------------------------------------------------------
// A full disk on demand, so that tests run disk-full cases on any machine: writes to files
// whose path starts with `prefix` ("/memfd:" reaches in-memory files) succeed for `budget`
// more bytes, the last of them as a short write, and then fail with `errnum`. The path is
// the one the kernel reports for the descriptor (symbolic links resolved). Process-wide;
// set by tests only. While none is set a write costs one atomic load more.
struct WriteFault {
  std::string prefix;
  std::uint64_t budget = 0;
  int errnum = ENOSPC;
};
// Replaces the fault in force; nothing ends it.
void set_write_fault(std::optional<WriteFault> fault);

}  // namespace common
