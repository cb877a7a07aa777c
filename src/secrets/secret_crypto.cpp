/*
 * Seals secrets with AES-256-GCM into a printable form and opens them again. The stored text is a
 * prefix, the nonce in hex, a "$", and the ciphertext with its tag in hex. The two directions
 * treat failure differently: sealing ends the process, while opening hands back the stored text as
 * it came, so values that were never encrypted pass through. The short overloads use the process's
 * keys, the others those handed in.
 */
#include "secrets/secret_crypto.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "common/hex.h"
#include "common/random.h"
#include "common/utf8.h"

namespace secrets {
namespace {

constexpr std::string_view kPrefix = "$enc$";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  return common::hex::lower({reinterpret_cast<const char*>(data), size});
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A negative result marks a character that is no hex digit, since 0 is a valid value.
  return -1;
}

// Digits of either case; nothing for an odd length or any other character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4f" gives 4 << 4 | 15, which is 79.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

[[noreturn]] void cipher_failed() {
  // Sealing cannot fail short of the process running out of memory; storing the secret
  // unencrypted instead is never an option.
  std::fprintf(stderr, "  FATAL: AES-256-GCM encryption failed\n");
  std::abort();
}

}  // namespace

std::string encrypt_secret_with(const SecretKey& key, std::string_view plaintext) {
  std::uint8_t nonce[kNonceBytes];
  // Each call draws a new nonce, so sealing one text twice gives different results; GCM loses its
  // protection if a nonce is used again under the same key.
  common::random_source::fill(nonce);
  // Room for the ciphertext, as long as the plaintext in GCM, and the tag behind it: "abc" takes
  // 19 bytes, which makes a stored text of 5 + 24 + 1 + 38 = 68 characters.
  std::vector<std::uint8_t> sealed(plaintext.size() + kTagBytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int total = 0;
  // The cipher is chosen first, then the nonce length, and only then are key and nonce given,
  // because the length must be set before the nonce is read.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    cipher_failed();
  }
  // An empty plaintext skips this step and is sealed as a tag alone.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1) {
      cipher_failed();
    }
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), sealed.data() + total, &len) != 1) cipher_failed();
  total += len;
  // The tag exists only once encryption has been finalised, so this call has to come after it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, sealed.data() + total) != 1) {
    cipher_failed();
  }
  std::string out(kPrefix);
  out += to_hex(nonce, kNonceBytes);
  out += '$';
  out += to_hex(sealed.data(), sealed.size());
  return out;
}

std::string decrypt_secret_with(const SecretKey& key, std::string_view stored) {
  const std::string unchanged(stored);
  if (!stored.starts_with(kPrefix)) return unchanged;
  // "$enc$<nonce>$<sealed>": the sealed part keeps any further "$" (and then fails as hex).
  const std::string_view rest = stored.substr(kPrefix.size());
  const auto sep = rest.find('$');
  if (sep == std::string_view::npos) return unchanged;
  const auto nonce = from_hex(rest.substr(0, sep));
  const auto sealed = from_hex(rest.substr(sep + 1));
  // The lower bound on the sealed part also keeps the subtraction below from wrapping; exactly 16
  // bytes stand for an empty text.
  if (!nonce || !sealed || nonce->size() != kNonceBytes || sealed->size() < kTagBytes) {
    return unchanged;
  }
  const std::size_t text_size = sealed->size() - kTagBytes;
  std::string plain(text_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce->data()) != 1) {
    return unchanged;
  }
  int total = 0;
  if (text_size > 0) {
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, sealed->data(),
                          static_cast<int>(text_size)) != 1) {
      return unchanged;
    }
    total = len;
  }
  std::uint8_t tag[kTagBytes];
  std::copy(sealed->end() - kTagBytes, sealed->end(), tag);
  // The expected tag has to be set before the final call, which compares it with the one computed.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1) return unchanged;
  // Until this check passes, `plain` holds unauthenticated bytes, so none of it is returned
  // earlier. A different key or one altered byte ends here.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1) {
    return unchanged;
  }
  if (!common::is_valid(plain)) return unchanged;
  return plain;
}

// If no keys are set yet, `keys()` sets ephemeral ones, and what is sealed with them cannot be
// opened after a restart; `init` therefore has to run first.
std::string encrypt_secret(std::string_view plaintext) { return encrypt_secret(keys(), plaintext); }

std::string decrypt_secret(std::string_view stored) {
  // A plain value needs no key, so reading one never creates ephemeral keys.
  if (!stored.starts_with(kPrefix)) return std::string(stored);
  return decrypt_secret(keys(), stored);
}

std::string encrypt_secret(const Keys& keys, std::string_view plaintext) {
  return encrypt_secret_with(keys.encryption_key, plaintext);
}

std::string decrypt_secret(const Keys& keys, std::string_view stored) {
  return decrypt_secret_with(keys.encryption_key, stored);
}

}  // namespace secrets
