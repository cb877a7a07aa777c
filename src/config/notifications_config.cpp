/*
 * Gives the notification records their key tables and makes the copy shown in replies. The two
 * channel tables come from the shared form lists, with flags chosen for the stored record, and the
 * other two are listed here. Stored URLs and passwords are written as they stand.
 */
#include "config/notifications_config.h"

#include "common/record_shape.h"
#include "common/record_table.h"
#include "config/form_fields.h"
#include "config/secrets_config.h"

// The flags apply to "id" and "label" alone, so a stored channel must carry both.
OMBRIX_SETTINGS_FIELDS(config::WebhookChannel, config::webhook_channel_fields<R>(kRequired));
OMBRIX_TS_ANSWER(config::WebhookChannel, NotifyChannel);

// The flags apply to "user" and "password", so a channel without a login is written without these
// keys.
OMBRIX_SETTINGS_FIELDS(config::EmailChannel, config::email_channel_fields<R>(kOmitEmpty));
OMBRIX_TS_ANSWER(config::EmailChannel, MailChannel);

OMBRIX_SETTINGS_FIELDS(config::NotifyLast,
                       std::make_tuple(field("at", &R::at, kRequired), field("ok", &R::ok, kRequired),
                                       field("channel", &R::channel, kRequired),
                                       field("message", &R::message, kRequired)));
OMBRIX_TS_ANSWER(config::NotifyLast, LastNotify);

OMBRIX_SETTINGS_FIELDS(config::NotificationsConfig,
                       std::make_tuple(field("enabled", &R::enabled), field("channels", &R::channels),
                                       field("email", &R::email, kOmitEmpty),
                                       field("last_notify", &R::last_notify, kOmitEmpty)));
OMBRIX_TS_ANSWER(config::NotificationsConfig, NotificationsConfig);

namespace config {

const char* default_channel_type() { return "webhook"; }

NotificationsConfig NotificationsConfig::masked() const {
  NotificationsConfig copy = *this;
  // The loop takes references into the copy, so the stored channels keep their URLs. An empty URL
  // stays visible as empty.
  for (auto& c : copy.channels) {
    if (!c.url.empty()) c.url = kSecretMask;
  }
  // Three states are kept apart: no mail channel, no password and an empty password. None of them
  // gets a mask, which would suggest a stored secret.
  if (copy.email && copy.email->password && !copy.email->password->empty()) {
    copy.email->password = kSecretMask;
  }
  return copy;
}

common::Json to_json(const WebhookChannel& v) { return common::write_fields(v); }
common::Json to_json(const EmailChannel& v) { return common::write_fields(v); }
common::Json to_json(const NotifyLast& v) { return common::write_fields(v); }
common::Json to_json(const NotificationsConfig& v) { return common::write_fields(v); }

}  // namespace config
