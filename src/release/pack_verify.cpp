/*
 * Decides whether an evidence pack, as a folder or a ZIP, agrees with its own manifest, and turns
 * the answer into a message and an exit code. verify_pack_path sends a folder to verify_pack_dir,
 * and anything else through canonical_zip_entries, inflation and a CRC check. Both routes end in a
 * FileMap handed to verify_files, which alone compares SHA-256 digests and yields packSha256. The
 * ZIP layout is settled in full before any entry is unpacked, so the later steps can slice the
 * archive by the recorded offsets without checking bounds again. Nothing is kept between calls.
 */
#include "release/pack_verify.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>
#include <system_error>

#include "common/file_io.h"
#include "common/json.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/utf8.h"
#include "release/pack.h"

namespace release {

namespace fs = std::filesystem;

namespace {

// Values as u32_at reads them, low byte first: 0x06054b50 stands in the archive as the bytes 50 4B
// 05 06.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// Sizes of the fixed part of each record; a name follows the central and local ones and is added
// separately.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

PackProblem manifest_problem(std::string_view reason) {
  return PackProblem::other(std::string(kManifestJson) + ": " + std::string(reason));
}

// The caller makes sure two bytes fit, as operator[] checks nothing. The casts to unsigned char
// keep bytes from 0x80 up from being sign-extended: 50 4B gives 0x4B50.
std::uint16_t u16_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// What a manifest's "format" holds, for the refusal.
std::string describe_format(const common::Json* format) {
  if (format == nullptr) return "missing";
  if (format->is_number()) {
    const double v = format->get<double>();
    // 9007199254740991 is 2^53 - 1, up to which a double holds every whole number exactly, so the
    // cast below is well defined. Both 2 and 2.0 come out as "2", while 1.5 is only "a number".
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) <= 9007199254740991.0) {
      if (format->is_number_unsigned()) return std::to_string(format->get<std::uint64_t>());
      return std::to_string(static_cast<std::int64_t>(v));
    }
    return "a number";
  }
  if (format->is_array()) return "a list";
  if (format->is_object()) return "an object";
  return common::compact(*format);
}

// The whole name must match, case included, so "x/report.html" is no pack file and no path gets
// through.
bool is_pack_file(std::string_view name) {
  return name == kReportHtml || name == kSummaryJson || name == kManifestJson;
}

std::string cannot_read(const fs::path& path, int errnum) {
  return "Cannot read " + path.string() + ": " +
         (errnum == ENOENT ? std::string("no such file or directory") : common::Error::errno_text(errnum));
}

// The raw deflate stream inflated to exactly `size` bytes, consuming all of `stored`.
std::optional<std::string> inflate_exact(std::string_view stored, std::uint32_t size) {
  z_stream z{};
  // Negative window bits select raw deflate, which is how ZIP stores it, with no zlib header or
  // trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  // The spare byte exposes a stream that yields too much: with size 5 the cap is 6, and a longer
  // stream reaches a total of 6, which fails the test for 5. It also keeps the buffer from being
  // empty when size is 0.
  const std::size_t cap = static_cast<std::size_t>(size) + 1;
  // Starts at 64 KiB at most and doubles as output arrives, so a large declared size costs no
  // memory until the stream really produces it.
  std::string out(std::min<std::size_t>(cap, 65536), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  z.avail_in = static_cast<uInt>(stored.size());
  int rc = Z_OK;
  for (;;) {
    if (z.total_out == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min(cap, out.size() * 2));
    }
    // Set afresh each round, because the resize may have moved the buffer.
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    // A stream cut short ends the loop too: with no input left to make progress, inflate answers
    // Z_BUF_ERROR rather than Z_OK.
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK) break;
  }
  // Requires the stream's own end mark, no bytes left behind it and the exact size; any one alone
  // would let a truncated or padded entry pass.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == size;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace

std::string PackProblem::text() const {
  switch (kind) {
    case Kind::kMissing:
      return subject + ": listed in the manifest but missing";
    case Kind::kMismatch:
      return subject + ": content does not match the manifest";
    case Kind::kUnlisted:
      return subject + ": not listed in the manifest";
    case Kind::kOther:
      break;
  }
  return subject;
}

PackCheck verify_files(FileMap files) {
  const auto manifest_at = files.find(std::string(kManifestJson));
  if (manifest_at == files.end()) return manifest_problem("missing");
  // Taken out of the map but kept, since its exact bytes are hashed at the end. A manifest that
  // lists itself is therefore reported as missing.
  const std::string manifest = std::move(manifest_at->second);
  files.erase(manifest_at);
  auto doc = common::parse_document(manifest);
  if (!doc.ok()) return manifest_problem("not JSON");
  const common::Json& root = doc->value;
  const common::Json* format = common::member(root, "format");
  // Compared as a double, so 1 and 1.0 are both accepted; the string "1" is not.
  if (format == nullptr || !format->is_number() || format->get<double>() != 1.0) {
    return manifest_problem("unsupported manifest format " + describe_format(format));
  }
  const auto bad_list = [] { return manifest_problem("files is not a list of path and sha256 entries"); };
  const common::Json* listed = common::member(root, "files");
  if (!listed || !listed->is_array()) return bad_list();
  // Refuses a repeated key directly inside a list entry, where it would be unclear which path or
  // digest counts. A location such as "/files/0" has no slash after position 7 and is refused;
  // "/files/0/x" lies deeper and is let through.
  for (const auto& [where, key] : doc->duplicates) {
    if (where.starts_with("/files/") && where.find('/', 7) == std::string::npos) return bad_list();
  }
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : *listed) {
    const common::Json* path = common::member(e, "path");
    const common::Json* digest = common::member(e, "sha256");
    if (!path || !digest || !path->is_string() || !digest->is_string()) return bad_list();
    entries.emplace_back(path->get<std::string>(), digest->get<std::string>());
  }
  // The views point into entries, which must not grow from here on. Repeats are sought before any
  // file is compared, since the loop below erases matched files and would call the second mention
  // missing.
  std::set<std::string_view> seen;
  for (const auto& [path, digest] : entries) {
    if (!seen.insert(path).second) return manifest_problem(path + ": listed twice in the manifest");
  }
  // The first problem in manifest order is the one reported.
  for (const auto& [path, digest] : entries) {
    const auto file = files.find(path);
    if (file == files.end()) return PackProblem::missing(path);
    if (sha256_hex(file->second) != digest) return PackProblem::mismatch(path);
    files.erase(file);
  }
  // Matched files were erased above, so whatever remains was never listed; the first by name is
  // reported.
  if (!files.empty()) return PackProblem::unlisted(files.begin()->first);
  return sha256_hex(manifest);
}

PackCheck verify_pack_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<std::pair<std::string, fs::path>> listed;
  // A failed open or increment leaves ec set and ends the loop, and the check after it keeps a
  // partial listing from being verified.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    listed.emplace_back(common::decode_lossy(it->path().filename().string()), it->path());
  }
  if (ec) return PackProblem::other(dir.string() + ": " + common::Error::errno_text(ec.value()));
  // Directory order is unspecified; sorting makes the reported problem the same on each run.
  std::sort(listed.begin(), listed.end());
  FileMap files;
  std::optional<std::string> folder;
  for (const auto& [name, path] : listed) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return PackProblem::other(name + ": " + common::Error::errno_text(errno));
    if (S_ISREG(st.st_mode)) {
      auto bytes = read_pack_file(path);
      if (!bytes.ok()) return PackProblem::other(name + ": " + bytes.error().to_string());
      files[name] = std::move(bytes).value();
    } else if (S_ISDIR(st.st_mode)) {
      // Only remembered here, so that a problem with the files themselves is reported first.
      if (!folder) folder = name;
    } else {
      return PackProblem::other(name + ": not a regular file");
    }
  }
  auto checked = verify_files(std::move(files));
  if (checked.ok() && folder) return PackProblem::unlisted(*folder);
  return checked;
}

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(u16_at(bytes, at)) | (static_cast<std::uint32_t>(u16_at(bytes, at + 2)) << 16);
}

common::Result<std::vector<ZipEntry>, std::string> canonical_zip_entries(std::string_view a) {
  const std::size_t n = a.size();
  // The length test must come first: n - kEndSize is unsigned and would wrap for a shorter
  // archive.
  if (n < kEndSize || u32_at(a, n - kEndSize) != kEndSignature) {
    return std::string("the end record is not the last 22 bytes");
  }
  const std::size_t end = n - kEndSize;
  if (u16_at(a, end + 20) != 0) return std::string("the end record carries a comment");
  if (u16_at(a, end + 4) != 0 || u16_at(a, end + 6) != 0) return std::string("the archive spans more than one disk");
  const std::uint16_t total = u16_at(a, end + 10);
  if (u16_at(a, end + 8) != total) return std::string("the end record's two entry counts differ");
  // Held in 64 bits so that the sum of two 32-bit fields cannot wrap. For one stored 5-byte
  // report.html, the local part takes 30 + 11 + 5 = 46 bytes and the directory 46 + 11 = 57, so
  // the end record starts at 103.
  const std::uint64_t cd_size = u32_at(a, end + 12);
  const std::uint64_t cd_offset = u32_at(a, end + 16);
  if (cd_offset + cd_size != end) {
    return std::string("the central directory does not end where the end record starts");
  }
  std::vector<ZipEntry> entries;
  // Where the next local entry has to start; it moves to the end of each accepted entry's data.
  std::uint64_t local = 0;
  for (std::uint64_t pos = cd_offset; pos < end;) {
    const std::string malformed = "central directory record " + std::to_string(entries.size()) + " is malformed";
    if (pos + kCentralSize > end || u32_at(a, pos) != kCentralSignature) return malformed;
    const std::uint16_t name_len = u16_at(a, pos + 28);
    if (pos + kCentralSize + name_len > end) return malformed;
    const std::string_view raw_name = a.substr(pos + kCentralSize, name_len);
    const std::string name = common::decode_lossy(raw_name);
    const auto refuse = [&](std::string_view why) { return name + ": " + std::string(why); };
    const std::uint16_t flags = u16_at(a, pos + 8);
    const std::uint16_t method = u16_at(a, pos + 10);
    const std::uint32_t crc = u32_at(a, pos + 16);
    const std::uint32_t csize = u32_at(a, pos + 20);
    const std::uint32_t usize = u32_at(a, pos + 24);
    const std::uint32_t mode = u32_at(a, pos + 38) >> 16;
    if (u16_at(a, pos + 30) != 0) return refuse("carries an extra field");
    if (u16_at(a, pos + 32) != 0) return refuse("carries a comment");
    if (u16_at(a, pos + 34) != 0) return refuse("starts on another disk");
    if (flags & 0x0008) return refuse("uses a data descriptor");
    // With bit 3 refused above, this mask leaves only 0x0800, the flag for UTF-8 names.
    if (flags & 0xF7F7) return refuse("sets general-purpose flags neither writer sets");
    if (method != 0 && method != 8) return refuse("uses compression method " + std::to_string(method));
    // Host 3 is Unix, whose file mode sits in the upper half of the external attributes. 0100644
    // passes and a symbolic link's 0120777 does not; a mode of 0 says nothing and is let through.
    if (static_cast<unsigned char>(a[pos + 5]) == 3 && mode != 0 && (mode & 0170000) != 0100000) {
      return refuse("is not a regular file in its Unix attributes");
    }
    if (!is_pack_file(name)) return refuse("not a pack file");
    if (std::any_of(entries.begin(), entries.end(), [&](const ZipEntry& e) { return e.name == name; })) {
      return refuse("listed twice");
    }
    // Tested on the declared size, before anything is inflated.
    if (usize > kMaxPackFileBytes) return refuse("declares more than 64 MiB");
    if (method == 0 && csize != usize) return refuse("is stored with two different sizes");
    if (u32_at(a, pos + 42) != local) return refuse("its local entry does not start where the previous one ends");
    // The bounds test leads the chain because the reads after it are unchecked. Names are compared
    // as raw bytes, since different bytes can decode to the same text.
    if (local + kLocalSize + name_len > cd_offset || u32_at(a, local) != kLocalSignature ||
        u16_at(a, local + 6) != flags || u16_at(a, local + 8) != method || u32_at(a, local + 14) != crc ||
        u32_at(a, local + 18) != csize || u32_at(a, local + 22) != usize || u16_at(a, local + 26) != name_len ||
        u16_at(a, local + 28) != 0 || a.substr(local + kLocalSize, name_len) != raw_name) {
      return refuse("its local header does not match the central directory");
    }
    const std::uint64_t data_start = local + kLocalSize + name_len;
    const std::uint64_t data_end = data_start + csize;
    if (data_end > cd_offset) return refuse("its data runs into the central directory");
    entries.push_back({name, usize, data_start, data_end, crc, method});
    local = data_end;
    pos += kCentralSize + name_len;
  }
  if (entries.size() != total) {
    return "the end record counts " + std::to_string(total) + " entries but the central directory holds " +
           std::to_string(entries.size());
  }
  // Rules out a gap before the directory. A bare 22-byte end record passes with no entries, and
  // verify_files then reports the manifest as missing.
  if (local != cd_offset) return std::string("the central directory does not start where the last entry's data ends");
  return entries;
}

std::variant<std::string, PackProblem, CannotRead> verify_pack_path(const fs::path& path) {
  const auto outcome = [](PackCheck checked) -> std::variant<std::string, PackProblem, CannotRead> {
    if (checked.ok()) return std::move(checked).value();
    return std::move(checked).error();
  };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return CannotRead{cannot_read(path, errno)};
  if (S_ISDIR(st.st_mode)) return outcome(verify_pack_dir(path));
  int errnum = 0;
  auto archive = common::read_file(path, &errnum);
  if (!archive.ok()) {
    // The path can vanish between stat and the read, so ENOENT gets the same wording here as
    // above.
    return CannotRead{errnum == ENOENT ? cannot_read(path, errnum)
                                       : "Cannot read " + path.string() + ": " + archive.error().to_string()};
  }
  // A view into archive, which has to outlive every slice taken below.
  const std::string_view bytes = *archive;
  const auto zip_problem = [](std::string text) { return PackProblem::other("zip: " + text); };
  auto entries = canonical_zip_entries(bytes);
  if (!entries.ok()) return zip_problem(entries.error());
  FileMap files;
  for (const ZipEntry& e : *entries) {
    const std::string_view stored = bytes.substr(e.data_start, e.data_end - e.data_start);
    std::string content;
    if (e.method == 0) {
      content = std::string(stored);
    } else if (auto inflated = inflate_exact(stored, e.uncompressed_size)) {
      content = std::move(*inflated);
    } else {
      return zip_problem(e.name + ": does not inflate to its declared size");
    }
    // Covers stored and inflated content alike; the 64 MiB limit on entries keeps the size within
    // uInt.
    const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
    if (crc != e.crc32) return zip_problem(e.name + ": content does not match its checksum");
    files[e.name] = std::move(content);
  }
  return outcome(verify_files(std::move(files)));
}

int verify_pack_cli(const fs::path& path, std::ostream& out) {
  const auto result = verify_pack_path(path);
  std::string message;
  int code = 0;
  if (const auto* digest = std::get_if<std::string>(&result)) {
    message = std::string(kVerifiedLine) + "packSha256 " + *digest + "\n" + std::string(kCompareLine);
  } else if (const auto* problem = std::get_if<PackProblem>(&result)) {
    message = std::string(kNotVerifiedPrefix) + problem->text() + "\n";
    code = 1;
  } else {
    message = std::get<CannotRead>(result).text + "\n";
    code = 2;
  }
  out << message;
  out.flush();
  // Drops any failure state left by the write; the exit code rests on the verdict alone.
  out.clear();
  return code;
}

}  // namespace release

namespace release {

int verify_pack_command(const std::filesystem::path& path, std::ostream& out, std::ostream& err) {
  try {
    return release::verify_pack_cli(path, out);
  } catch (const std::exception& e) {
    // Only exhaustion gets here (an archive too large to hold in memory).
    err << "Error: " << e.what() << "\n";
    // The same code as for a pack that does not verify; the text on err tells them apart.
    return 1;
  }
}

}  // namespace release
