#include "storage/archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/file_io.h"
#include "common/file_names.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "storage/run_folders.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

// An archive without entries: only the end-of-central-directory record. libzip writes
// nothing at all for an empty archive, so this one is written by hand.
const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// 1980-01-01 00:00:00 in MS-DOS form.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

std::string entry_name(const fs::path& relative) {
  std::string name = common::decode_lossy(relative.string());
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// Unix modes every entry carries: rw-r--r-- files and rwxr-xr-x folders.
constexpr zip_uint32_t kFileAttributes = 0100644;
constexpr zip_uint32_t kFolderAttributes = 040755;

std::string zip_message(zip_t* za) { return zip_strerror(za); }

common::Result<std::string> read_open_file(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return common::Error::from_errno("read", errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A source over a copy of the bytes, freed by libzip. libzip keeps no pointer to an empty
// buffer (so never frees one): an empty source gets no buffer at all.
zip_source_t* buffer_source(zip_t* za, const std::string& bytes) {
  if (bytes.empty()) return zip_source_buffer(za, nullptr, 0, 0);
  void* copy = std::malloc(bytes.size());
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, bytes.data(), bytes.size());
  zip_source_t* src = zip_source_buffer(za, copy, bytes.size(), 1);
  if (src == nullptr) std::free(copy);
  return src;
}

// Flushes a file or folder to disk; best effort (some file systems refuse fsync).
void sync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Deflated at `level` (0: libzip's default, which it marks as maximum compression in the
// general-purpose flags), with the fixed date and the given Unix mode: nothing of the
// stored files' own times or modes is kept.
common::Status set_up_entry(zip_t* za, zip_int64_t index, zip_uint32_t mode, const std::string& name,
                            zip_uint32_t level = 0) {
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, level) != 0 ||
      zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, mode << 16) != 0) {
    return common::Error("Failed to set up '" + name + "': " + zip_message(za));
  }
  return common::ok_status();
}

// Adds the entries of `folder` below `root` to the archive. Entries that cannot be read
// are skipped; a file that cannot be added ends the walk with its error.
common::Status add_tree(zip_t* za, const fs::path& root, std::size_t& entries) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return common::Error("Failed to read folder '" + root.string() + "': " + ec.message());
  for (; it != fs::recursive_directory_iterator();) {
    const fs::path path = it->path();
    const fs::file_status own = it->symlink_status(ec);
    if (ec) {
      ec.clear();  // an entry whose type cannot be read is skipped
    } else if (!fs::is_symlink(own)) {
      const std::string name = entry_name(path.lexically_relative(root));
      const bool folder = fs::is_directory(own);
      zip_int64_t index = -1;
      if (folder) {
        index = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
      } else {
        // Opened here so an unreadable file fails the walk before anything is written;
        // non-blocking, so a FIFO left in the run folder cannot stall the retention pass.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          return common::Error::from_errno("Failed to open '" + path.string() + "'", errno);
        }
        zip_source_t* src = nullptr;
        if (fs::is_regular_file(own)) {
          ::close(fd);
          // Read when the archive is finished, one file at a time.
          src = zip_source_file(za, path.c_str(), 0, -1);
        } else {
          // A FIFO or device: what a non-blocking read gives now (usually nothing).
          auto bytes = read_open_file(fd);
          ::close(fd);
          if (!bytes.ok()) {
            return std::move(bytes).error().with_context("Failed to read '" + path.string() + "'");
          }
          src = buffer_source(za, *bytes);
        }
        if (src == nullptr) return common::Error("Failed to add '" + path.string() + "': " + zip_message(za));
        // No overwrite: two names that became equal in the UTF-8 conversion fail the
        // archive (the run folder stays) instead of silently losing one file.
        index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) zip_source_free(src);
      }
      if (index < 0) return common::Error("Failed to add '" + name + "': " + zip_message(za));
      if (auto s = set_up_entry(za, index, folder ? kFolderAttributes : kFileAttributes, name); !s.ok()) {
        return s;
      }
      ++entries;
    }
    // Folders that may not be read are skipped by the iterator itself; any other failure
    // to go on ends the walk, so a run folder is never removed after a partial archive.
    it.increment(ec);
    if (ec) return common::Error("Failed to read folder '" + root.string() + "': " + ec.message());
  }
  return common::ok_status();
}

bool write_whole_file(const fs::path& path, const std::string& bytes) {
  // Never written through a link planted under the archive's name.
  common::WriteOptions options;
  options.no_follow = true;
  return common::write_file(path, bytes, options).ok();
}

// Packs `folder` into the archive file `target`; false on any failure (target removed).
bool pack_to_file(const fs::path& folder, const fs::path& target) {
  int err = 0;
  zip_t* za = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  std::error_code ec;
  if (za == nullptr) {
    fs::remove(target, ec);
    return false;
  }
  std::size_t entries = 0;
  if (!add_tree(za, folder, entries).ok()) {
    zip_discard(za);
    fs::remove(target, ec);
    return false;
  }
  if (entries == 0) {
    zip_discard(za);
    if (write_whole_file(target, kEmptyZip)) return true;
    fs::remove(target, ec);
    return false;
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    fs::remove(target, ec);
    return false;
  }
  return true;
}

// The run-id time of a name's first 19 characters, as RFC 3339 UTC text.
std::optional<std::string> run_id_time(std::string_view name) {
  std::size_t pos = 0, count = 0;
  while (pos < name.size() && count < 19) {
    common::next_code_point(name, pos);
    ++count;
  }
  if (count < 19) return std::nullopt;
  const auto t = parse_run_id_time(name.substr(0, pos));
  if (!t) return std::nullopt;
  return common::time_text::rfc3339_utc(*t);
}

std::optional<std::string> modification_time(const fs::path& path) {
  std::error_code ec;
  const auto ft = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(ft);
  return common::time_text::rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(sys));
}

}  // namespace

bool archive_run_dir(const fs::path& report_dir, std::string_view run_id) {
  if (!is_run_id(run_id)) return false;
  const fs::path run = report_dir / std::string(run_id);
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(run, ec);
  if (ec || !fs::is_directory(own)) return false;
  const fs::path folder = common::archive_dir(report_dir);
  if (!common::create_private_dirs(folder).ok()) return false;
  const fs::path target = common::archived_run(report_dir, run_id);
  if (!pack_to_file(run, target)) return false;
  if (!fs::exists(target, ec)) {
    fs::remove(target, ec);
    return false;
  }
  // The archive reaches the disk before the run folder goes, so a crash cannot lose both.
  sync_path(target);
  sync_path(folder);
  fs::remove_all(run, ec);
  if (ec) {
    // The archive holds the run now; without its record the folder is not listed again
    // and the sweep of unrecorded folders removes what is left.
    std::error_code ignored;
    fs::remove(run / common::kRunRecord, ignored);
  }
  return true;
}

namespace {

// An archive built in memory by `fill`, which adds entries and counts them.
template <class Fill>
common::Result<std::string> in_memory_zip(Fill fill) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) {
    common::Error e(std::string("Failed to start an archive: ") + zip_error_strerror(&error));
    zip_error_fini(&error);
    return e;
  }
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (za == nullptr) {
    common::Error e(std::string("Failed to start an archive: ") + zip_error_strerror(&error));
    zip_source_free(buffer);
    zip_error_fini(&error);
    return e;
  }
  zip_error_fini(&error);
  zip_source_keep(buffer);
  std::size_t entries = 0;
  if (auto s = fill(za, entries); !s.ok()) {
    zip_discard(za);
    zip_source_free(buffer);
    return std::move(s).error();
  }
  if (entries == 0) {
    zip_discard(za);
    zip_source_free(buffer);
    return kEmptyZip;
  }
  if (zip_close(za) != 0) {
    common::Error e("Failed to write the archive: " + zip_message(za));
    zip_discard(za);
    zip_source_free(buffer);
    return e;
  }
  std::string bytes;
  zip_stat_t st;
  if (zip_source_stat(buffer, &st) == 0 && zip_source_open(buffer) == 0) {
    bytes.resize(static_cast<std::size_t>(st.size));
    const zip_int64_t n = zip_source_read(buffer, bytes.data(), st.size);
    zip_source_close(buffer);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
      zip_source_free(buffer);
      return common::Error("Failed to read the finished archive");
    }
  } else {
    zip_source_free(buffer);
    return common::Error("Failed to read the finished archive");
  }
  zip_source_free(buffer);
  return bytes;
}

}  // namespace

common::Result<std::string> zip_dir(const fs::path& folder) {
  return in_memory_zip([&](zip_t* za, std::size_t& entries) { return add_tree(za, folder, entries); });
}

common::Result<std::string> zip_files(const std::vector<NamedBytes>& files) {
  return in_memory_zip([&](zip_t* za, std::size_t& entries) -> common::Status {
    for (const auto& file : files) {
      zip_source_t* src = buffer_source(za, file.bytes);
      if (src == nullptr) return common::Error("Failed to add '" + file.name + "': " + zip_message(za));
      const zip_int64_t index = zip_file_add(za, file.name.c_str(), src, ZIP_FL_ENC_GUESS);
      if (index < 0) {
        zip_source_free(src);
        return common::Error("Failed to add '" + file.name + "': " + zip_message(za));
      }
      // Level 6 is the one deflate level libzip marks with no general-purpose flag.
      if (auto s = set_up_entry(za, index, kFileAttributes, file.name, 6); !s.ok()) return s;
      ++entries;
    }
    return common::ok_status();
  });
}

ArchiveList list_archive_zips(const fs::path& report_dir) {
  ArchiveList list;
  list.folder = common::archive_dir(report_dir);
  std::error_code ec;
  fs::directory_iterator it(list.folder, ec);
  if (ec) return list;
  for (; it != fs::directory_iterator();) {
    const std::string name = common::decode_lossy(it->path().filename().string());
    if (name.size() >= 4) {
      std::string tail = name.substr(name.size() - 4);
      for (char& c : tail) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (tail == common::kArchiveExtension) list.names.push_back(name);
    }
    it.increment(ec);
    if (ec) break;
  }
  return list;
}

std::pair<std::uint64_t, std::uint64_t> archive_stats(const fs::path& report_dir) {
  const ArchiveList list = list_archive_zips(report_dir);
  std::uint64_t bytes = 0;
  for (const auto& name : list.names) {
    std::error_code ec;
    const auto size = fs::file_size(list.folder / name, ec);
    if (!ec) bytes += size;
  }
  return {list.names.size(), bytes};
}

ArchivePrune prune_archives(const fs::path& report_dir, std::string_view cutoff) {
  ArchivePrune result;
  const ArchiveList list = list_archive_zips(report_dir);
  for (const auto& name : list.names) {
    std::string_view stem = name;
    while (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".zip") stem.remove_suffix(4);
    while (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".ZIP") stem.remove_suffix(4);
    const fs::path path = list.folder / name;
    std::optional<std::string> when = run_id_time(stem);
    if (!when) when = modification_time(path);
    if (!when || !(*when < cutoff)) continue;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) continue;
    if (fs::remove(path, ec) && !ec) {
      ++result.removed;
      result.freed_bytes += size;
    }
  }
  return result;
}

}  // namespace storage
