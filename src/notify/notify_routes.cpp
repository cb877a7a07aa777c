/*
 * Serves the notification settings to administrators: reading them, saving them and trying them
 * out. A submitted form goes through build_config, which checks it and fills in the secrets the
 * form left out from the stored settings. Saving does this under the settings write lock, while
 * the two test handlers work on an unsaved result and write nothing. Tests do their file and
 * network work on the blocking pool, and most of their failures are reported as a text with a
 * false flag.
 */
#include "notify/notify_routes.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "common/record_table.h"
#include "common/time_text.h"
#include "config/form_fields.h"
#include "config/secrets_config.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/admin_gate.h"
#include "dashboard/app_state.h"
#include "dashboard/save_refusal.h"
#include "http/mail.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/query.h"
#include "notify/notify.h"
#include "secrets/secret_crypto.h"

// The channel fields come from the config module's own list, so a change to that list also changes
// what this form accepts.
OMBRIX_SETTINGS_FIELDS(notify::ChannelInput, config::webhook_channel_fields<R>(0));

OMBRIX_SETTINGS_FIELDS(notify::EmailInput, config::email_channel_fields<R>(0));

OMBRIX_FIELDS(notify::NotificationsInput, std::make_tuple(field("enabled", &R::enabled),
                                                          field("channels", &R::channels), field("email", &R::email)));

OMBRIX_FIELDS(notify::ChannelQuery, std::make_tuple(field("channel", &R::channel)));

namespace notify {

using dashboard::ok_answer;
using dashboard::refused_save;
namespace {

using dashboard::AppState;
using net::Response;

constexpr std::string_view kNoChannels = "No enabled channels to test.";
constexpr std::string_view kNoEmail = "No e-mail channel configured.";
constexpr std::string_view kChannelNotFound = "Channel not found.";
constexpr std::string_view kVerifyFailed = "Verification task failed.";
constexpr std::string_view kDeliveryFailed = "Delivery task failed.";

// A missing user and an empty one count as the same login.
std::string login_of(const config::EmailChannel& e) { return e.user.value_or(""); }

bool same_destination(const config::EmailChannel& a, const config::EmailChannel& b) {
  return a.host == b.host && a.port == b.port && login_of(a) == login_of(b);
}

std::string channel_prefix(std::string_view label) { return "Channel \"" + std::string(label) + "\": "; }

std::string now_text() { return common::time_text::rfc3339_utc(common::real_clock().wall()); }

// The settings the form stands for (or the build's refusal text).
struct Built {
  std::optional<Response> refused;
  // When this is set, settings holds only its defaults, so callers check it first.
  std::optional<std::string> error;
  config::NotificationsConfig settings;
};

// Combines the form with the stored settings, so a channel whose secret the form left out can
// still be tested. It takes no write lock because nothing is saved; callers run it on the blocking
// pool.
Built build_for_test(AppState& state, NotificationsInput input) {
  Built out;
  auto built =
      build_config(*state.keys, std::move(input), state.settings->load_velmora(state.project_dir).notifications);
  if (!built.ok()) {
    out.error = built.error();
  } else {
    out.settings = std::move(built).value();
  }
  return out;
}

}  // namespace

// The first problem found is returned as the error text, and nothing is built in part. The result
// replaces the stored settings as a whole: a stored channel that the form no longer lists is
// dropped, and so is the e-mail channel when the form has none.
common::Result<config::NotificationsConfig, std::string> build_config(
    const secrets::Keys& keys, NotificationsInput input, const std::optional<config::NotificationsConfig>& stored) {
  config::NotificationsConfig built;
  built.enabled = input.enabled;
  for (auto& in : input.channels) {
    config::WebhookChannel c;
    c.label = std::string(common::js_trim(in.label));
    c.id = std::string(common::js_trim(in.id));
    if (c.label.empty()) return std::string("Each channel needs a name.");
    if (c.id.empty()) return std::string("Each channel needs an id.");
    // An unknown type is replaced by the default and does not refuse the form.
    c.type =
        in.type == "slack" || in.type == "teams" || in.type == "webhook" ? in.type : config::default_channel_type();
    // The id ties a submitted channel to its stored one, so a renamed channel keeps its URL, while
    // a new id has to bring one.
    const config::WebhookChannel* twin = nullptr;
    if (stored) {
      const auto it = std::find_if(stored->channels.begin(), stored->channels.end(),
                                   [&](const config::WebhookChannel& s) { return s.id == c.id; });
      if (it != stored->channels.end()) twin = &*it;
    }
    // The stored URL is already encrypted and is copied as it is, since delivery decrypts only
    // once. The other branch dereferences in.url, so it depends on keeps_stored_secret being true
    // for an absent URL.
    if (config::keeps_stored_secret(in.url)) {
      if (!twin) return channel_prefix(c.label) + "a URL is required.";
      c.url = twin->url;
    } else {
      const std::string url(common::js_trim(*in.url));
      if (!common::has_http_scheme(url)) return channel_prefix(c.label) + "URL must start with http:// or https://.";
      c.url = secrets::encrypt_secret(keys, url);
    }
    c.enabled = in.enabled;
    built.channels.push_back(std::move(c));
  }
  if (input.email) {
    EmailInput& in = *input.email;
    config::EmailChannel e;
    e.enabled = in.enabled;
    e.host = std::string(common::js_trim(in.host));
    e.from = std::string(common::js_trim(in.from));
    // Blank rows are dropped before the recipient check, so a list of only spaces counts as empty:
    // {" a ", ""} leaves one recipient, "a".
    for (const auto& to : in.to) {
      const auto address = common::js_trim(to);
      if (!address.empty()) e.to.emplace_back(address);
    }
    // Only an enabled channel has to be complete; a disabled one can be saved half filled in.
    if (e.enabled) {
      if (e.host.empty()) return std::string(http::kSmtpHostRequired);
      if (e.from.empty()) return std::string("SMTP 'from' address is required.");
      if (e.to.empty()) return std::string("At least one recipient is required.");
    }
    // An omitted port becomes 587 before the comparison with the stored channel, so leaving it out
    // matches a stored 587.
    e.port = in.port.value_or(587);
    e.secure = in.secure;
    if (in.user && !common::js_is_blank(*in.user)) e.user = std::string(common::js_trim(*in.user));
    // Host, port and user must be set by now, because same_destination compares them. If one of
    // them differs, the channel is left without a password and no error is raised.
    if (config::keeps_stored_secret(in.password)) {
      // The stored password goes only to the server and login it was given for.
      const auto* old = stored && stored->email ? &*stored->email : nullptr;
      if (old && old->password && same_destination(*old, e)) e.password = old->password;
    } else {
      e.password = secrets::encrypt_secret(keys, *in.password);
    }
    built.email = std::move(e);
  }
  // The form does not supply the last delivery outcome, so without this copy each save would erase
  // what api_status shows.
  if (stored) built.last_notify = stored->last_notify;
  return built;
}

net::Async<Response> api_get_config(dashboard::Call<> call) {
  dashboard::admin::SettingsView view =
      dashboard::admin::masked_view([](const config::Velmora& doc) { return doc.notifications; });
  co_return dashboard::admin::read_settings(*call.state, view);
}

net::Async<Response> api_status(dashboard::Call<> call) {
  // Gives nothing when there are no notification settings or no outcome has been recorded yet. The
  // outcome comes from finished runs; the test handlers do not change it.
  dashboard::admin::SettingsView view = [](const config::Velmora& doc) -> std::optional<common::Json> {
    if (!doc.notifications || !doc.notifications->last_notify) return std::nullopt;
    return to_json(*doc.notifications->last_notify);
  };
  co_return dashboard::admin::read_settings(*call.state, view);
}

net::Async<Response> api_set_config(dashboard::Call<net::JsonObject<NotificationsInput>> call) {
  auto answer = [](const AppState& s, NotificationsInput& input) -> Response {
    // Held from the load to the end of the save. Recording a run's outcome takes the same lock, so
    // neither write can overwrite the other with an older document.
    auto lock = s.settings->velmora_write(s.project_dir);
    config::Velmora doc = s.settings->load_velmora(s.project_dir);
    auto built = build_config(*s.keys, std::move(input), doc.notifications);
    if (!built.ok()) return refused_save(built.error());
    // Only this section of the freshly loaded document is replaced, so the project's other
    // settings are written back as they were.
    doc.notifications = std::move(built).value();
    // A save that did not reach the disk is answered as the failure it is (the saver also
    // prints it), never as "saved".
    if (auto saved = s.settings->save_velmora(s.project_dir, doc); !saved.ok()) {
      return dashboard::save_refusal(saved.error());
    }
    // The answer carries the masked form of the settings, not the stored secrets.
    return dashboard::saved_settings(kSaved, "notifications", to_json(doc.notifications->masked()));
  };
  co_return dashboard::admin::form_answer(*call.state, call.body.value, answer);
}

// Sends a sample message through each enabled channel of the form as it stands, saved or not.
net::Async<Response> api_test(dashboard::Call<net::JsonObject<NotificationsInput>> call) {
  // The job holds its own reference to the state, as it runs on another thread.
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto work = [state, input = std::move(call.body.value)]() mutable -> Response {
    Built built = build_for_test(*state, std::move(input));
    if (built.refused) return std::move(*built.refused);
    if (built.error) return ok_answer(200, false, *built.error);
    // Passing no filter tries every enabled channel, whatever the workflows list.
    const auto results =
        ::notify::deliver_all(*state->keys, built.settings, ::notify::sample_message(now_text()), std::nullopt);
    if (results.empty()) return ok_answer(200, false, kNoChannels);
    std::string lines;
    bool all_ok = true;
    // Builds one line per attempt in delivery order, each with a tick or a cross. One failure
    // makes the whole answer false, but the lines of the successful channels are still shown.
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (i) lines += '\n';
      lines += (results[i].ok ? "\u2713 " : "\u2717 ") + results[i].message;
      all_ok = all_ok && results[i].ok;
    }
    return ok_answer(200, all_ok, lines);
  };
  auto answered = co_await net::on_blocking_pool(std::move(work));
  // An answer of 500 or above is turned into a 200 with a false flag, so the form gets a text to
  // show.
  if (answered.status >= 500) co_return ok_answer(200, false, kNoChannels);
  co_return answered;
}

// Tests a single channel in two blocking jobs: the first builds the settings from the form, the
// second contacts the channel. The choice of channel lies between them, so an unknown one is
// answered without any network traffic. The enabled flag is not consulted, which lets a channel be
// tried before it is switched on.
net::Async<Response> api_test_channel(dashboard::Call<net::JsonObject<NotificationsInput>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<ChannelQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  const std::string channel = query->value.channel.value_or("");
  std::optional<Response> early;
  auto settings = std::make_shared<config::NotificationsConfig>();
  // The job writes to early by reference, which relies on the coroutine waiting for it to end
  // before going on.
  std::function<void()> prepare = [&, state, input = std::move(call.body.value)]() mutable {
    Built built = build_for_test(*state, std::move(input));
    if (built.refused) {
      early = std::move(*built.refused);
    } else if (built.error) {
      // A refused form is a 400 here, while api_test answers the same error with 200 and a false
      // flag.
      early = ok_answer(400, false, *built.error);
    } else {
      *settings = std::move(built.settings);
    }
  };
  if (!co_await net::run_blocking(std::move(prepare))) co_return net::Refusal::status(500).to_response();
  if (early) co_return std::move(*early);

  // Stays empty until the second job has finished its call, so a job that ends early can be told
  // from a delivery that failed.
  auto outcome = std::make_shared<std::optional<::notify::Outcome>>();
  std::string_view task_failed;
  std::function<void()> send;
  if (channel == "email") {
    if (!settings->email) co_return ok_answer(400, false, kNoEmail);
    task_failed = kVerifyFailed;
    // Testing e-mail checks only the connection and the login, so no recipient gets a message.
    send = [settings, outcome, keys = state->keys] { *outcome = ::notify::verify_email(*keys, *settings->email); };
  } else {
    const auto it = std::find_if(settings->channels.begin(), settings->channels.end(),
                                 [&](const config::WebhookChannel& c) { return c.id == channel; });
    // A request without a channel name ends up here as an empty text and gets the same 404 as an
    // unknown id.
    if (channel.empty() || it == settings->channels.end()) co_return ok_answer(404, false, kChannelNotFound);
    task_failed = kDeliveryFailed;
    send = [target = *it, outcome, keys = state->keys] {
      *outcome = ::notify::post_webhook(*keys, target, ::notify::sample_message(now_text()));
    };
  }
  const bool ran = co_await net::run_blocking(std::move(send));
  // The fixed text covers a job that did not complete. A channel that answered with a failure has
  // its own detail and is reported by the last line.
  if (!ran || !*outcome) co_return ok_answer(200, false, task_failed);
  co_return ok_answer(200, (*outcome)->second, (*outcome)->first);
}

}  // namespace notify
