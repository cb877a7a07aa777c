// Crash-safe JSON documents on disk.
//
// write_json_atomic replaces a document so that a crash or power loss at any moment leaves
// either the complete old file or the complete new one: the text goes to a temporary file
// beside the target, is flushed, the previous version is copied to `<name>.bak` (itself
// through a flushed temporary file and a rename, so the backup is never seen half
// written), and the temporary file is renamed over the target before the folder is
// flushed. A failure leaves the document and its backup as they were.
// read_json_file reads a document back; when the file is damaged it recovers from the
// `.bak` copy under one process-wide recovery lock, and moves the damaged file aside as
// `<name>.corrupt-<time>` rather than ever overwriting it in place. When the backup cannot
// be put back in the document's place (a full disk), the read answers "damaged" like one
// without a usable backup, and the backup stays as the only good copy.
//
// Generic over the record type T: T is written through an ADL-found
// `common::Json to_json(const T&)` and read through `common::Decoder<T>` with values hidden
// from messages (a settings value may be a secret, and these messages are printed).
//
// Any thread may call these functions. The writer takes no lock: callers that read,
// change and write one document serialise themselves.
#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/json_write.h"
#include "common/record.h"

namespace config {

namespace fs = std::filesystem;

// The identity writer, so that plain JSON values can be stored too.
inline const common::Json& to_json(const common::Json& v) { return v; }

// `settings.json` + ".bak" -> `settings.json.bak`; a path without a last component gives
// the suffix as the name.
fs::path with_suffix(const fs::path& path, std::string_view suffix);

// Renames the file to `<name>.corrupt-<UTC time %Y-%m-%dT%H-%M-%S-%3fZ>`; the new path,
// or nothing when the rename failed.
std::optional<fs::path> quarantine(const fs::path& path);

// Copies a file's content and permission bits to `to` (replacing it). With `durable`, the
// copy is fsynced before this returns. The error is the operating system's.
common::Status copy_file(const fs::path& from, const fs::path& to, bool durable);
// Copies `from` to `to` so that `to` is either its old self or complete and on disk: the
// copy goes to a temporary name in the target folder, is flushed, renamed into place, and
// the folder is flushed.
common::Status copy_file_atomic(const fs::path& from, const fs::path& to);

// Writes already serialised document text crash-safely (the algorithm above).
common::Status write_text_atomic(const fs::path& path, std::string_view text);

// Reads a file and turns it into a JSON object: the bytes are decoded lossily, parsed
// strictly, and anything but an object is refused ("not a JSON object"). `vanished` is set
// when the file did not exist at the time of the read.
common::Result<common::Json> read_object(const fs::path& path, bool* vanished = nullptr);

template <class T>
common::Status write_json_atomic(const fs::path& path, const T& value) {
  std::string text;
  try {
    text = common::pretty(to_json(value));
  } catch (const std::exception& e) {
    return common::Error(std::string("could not serialise the document: ") + e.what());
  }
  return write_text_atomic(path, text);
}

// Reads and decodes one file, without recovery; the error text is the reason.
template <class T>
common::Result<T> try_parse(const fs::path& path, bool* vanished = nullptr) {
  auto obj = read_object(path, vanished);
  if (!obj.ok()) return std::move(obj).error();
  common::Context cx;
  cx.naming = common::Naming::kHideValues;
  return common::decode<T>(*obj, cx, "");
}

template <class T>
struct ReadOutcome {
  std::optional<T> record;
  // No record because the file was damaged (and no backup could be used or put back in
  // its place), as opposed to there being no file at all. A file that vanished before it
  // could be read is missing.
  bool damaged = false;
};

namespace detail {

// One attempt to decode `file`; stores the record in the caller's slot (main or backup).
using TryFile = std::function<common::Status(const fs::path& file, bool backup, bool* vanished)>;
// Writes the backup record to the path.
using Restore = std::function<common::Status(const fs::path& path)>;

enum class Found { kMissing, kMain, kBackup, kDamaged };
Found read_with_recovery(const fs::path& path, const TryFile& try_file, const Restore& restore);

}  // namespace detail

// The recovering reader, telling a missing file from a damaged one.
template <class T>
ReadOutcome<T> read_json_file_checked(const fs::path& path) {
  std::optional<T> main;
  std::optional<T> backup;
  const auto found = config::detail::read_with_recovery(
      path,
      [&](const fs::path& file, bool is_backup, bool* vanished) -> common::Status {
        auto r = try_parse<T>(file, vanished);
        if (!r.ok()) return std::move(r).error();
        (is_backup ? backup : main) = std::move(r).value();
        return common::ok_status();
      },
      [&](const fs::path& target) { return write_json_atomic(target, *backup); });
  ReadOutcome<T> out;
  switch (found) {
    case config::detail::Found::kMain:
      out.record = std::move(main);
      break;
    case config::detail::Found::kBackup:
      out.record = std::move(backup);
      break;
    case config::detail::Found::kDamaged:
      out.damaged = true;
      break;
    case config::detail::Found::kMissing:
      break;
  }
  return out;
}

// The record, or nothing when there is no file or it was damaged without a usable backup.
template <class T>
std::optional<T> read_json_file(const fs::path& path) {
  return read_json_file_checked<T>(path).record;
}

}  // namespace config
