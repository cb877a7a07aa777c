// POST /api/setup: the one write of the first-run setup wizard. It turns the wizard's form
// into the instance's first settings: one superAdmin with a local password, the projects
// (local folders, or repositories cloned into the instance's "checkouts" folder), the run
// storage kind and the sign-in mode; then it hands over so that the wizard ends.
//
// Setup never replaces accounts: once settings.json holds any user, a submission is
// refused before anything is done, and again under the settings write lock just before
// the save, so of two submissions at once only the first can save. Cloning, hashing and
// the file writes run on the blocking pool. A submission that fails after a clone removes
// the checkouts it made; the project settings documents it wrote stay.
//
// The git protocol policy decides which repository addresses are cloned (by default
// https:// and http:// ones); SSH addresses are refused first, since the instance key
// does not exist yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "net/json_extract.h"
#include "setup/state.h"

namespace setup {

struct AdminInput {
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct ProjectInput {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<common::Json> port;  // a number or a text
  std::optional<std::string> runtime;
  std::optional<std::string> package_manager;
  std::optional<std::string> git_url;
  std::optional<std::string> branch;
  std::optional<std::string> subdir;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct SetupBody {
  std::optional<std::vector<ProjectInput>> projects;
  std::optional<AdminInput> admin;
  std::optional<std::string> storage;
  std::optional<common::Json> auth_mode;
  std::optional<common::Json> oidc;
};

struct ProjectOut {
  std::string name;
  std::uint16_t port = 0;
};

struct SetupOk {
  bool success = true;
  std::vector<ProjectOut> projects;
};

// A refusal of the submission: the status and the message answered as {"error"}.
struct SetupRefusal {
  std::uint16_t status = 400;
  std::string message;
};

// The port a project asks for: a whole number 0..65535, or a text holding one (trimmed,
// an optional "+"); 0 for anything else.
std::uint16_t port_of(const std::optional<common::Json>& port);

// Clones `url` into the project's checkout folder under `root` and finds the test project
// in it; the folder, or the refusal (always 400). A failed clone or a clone without a test
// project leaves no folder behind.
common::Result<std::filesystem::path, SetupRefusal> clone_during_setup(
    const secrets::Keys& keys, const std::filesystem::path& root, std::string_view prefix, std::string_view name,
    std::string_view url, const std::optional<std::string>& branch, const std::optional<std::string>& subdir,
    const std::optional<std::string>& username, const std::optional<std::string>& password);

// Steps of the submission up to and including the save, blocking: the answer to send.
// Secrets it stores are sealed with `keys`; the settings are read and written through
// `settings`.
common::Result<SetupOk, SetupRefusal> submit(const secrets::Keys& keys, config::Settings& settings,
                                             const std::filesystem::path& root, SetupBody body);

// POST /api/setup.
SetupFn<net::JsonObject<SetupBody>> post_setup;

}  // namespace setup

OMBRIX_TABLE_RECORD(setup::AdminInput);
OMBRIX_TABLE_RECORD(setup::ProjectInput);
OMBRIX_TABLE_RECORD(setup::SetupBody);
