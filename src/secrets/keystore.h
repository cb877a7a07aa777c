// The instance keystore: the session-signing secret and the key that encrypts stored
// secrets, kept in `.ombrix/runner-keys.json` under the state root.
//
// The file is written once, when an installation first starts, and only read afterwards;
// it is never rewritten or rotated. The decoded keys live for the whole process in one
// once-cell of this file, set by `init` (start-up calls it once, before any server thread
// exists) or by the first `keys()`, whichever comes first. A process that can neither load
// nor create the file runs on ephemeral keys that exist only in its memory. `keys()` is
// lock-free once the cell is set and may be called from any thread.
// `init`/`keys()` are the process's keys; servers and commands use the instance's, handed in.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/time_text.h"

namespace secrets {

// The keystore file below the state root; also how every message names it.
inline constexpr std::string_view kKeystoreFile = ".ombrix/runner-keys.json";

// The file's record, in the key order it is written.
struct Keystore {
  std::uint32_t version = 1;
  std::string jwt_secret;      // standard base64
  std::string encryption_key;  // standard base64 of 32 bytes
  std::string created_at;      // RFC 3339, UTC
};

struct Keys {
  std::vector<std::uint8_t> jwt_secret;  // never empty
  std::array<std::uint8_t, 32> encryption_key{};
  bool generated = false;  // true only when this process created the keystore file
};

// A value set once and read without locks afterwards. While it is unset, concurrent
// callers of get_or_set wait while exactly one of them computes the value.
class KeysCell {
 public:
  const Keys* get() const { return ptr_.load(std::memory_order_acquire); }
  const Keys& get_or_set(const std::function<Keys()>& make);

 private:
  std::mutex mu_;              // serialises the one computation
  std::optional<Keys> value_;  // written once, under mu_, before ptr_ is published
  std::atomic<const Keys*> ptr_{nullptr};
};

// Sets the process's keys from the keystore under `state_root` (loading, creating, or
// falling back to ephemeral keys, with their console lines); changes nothing when they are
// already set. Answers the keys in force. The clock dates a new keystore and times the wait
// for one another process is writing.
const Keys& init(const std::filesystem::path& state_root, const common::Clock& clock = common::real_clock());

// The process's keys; when none were set yet, warns once and sets ephemeral keys.
const Keys& keys();

// What init computes, without setting the process's keys: the keys of the keystore under
// `state_root`, printing the same lines.
Keys load_or_create(const std::filesystem::path& state_root, const common::Clock& clock = common::real_clock());

// Keys of a valid keystore text (generated false), or nothing.
std::optional<Keys> parse(std::string_view text);
// A new keystore with fresh random keys, created at the clock's wall time.
Keystore generate(const common::Clock& clock = common::real_clock());
// Fresh random keys that are written nowhere.
Keys ephemeral();
// The file's text: two-space indentation, no final line break.
std::string to_json(const Keystore& keystore);

enum class CreateOutcome { kCreated, kAlreadyPresent, kIoError };
struct CreateResult {
  CreateOutcome outcome = CreateOutcome::kIoError;
  int errnum = 0;  // the system error of kIoError
};
// Creates the file exclusively with mode 0600 (and its missing parent folders), writes
// the bytes and flushes them to disk. Never replaces anything already at the path; a file
// this call created and could not write whole is removed again.
CreateResult create_if_absent(const std::filesystem::path& path, std::string_view bytes);

// Warns on standard error when group or other permission bits are set on the file.
void warn_if_exposed(const std::filesystem::path& path);

}  // namespace secrets
