// Stored password forms and their check. Account passwords and webhook tokens are kept only
// as "$scrypt$<salt>$<key>" (scrypt, log2 N = 14, r = 8, p = 1, 64-byte key; the salt is the
// 32-digit hex text itself, used as ASCII). Verification also accepts bcrypt hashes
// ("$2a$", "$2b$", "$2x$", "$2y$") and plain text, which this program never writes; the
// empty stored value matches nothing.
//
// Pure apart from the operating system's random source; any number of threads may hash and
// verify at once. One derivation needs 16 MiB and noticeable processor time: callers on an
// asynchronous worker run it on the blocking pool. The 16 MiB go back to the system when
// the derivation ends (a program linking this file has every allocation of 4 MiB or more
// mapped on its own).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

inline constexpr std::string_view kScryptPrefix = "$scrypt$";

// The scrypt form with a fresh random salt. Throws std::runtime_error("scrypt failed with
// fixed parameters") only when the crypto library refuses the derivation (for example when
// its 16 MiB cannot be allocated); the blocking pool turns that into an internal error.
std::string hash_password(std::string_view password);

// 64 derived bytes, or nothing when the crypto library refuses.
std::optional<std::string> scrypt_derive(std::string_view password, std::string_view salt);

// True when the password matches the stored value in any accepted form. Never fails.
bool verify_password(std::string_view password, std::string_view stored);

// Equal lengths and equal bytes, compared in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// "$2", one of a b x y, "$", two digits, "$", 53 characters of [./A-Za-z0-9].
bool is_bcrypt_hash(std::string_view stored);

}  // namespace common
