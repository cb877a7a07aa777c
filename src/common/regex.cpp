/*
 * Wraps one compiled PCRE2 pattern and turns each search into a Match of byte offsets. A search
 * allocates its own match data, so the compiled code is only read. Matches keep no text, so
 * group() needs the same subject that was searched. replace_all drives find() from moving start
 * offsets.
 */
#include "common/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>

namespace common {

std::string_view Match::group(std::string_view subject, std::size_t i) const {
  if (i >= groups.size() || groups[i].first == std::string_view::npos) return {};
  return subject.substr(groups[i].first, groups[i].second - groups[i].first);
}

Pattern::Pattern(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
  // The result is ignored because JIT is only a speed-up: pcre2_match falls back to the
  // interpreter without it.
  if (code != nullptr) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::optional<Match> Pattern::find(std::string_view subject, std::size_t start) const {
  if (code_ == nullptr || start > subject.size()) return std::nullopt;
  const auto* code = static_cast<const pcre2_code*>(code_);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (md == nullptr) return std::nullopt;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                             PCRE2_NO_UTF_CHECK, md, nullptr);
  std::optional<Match> out;
  // The match data is sized from the pattern, so rc is not 0 for lack of room; a negative rc, no
  // match or an error, returns nothing.
  if (rc > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const std::uint32_t pairs = pcre2_get_ovector_count(md);
    out.emplace();
    out->groups.reserve(pairs);
    for (std::uint32_t i = 0; i < pairs; ++i) {
      const bool unset = ov[2 * i] == PCRE2_UNSET;
      out->groups.emplace_back(unset ? std::string_view::npos : ov[2 * i],
                               unset ? std::string_view::npos : ov[2 * i + 1]);
    }
  }
  pcre2_match_data_free(md);
  return out;
}

std::string replace_all(const Pattern& pattern, std::string_view subject, std::string_view replacement) {
  std::string out;
  std::size_t start = 0;
  std::size_t copied = 0;
  while (start <= subject.size()) {
    const auto m = pattern.find(subject, start);
    if (!m) break;
    out.append(subject, copied, m->begin() - copied);
    if (m->end() > m->begin()) {
      out.append(replacement);
      copied = start = m->end();
      continue;
    }
    // An empty match: keep the character after it and search on from the next one.
    copied = m->begin();
    start = m->begin() + 1;
    // Skips UTF-8 continuation bytes (10xxxxxx), since find() turns PCRE2's check off and must
    // start on a character boundary: past a two-byte character at 0, start goes from 1 to 2.
    while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) {
      ++start;
    }
  }
  out.append(subject, copied, std::string_view::npos);
  return out;
}

}  // namespace common
