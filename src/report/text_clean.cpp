#include "report/text_clean.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <mutex>

#include "common/utf8.h"

namespace report {
namespace {

struct Compiled {
  pcre2_code* code = nullptr;
};

// Compiles a fixed pattern once; the compiled code lives until the process ends.
const Compiled& compiled(std::string_view pattern, std::once_flag& once, Compiled& slot) {
  std::call_once(once, [&] {
    int err = 0;
    PCRE2_SIZE offset = 0;
    slot.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset,
                              nullptr);
    if (slot.code != nullptr) pcre2_jit_compile(slot.code, PCRE2_JIT_COMPLETE);
  });
  return slot;
}

const Compiled& ansi_csi() {
  static std::once_flag once;
  static Compiled slot;
  return compiled(RE_ANSI_CSI, once, slot);
}

const Compiled& retry_suffix() {
  static std::once_flag once;
  static Compiled slot;
  return compiled(RE_RETRY_SUFFIX, once, slot);
}

struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* md;
};

std::string valid_text(std::string_view text) {
  return utf8::is_valid(text) ? std::string(text) : utf8::decode_lossy(text);
}

}  // namespace

std::string strip_ansi(std::string_view input) {
  if (input.find('\x1b') == std::string_view::npos) return valid_text(input);
  const std::string text = valid_text(input);
  const Compiled& re = ansi_csi();
  if (re.code == nullptr) return text;
  MatchData m(re.code);
  std::string out;
  PCRE2_SIZE start = 0;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (start <= text.size()) {
    const int rc = pcre2_match(re.code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, m.md,
                               nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    out.append(text, start, ov[0] - start);
    // The pattern cannot match the empty text, so the search always moves on.
    start = ov[1];
  }
  if (start < text.size()) out.append(text, start, std::string::npos);
  return out;
}

std::string clean_workflow_name(std::string_view input) {
  std::string text = valid_text(input);
  const Compiled& re = retry_suffix();
  if (re.code == nullptr) return text;
  MatchData m(re.code);
  const int rc = pcre2_match(re.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             PCRE2_NO_UTF_CHECK, m.md, nullptr);
  if (rc < 0) return text;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  text.erase(ov[0], ov[1] - ov[0]);
  return text;
}

}  // namespace report
