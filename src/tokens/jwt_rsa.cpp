/*
 * Checks a compact token against an RSA public key given as two base64url numbers. verify_rsa
 * builds the key, has read_header name the token's algorithm, compares that with the caller's
 * choice, and checks the signature over the encoded text before the payload is parsed. Nothing is
 * kept between calls, and the OpenSSL objects sit in owning pointers, so an early return releases
 * them.
 */
#include "tokens/jwt_rsa.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "common/base64.h"

namespace tokens {
namespace {

// Wider than the three names verify_rsa can accept: a token naming ES256 still has a readable
// header, so its error says which algorithm was found instead of calling the header unreadable.
constexpr std::string_view kKnownAlgs[] = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
                                           "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA"};

// Views into the caller's token, valid only while that text lives. For "a.b.c", signed_text is
// "a.b", still encoded, because the signature covers those exact characters.
struct Parts {
  std::string_view header, payload, signature, signed_text;
};

// header.payload.signature, where the last two dots separate the three parts.
std::optional<Parts> split(std::string_view token) {
  const auto last = token.rfind('.');
  // A lone leading dot must stop here: last - 1 would wrap around, the next search would find the
  // same dot, and the payload length would wrap too.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto second = token.rfind('.', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  // For "aa.bbb.c", last is 6 and second is 2, so the payload starts at 3 and is 6 - 2 - 1 = 3
  // long. Further dots stay in the header part.
  return Parts{token.substr(0, second), token.substr(second + 1, last - second - 1), token.substr(last + 1),
               token.substr(0, last)};
}

std::optional<common::Json> json_part(std::string_view part) {
  auto bytes = common::base64::decode_url_strict(part);
  if (!bytes) return std::nullopt;
  // The false argument turns exceptions off; malformed text comes back as a discarded value,
  // tested next together with valid JSON that is not an object.
  auto v = common::Json::parse(*bytes, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

const EVP_MD* digest_of(RsaAlg alg) {
  switch (alg) {
    case RsaAlg::kRS384:
      return EVP_sha384();
    case RsaAlg::kRS512:
      return EVP_sha512();
    case RsaAlg::kRS256:
      break;
  }
  return EVP_sha256();
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The decoded bytes are read as unsigned big-endian numbers: an exponent of "AQAB" is the bytes 01
// 00 01, which is 65537.
common::Result<Pkey> rsa_key(std::string_view n_b64url, std::string_view e_b64url) {
  const auto n = common::base64::decode_url_strict(n_b64url);
  const auto e = common::base64::decode_url_strict(e_b64url);
  if (!n || !e || n->empty() || e->empty()) {
    return common::Error("the key's n or e is not base64url");
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr), BN_free);
  // The numbers must outlive the builder's use of them, up to OSSL_PARAM_BLD_to_param, which
  // writes them into the parameter array.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return common::Error("the RSA key could not be built");
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  // Filled by EVP_PKEY_fromdata and owned by no one until the return wraps it. The conditions run
  // left to right, so params and ctx are known to be non-null before they are used.
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || raw == nullptr) {
    return common::Error("the RSA key could not be built");
  }
  return Pkey(raw, EVP_PKEY_free);
}

}  // namespace

std::string_view alg_name(RsaAlg alg) {
  switch (alg) {
    case RsaAlg::kRS384:
      return "RS384";
    case RsaAlg::kRS512:
      return "RS512";
    case RsaAlg::kRS256:
      break;
  }
  return "RS256";
}

// No signature is checked here, so the result is only what the token says about itself.
std::optional<Header> read_header(std::string_view token) {
  const auto parts = split(token);
  if (!parts) return std::nullopt;
  const auto header = json_part(parts->header);
  if (!header) return std::nullopt;
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return std::nullopt;
  Header h{alg->get<std::string>(), std::nullopt};
  bool known = false;
  for (std::string_view a : kKnownAlgs) known = known || a == h.alg;
  if (!known) return std::nullopt;
  const auto kid = header->find("kid");
  // A missing "kid" is fine, but one that is present and not a string, null included, rejects the
  // whole header.
  if (kid != header->end()) {
    if (!kid->is_string()) return std::nullopt;
    h.kid = kid->get<std::string>();
  }
  return h;
}

common::Result<common::Json> verify_rsa(std::string_view token, std::string_view n_b64url, std::string_view e_b64url,
                                        RsaAlg alg) {
  // The key comes first, so an unusable key is reported even when the token is malformed as well.
  auto key = rsa_key(n_b64url, e_b64url);
  if (!key.ok()) return std::move(key).error();
  const auto header = read_header(token);
  if (!header) return common::Error("the token header could not be read");
  // The caller's algorithm decides, and digest_of below takes it too; the token cannot pick its
  // own digest.
  if (header->alg != alg_name(alg)) {
    return common::Error("the token is signed with " + header->alg + ", the key expects " + std::string(alg_name(alg)));
  }
  // Dereferenced without a test because read_header has already split this same token
  // successfully.
  const auto parts = split(token);
  const auto signature = common::base64::decode_url_strict(parts->signature);
  if (!signature) return common::Error("the signature is not base64url");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, digest_of(alg), nullptr, key->get()) <= 0) {
    return common::Error("the signature check could not start");
  }
  const int verified =
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                       reinterpret_cast<const unsigned char*>(parts->signed_text.data()), parts->signed_text.size());
  // Only 1 means a match: 0 is a mismatch and other values are errors, so testing for non-zero
  // would accept failures.
  if (verified != 1) return common::Error("the signature does not verify");
  auto payload = json_part(parts->payload);
  if (!payload) return common::Error("the token payload is not a JSON object");
  return std::move(*payload);
}

}  // namespace tokens
