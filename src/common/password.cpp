#include "common/password.h"

#include <crypt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/allocator.h"
#include "common/hex.h"
#include "common/random.h"

namespace {

// The blocking pool's threads are detached and may still be finishing a job that used the
// library when the process exits; the library's own clean-up at exit would then free its
// locks and per-thread state under them. Asked before any other use of the library, it
// leaves that memory to the operating system.
[[maybe_unused]] const bool kNoCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

namespace common {

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

constexpr std::uint64_t kScryptN = 1u << 14;
constexpr std::uint32_t kScryptR = 8;
constexpr std::uint32_t kScryptP = 1;
constexpr std::size_t kKeyLength = 64;

// The algorithm handle, fetched once and shared (EVP_KDF objects are thread-safe to use).
EVP_KDF* scrypt_kdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  return kdf;
}

std::optional<std::string> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = common::hex::digit_value(hex[i]);
    const int lo = common::hex::digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

bool is_bcrypt_char(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool verify_scrypt(std::string_view password, std::string_view stored) {
  // "$scrypt$<salt>$<key>": the key part keeps any further "$".
  const std::string_view rest = stored.substr(kScryptPrefix.size());
  const auto dollar = rest.find('$');
  if (dollar == std::string_view::npos) return false;
  const std::string_view salt = rest.substr(0, dollar);
  const auto expected = decode_hex(rest.substr(dollar + 1));
  if (!expected || expected->size() != kKeyLength) return false;
  const auto derived = scrypt_derive(password, salt);
  if (!derived) return false;
  return constant_time_equal(*derived, *expected);
}

bool verify_bcrypt(std::string_view password, const std::string& stored) {
  // bcrypt sees a C string: a password with a NUL inside would be cut short and match a
  // shorter one, so it matches nothing.
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string pw(password);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(pw.c_str(), stored.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  return constant_time_equal(out, stored);
}

}  // namespace

std::optional<std::string> scrypt_derive(std::string_view password, std::string_view salt) {
  // The derivation's 16 MiB scratch goes back to the system when freed only under the
  // process's allocator policy (a block of its own mapping).
  (void)common::ensure_policy();
  EVP_KDF* kdf = scrypt_kdf();
  if (kdf == nullptr) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf), &EVP_KDF_CTX_free);
  if (!ctx) return std::nullopt;
  // OpenSSL copies the buffers; an empty one still needs a valid pointer.
  static const char kEmpty[1] = {0};
  std::uint64_t n = kScryptN;
  std::uint32_t r = kScryptR;
  std::uint32_t p = kScryptP;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.empty() ? kEmpty : password.data()), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.empty() ? kEmpty : salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_end(),
  };
  std::string out(kKeyLength, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1)
    return std::nullopt;
  return out;
}

std::string hash_password(std::string_view password) {
  const std::string salt = common::random_source::hex(16);
  const auto key = scrypt_derive(password, salt);
  if (!key) throw std::runtime_error("scrypt failed with fixed parameters");
  return std::string(kScryptPrefix) + salt + "$" + common::hex::lower(*key);
}

bool is_bcrypt_hash(std::string_view s) {
  if (s.size() != 60) return false;
  if (s[0] != '$' || s[1] != '2') return false;
  if (s[2] != 'a' && s[2] != 'b' && s[2] != 'x' && s[2] != 'y') return false;
  if (s[3] != '$' || s[6] != '$') return false;
  if (s[4] < '0' || s[4] > '9' || s[5] < '0' || s[5] > '9') return false;
  for (std::size_t i = 7; i < 60; ++i)
    if (!is_bcrypt_char(s[i])) return false;
  return true;
}

bool verify_password(std::string_view password, std::string_view stored) {
  if (stored.empty()) return false;
  if (stored.substr(0, kScryptPrefix.size()) == kScryptPrefix) return verify_scrypt(password, stored);
  if (is_bcrypt_hash(stored)) return verify_bcrypt(password, std::string(stored));
  return constant_time_equal(password, stored);
}

}  // namespace common
