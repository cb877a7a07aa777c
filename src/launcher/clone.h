// Adding a project from a git repository (POST /api/launcher/projects/clone, superAdmins):
// the repository is cloned into the instance's "checkouts" folder, the test project found
// in it (its root or a given subfolder), registered through the create operation of
// launcher/projects.h (which starts its dashboard), and the repository recorded as the
// project's git remote.
//
// The git protocol policy decides which addresses are accepted (by default https://,
// http:// and SSH ones; an SSH clone uses the instance key). User information in
// an https address is never stored or logged: it is taken out of the address and, when no
// "password" was sent, used as the HTTPS credentials of this clone. Credentials are used
// for the clone alone. A failed clone, project search or create leaves no checkout of its
// own behind. The clone runs on the blocking pool without a time limit of its own and
// holds no lock; the create takes the settings lock for its own checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.h"
#include "launcher/launcher_state.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/json_extract.h"

namespace launcher {

struct CloneProjectRequest {
  std::string git_url;
  std::optional<std::string> name;    // absent or blank: derived from the address
  std::optional<std::string> branch;  // absent: the remote's default branch
  std::optional<std::string> subdir;
  std::optional<std::uint16_t> port;
  std::optional<std::string> runtime;  // absent: detected from the checkout
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// The project name an address stands for: trailing "/" dropped, the text after the last
// "/" or ":", trailing ".git" dropped repeatedly.
std::string derived_project_name(std::string_view address);

// The branch checked out in `folder`; none for a detached HEAD or when git fails. Blocks.
std::optional<std::string> read_current_branch(const std::filesystem::path& folder);

LauncherFn<net::JsonObject<CloneProjectRequest>> api_clone_project;

}  // namespace launcher

OMBRIX_TABLE_RECORD(launcher::CloneProjectRequest);
