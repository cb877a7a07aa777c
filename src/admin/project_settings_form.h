// The project settings form of the dashboard: read and replace the project's options
// (`ProjectSettings`) and list the instance's project names.
//
// A save replaces the whole record: each option the body does not carry, or carries with
// a JSON type that does not read, falls back to its form value; only `runtime` keeps its
// stored value. The rest of the settings document is written back as loaded, under the
// document's write lock. An env-file prefix that could lead out of the env folder is
// refused. Handlers do their work on the blocking pool.
#pragma once

#include <memory>
#include <string_view>

#include "admin/admin_access.h"
#include "common/json.h"
#include "config/project_settings.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/json_extract.h"

namespace admin {

inline constexpr std::string_view kProjectSettingsSaved = "Project settings saved.";

// The body of POST /api/admin/project-settings: the raw value of each of the form's keys
// (keys it does not name, `runtime` among them, are ignored).
using ProjectSettingsInput = RawObject;

// A new record from the form's keys; `runtime` is left at its fresh default.
config::ProjectSettings read_project_settings(const ProjectSettingsInput& input);

dashboard::CallFn<> api_get_project_settings;
dashboard::CallFn<net::JsonObject<ProjectSettingsInput>> api_set_project_settings;
dashboard::CallFn<> api_projects_list;

}  // namespace admin
