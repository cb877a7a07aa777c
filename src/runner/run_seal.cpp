// The seal of a run folder (run_redaction.h): every file masked as a stream, archives
// entry by entry under the run's budget of unpacked bytes.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <functional>
#include <memory>
#include <system_error>

#include "common/base64.h"
#include "common/file_io.h"
#include "runner/run_redaction.h"
#include "secrets/mask_stream.h"

namespace runner {
namespace {

namespace fs = std::filesystem;

// Bytes read at a time, from a file or an archive entry.
constexpr std::size_t kPiece = std::size_t{1} << 20;
// JSON documents up to this size are parsed whole; larger ones are read as bytes.
constexpr std::uintmax_t kMaxParsed = std::uintmax_t{4} << 20;
// Enough of the first bytes to know a picture.
constexpr std::size_t kSniff = 16;

constexpr std::string_view kReportDataOpen = "<template id=\"playwrightReportBase64\">data:application/zip;base64,";
constexpr std::string_view kReportDataClose = "</template>";

// A source of bytes: fills up to `size` bytes; 0 at the end, -1 on failure.
using Read = std::function<std::int64_t(char* into, std::size_t size)>;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The bytes [from, to) of a file (to the end when `to` is none).
Read file_range(int fd, std::uint64_t from, std::optional<std::uint64_t> to) {
  auto at = std::make_shared<std::uint64_t>(from);
  return [fd, at, to](char* into, std::size_t size) -> std::int64_t {
    if (to) size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *to - *at));
    if (size == 0) return 0;
    const ssize_t got = ::pread(fd, into, size, static_cast<off_t>(*at));
    if (got > 0) *at += static_cast<std::uint64_t>(got);
    return got;
  };
}

// Reads until `size` bytes are in or the source ends: the count, or -1 on failure.
std::int64_t fill(const Read& read, char* into, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    const std::int64_t got = read(into + have, size - have);
    if (got < 0) return -1;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(have);
}

// Temporary files beside one file of the folder, removed when the holder ends.
class Temporaries {
 public:
  explicit Temporaries(fs::path beside) : beside_(std::move(beside)) {}
  Temporaries(const Temporaries&) = delete;
  Temporaries& operator=(const Temporaries&) = delete;
  ~Temporaries() {
    for (const auto& p : made_) ::unlink(p.c_str());
  }
  // A new empty file open for writing (0600), with its name; none when it cannot be made.
  std::optional<std::pair<fs::path, int>> make() {
    fs::path path = common::temporary_beside(beside_);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    made_.push_back(path);
    return std::pair{std::move(path), fd};
  }
  // Hands a file over to its new owner: it is no longer removed.
  void release(const fs::path& path) { std::erase(made_, path); }

 private:
  fs::path beside_;
  std::vector<fs::path> made_;
};

// One seal of one run folder.
class Seal {
 public:
  Seal(const secrets::Redactor& redactor, const fs::path& folder, std::uint64_t budget, int max_depth)
      : redactor_(redactor), folder_(folder), budget_(budget), total_(budget), max_depth_(max_depth) {}

  void file(const fs::path& path, std::uintmax_t size);
  std::vector<std::string> take_lines() { return std::move(lines_); }

 private:
  enum class Archive { kUnchanged, kChanged, kNotArchive };
  enum class Scan { kClean, kFound, kFailed, kPastBudget };

  Scan scan(const Read& read, bool counted, std::string_view first = {});
  bool copy_masked(const Read& read, int out, std::string_view first = {});
  bool bytes_file(const fs::path& path, int fd);
  bool page_file(const fs::path& path, int fd, std::uintmax_t size);
  Archive archive(const fs::path& path, const std::string& shown, int depth, Temporaries& temps);
  // What a changed file becomes: written through `write` into a temporary file beside it,
  // then renamed over it.
  void replace(const fs::path& path, const std::function<bool(int)>& write);
  void removed(const std::string& shown, std::string_view why) {
    lines_.push_back(redactor_.apply(fmt::format("Sealing the run folder: removed {} ({})", shown, why)));
  }

  const secrets::Redactor& redactor_;
  const fs::path& folder_;
  std::uint64_t budget_;  // unpacked bytes the seal may still read from archive entries
  std::uint64_t total_;
  int max_depth_;
  std::vector<std::string> lines_;
  std::string piece_ = std::string(kPiece, '\0');
  std::string out_;
};

Seal::Scan Seal::scan(const Read& read, bool counted, std::string_view first) {
  secrets::SecretScan finder(redactor_);
  finder.feed(first);
  for (;;) {
    const std::int64_t got = read(piece_.data(), piece_.size());
    if (got < 0) return Scan::kFailed;
    if (got == 0) return finder.found() ? Scan::kFound : Scan::kClean;
    const auto n = static_cast<std::uint64_t>(got);
    if (counted) {
      if (n > budget_) return Scan::kPastBudget;
      budget_ -= n;
    }
    // Read on after a find: the budget counts the whole entry, and a read error at its
    // end (a damaged entry) still shows.
    finder.feed(std::string_view(piece_.data(), n));
  }
}

bool Seal::copy_masked(const Read& read, int out, std::string_view first) {
  secrets::MaskStream masker(redactor_);
  out_.clear();
  masker.feed(first, out_);
  for (;;) {
    const std::int64_t got = read(piece_.data(), piece_.size());
    if (got < 0) return false;
    if (got == 0) break;
    masker.feed(std::string_view(piece_.data(), static_cast<std::size_t>(got)), out_);
    if (!common::write_all(out, out_).ok()) return false;
    out_.clear();
  }
  masker.finish(out_);
  return common::write_all(out, out_).ok();
}

void Seal::replace(const fs::path& path, const std::function<bool(int)>& write) {
  Temporaries temps(path);
  auto made = temps.make();
  if (!made) return;
  Fd out(made->second);
  if (!write(out.fd) || ::fsync(out.fd) != 0) return;
  temps.release(made->first);
  (void)common::rename_into_place(made->first, path);
}

bool Seal::bytes_file(const fs::path& path, int fd) {
  char head[kSniff];
  const std::int64_t got = ::pread(fd, head, sizeof head, 0);
  if (got < 0 || is_picture(std::string_view(head, static_cast<std::size_t>(got)))) return false;
  if (scan(file_range(fd, 0, std::nullopt), false) != Scan::kFound) return false;
  replace(path, [&](int out) { return copy_masked(file_range(fd, 0, std::nullopt), out); });
  return true;
}

// Where `needle` first occurs in the file at or after `from`.
std::optional<std::uint64_t> find_in_file(int fd, std::string_view needle, std::uint64_t from, std::string& piece) {
  std::string window;
  std::uint64_t window_at = from;
  for (;;) {
    const ssize_t got = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(window_at + window.size()));
    if (got <= 0) return std::nullopt;
    window.append(piece.data(), static_cast<std::size_t>(got));
    if (const std::size_t at = window.find(needle); at != std::string::npos) return window_at + at;
    if (window.size() >= needle.size()) {
      const std::size_t drop = window.size() - (needle.size() - 1);
      window.erase(0, drop);
      window_at += drop;
    }
  }
}

// A Playwright HTML report page: the embedded report data as an archive, the page around
// it as bytes. False when the file is no such page.
bool Seal::page_file(const fs::path& path, int fd, std::uintmax_t size) {
  const auto open = find_in_file(fd, kReportDataOpen, 0, piece_);
  if (!open) return false;
  const std::uint64_t data_at = *open + kReportDataOpen.size();
  const auto close = find_in_file(fd, kReportDataClose, data_at, piece_);
  if (!close) return false;

  // The data, decoded into a file of its own (whole quads at a time, so that each piece
  // decodes alone), sealed there as an archive.
  Temporaries temps(path);
  auto made = temps.make();
  if (!made) return false;
  {
    Fd zip_out(made->second);
    const Read data = file_range(fd, data_at, *close);
    for (;;) {
      const std::int64_t got = fill(data, piece_.data(), piece_.size() - piece_.size() % 4);
      if (got < 0) return false;
      if (got == 0) break;
      const auto decoded = common::base64::decode_strict(std::string_view(piece_.data(), got));
      if (!decoded || !common::write_all(zip_out.fd, *decoded).ok()) return false;
    }
  }
  const std::string shown = path.lexically_relative(folder_).string() + "/<report data>";
  const Archive sealed = archive(made->first, shown, 0, temps);
  if (sealed == Archive::kNotArchive) return false;
  const bool head_found = scan(file_range(fd, 0, data_at), false) == Scan::kFound;
  const bool tail_found = scan(file_range(fd, *close, size), false) == Scan::kFound;
  if (sealed == Archive::kUnchanged && !head_found && !tail_found) return true;
  replace(path, [&](int out) {
    if (!copy_masked(file_range(fd, 0, data_at), out)) return false;
    Fd zip_in(::open(made->first.c_str(), O_RDONLY | O_CLOEXEC));
    if (zip_in.fd < 0) return false;
    const Read zipped = file_range(zip_in.fd, 0, std::nullopt);
    for (;;) {
      // Whole triples, so that only the last piece is padded.
      const std::int64_t got = fill(zipped, piece_.data(), piece_.size() - piece_.size() % 3);
      if (got < 0) return false;
      if (got == 0) break;
      if (!common::write_all(out, common::base64::encode(std::string_view(piece_.data(), got))).ok()) return false;
    }
    return copy_masked(file_range(fd, *close, size), out);
  });
  return true;
}

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ZipDiscarder {
  void operator()(zip_t* za) const { zip_discard(za); }
};

Read entry_reader(zip_file_t* file) {
  return [file](char* into, std::size_t size) -> std::int64_t { return zip_fread(file, into, size); };
}

Seal::Archive Seal::archive(const fs::path& path, const std::string& shown, int depth, Temporaries& temps) {
  int error = 0;
  std::unique_ptr<zip_t, ZipDiscarder> za(zip_open(path.c_str(), 0, &error));
  if (!za) return Archive::kNotArchive;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::vector<zip_uint64_t> to_mask;
  bool changed = false;
  const std::string past_budget =
      fmt::format("past the {} MiB of archive content one run's folder may unpack", total_ >> 20);

  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) continue;
    const std::string name = st.name;
    if (name.ends_with('/')) continue;
    const std::string entry_shown = shown + "/" + name;
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za.get(), index, 0));
    auto remove = [&](std::string_view why) {
      file.reset();
      if (zip_delete(za.get(), index) != 0) return;
      removed(entry_shown, why);
      changed = true;
    };
    if (!file) {
      remove("it could not be read");
      continue;
    }
    const bool nested = name.ends_with(".zip");
    if (nested && depth + 1 >= max_depth_) {
      remove(fmt::format("an archive nested deeper than {} archives", max_depth_));
      continue;
    }
    // A picture is known by its first bytes and left unread.
    char head_bytes[kSniff];
    const std::int64_t head_got = zip_fread(file.get(), head_bytes, sizeof head_bytes);
    if (head_got < 0) {
      remove("it could not be read");
      continue;
    }
    const std::string_view head(head_bytes, static_cast<std::size_t>(head_got));
    if (!nested && is_picture(head)) continue;
    // An entry that declares more than the budget still holds is removed unread; below
    // that, the budget counts what is read, not what an entry declares.
    if (((st.valid & ZIP_STAT_SIZE) != 0 && st.size > budget_) || head.size() > budget_) {
      remove(past_budget);
      continue;
    }
    budget_ -= head.size();

    if (!nested) {
      switch (scan(entry_reader(file.get()), true, head)) {
        case Scan::kClean:
          break;
        case Scan::kFound:
          to_mask.push_back(index);
          break;
        case Scan::kFailed:
          remove("it could not be read");
          break;
        case Scan::kPastBudget:
          remove(past_budget);
          break;
      }
      continue;
    }

    // An archive inside: unpacked into a file of its own and sealed there.
    auto made = temps.make();
    if (!made) {
      remove("it could not be unpacked");
      continue;
    }
    bool complete = false;
    bool over = false;
    {
      Fd out(made->second);
      bool ok = common::write_all(out.fd, head).ok();
      const Read read = entry_reader(file.get());
      while (ok) {
        const std::int64_t got = read(piece_.data(), piece_.size());
        if (got < 0) break;
        if (got == 0) {
          complete = true;
          break;
        }
        const auto n = static_cast<std::uint64_t>(got);
        if (n > budget_) {
          over = true;
          break;
        }
        budget_ -= n;
        ok = common::write_all(out.fd, std::string_view(piece_.data(), n)).ok();
      }
    }
    file.reset();
    if (!complete) {
      remove(over ? past_budget : "it could not be unpacked");
      continue;
    }
    Archive inner = archive(made->first, entry_shown, depth + 1, temps);
    if (inner == Archive::kNotArchive) {
      // Named as an archive, read as bytes.
      Fd in(::open(made->first.c_str(), O_RDONLY | O_CLOEXEC));
      if (in.fd < 0) {
        remove("it could not be unpacked");
        continue;
      }
      if (scan(file_range(in.fd, 0, std::nullopt), false) != Scan::kFound) continue;
      to_mask.push_back(index);
      continue;
    }
    if (inner == Archive::kUnchanged) continue;
    zip_source_t* source = zip_source_file(za.get(), made->first.c_str(), 0, -1);
    if (source == nullptr || zip_file_replace(za.get(), index, source, 0) != 0) {
      if (source != nullptr) zip_source_free(source);
      remove("it could not be rewritten");
      continue;
    }
    changed = true;
  }

  // The entries that hold a secret, masked as they are read again.
  for (const zip_uint64_t index : to_mask) {
    const std::string name = zip_get_name(za.get(), index, 0) != nullptr ? zip_get_name(za.get(), index, 0) : "";
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za.get(), index, 0));
    auto made = temps.make();
    bool written = false;
    if (file && made) {
      Fd out(made->second);
      written = copy_masked(entry_reader(file.get()), out.fd);
    }
    zip_source_t* source = written ? zip_source_file(za.get(), made->first.c_str(), 0, -1) : nullptr;
    if (source == nullptr || zip_file_replace(za.get(), index, source, 0) != 0) {
      if (source != nullptr) zip_source_free(source);
      if (zip_delete(za.get(), index) == 0) removed(shown + "/" + name, "it could not be rewritten");
    }
    changed = true;
  }

  if (!changed) return Archive::kUnchanged;
  if (zip_close(za.get()) != 0) return Archive::kUnchanged;
  (void)za.release();
  // libzip removes an archive left without entries; it stays, as an empty archive.
  if (!common::exists(path)) {
    constexpr std::string_view kEmptyArchive("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
    common::WriteOptions options;
    options.mode = 0600;
    (void)common::write_file(path, kEmptyArchive, options);
  }
  return Archive::kChanged;
}

void Seal::file(const fs::path& path, std::uintmax_t size) {
  const std::string name = path.filename().string();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) return;
  if (name.ends_with(".zip")) {
    Temporaries temps(path);
    if (archive(path, path.lexically_relative(folder_).string(), 0, temps) != Archive::kNotArchive) return;
  } else if (name.ends_with(".json") && size <= kMaxParsed) {
    if (auto bytes = common::read_file(path); bytes.ok() && common::Json::accept(*bytes)) {
      if (auto masked = redact_json(redactor_, *bytes)) {
        common::WriteOptions options;
        options.atomic = true;
        options.mode = 0600;
        (void)common::write_file(path, *masked, options);
      }
      return;
    }
  } else if (name.ends_with(".html")) {
    if (page_file(path, fd.fd, size)) return;
  }
  (void)bytes_file(path, fd.fd);
}

}  // namespace

std::vector<std::string> seal_run_folder(const secrets::Redactor& redactor, const fs::path& folder,
                                         const SealLimits& limits) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return {};
  (void)::chmod(folder.c_str(), 0700);
  const bool masking = !redactor.rules().empty();
  // The files first, the folder's size with them: the seal adds and removes temporary
  // files of its own as it goes.
  std::vector<std::pair<fs::path, std::uintmax_t>> files;
  std::uint64_t folder_bytes = 0;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    const fs::file_status st = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      (void)::chmod(it->path().c_str(), 0700);
    } else if (fs::is_regular_file(st)) {
      const std::uintmax_t size = it->file_size(entry_ec);
      if (!entry_ec) folder_bytes += size;
      files.emplace_back(it->path(), entry_ec ? 0 : size);
    }
  }
  const std::uint64_t budget = std::max(limits.floor_bytes, folder_bytes * limits.folder_factor);
  Seal seal(redactor, folder, budget, limits.max_depth);
  for (const auto& [path, size] : files) {
    if (masking) seal.file(path, size);
    (void)::chmod(path.c_str(), 0600);
  }
  return seal.take_lines();
}

}  // namespace runner
