// The launcher's project administration: the project cards of the signed-in user (with
// whether each enabled project's dashboard answers), the list of project names for
// administrators, creating a project (registered in settings.json, its project settings
// prepared, its dashboard started in this process at once) and editing a registration
// (name, folder, port, on or off; read by the next start of the program).
//
// Bodies are read strictly before the session is checked. Every change of the projects
// list is a read-modify-write under config::Settings::config_write(), done on the blocking pool; a
// check that fails writes nothing. A rename moves the project's run history to the folder
// of its new name under the same lock (and back when the save fails). A created
// project's dashboard is a detached task that runs until the process ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.h"
#include "config/settings.h"
#include "launcher/launcher_state.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/json_extract.h"

namespace launcher {

inline constexpr std::string_view kNameRule = "Name must be 1\u201364 chars (letters, digits, space, . _ -).";
inline constexpr std::string_view kPathRequired = "Path is required.";

// One project card.
struct ProjectStatus {
  std::string name;
  std::uint16_t port = 0;
  std::string path;
  bool online = false;  // the dashboard port answered (never probed when disabled)
  bool enabled = true;
  std::string runtime;  // "node" when the entry has none
};

struct CreateProjectRequest {
  std::string name;
  std::string path;
  std::optional<std::uint16_t> port;   // none: the first free port above the launcher's
  std::optional<std::string> runtime;  // none: "node"
};

// Every key optional; an absent or null key keeps the stored value.
struct UpdateProjectRequest {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::uint16_t> port;
  std::optional<bool> enabled;
};

struct UpdateProjectResponse {
  std::string name;
  std::uint16_t port = 0;
  std::string path;
  bool enabled = true;
  bool requires_restart = false;
};

common::Json to_json(const ProjectStatus& s);
common::Json to_json(const UpdateProjectResponse& r);

// 1 to 64 bytes of UTF-8, each character a Unicode letter or digit, " ", ".", "_" or "-".
bool name_is_valid(std::string_view name);

// Whether something accepts a TCP connection on 127.0.0.1:port within 400 ms; the
// connection is closed at once, nothing is sent. Blocks its caller up to that long.
bool probe_port(std::uint16_t port);

// GET /api/launcher/projects: the cards the caller may see (every project for a
// superAdmin, else those named in the account's project list), in settings order.
LauncherFn<> api_projects;
// GET /api/launcher/projects-list: every project name, for admins and superAdmins.
LauncherFn<> api_projects_list;

// POST /api/launcher/projects: reads the body, then runs the create operation below.
LauncherFn<net::JsonObject<CreateProjectRequest>> api_create_project;
// The create operation for a decoded body, for a caller the row's gate admitted: 201 with
// the new project's card once it is registered and its dashboard task spawned; otherwise
// the refusal, with nothing registered. Blocking.
net::Response create_project(StatePtr state, const CreateProjectRequest& body);

// PUT /api/launcher/projects/{name}, and the same for the project named "clone" (whose
// path is the clone route's).
LauncherFn<net::JsonObject<UpdateProjectRequest>> api_update_project;
LauncherFn<net::JsonObject<UpdateProjectRequest>> api_update_project_clone;

}  // namespace launcher

OMBRIX_TABLE_RECORD(launcher::CreateProjectRequest);
OMBRIX_TABLE_RECORD(launcher::UpdateProjectRequest);
