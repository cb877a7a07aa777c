/*
 * Publishes a release's evidence pack as a folder that shows up complete or not at all. write_pack
 * writes page, summary and manifest into a temporary sibling, flushes them, renames the folder
 * into place and returns the manifest's digest, which covers the other two files through the
 * digests listed in it. sweep_pack_temps removes temporaries that an interrupted write left
 * behind, set_aside_unsigned_pack frees the name for a new pack, and zip_pack reads the three
 * files back into one archive.
 */
#include "release/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/fd.h"
#include "common/file_io.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/json_write.h"
#include "common/record_table.h"
#include "common/side_task.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "storage/archive.h"

OMBRIX_WRITTEN_FIELDS(release::ManifestEntry, std::make_tuple(field("path", &R::path), field("sha256", &R::sha256)));

namespace release {

namespace fs = std::filesystem;

// Together with the process id it gives each write_pack call its own temporary name, so two
// threads packing at once do not share a folder.
std::atomic<std::uint64_t> TMP_COUNTER{0};

namespace {

common::Error os_error(int errnum, std::string context) {
  return common::Error(common::Error::errno_text(errnum)).with_context(std::move(context));
}

// The folder's own name for its temporary sibling; "pack" when it has none usable.
std::string own_name(const fs::path& dir) {
  std::string name = dir.filename().string();
  if (name.empty() || name == "." || name == ".." || !common::is_valid(name)) return std::string(kPackDir);
  return name;
}

// A dangling link counts as existing too, since lstat looks at the link itself.
bool exists_no_follow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return common::hex::sha256(bytes); }

// Takes digests only; write_synced does the writing. The order of files becomes the order in the
// manifest, and so affects the manifest's own digest.
std::vector<ManifestEntry> write_pack_files(const std::vector<std::pair<std::string_view, std::string_view>>& files) {
  std::vector<ManifestEntry> entries;
  for (const auto& [name, bytes] : files) entries.push_back({std::string(name), sha256_hex(bytes)});
  return entries;
}

std::string manifest_text(const std::vector<ManifestEntry>& entries) {
  common::Json manifest;
  manifest["format"] = 1;
  manifest["files"] = common::write_value(common::ByTable{}, entries);
  return common::pretty(manifest);
}

common::Status write_synced(const fs::path& path, std::string_view bytes) {
  common::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return os_error(errno, "writing " + path.string());
  int errnum = 0;
  if (auto s = common::write_all(fd.get(), bytes, &errnum); !s.ok()) {
    return std::move(s).error().with_context("writing " + path.string());
  }
  if (::fsync(fd.get()) != 0) return os_error(errno, "flushing " + path.string());
  // release() gives the descriptor up, so fd's destructor does not close it a second time, and an
  // error from close is still reported.
  if (::close(fd.release()) != 0) return os_error(errno, "writing " + path.string());
  return common::ok_status();
}

common::Result<std::string> write_pack(const fs::path& pack_dir, std::string_view summary_json,
                                       std::string_view report_html) {
  std::error_code ec;
  // A missing or an empty folder may be filled; a single entry in it is enough to refuse.
  if (fs::exists(fs::status(pack_dir, ec))) {
    fs::directory_iterator it(pack_dir, ec);
    if (ec) return os_error(ec.value(), pack_dir.string());
    if (it != fs::directory_iterator()) {
      return common::Error(pack_dir.string() + ": a pack is already there and is never rewritten");
    }
  }
  const std::uint64_t n = TMP_COUNTER.fetch_add(1);
  // Placed beside the target, because rename works only within one file system.
  const fs::path tmp = pack_dir.parent_path() / (own_name(pack_dir) + std::string(kTempInfix) +
                                                 std::to_string(::getpid()) + "-" + std::to_string(n));
  // Wrapped in a lambda so that each early return passes through the one cleanup below.
  auto written = [&]() -> common::Result<std::string> {
    std::error_code mk;
    fs::create_directories(tmp, mk);
    if (mk) return os_error(mk.value(), "creating " + tmp.string());
    // The two files are written and flushed, and their digests taken, side by side: a
    // large pack's time is the page cache's and the disk's more than the processor's.
    // Every task is awaited before anything is answered; the page's error comes first,
    // as when the files are written in turn.
    auto digests = common::side_task([&] {
      return write_pack_files({{kReportHtml, report_html}, {kSummaryJson, summary_json}});
    });
    auto page = common::side_task([&] { return write_synced(tmp / kReportHtml, report_html); });
    common::Status summary = write_synced(tmp / kSummaryJson, summary_json);
    common::Status page_written = page.get();
    const std::vector<ManifestEntry> entries = digests.get();
    if (!page_written.ok()) return std::move(page_written).error();
    if (!summary.ok()) return std::move(summary).error();
    const std::string manifest = manifest_text(entries);
    // Written only after both listed files succeeded, and flushed before the rename; otherwise a
    // crash could leave the final name on an incomplete pack.
    if (auto s = write_synced(tmp / kManifestJson, manifest); !s.ok()) return std::move(s).error();
    common::fsync_dir(tmp);
    std::string digest = sha256_hex(manifest);
    // Renaming a folder onto another replaces it only when that one is empty, so a pack that
    // appeared since the first check makes this fail and stays untouched.
    if (::rename(tmp.c_str(), pack_dir.c_str()) != 0) {
      return os_error(errno, "renaming " + tmp.string() + " to " + pack_dir.string());
    }
    return digest;
  }();
  if (!written.ok()) {
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
    return written;
  }
  if (pack_dir.has_parent_path()) common::fsync_dir(pack_dir.parent_path());
  return written;
}

// Matches by name alone and cannot tell a leftover from a folder still being written, so it must
// not run while write_pack works in the same release folder.
std::size_t sweep_pack_temps(const fs::path& release_dir) {
  std::error_code ec;
  fs::directory_iterator it(release_dir, ec);
  if (ec) return 0;
  const std::string prefix = std::string(kPackDir) + std::string(kTempInfix);
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!common::is_valid(name) || !name.starts_with(prefix)) continue;
    std::error_code type_ec;
    // symlink_status does not follow links: a link to a folder is itself removed, and the folder's
    // content stays.
    const fs::file_status own = it->symlink_status(type_ec);
    if (type_ec) continue;
    std::error_code rm;
    if (fs::is_directory(own)) {
      fs::remove_all(it->path(), rm);
    } else {
      fs::remove(it->path(), rm);
    }
    if (!rm) ++removed;
  }
  return removed;
}

common::Result<std::optional<fs::path>> set_aside_unsigned_pack(const fs::path& pack_dir, const common::Clock& clock) {
  struct stat st;
  if (::stat(pack_dir.c_str(), &st) != 0) return std::optional<fs::path>();
  const std::string base =
      std::string(kPackDir) + ".unsigned-" + common::time_text::format_utc(clock.wall(), "%Y%m%dT%H%M%S%3fZ");
  fs::path candidate = pack_dir.parent_path() / base;
  // Tries the plain name, then "-1", "-2" and so on, so packs set aside with the same time text
  // each keep their own name.
  for (std::uint64_t i = 1; exists_no_follow(candidate); ++i) {
    candidate = pack_dir.parent_path() / (base + "-" + std::to_string(i));
  }
  if (::rename(pack_dir.c_str(), candidate.c_str()) != 0) {
    return os_error(errno, "moving " + pack_dir.string() + " aside");
  }
  return std::optional<fs::path>(candidate);
}

common::Result<std::string> read_pack_file(const fs::path& path) {
  int errnum = 0;
  auto bytes = common::read_file(path, &errnum);
  // Reading a folder fails with EISDIR; that and EINVAL get a plainer message, while other errors
  // pass through unchanged.
  if (!bytes.ok() && (errnum == EISDIR || errnum == EINVAL)) {
    return common::Error(path.string() + ": not a regular file");
  }
  return bytes;
}

common::Result<std::string> zip_pack(const fs::path& pack_dir) {
  std::vector<storage::NamedBytes> files;
  // One unreadable file fails the whole call, so an archive is not made with a member left out.
  for (const auto name : {kSummaryJson, kReportHtml, kManifestJson}) {
    const fs::path path = pack_dir / name;
    auto bytes = read_pack_file(path);
    if (!bytes.ok()) return std::move(bytes).error().with_context("reading " + path.string());
    files.push_back({std::string(name), std::move(bytes).value()});
  }
  return storage::zip_files(files);
}

}  // namespace release
