/*
 * Masks secrets in two forms of a report: the typed tree, walked by redact_suites, and a JSON
 * document, walked by mask_json. Both reach mask_body for attachment bodies, which works on the
 * decoded bytes or on the text as written. With no rules nothing is decoded, parsed or walked.
 */
#include "runner/run_redaction.h"

#include <array>

#include "common/base64.h"
#include "common/json.h"

namespace runner {
namespace {

// A std::string or a text of the report tree.
template <class S>
void mask(const secrets::Redactor& redactor, S& text) {
  text = redactor.apply(text);
}

// A std::optional or a report::Maybe of one.
template <class O>
requires common::kIsOptional<O>
void mask(const secrets::Redactor& redactor, O& text) {
  if (text) mask(redactor, *text);
}

template <class S>
void mask_body(const secrets::Redactor& redactor, S& body) {
  if (redactor.rules().empty()) return;
  // Base64 hides a secret from a plain text search, because its encoding depends on where it falls
  // in the three-byte groups: "abc" alone becomes "YWJj", but "xabc" becomes "eGFiYw==".
  if (auto decoded = common::base64::decode_strict(body); decoded && !is_picture(*decoded)) {
    std::string masked = redactor.apply(*decoded);
    // Encoded again only after a change, so an untouched body keeps its exact text.
    if (masked != *decoded) body = common::base64::encode(masked);
    return;
  }
  mask(redactor, body);
}

void redact_suites(const secrets::Redactor& redactor, report::List<report::Suite>& suites) {
  for (auto& suite : suites) {
    mask(redactor, suite.title);
    mask(redactor, suite.file);
    for (auto& spec : suite.specs) {
      mask(redactor, spec.title);
      for (auto& tag : spec.tags) mask(redactor, tag);
      for (auto& test : spec.tests) {
        mask(redactor, test.projectName);
        for (auto& result : test.results) {
          for (auto& error : result.errors) mask(redactor, error.message);
          for (auto& a : result.attachments) {
            mask(redactor, a.name);
            if (a.body) mask_body(redactor, *a.body);
          }
        }
      }
    }
    // Suites nest, so the walk recurses until a suite has no inner list.
    if (suite.suites) redact_suites(redactor, *suite.suites);
  }
}

// Every string inside the value masked; an object that holds a string "contentType" and a
// string "body" is an attachment, its body masked as one. True when anything changed.
bool mask_json(const secrets::Redactor& redactor, common::Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::string masked = redactor.apply(text);
    if (masked == text) return false;
    value = std::move(masked);
    return true;
  }
  if (!value.is_structured()) return false;
  bool changed = false;
  // The contains calls must come first: operator[] on a mutable object inserts a null for a
  // missing key, and that key would end up in the output.
  const bool attachment = value.is_object() && value.contains("contentType") && value["contentType"].is_string() &&
                          value.contains("body") && value["body"].is_string();
  for (auto it = value.begin(); it != value.end(); ++it) {
    // `attachment` is tested before key(), which throws on an array's iterator; it is true only
    // for objects.
    if (attachment && it.key() == "body") {
      auto& body = it->get_ref<std::string&>();
      const std::string before = body;
      mask_attachment_body(redactor, body);
      changed = changed || body != before;
    } else {
      // The call stands left of `||` so that it still runs once `changed` is true; the other way
      // round, everything after the first hit would stay unmasked.
      changed = mask_json(redactor, *it) || changed;
    }
  }
  return changed;
}

bool starts(std::string_view head, std::size_t at, std::string_view signature) {
  // The length test guards substr, which throws when `at` is past the end: a 3-byte head tested at
  // offset 8 is simply no match.
  return head.size() >= at + signature.size() && head.substr(at, signature.size()) == signature;
}

}  // namespace

bool is_picture(std::string_view head) {
  using namespace std::string_view_literals;
  static constexpr std::array kAtStart = {"\x89PNG"sv, "\xFF\xD8\xFF"sv, "GIF87a"sv, "GIF89a"sv, "\x1A\x45\xDF\xA3"sv};
  for (const auto signature : kAtStart) {
    if (starts(head, 0, signature)) return true;
  }
  // A bitmap: "BM", the file size, four reserved zero bytes.
  if (starts(head, 0, "BM") && starts(head, 6, std::string_view("\0\0\0\0", 4))) return true;
  // RIFF containers of WebP pictures and AVI videos; ISO media files (MP4, QuickTime).
  if (starts(head, 0, "RIFF") && (starts(head, 8, "WEBP") || starts(head, 8, "AVI "))) return true;
  return starts(head, 4, "ftyp");
}

void mask_attachment_body(const secrets::Redactor& redactor, std::string& body) { mask_body(redactor, body); }

std::optional<std::string> redact_json(const secrets::Redactor& redactor, std::string_view document) {
  if (redactor.rules().empty()) return std::nullopt;
  common::Json value = common::Json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !mask_json(redactor, value)) return std::nullopt;
  const int indent = document.find('\n') == std::string_view::npos ? -1 : 2;
  // By default dump throws on a string that is not valid UTF-8; with `replace` it writes a
  // replacement character instead.
  return value.dump(indent, ' ', false, common::Json::error_handler_t::replace);
}

void redact_report(const secrets::Redactor& redactor, report::Report& report) {
  if (redactor.rules().empty()) return;
  redact_suites(redactor, report.suites);
}

}  // namespace runner
