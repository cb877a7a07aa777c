// Closing a draft release: an approver who re-entered the password signs it (its evidence
// pack is written once, then the release is recorded "signed" with a chained
// "release.signed" audit event) or rejects it with a comment. Both are final.
//
// Blocking (password hashing, storage, pack files): run on the blocking pool. Both hold
// the report folder's storage::report_dir_lock from before the release is loaded until it
// is recorded. Signing is an electronic sign-off: integrity rests on the pack's SHA-256
// manifest digest and the audit chain, no key is involved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/record.h"
#include "config/user.h"
#include "net/refusal.h"
#include "release/evidence.h"
#include "storage/release.h"
#include "storage/run_storage_fwd.h"

namespace release {

inline constexpr std::string_view kNotApprover = "Only an approver can sign or reject a release.";
inline constexpr std::string_view kSsoCannotSign = "An SSO account cannot sign yet: signing needs a local password.";
inline constexpr std::string_view kWrongPassword = "The password is not correct.";

struct SignInput {
  std::string password;
  std::optional<std::string> meaning;
  std::optional<std::string> comment;
  std::optional<std::vector<std::string>> runIds;  // none: the run list is not compared
};

struct RejectInput {
  std::string password;
  std::string comment;
};

// None when the signer may act: an approver, not a single-sign-on account, whose stored
// password matches.
std::optional<net::Refusal> signing_refusal(const config::User& signer, std::string_view password);

// The summary's release has no comment and some requirement is "not_met".
bool to_sign_comment_missing(const release::ReleaseSummary& summary);

net::OrRefusal<storage::Release> sign(const storage::RunStorage& storage, const config::User& signer,
                                      std::string_view id, const SignInput& input,
                                      const std::vector<std::string>& prefixes, release::Versions versions,
                                      const common::Clock& clock = common::real_clock());

net::OrRefusal<storage::Release> reject(const storage::RunStorage& storage, const config::User& signer,
                                        std::string_view id, const RejectInput& input,
                                        const common::Clock& clock = common::real_clock());

}  // namespace release

namespace common {
template <>
struct Decoder<release::SignInput> {
  static common::Result<release::SignInput> decode(const common::Json&, const Context&, const std::string&);
};
template <>
struct Decoder<release::RejectInput> {
  static common::Result<release::RejectInput> decode(const common::Json&, const Context&, const std::string&);
};
}  // namespace common
