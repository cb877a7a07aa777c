// The notification and metrics settings records as the settings files hold them: what
// reads, what fails and with which text, what is written back, and the masked copies.
#include "config/notifications_config.h"

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "common/json_write.h"
#include "config/grafana_config.h"

namespace {

// Parse errors and decode errors leave through the same Result. The empty last argument is the
// path of the root, so an error there carries no "at" part, as the "on" case below shows.
template <class T>
common::Result<T> read(std::string_view text) {
  auto v = common::parse(text);
  if (!v.ok()) return std::move(v).error();
  common::Context cx;
  // With this naming the expected texts give the kind of the offending value, such as "integer"
  // for a port of 70000, and not the value itself.
  cx.naming = common::Naming::kHideValues;
  return common::decode<T>(*v, cx, "");
}

// The record written back as compact JSON, or "error: " and the reader's text.
template <class T>
std::string round_trip(std::string_view text) {
  // The conversion to text is shared by both records below, so one table can hold successful
  // output and error messages side by side.
  auto r = read<T>(text);
  return r.ok() ? common::compact(to_json(*r)) : "error: " + r.error().to_string();
}

TEST(NotificationsConfig, ReadsWritesAndRefuses) {
  // Records read from an object or from an array that gives the fields by position.
  // ["a","odd","L"] fills id, type and label, and the rest take defaults. The length in an error
  // is the position of the first required field that is missing: ["a"] lacks label at index 2,
  // since type has a default, so the text says 2 and not 1. An empty user is written back, a null
  // password is not. Ports must be whole-number JSON values within 0 to 65535, so even 25.0 fails.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", R"({"enabled":false,"channels":[]})"},
      {"[]", R"({"enabled":false,"channels":[]})"},
      {R"({"email":{},"last_notify":null,"x":1})",
       R"({"enabled":false,"channels":[],"email":{"enabled":false,"host":"","port":587,"secure":false,"from":"","to":[]}})"},
      {R"({"email":{"user":"","password":null}})",
       R"({"enabled":false,"channels":[],"email":{"enabled":false,"host":"","port":587,"secure":false,"user":"","from":"","to":[]}})"},
      {R"({"channels":[["a","odd","L"]]})",
       R"({"enabled":false,"channels":[{"id":"a","type":"odd","label":"L","url":"","enabled":true}]})"},
      {R"({"channels":[{"id":"a","label":"L","extra":1}]})",
       R"({"enabled":false,"channels":[{"id":"a","type":"webhook","label":"L","url":"","enabled":true}]})"},
      {R"({"channels":[{"id":"a"}]})", "error: missing field `label` at /channels/0"},
      {R"({"channels":[{"label":"L"}]})", "error: missing field `id` at /channels/0"},
      {R"({"channels":[["a"]]})",
       "error: invalid length 2, expected struct WebhookChannel with 5 elements at /channels/0"},
      {R"({"channels":[[]]})",
       "error: invalid length 0, expected struct WebhookChannel with 5 elements at /channels/0"},
      {R"({"channels":[["a","t","l","u",true,6]]})",
       "error: invalid length 6, expected fewer elements in array at /channels/0"},
      {R"j({"last_notify":{"at":"t","ok":true,"channel":"1 channel(s)"}})j",
       "error: missing field `message` at /last_notify"},
      {R"({"email":{"port":70000}})", "error: invalid value: integer, expected u16 at /email/port"},
      {R"({"email":{"port":-1}})", "error: invalid value: integer, expected u16 at /email/port"},
      {R"({"email":{"port":25.0}})", "error: invalid type: floating point, expected u16 at /email/port"},
      {R"({"email":{"port":"25"}})", "error: invalid type: string, expected u16 at /email/port"},
      {R"("on")", "error: invalid type: string, expected struct NotificationsConfig"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(round_trip<config::NotificationsConfig>(in), out) << in;
}

TEST(NotificationsConfig, TheMaskedCopyHidesOnlyNonEmptySecrets) {
  // The second literal needs the j delimiter because "1 channel(s)" contains a parenthesis
  // followed by a quote, which would end a plain raw string. The record is dereferenced at once,
  // so this text has to be readable.
  auto cfg = *read<config::NotificationsConfig>(
      R"({"channels":[{"id":"a","label":"A","url":"$enc$1$2"},{"id":"b","label":"B"}],)"
      R"j("email":{"user":"u","password":""},"last_notify":{"at":"t","ok":true,"channel":"1 channel(s)","message":"m"}})j");
  auto masked = cfg.masked();
  EXPECT_EQ(masked.channels[0].url, "\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(masked.channels[1].url, "");
  // The password is present but empty; masking keeps it that way rather than suggesting that one
  // is stored.
  EXPECT_EQ(masked.email->password, "");
  // Masking is worked out from the current fields on each call, so the new password is hidden
  // although the earlier copy had none.
  cfg.email->password = "$enc$3$4";
  EXPECT_EQ(cfg.masked().email->password, "\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(cfg.masked().last_notify->message, "m");
  // The original channel still holds its stored text after three masked copies were made.
  EXPECT_EQ(cfg.channels[0].url, "$enc$1$2");
}

TEST(GrafanaConfig, ReadsWritesAndRefuses) {
  // Absent sections stay absent here, so {} is written back as {}, unlike the notification record
  // with its fixed enabled and channels keys. A null section counts as absent, but a null url
  // inside a section is refused. The token may be missing from the array form, while ["t"] fails
  // at index 1, where ok is required.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "{}"},
      {R"({"influxdb":{},"prometheus":null,"x":1})",
       R"({"influxdb":{"enabled":false,"url":"","org":"","bucket":"","token":""}})"},
      {R"({"influxdb":[true,"u","o","b"]})",
       R"({"influxdb":{"enabled":true,"url":"u","org":"o","bucket":"b","token":""}})"},
      {R"({"last_push":{"at":"t","ok":false,"message":null}})", R"({"last_push":{"at":"t","ok":false}})"},
      {R"({"influxdb":[true,"u","o","b","t",1]})",
       "error: invalid length 6, expected fewer elements in array at /influxdb"},
      {R"({"last_push":["t"]})",
       "error: invalid length 1, expected struct MetricsLastPush with 3 elements at /last_push"},
      {R"({"last_push":{"ok":true}})", "error: missing field `at` at /last_push"},
      {R"({"influxdb":{"enabled":"true"}})", "error: invalid type: string, expected a boolean at /influxdb/enabled"},
      {R"({"influxdb":{"url":null}})", "error: invalid type: null, expected a string at /influxdb/url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(round_trip<config::GrafanaConfig>(in), out) << in;
  // A section with nothing but a token is enough, as the other fields have defaults.
  auto g = *read<config::GrafanaConfig>(R"({"influxdb":{"token":"$enc$1$2"}})");
  EXPECT_EQ(g.masked().influxdb->token, "\u2022\u2022\u2022\u2022\u2022\u2022");
  g.influxdb->token.clear();
  EXPECT_EQ(g.masked().influxdb->token, "");
}

}  // namespace
