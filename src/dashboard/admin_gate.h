// What the administration routes of the notifications, metrics and integrations share:
// their sorted answers, the check behind the warning about plain-http endpoints, and the
// read of one settings section and the answer of a form for the caller its row admitted
// (their rows run on the blocking pool: they touch the settings files).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/console.h"
#include "common/error.h"
#include "common/json.h"
#include "config/user.h"
#include "config/velmora.h"
#include "dashboard/access.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/json_extract.h"
#include "net/refusal.h"

namespace dashboard {

// A compact JSON answer of a sorted value.
net::Response sorted_json(std::uint16_t status, const common::SortedJson& body);
// {"message": message, "ok": ok} with the status: the answer of a settings form's test.
net::Response ok_answer(std::uint16_t status, bool ok, std::string_view message);
// The message of a connection test whose task did not run.
inline constexpr std::string_view kConnectionTestNotRun = "Connection test failed to run.";
// A settings form refused before anything was saved: 200 {"message": message,
// "success": false}, keys sorted like the form's other answers.
net::Response refused_save(std::string_view message);
// A settings form saved: 200 {"<key>": shown, "message": message, "success": true}, keys
// sorted, `shown` being the saved settings as the form may see them (secrets masked).
net::Response saved_settings(std::string_view message, std::string_view key, const common::Json& shown);

}  // namespace dashboard

namespace dashboard::admin {

// True for an http:// URL whose host is not a loopback name or address.
bool clear_text_remote(std::string_view url);

// A read of settings for the caller its row admitted (its row runs on the blocking pool):
// 200 with the JSON that `read` makes from the state's settings files, or null when it
// makes none.
using StateView = std::function<std::optional<common::Json>(const dashboard::AppState&)>;
net::Response read_state(const dashboard::AppState& state, const StateView& read);

// The same read of the project settings document: the JSON that `view` makes of it.
using SettingsView = std::function<std::optional<common::Json>(const config::Velmora&)>;
net::Response read_settings(const dashboard::AppState& state, const SettingsView& view);

// The answer that `answer(state, form)` makes of a decoded form, for the caller its row
// admitted; an answer that throws is logged as a failed blocking task and answers the
// bare-status refusal 500 (a settings test reports that as a test that did not run).
template <class Form, class Answer>
net::Response form_answer(const dashboard::AppState& state, Form& form, Answer answer) {
  try {
    return answer(state, form);
  } catch (...) {
    common::err_line("  blocking task failed: " + common::exception_text(std::current_exception()));
  }
  return net::Refusal::status(500).to_response();
}

// Views of one integration's section, given the reader `read(document)` of its record
// (none when absent): the record masked, and its last push.
template <class Read>
SettingsView masked_view(Read read) {
  return [read](const config::Velmora& doc) -> std::optional<common::Json> {
    const auto stored = read(doc);
    if (!stored) return std::nullopt;
    return to_json(stored->masked());
  };
}
template <class Read>
SettingsView last_push_view(Read read) {
  return [read](const config::Velmora& doc) -> std::optional<common::Json> {
    const auto stored = read(doc);
    if (!stored || !stored->last_push) return std::nullopt;
    return to_json(*stored->last_push);
  };
}

}  // namespace dashboard::admin
