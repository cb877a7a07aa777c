// The evidence pack of a signed release: the folder "pack" of the release folder, holding
// exactly report.html, summary.json and manifest.json (the SHA-256 of the other two). The
// SHA-256 of manifest.json's exact bytes is the pack's digest, packSha256.
//
// A pack is written once: into a temporary sibling "pack.tmp-<pid>-<n>", every file and
// folder flushed, then published by one rename, so it is seen complete or not at all.
// Writers of one report folder hold its storage::report_dir_lock (signing does), so the
// sweep of leftover temporary folders never meets a running write of this process.
// Reading (read_pack_file, zip_pack) takes no lock. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace release {

inline constexpr std::string_view kReportHtml = "report.html";
inline constexpr std::string_view kSummaryJson = "summary.json";
inline constexpr std::string_view kManifestJson = "manifest.json";
inline constexpr std::string_view kPackDir = "pack";
inline constexpr std::string_view kTempInfix = ".tmp-";
// The largest file the offline check accepts in a pack ZIP (and signing writes).
inline constexpr std::uint64_t kMaxPackFileBytes = 67108864;

// Numbers the temporary folders of this process; one fetch-and-add per write.
extern std::atomic<std::uint64_t> TMP_COUNTER;

struct ManifestEntry {
  std::string path;
  std::string sha256;
};

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// The manifest entries of the (name, bytes) pairs, in their order.
std::vector<ManifestEntry> write_pack_files(const std::vector<std::pair<std::string_view, std::string_view>>& files);
// manifest.json: {"format": 1, "files": [...]} pretty, two-space indented, no final line feed.
std::string manifest_text(const std::vector<ManifestEntry>& entries);

// Creates the file exclusively (mode 0666 before the umask), writes it whole, flushes it.
// Errors "writing <path>" or "flushing <path>" over the cause.
common::Status write_synced(const std::filesystem::path& path, std::string_view bytes);

// Writes the pack folder (report.html, summary.json, manifest.json) and answers packSha256.
// A pack folder that holds anything is never rewritten; an empty one is replaced. Missing
// parents are created. On failure the temporary folder is removed and the pack path is
// left as it was.
common::Result<std::string> write_pack(const std::filesystem::path& pack_dir, std::string_view summary_json,
                                       std::string_view report_html);

// Removes the entries of the release folder whose names begin "pack.tmp-" (left by an
// interrupted write); how many it removed. Never fails.
std::size_t sweep_pack_temps(const std::filesystem::path& release_dir);

// Moves an existing pack folder to "pack.unsigned-<UTC %Y%m%dT%H%M%S%3fZ>" (then "-1",
// "-2", ... while taken) beside it; none when there is no pack folder.
common::Result<std::optional<std::filesystem::path>> set_aside_unsigned_pack(
    const std::filesystem::path& pack_dir, const common::Clock& clock = common::real_clock());

// The bytes of a regular file, opened without blocking on special files; "<path>: not a
// regular file" for anything else.
common::Result<std::string> read_pack_file(const std::filesystem::path& path);

// The pack as a ZIP in memory: summary.json, report.html, manifest.json, each deflated,
// dated 1980-01-01 00:00:00, mode 0100644, no extra fields or comments. A file that
// cannot be read fails with "reading <path>" over the cause.
common::Result<std::string> zip_pack(const std::filesystem::path& pack_dir);

}  // namespace release
