// The read side that the two settings documents share: a cache keyed by path and checked
// against the file's size and modification time, and the set of paths whose file was
// found damaged without a usable backup (config::Settings holds one of each per document).
//
// config::load_cached reads a document that exists, through the cache; the callers
// (Settings::load_runner_config, Settings::load_velmora_in) keep what differs: where the file is, what a
// missing file means and which lock is held. Every member is safe to use from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "config/config_file.h"

namespace config {

// The file's size, modification time (seconds and nanoseconds) and inode at one moment:
// a file replaced by a rename differs by its inode even within one tick of the clock.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  bool has_mtime = false;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;

  bool operator==(const FileStamp&) const = default;
};
// Nothing when the status cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// True when the file still has the size and modification time of `earlier`.
bool same_file_state(const std::filesystem::path& path, const FileStamp& earlier);

}  // namespace config

namespace config {

// Paths set aside after a damaged read with no usable backup: loads answer defaults
// flagged unreadable for them, and saves are refused, until a good file is read there.
struct SetAsidePaths {
  std::mutex mu;
  std::set<std::filesystem::path> paths;  // guarded by mu

  bool contains(const std::filesystem::path& p) {
    std::lock_guard lock(mu);
    return paths.count(p) != 0;
  }
  void mark(const std::filesystem::path& p, bool aside) {
    std::lock_guard lock(mu);
    if (aside) {
      paths.insert(p);
    } else {
      paths.erase(p);
    }
  }
};

// Path -> the document last read there with the stamp it had; no size or age limit (one
// entry per settings file). `Entry` is {Doc <member>; FileStamp stamp;}.
template <class Entry>
struct StampCache {
  std::mutex mu;
  std::map<std::filesystem::path, Entry> entries;  // guarded by mu

  void erase(const std::filesystem::path& p) {
    std::lock_guard lock(mu);
    entries.erase(p);
  }
};

// Loads the document at `p`, which existed a moment ago: the cached copy while the file
// keeps its stamp, else the file read with recovery (config::read_json_file_checked).
// A good read clears the set-aside mark and is cached when the file did not change while
// it was read; a damaged one marks the path and answers `unreadable()`; a file that
// vanished in between answers `missing()` (defaults, not saved). `doc` names the Entry
// member that holds the document.
template <class Doc, class Entry, class Unreadable, class Missing>
Doc load_cached(const std::filesystem::path& p, StampCache<Entry>& cache, Doc Entry::*doc, SetAsidePaths& set_aside,
                Unreadable unreadable, Missing missing) {
  const auto stamp = config::file_stamp(p);
  if (stamp && stamp->has_mtime) {
    std::lock_guard lock(cache.mu);
    const auto it = cache.entries.find(p);
    if (it != cache.entries.end() && it->second.stamp == *stamp) return it->second.*doc;
  }

  auto read = read_json_file_checked<Doc>(p);
  if (read.damaged) {
    set_aside.mark(p, true);
    return unreadable();
  }
  if (!read.record) return missing();
  set_aside.mark(p, false);

  if (stamp && stamp->has_mtime && config::same_file_state(p, *stamp)) {
    Entry entry;
    entry.*doc = *read.record;
    entry.stamp = *stamp;
    std::lock_guard lock(cache.mu);
    cache.entries.insert_or_assign(p, std::move(entry));
  }
  return std::move(*read.record);
}

}  // namespace config
