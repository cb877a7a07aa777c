/*
 * Takes a file's stamp from its status and compares a later one with it, which lets load_cached
 * refuse to cache a document that changed during its read.
 */
#include "config/cached_document.h"

#include <sys/stat.h>

namespace config {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.has_mtime = true;
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
  return s;
}

bool same_file_state(const std::filesystem::path& path, const FileStamp& earlier) {
  const auto now = file_stamp(path);
  if (!now) return false;
  if (now->size != earlier.size || now->inode != earlier.inode) return false;
  if (now->has_mtime && earlier.has_mtime)
    return now->mtime_sec == earlier.mtime_sec && now->mtime_nsec == earlier.mtime_nsec;
  // Reached when at least one stamp lacks a time: they match only if both do, since a known time
  // cannot be compared with an absent one.
  return now->has_mtime == earlier.has_mtime;
}

}  // namespace config
