// Redaction of secret values in the text a workflow run produces.
//
// One Redactor per run: every secret value the run obtains is registered with `hide`,
// and the run's log passes through `apply` before it is stored or returned. Besides the
// value itself, its standard base64 form (padded and unpadded), its percent-encoded form
// and its JSON-escaped form are masked. A value registered with surrounding white space
// is also masked in its trimmed form. Values shorter than 6 UTF-16 units are not masked.
//
// Each secret's mask is "***" and four hex digits of SHA-256(salt || secret), with a
// salt drawn per redactor, so a secret keeps one mask throughout a run and masks differ
// between runs. A redactor belongs to one run's thread: `hide` needs exclusive access,
// `apply` only reads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace secrets {

class Redactor {
 public:
  Redactor();  // no rules, a fresh random salt

  void hide(std::string_view secret);
  std::string apply(std::string_view text) const;

  // (variant, mask) pairs in the order `apply` uses them.
  const std::vector<std::pair<std::string, std::string>>& rules() const { return rules_; }

 private:
  // Sorted by decreasing variant length (UTF-16 units), equal lengths in the order of
  // registration; no variant twice; every variant at least 6 units long.
  std::vector<std::pair<std::string, std::string>> rules_;
  std::array<std::uint8_t, 16> salt_{};
};

}  // namespace secrets
