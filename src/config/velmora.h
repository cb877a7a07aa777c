// One project's settings document (`velmora.json`): project options, workflows,
// schedules, the notification settings, and the settings of three integrations (git,
// Xray, ReportPortal), which their own modules read and change and this document carries
// through whole as JSON objects, checked against their records (config/git_config.h,
// config/xray_config.h, config/rp_config.h) when read.
//
// Reading: absent keys take the defaults (a fresh ProjectSettings, empty lists, no
// integrations); null is none only for the integrations; any error inside a nested record
// fails the whole document. Writing: the three first keys always, each integration only
// when present. Schedules are always written with all seven keys, none as null. Plain
// values; copies share nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "config/notifications_config.h"
#include "config/project_settings.h"
#include "config/workflow.h"

namespace config {

struct Schedule {
  std::string id;
  std::optional<std::string> workflow;
  std::optional<std::string> env;
  std::string time;  // local "HH:MM"; not checked here
  std::string mode;  // "once", "daily", "hourly"; not checked here
  bool enabled = false;
  std::optional<std::string> last_run;
};

struct Velmora {
  ProjectSettings project_settings;
  std::vector<Workflow> workflows;
  std::vector<Schedule> schedules;
  std::optional<common::Json> git;
  std::optional<common::Json> xray;
  std::optional<NotificationsConfig> notifications;
  std::optional<common::Json> reportportal;

  // Never stored: set by the loader when this stands in for a `velmora.json` that could not
  // be read and was set aside; the saver refuses such a document.
  bool unreadable = false;

  // The first workflow with this id; null when there is none. Valid while `workflows` is
  // not changed.
  const Workflow* find_workflow(std::string_view id) const;
  Workflow* find_workflow(std::string_view id);
  // The first workflow whose id or whose name is `text`; null when there is none.
  const Workflow* find_workflow_by_id_or_name(std::string_view text) const;
  Workflow* find_workflow_by_id_or_name(std::string_view text);
};

common::Json to_json(const Schedule& s);
common::Json to_json(const std::vector<Schedule>& schedules);
common::Json to_json(const Velmora& v);

}  // namespace config

OMBRIX_TABLE_RECORD(config::Schedule);
OMBRIX_TABLE_RECORD(config::Velmora);
