// RSA-signed JSON Web Tokens (RS256, RS384, RS512: RSASSA-PKCS1-v1_5 over SHA-256/384/512)
// checked against a public key published as a JSON Web Key (base64url modulus "n" and
// exponent "e"). Only the signature and the header are judged here; the claims rules
// (expiry, issuer, audience) belong to the caller. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace tokens {

enum class RsaAlg { kRS256, kRS384, kRS512 };
std::string_view alg_name(RsaAlg alg);

struct Header {
  std::string alg;
  std::optional<std::string> kid;
};

// The header of a compact token: the token holds at least two ".", and the text before
// its second-to-last "." is base64url of a JSON object with a known signing algorithm
// ("alg"; "none" is not one) and an optional text "kid". Nothing otherwise.
std::optional<Header> read_header(std::string_view token);

// The payload object of `token` when its header names `alg` and its signature verifies
// under the RSA key (n, e); an error saying why not otherwise (a key that cannot be built
// from n and e included).
common::Result<common::Json> verify_rsa(std::string_view token, std::string_view n_b64url, std::string_view e_b64url,
                                        RsaAlg alg);

}  // namespace tokens
