// Verification of identity tokens against a published key set: RS256/384/512 signatures
// made here with OpenSSL, the candidate keys, and the expiry, issuer and audience rules.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "common/base64.h"
#include "common/json.h"
#include "signin/oidc_flow.h"
#include "tokens/jwt_rsa.h"

namespace {

using common::Json;

// Builds tokens and key sets in memory and passes them to signin::verify_id_token, with no
// provider running. An RsaKey signs claims and publishes its public half as a JWK, jwks wraps such
// keys into a set, and verify fixes the expected issuer, client and time. Because time is the
// constant below, expiry results do not depend on when the tests run. Refusals are compared by
// their exact text, which shows that the intended check stopped the token.
constexpr std::uint64_t kNow = 1800000000;
constexpr const char* kIssuer = "https://idp.example";

// Owns a freshly generated key pair through a unique_ptr, so it cannot be copied. The tests keep
// theirs static, which limits the slow 2048-bit generation to one run per key.
class RsaKey {
 public:
  RsaKey() : key_(EVP_RSA_gen(2048), EVP_PKEY_free) {}
  std::string n() const { return param(OSSL_PKEY_PARAM_RSA_N); }
  std::string e() const { return param(OSSL_PKEY_PARAM_RSA_E); }
  Json jwk(std::string alg, std::string kid = "k1") const {
    return Json{{"kty", "RSA"}, {"kid", kid}, {"alg", alg}, {"n", n()}, {"e", e()}};
  }
  // A compact token with the header's algorithm, signed with `digest`.
  std::string sign(const Json& claims, const std::string& alg = "RS256", const EVP_MD* digest = EVP_sha256(),
                   std::optional<std::string> kid = "k1") const {
    // The header's alg is just a label; digest picks the real hash. A caller can therefore name
    // PS256 over an ordinary SHA-256 signature.
    Json header{{"alg", alg}, {"typ", "JWT"}};
    if (kid) header["kid"] = *kid;
    const std::string text =
        common::base64::encode_url(header.dump()) + "." + common::base64::encode_url(claims.dump());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No padding is set, so OpenSSL signs with its RSA default, PKCS#1 v1.5, which is the scheme
    // of the RS algorithms.
    EVP_DigestSignInit(md.get(), nullptr, digest, nullptr, key_.get());
    std::size_t len = 0;
    // The null buffer asks for the size, 256 bytes for a 2048-bit key. The second call reads len
    // as the room available and sets it to the bytes written.
    EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    sig.resize(len);
    return text + "." + common::base64::encode_url(sig);
  }

 private:
  std::string param(const char* name) const {
    // Starting from null makes OpenSSL allocate the number, so it has to be freed here.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    // The length leaves out leading zero bytes, as a JWK requires: the exponent 65537 becomes 01
    // 00 01, encoded as AQAB.
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return common::base64::encode_url(bytes);
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The cast to signed lets the offset be negative: -61 gives an exp of 1799999939.
Json claims(std::int64_t exp_offset = 300) {
  return Json{
      {"iss", kIssuer}, {"aud", "client-1"}, {"sub", "s1"}, {"exp", static_cast<std::int64_t>(kNow) + exp_offset}};
}

std::string jwks(std::initializer_list<Json> keys) {
  Json list = Json::array();
  for (const Json& k : keys) list.push_back(k);
  Json set;
  set["keys"] = list;
  return set.dump();
}

common::Result<Json> verify(const std::string& token, const std::string& key_set) {
  return signin::verify_id_token(token, key_set, kIssuer, "client-1", kNow);
}

std::string failure(const common::Result<Json>& r) { return r.ok() ? "verified" : r.error().headline(); }

TEST(IdToken, AcceptsAValidSignatureUnderTheMatchingKey) {
  static const RsaKey key, other;
  // The EC key comes first and shares the kid k1, so a lookup that stopped at the first matching
  // kid would miss the RSA key.
  const std::string set = jwks({Json{{"kty", "EC"}, {"kid", "k1"}}, key.jwk("RS256")});
  const auto ok = verify(key.sign(claims()), set);
  ASSERT_TRUE(ok.ok()) << failure(ok);
  EXPECT_EQ((*ok)["sub"], "s1");
  EXPECT_TRUE(verify(key.sign(claims(), "RS384", EVP_sha384()), jwks({key.jwk("RS384")})).ok());
  EXPECT_TRUE(verify(key.sign(claims(), "RS512", EVP_sha512()), jwks({key.jwk("RS512")})).ok());
  // The first candidate is the wrong key, so a failed signature must lead on to the next one.
  EXPECT_TRUE(
      verify(key.sign(claims(), "RS256", EVP_sha256(), std::nullopt), jwks({other.jwk("RS256", "a"), key.jwk("", "b")}))
          .ok())
      << "without kid every RSA key is tried, and an empty alg means RS256";
  Json list_audience = claims();
  list_audience["aud"] = Json::array({"x", "client-1"});
  EXPECT_TRUE(verify(key.sign(list_audience), set).ok());
  // Together with the -61 row of the refusal test this brackets the leeway: 59 seconds late
  // passes, 61 does not.
  EXPECT_TRUE(verify(key.sign(claims(-59)), set).ok()) << "expired within the leeway";
}

TEST(IdToken, RefusesForgedExpiredAndMisaddressedTokens) {
  static const RsaKey key, forger;
  const std::string set = jwks({key.jwk("RS256")});
  const std::string good = key.sign(claims());
  // Each copy differs from valid claims in one member and is signed afterwards with the right key,
  // so the signature holds and the claim rule alone can refuse it.
  Json wrong_iss = claims(), wrong_aud = claims(), no_iss = claims(), no_aud = claims(), no_exp = claims();
  wrong_iss["iss"] = "https://evil.example";
  wrong_aud["aud"] = "client-2";
  no_iss.erase("iss");
  no_aud.erase("aud");
  no_exp.erase("exp");
  std::string tampered = good;
  // This is the payload's second character. Encoded JSON starting with {" begins with "ey", and
  // flipping the lowest bit turns y into x, which is still valid base64url, so the row reaches the
  // signature check.
  tampered[tampered.find('.') + 2] ^= 1;
  struct Case {
    const char* what;
    std::string token;
    std::string key_set;
    std::string message;
  };
  // The prefix belongs to failures found while checking against a candidate key. An unreadable
  // header or a set without a usable key ends earlier, with a text of its own.
  const std::string verification = "id_token verification failed: ";
  const Case cases[] = {
      {"forged signature", forger.sign(claims()), set, verification + "the signature does not verify"},
      {"tampered payload", tampered, set, verification + "the signature does not verify"},
      {"expired beyond the leeway", key.sign(claims(-61)), set, verification + "the token has expired"},
      {"wrong issuer", key.sign(wrong_iss), set, verification + "the token's issuer is not the provider's"},
      {"no issuer", key.sign(no_iss), set, verification + "the token's issuer is not the provider's"},
      {"wrong audience", key.sign(wrong_aud), set, verification + "the token is not meant for this client"},
      {"no audience", key.sign(no_aud), set, verification + "the token is not meant for this client"},
      {"no expiry", key.sign(no_exp), set, verification + "the token carries no exp"},
      {"key for another algorithm", good, jwks({key.jwk("RS512")}),
       verification + "the token is signed with RS256, the key expects RS512"},
      {"PS256 header", key.sign(claims(), "PS256"), set,
       verification + "the token is signed with PS256, the key expects RS256"},
      {"unsigned",
       common::base64::encode_url(R"({"alg":"none"})") + "." + common::base64::encode_url(claims().dump()) + ".", set,
       "id_token header could not be read"},
      {"one dot", "abc.def", set, "id_token header could not be read"},
      {"only an EC key", good, jwks({Json{{"kty", "EC"}, {"kid", "k1"}, {"n", "x"}, {"e", "y"}}}),
       "The issuer published no usable RSA key for this id_token."},
      {"RSA key without e", good, jwks({Json{{"kty", "RSA"}, {"kid", "k1"}, {"n", key.n()}}}),
       "The issuer published no usable RSA key for this id_token."},
      {"other kid", good, jwks({key.jwk("RS256", "k2")}), "The issuer published no usable RSA key for this id_token."},
      {"key set member of the wrong type", good, R"({"keys":[{"kty":"RSA","kid":null}]})", "JWKS could not be parsed"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(verify(c.token, c.key_set)), c.message) << c.what;
}

}  // namespace
