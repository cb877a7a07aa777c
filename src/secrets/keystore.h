// The instance keystore: the session-signing secret and the key that encrypts stored
// secrets, kept in `.ombrix/runner-keys.json` under the state root.
//
// The file is written once, when an installation first starts, and only read afterwards;
// it is never rewritten or rotated. The process mode loads the keys once at start-up and
// hands them to every server and command it runs (nothing here keeps them for the process),
// so two instances in one process each sign and encrypt under their own. A process that can
// neither load nor create the file runs on ephemeral keys that exist only in its memory.
// Decoded keys are never changed: any thread may read them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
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

// The keys of the keystore under `state_root`: loaded, created, or ephemeral when the file
// can be neither read nor written, with their console lines. The clock dates a new keystore
// and times the wait for one another process is writing.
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
