#include "config/notifications_config.h"

#include "common/record_table.h"
#include "config/form_fields.h"
#include "config/secrets_config.h"

template <>
struct common::Table<config::WebhookChannel> : common::LengthByRequiredField {
  using C = config::WebhookChannel;
  static constexpr std::string_view kName = "WebhookChannel";
  static constexpr auto fields = config::webhook_channel_fields<C>(kRequired);
};
template struct common::TableReader<config::WebhookChannel>;

template <>
struct common::Table<config::EmailChannel> : common::LengthByRequiredField {
  using E = config::EmailChannel;
  static constexpr std::string_view kName = "EmailChannel";
  static constexpr auto fields = config::email_channel_fields<E>(kOmitEmpty);
};
template struct common::TableReader<config::EmailChannel>;

template <>
struct common::Table<config::NotifyLast> : common::LengthByRequiredField {
  using L = config::NotifyLast;
  static constexpr std::string_view kName = "NotifyLast";
  static constexpr auto fields =
      std::make_tuple(field("at", &L::at, kRequired), field("ok", &L::ok, kRequired),
                      field("channel", &L::channel, kRequired), field("message", &L::message, kRequired));
};
template struct common::TableReader<config::NotifyLast>;

template <>
struct common::Table<config::NotificationsConfig> : common::LengthByRequiredField {
  using N = config::NotificationsConfig;
  static constexpr std::string_view kName = "NotificationsConfig";
  static constexpr auto fields =
      std::make_tuple(field("enabled", &N::enabled), field("channels", &N::channels),
                      field("email", &N::email, kOmitEmpty), field("last_notify", &N::last_notify, kOmitEmpty));
};
template struct common::TableReader<config::NotificationsConfig>;

namespace config {

const char* default_channel_type() { return "webhook"; }

NotificationsConfig NotificationsConfig::masked() const {
  NotificationsConfig copy = *this;
  for (auto& c : copy.channels) {
    if (!c.url.empty()) c.url = kSecretMask;
  }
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
