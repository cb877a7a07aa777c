// A project's notification settings: the "notifications" entry of `velmora.json`, with its
// webhook channels, the SMTP mail channel and the outcome of the latest notification.
//
// The channel URLs and the mail password are carried in their stored form (the "$enc$"
// text of secrets::encrypt_secret, or plain text written by hand): reading never decrypts
// and writing never encrypts. Reading follows the settings-record rules (exact keys,
// unknown keys skipped, null only where a key is optional, a record also given as an
// array of its values in key order); any failure fails the whole document. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record.h"

namespace config {

// The "type" of a channel stored without one.
const char* default_channel_type();

struct WebhookChannel {
  std::string id;
  std::string type = default_channel_type();  // "slack", "teams", anything else: generic
  std::string label;
  std::string url;  // stored form; empty: the channel is left out of deliveries
  bool enabled = true;
};

struct EmailChannel {
  bool enabled = false;
  std::string host;
  std::uint16_t port = 587;
  bool secure = false;                  // TLS from the first byte
  std::optional<std::string> user;      // empty or absent: no login
  std::optional<std::string> password;  // stored form
  std::string from;
  std::vector<std::string> to;
};

struct NotifyLast {
  std::string at;  // RFC 3339, UTC
  bool ok = false;
  std::string channel;  // "N channel(s)"
  std::string message;
};

struct NotificationsConfig {
  bool enabled = false;
  std::vector<WebhookChannel> channels;
  std::optional<EmailChannel> email;
  std::optional<NotifyLast> last_notify;

  // A copy for replies: every non-empty channel URL and a non-empty mail password become
  // the six-bullet mask; everything else is copied as it is.
  NotificationsConfig masked() const;
};

common::Json to_json(const WebhookChannel& v);
common::Json to_json(const EmailChannel& v);
common::Json to_json(const NotifyLast& v);
common::Json to_json(const NotificationsConfig& v);

}  // namespace config

OMBRIX_TABLE_RECORD(config::WebhookChannel);
OMBRIX_TABLE_RECORD(config::EmailChannel);
OMBRIX_TABLE_RECORD(config::NotifyLast);
OMBRIX_TABLE_RECORD(config::NotificationsConfig);
