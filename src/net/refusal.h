// How a handler refuses, and the small answers many routes share.
//
// Every handler answers either its result or a `Refusal` (an `OrRefusal<T>`), and so does
// every request extractor; `Refusal::to_response` is the one
// place that turns each kind into status, body and content type. JSON bodies here are
// written compact ("application/json", no whitespace between tokens). A 5xx answer that
// hides its cause from the client carries the `Failed` marker so that the outer layer can
// log it. Plain values and pure functions: usable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/json.h"
#include "net/http_types.h"

namespace net {

inline constexpr std::string_view kInternalServerError = "Internal server error";
inline constexpr std::string_view kSettingsSetAside =
    "settings.json could not be read and was set aside; nothing was saved. Restore it from "
    "its .corrupt- copy.";
inline constexpr std::string_view kSettingsNotWrittenPrefix = "settings.json could not be written; nothing was saved: ";

// The standard reason phrase of a status code ("Not Found"), or "" when it has none.
std::string_view reason_phrase(std::uint16_t code);

// `status` with {"error": message}, or {"error": "Internal server error"} when the message
// is empty, and a `Failed` marker holding the same text.
Response internal_failure(std::uint16_t status, std::string_view message);

// 404 with an empty body and the `NextRoute` marker: the handler has nothing to serve.
Response next_route();

// `status` with {"error": message}: the answer of the body readers and field decoders.
Response body_refusal(std::uint16_t status, std::string_view message);

// A refusal of the session gate: {"error": message} with its status.
struct AuthRefusal {
  std::string message;
  std::uint16_t status = 401;

  Response to_response() const;
  // The same answer as a (status, JSON body) pair.
  std::pair<std::uint16_t, common::Json> to_pair() const;
};

class Refusal {
 public:
  enum class Kind { kStatus, kForbidden, kFailure, kError, kReason, kMessage, kText, kInternal };

  // Bare status; a 5xx code answers as an internal failure without message.
  static Refusal status(std::uint16_t code) { return {Kind::kStatus, code, {}}; }
  // 403 {"success": false, "message": message}.
  static Refusal forbidden(std::string message) { return {Kind::kForbidden, 403, std::move(message)}; }
  // {"success": false, "message": message} with the status.
  static Refusal failure(std::uint16_t code, std::string message) { return {Kind::kFailure, code, std::move(message)}; }
  // {"error": message} with the status.
  static Refusal error(std::uint16_t code, std::string message) { return {Kind::kError, code, std::move(message)}; }
  // The status's reason phrase as plain text.
  static Refusal reason(std::uint16_t code) { return {Kind::kReason, code, {}}; }
  // {"message": message} with the status.
  static Refusal message(std::uint16_t code, std::string message) { return {Kind::kMessage, code, std::move(message)}; }
  // The message as plain text ("text/plain; charset=utf-8") with the status.
  static Refusal text(std::uint16_t code, std::string message) { return {Kind::kText, code, std::move(message)}; }
  // 500 internal failure with the message (logged; shown as the error text).
  static Refusal internal(std::string message) { return {Kind::kInternal, 500, std::move(message)}; }
  static Refusal from_auth(const AuthRefusal& refusal) { return error(refusal.status, refusal.message); }

  // A failed save of the instance settings: the file had been set aside (503), or writing
  // it failed with `cause` (500).
  static Refusal settings_set_aside() { return failure(503, std::string(kSettingsSetAside)); }
  static Refusal settings_not_written(std::string_view cause) {
    return failure(500, std::string(kSettingsNotWrittenPrefix) + std::string(cause));
  }

  Kind kind() const { return kind_; }
  std::uint16_t code() const { return code_; }
  const std::string& text() const { return text_; }

  Response to_response() const;

 private:
  Refusal(Kind kind, std::uint16_t code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}

  Kind kind_;
  std::uint16_t code_;
  std::string text_;  // empty for kStatus and kReason
};

// What a handler or a request extractor answers: its value, or the refusal that the
// outer layer turns into the answer (the handler then does not run, or its answer is
// that refusal).
template <class T>
using OrRefusal = common::Result<T, Refusal>;

}  // namespace net
