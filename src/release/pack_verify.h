// Checking an evidence pack against its own manifest, on the server (a release's pack
// folder) and offline (a pack folder or the pack ZIP as downloaded). The check trusts
// nothing but SHA-256: it yields the pack's packSha256 and leaves the comparison with the
// digest recorded on the release to its caller.
//
// A pack ZIP is read by a strict reader of its own that accepts only archives laid out the
// way the pack writer lays them out (local entries back to back from offset 0, then the
// central directory and a comment-free end record, no extra fields, at most the three pack
// files of at most 64 MiB each), so nothing can hide beside the three files; inflation
// never produces more than an entry declares plus one byte.
//
// Reads only; no lock. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace release {

inline constexpr std::string_view kVerifiedLine = "Pack verified: every file matches manifest.json.\n";
inline constexpr std::string_view kCompareLine =
    "Compare it with the packSha256 recorded on the release and in its release.signed audit event.\n";
inline constexpr std::string_view kNotVerifiedPrefix = "Pack does NOT verify: ";

// Why a pack does not verify; text() is its display form.
struct PackProblem {
  enum class Kind { kMissing, kMismatch, kUnlisted, kOther };
  Kind kind = Kind::kOther;
  std::string subject;  // the file or folder name; the whole text for kOther

  static PackProblem missing(std::string name) { return {Kind::kMissing, std::move(name)}; }
  static PackProblem mismatch(std::string name) { return {Kind::kMismatch, std::move(name)}; }
  static PackProblem unlisted(std::string name) { return {Kind::kUnlisted, std::move(name)}; }
  static PackProblem other(std::string text) { return {Kind::kOther, std::move(text)}; }
  std::string text() const;
  bool operator==(const PackProblem&) const = default;
};

// packSha256, or why the pack does not verify.
using PackCheck = common::Result<std::string, PackProblem>;

// Pack file name to bytes, in name order.
using FileMap = std::map<std::string, std::string>;

// Checks the files against the manifest.json among them; the map is consumed.
PackCheck verify_files(FileMap files);

// Checks a pack folder: its regular files (links followed) go to verify_files; a
// sub-folder, once the files verify, is reported as not listed.
PackCheck verify_pack_dir(const std::filesystem::path& dir);

// One accepted central-directory record.
struct ZipEntry {
  std::string name;
  std::uint32_t uncompressed_size = 0;
  std::uint64_t data_start = 0;
  std::uint64_t data_end = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
};

// The little-endian 32-bit number at `at`; the caller has checked that four bytes fit.
std::uint32_t u32_at(std::string_view bytes, std::size_t at);

// The entries of an archive the pack writer could have made, or the reason it is refused.
common::Result<std::vector<ZipEntry>, std::string> canonical_zip_entries(std::string_view archive);

// The path cannot be read at all: "Cannot read <path>: <reason>".
struct CannotRead {
  std::string text;
};

// A folder is checked as a pack folder, anything else read whole as a pack ZIP.
std::variant<std::string, PackProblem, CannotRead> verify_pack_path(const std::filesystem::path& path);

// Writes exactly one verdict to `out` and answers the exit code: 0 verified, 1 the pack
// does not verify, 2 the path cannot be read. Write failures are ignored.
int verify_pack_cli(const std::filesystem::path& path, std::ostream& out);

}  // namespace release

namespace release {

// The help text of the command-line option `--verify-pack PATH`.
inline constexpr std::string_view kVerifyPackHelp =
    "Check an evidence pack offline - its .zip or an unpacked pack directory - and print its packSha256. "
    "Needs no instance";

// The `--verify-pack` command: release::verify_pack_cli on standard output. Every verdict,
// the cannot-read one included, goes to `out`; `err` receives nothing from the check
// itself and is there for the command line's own failures. Answers the exit code.
int verify_pack_command(const std::filesystem::path& path, std::ostream& out, std::ostream& err);

}  // namespace release
