/*
 * Reads and writes the ReportPortal settings through one field table per record, and prepares a
 * copy that hides the token. The status map and the last push are nested records with tables of
 * their own, so reading the section covers them as well.
 */
#include "config/rp_config.h"

#include "common/record_shape.h"
#include "common/record_table.h"
#include "config/form_fields.h"

using common::field;
using common::kOmitEmpty;
using common::kRequired;

OMBRIX_FIELDS(config::RpStatusMap, config::status_map_fields<R>());
OMBRIX_TS_ANSWER(config::RpStatusMap, RpStatusMap);

OMBRIX_FIELDS(config::RpLastPush,
              std::make_tuple(field("at", &R::at, kRequired), field("launchId", &R::launch_id, kOmitEmpty),
                              field("ok", &R::ok, kRequired), field("pushed", &R::pushed),
                              field("message", &R::message, kOmitEmpty)));
OMBRIX_TS_ANSWER(config::RpLastPush, RpLastPush);

OMBRIX_FIELDS(config::ReportPortalConfig,
              std::make_tuple(field("enabled", &R::enabled), field("endpoint", &R::endpoint),
                              field("project", &R::project), field("token", &R::token),
                              field("launchName", &R::launch_name, kOmitEmpty), field("mode", &R::mode, kOmitEmpty),
                              field("statusMap", &R::status_map, kOmitEmpty),
                              field("last_push", &R::last_push, kOmitEmpty)));
OMBRIX_TS_ANSWER(config::ReportPortalConfig, ReportPortalConfig);

namespace config {

// Works on a copy, so the stored token is untouched. An empty token stays empty, which lets a
// reader tell "none set" from "set but hidden". The result is for display: saving it would replace
// the real token with the mask.
ReportPortalConfig ReportPortalConfig::masked() const {
  ReportPortalConfig copy = *this;
  if (!copy.token.empty()) copy.token = kSecretMask;
  return copy;
}

common::Json to_json(const RpStatusMap& m) { return common::write_fields(m); }
common::Json to_json(const RpLastPush& p) { return common::write_fields(p); }
common::Json to_json(const ReportPortalConfig& c) { return common::write_fields(c); }

common::Result<std::optional<ReportPortalConfig>> reportportal_section(const std::optional<common::Json>& section) {
  // A missing section and an explicit null both mean no settings. An empty object is different: no
  // top-level field is required, so it gives a present record with pushes off.
  if (!section || section->is_null()) return std::optional<ReportPortalConfig>();
  auto cfg = common::decode<ReportPortalConfig>(*section);
  if (!cfg.ok()) return std::move(cfg).error();
  return std::optional<ReportPortalConfig>(std::move(cfg).value());
}

}  // namespace config
