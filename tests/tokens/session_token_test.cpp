// Session tokens: signing and verification, where a request keeps its token, which account
// it names, and the cookie texts.
#include "tokens/session_token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base64.h"

namespace {

// Checks the token functions against fixed inputs. A token signed from sample claims is verified
// at chosen times, and altered or hand-built ones must be refused. Later tests look a token up in
// header texts, match claims to an account and compare whole cookie strings. claims() supplies the
// usual payload, while raw_token() signs arbitrary text. The tests share constants but no mutable
// state, so their order does not matter.
constexpr std::string_view kSecret = "the-instance-secret";
// Verification is handed its time as an argument, so this fixed expiry gives the same results
// whatever the clock says.
constexpr std::uint64_t kExp = 1'700'000'000;

tokens::Claims claims(std::optional<std::string> stamp = std::nullopt) {
  return {"alice", kExp - 3600, kExp, std::move(stamp)};
}

TEST(SessionToken, VerifiesItsOwnTokensWithinTheLeeway) {
  const auto token = tokens::sign_token(claims("s1"), kSecret);
  // Stops the test here on failure, since the lines below dereference the token.
  ASSERT_TRUE(token);
  // The payload keeps the declared key order.
  const auto payload =
      common::base64::decode_url_strict(token->substr(token->find('.') + 1, token->rfind('.') - token->find('.') - 1));
  // Compared as text, not as parsed JSON, so a change of key order or spacing fails too. The iat
  // is 1700000000 - 3600 = 1699996400.
  EXPECT_EQ(*payload, R"({"sub":"alice","iat":1699996400,"exp":1700000000,"stamp":"s1"})");

  struct Case {
    std::uint64_t now;
    bool accepted;
  };
  // The leeway is 60 seconds and inclusive: 1700000060 is still accepted, 1700000061 is not.
  for (const Case c : {Case{kExp - 10, true}, Case{kExp + 30, true}, Case{kExp + 60, true}, Case{kExp + 61, false}}) {
    const auto got = tokens::verify_token(*token, kSecret, c.now);
    EXPECT_EQ(got.has_value(), c.accepted) << c.now;
    if (got) {
      EXPECT_EQ(got->sub, "alice");
      EXPECT_EQ(got->stamp, "s1");
    }
  }
}

// A token of any header and payload, signed with HMAC over `md` (HS256: EVP_sha256).
std::string raw_token(std::string_view header, std::string_view payload, std::string_view secret,
                      const EVP_MD* md = EVP_sha256()) {
  // The signature covers the encoded header and payload with the dot between them. The header's
  // alg is not consulted here, so a case can declare one algorithm and sign with another.
  const std::string input = common::base64::encode_url(header) + "." + common::base64::encode_url(payload);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), out, &len);
  // The buffer has room for the largest digest, so the length HMAC reported bounds what is
  // encoded: 32 bytes for SHA-256, 64 for SHA-512.
  return input + "." + common::base64::encode_url(std::string_view(reinterpret_cast<char*>(out), len));
}

TEST(SessionToken, RefusesForeignAndMalformedTokens) {
  constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";
  constexpr std::string_view kGood = R"({"sub":"alice","exp":1700000000})";
  const std::string token = *tokens::sign_token(claims(), kSecret);
  // The control case: a hand-built token with neither iat nor stamp is accepted, so the refusals
  // below come from what each case changes and not from raw_token() itself.
  EXPECT_TRUE(tokens::verify_token(raw_token(kHs256, kGood, kSecret), kSecret, kExp));
  // The "changed payload" case keeps the header and signature of a valid token and swaps the
  // middle part, so the signature no longer matches its input.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"another instance's secret", *tokens::sign_token(claims(), "another-secret")},
      {"HS512", raw_token(R"({"alg":"HS512","typ":"JWT"})", kGood, kSecret, EVP_sha512())},
      {"HS512 header over an HS256 signature", raw_token(R"({"alg":"HS512"})", kGood, kSecret)},
      {"alg none", common::base64::encode_url(R"({"alg":"none"})") + "." + common::base64::encode_url(kGood) + "."},
      {"no exp", raw_token(kHs256, R"({"sub":"alice"})", kSecret)},
      {"no sub", raw_token(kHs256, R"({"exp":1700000000})", kSecret)},
      {"negative exp", raw_token(kHs256, R"({"sub":"alice","exp":-1})", kSecret)},
      {"text exp", raw_token(kHs256, R"({"sub":"alice","exp":"1700000000"})", kSecret)},
      {"payload not an object", raw_token(kHs256, "[1]", kSecret)},
      {"changed payload", token.substr(0, token.find('.') + 1) +
                              common::base64::encode_url(R"({"sub":"root","exp":1700000000})") +
                              token.substr(token.rfind('.'))},
      {"two parts", token.substr(0, token.rfind('.'))},
      {"four parts", token + ".x"},
      {"padded signature", token + "="},
      {"empty", ""},
  };
  for (const auto& [what, t] : cases) {
    // Ten seconds before expiry, so a refusal cannot be put down to the token's age.
    EXPECT_FALSE(tokens::verify_token(t, kSecret, kExp - 10)) << what;
  }
  EXPECT_FALSE(tokens::sign_token(claims(), ""));
}

TEST(SessionToken, FindsTheTokenInCookieThenBearer) {
  using O = std::optional<std::string_view>;
  struct Case {
    O cookie;
    O authorization;
    std::optional<std::string> token;
  };
  // Spaces around a cookie piece are dropped while a tab inside the value stays. "Bearer " yields
  // an empty token, which differs from finding none.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"token=abc", std::nullopt, "abc"},
      {"a=1;  token=abc ; token=def", std::nullopt, "abc"},
      {"token=; token=later", std::nullopt, "later"},  // an empty piece is skipped
      {"theme=dark", "Bearer xyz", "xyz"},             // no token piece: the header is tried
      {"token=invalid", "Bearer xyz", "invalid"},      // a cookie token wins, valid or not
      {std::nullopt, "bearer xyz", std::nullopt},
      {std::nullopt, "Bearer ", ""},
      {std::nullopt, "Bearer\txyz", std::nullopt},
      {std::nullopt, "", std::nullopt},
      {"token=caf\xc3\xa9", "Bearer xyz", "xyz"},  // a cookie with other bytes is not read
      {std::nullopt, "Bearer x\xc3\xa9", std::nullopt},
      {"token=a\tb", std::nullopt, "a\tb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens::find_token(c.cookie, c.authorization), c.token)
        << c.cookie.value_or("-") << " | " << c.authorization.value_or("-");
  }
}

TEST(SessionToken, NamesTheFirstAccountWithTheSameStamp) {
  const auto account = [](std::string name, std::string role, std::optional<std::string> stamp) {
    config::User u;
    u.username = std::move(name);
    u.role = std::move(role);
    u.session_stamp = std::move(stamp);
    return u;
  };
  const config::User stampless = account("alice", "viewer", std::nullopt);
  const config::User stamped = account("alice", "admin", "s2");
  const config::User bob = account("bob", "viewer", "s1");
  // Order matters: the stampless alice stands before the stamped one. Claims with "s2" must pass
  // over her and reach the admin, so the search cannot stop at the first matching name.
  const std::vector<config::User> users = {bob, stampless, stamped};
  EXPECT_EQ(tokens::find_session_user(users, claims())->role, "viewer");
  EXPECT_EQ(tokens::find_session_user(users, claims("s2"))->role, "admin");
  EXPECT_EQ(tokens::find_session_user(users, claims("s1")), nullptr);  // bob's stamp, alice's name
  EXPECT_EQ(tokens::find_session_user({stamped}, claims()), nullptr);  // a stamp voids stampless tokens
  EXPECT_EQ(tokens::find_session_user({}, claims()), nullptr);

  const std::string stamp = tokens::new_session_stamp();
  EXPECT_EQ(stamp.size(), 32u);
  // npos means no character outside the lowercase hex digits was found.
  EXPECT_EQ(stamp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(stamp, tokens::new_session_stamp());
}

TEST(SessionToken, CookieTexts) {
  // The whole text is compared, so attribute order counts: Secure, when asked for, stands between
  // Path and Max-Age.
  EXPECT_EQ(tokens::cookie_text("token", "t.k.n", true, 3600),
            "token=t.k.n; HttpOnly; SameSite=Lax; Path=/; Secure; Max-Age=3600");
  EXPECT_EQ(tokens::cookie_text("token", "v", false, 300), "token=v; HttpOnly; SameSite=Lax; Path=/; Max-Age=300");
  // Clearing sends an empty value with Max-Age=0, which makes a browser drop the cookie at once.
  EXPECT_EQ(tokens::clear_cookie_text("token", false), "token=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0");
  EXPECT_EQ(tokens::clear_cookie_text("oidc_id_token", true),
            "oidc_id_token=; HttpOnly; SameSite=Lax; Path=/; Secure; Max-Age=0");
}

}  // namespace
