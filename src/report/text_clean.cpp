/*
 * Both clean-ups repair the text to valid UTF-8 first, then cut what the patterns match from that
 * copy.
 */
#include "report/text_clean.h"

#include "common/regex.h"
#include "common/utf8.h"

namespace report {
namespace {

std::string valid_text(std::string_view text) {
  return common::is_valid(text) ? std::string(text) : common::decode_lossy(text);
}

}  // namespace

std::string strip_ansi(std::string_view input) {
  // A match has to start with the escape character, so a text without one skips the pattern.
  if (input.find('\x1b') == std::string_view::npos) return valid_text(input);
  return common::replace_all(common::compiled<RE_ANSI_CSI>(), valid_text(input), "");
}

std::string clean_workflow_name(std::string_view input) {
  std::string text = valid_text(input);
  if (auto m = common::compiled<RE_RETRY_SUFFIX>().find(text)) text.erase(m->begin(), m->end() - m->begin());
  return text;
}

}  // namespace report
