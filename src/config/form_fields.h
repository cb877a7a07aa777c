// The key lists of the settings sections that a dashboard form edits whole: one list serves
// the stored record (config/) and the form's input record (the routes of its area), so the
// two read the same keys in the same order. For the source files that declare one of their
// tables; each list names the members a record of that section must have.
#pragma once

#include <tuple>

#include "common/record_table.h"

namespace config {

// An InfluxDB push target: "enabled", "url", "org", "bucket", "token".
template <class Rec>
constexpr auto influxdb_fields() {
  return std::make_tuple(common::field("enabled", &Rec::enabled), common::field("url", &Rec::url),
                         common::field("org", &Rec::org), common::field("bucket", &Rec::bucket),
                         common::field("token", &Rec::token));
}

// The Prometheus page switch: "enabled".
template <class Rec>
constexpr auto prometheus_fields() {
  return std::make_tuple(common::field("enabled", &Rec::enabled));
}

// A webhook channel: "id", "type", "label", "url", "enabled"; `id_and_label` are the flags
// of "id" and "label" (kRequired in the stored record).
template <class Rec>
constexpr auto webhook_channel_fields(unsigned id_and_label) {
  return std::make_tuple(common::field("id", &Rec::id, id_and_label), common::field("type", &Rec::type),
                         common::field("label", &Rec::label, id_and_label), common::field("url", &Rec::url),
                         common::field("enabled", &Rec::enabled));
}

// The SMTP mail channel: "enabled", "host", "port", "secure", "user", "password", "from",
// "to"; `login` are the flags of "user" and "password" (kOmitEmpty in the stored record).
template <class Rec>
constexpr auto email_channel_fields(unsigned login) {
  return std::make_tuple(common::field("enabled", &Rec::enabled), common::field("host", &Rec::host),
                         common::field("port", &Rec::port), common::field("secure", &Rec::secure),
                         common::field("user", &Rec::user, login), common::field("password", &Rec::password, login),
                         common::field("from", &Rec::from), common::field("to", &Rec::to));
}

// The status map of a test-management export: "passed", "failed", "flaky", "skipped", the
// names the service gives each outcome, all required.
template <class Rec>
constexpr auto status_map_fields() {
  return std::make_tuple(common::field("passed", &Rec::passed, common::kRequired),
                         common::field("failed", &Rec::failed, common::kRequired),
                         common::field("flaky", &Rec::flaky, common::kRequired),
                         common::field("skipped", &Rec::skipped, common::kRequired));
}

}  // namespace config
