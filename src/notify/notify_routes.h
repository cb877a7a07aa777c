// The notification administration routes of a dashboard: read, save and watch the
// project's notification settings (GET/PUT /api/admin/notifications/config, GET
// /api/admin/notifications/status), and try an unsaved form on every channel or on one
// (POST /api/admin/notifications/test, /test-channel). Admins and superAdmins only.
//
// Bodies are read strictly (JSON kinds checked, no conversion). A form sends stored
// secrets back as the mask; build_config resolves each mask to the stored value and
// encrypts every new secret. A save holds the project document's write lock from its load
// to its save, so it never undoes a change another writer made meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "config/notifications_config.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/json_extract.h"
#include "secrets/keystore.h"

namespace notify {

inline constexpr std::string_view kSaved = "Notification settings saved.";

struct ChannelInput {
  std::string id;
  std::string type;
  std::string label;
  std::optional<std::string> url;
  bool enabled = true;
};

struct EmailInput {
  bool enabled = false;
  std::string host;
  std::optional<std::uint16_t> port;
  bool secure = false;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string from;
  std::vector<std::string> to;
};

struct NotificationsInput {
  bool enabled = false;
  std::vector<ChannelInput> channels;
  std::optional<EmailInput> email;
};

struct ChannelQuery {
  std::optional<std::string> channel;
};

// The settings a form stands for, or the text that refuses it.
common::Result<config::NotificationsConfig, std::string> build_config(
    const secrets::Keys& keys, NotificationsInput input, const std::optional<config::NotificationsConfig>& stored);

dashboard::CallFn<> api_get_config;
dashboard::CallFn<net::JsonObject<NotificationsInput>> api_set_config;
dashboard::CallFn<> api_status;
dashboard::CallFn<net::JsonObject<NotificationsInput>> api_test;
dashboard::CallFn<net::JsonObject<NotificationsInput>> api_test_channel;

}  // namespace notify

OMBRIX_TABLE_RECORD(notify::ChannelInput);
OMBRIX_TABLE_RECORD(notify::EmailInput);
OMBRIX_TABLE_RECORD(notify::NotificationsInput);
OMBRIX_TABLE_RECORD(notify::ChannelQuery);
