// Run archives: packing a run folder into "_archive/<run id>.zip" (and removing the
// folder), the same packing into memory for downloads, and the listing, counting and
// age-based deletion of archives.
//
// Entries are named relative to the packed folder ("run.json", "html-report/",
// "html-report/index.html"), in depth-first listing order with a folder's entry before
// its contents; symbolic links are skipped (neither followed nor stored); every entry is
// deflated at the default level and dated 1980-01-01 00:00:00 (modes and times of the
// files are not kept). No locks; callers hold the report folder's lock where needed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace storage {

struct ArchivePrune {
  std::uint64_t removed = 0;
  std::uint64_t freed_bytes = 0;
  bool operator==(const ArchivePrune&) const = default;
};

// Packs <report>/<id> into <report>/_archive/<id>.zip, replacing an earlier archive, then
// removes the run folder. False, with no archive left behind and the folder untouched,
// when anything fails before the archive is finished; true once it is finished (if the
// folder then cannot be removed, its run.json is removed so the run is not listed again).
// The id must pass is_run_id and name a real folder (never a link).
bool archive_run_dir(const std::filesystem::path& report_dir, std::string_view run_id);

// The ZIP archive of a folder, in memory.
common::Result<std::string> zip_dir(const std::filesystem::path& folder);

// The ZIP archive of the named files, in memory, in the given order: each a regular file
// (mode 0100644) deflated and dated as above, with no general-purpose flag, no extra
// field and no comment.
struct NamedBytes {
  std::string name;
  std::string bytes;
};
common::Result<std::string> zip_files(const std::vector<NamedBytes>& files);

struct ArchiveList {
  std::filesystem::path folder;    // <report>/_archive
  std::vector<std::string> names;  // entries ending in ".zip" in any letter case
};
ArchiveList list_archive_zips(const std::filesystem::path& report_dir);

// (number of archives, their total size in bytes).
std::pair<std::uint64_t, std::uint64_t> archive_stats(const std::filesystem::path& report_dir);

// Deletes the archives whose archive time (the run id their name starts with, else the
// file's modification time), as RFC 3339 UTC text, sorts strictly before the cutoff.
ArchivePrune prune_archives(const std::filesystem::path& report_dir, std::string_view cutoff);

}  // namespace storage
