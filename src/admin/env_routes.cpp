/*
 * Serves the project's env files as text over HTTP. Each handler takes one reading of the env
 * settings, and those that address a file check the name against that reading before they build a
 * path from it. The changing routes then check the caller's right to the shared file and whether
 * the file exists, and only then touch the disk. Refusals of a change mostly use the {success,
 * message} form, while failed system calls become internal errors carrying the system's error
 * text.
 */
#include "admin/env_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "admin/admin_access.h"
#include "common/file_io.h"
#include "common/json_write.h"
#include "common/utf8.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/lenient_fields.h"
#include "net/refusal.h"
#include "runner/env_files.h"

namespace admin {
namespace {

namespace fs = std::filesystem;
using net::Response;

constexpr std::string_view kInvalidName = "Invalid name.";
constexpr std::string_view kInvalidCreateName = "Invalid name. Use letters, numbers, hyphens, underscores, dots.";
constexpr std::string_view kSwitchedOff = "This project has env files switched off.";
constexpr std::string_view kDefaultNeedsSuperAdmin = "Only a superAdmin can change the default .env file.";
constexpr std::string_view kCannotDeleteDefault = "Cannot delete default .env file.";
constexpr std::string_view kContentRequired = "Content required.";
constexpr std::string_view kFileNotFound = "File not found.";
// Differs from kFileNotFound by the missing full stop; the read route sends it as a plain error,
// not in the {success, message} form.
constexpr std::string_view kReadNotFound = "File not found";

Response answer(std::uint16_t status, bool success, std::string message) {
  return admin::simple(status, success, std::move(message));
}

// executor, admin and superAdmin.

// The project's env-file settings, read afresh.
struct EnvSettings {
  bool enabled = true;
  std::string pattern;
};
// Handlers call this once per request, so that the name check, the path and the message all use
// the same prefix even if the settings are saved meanwhile.
EnvSettings env_settings(config::Settings& store, const fs::path& project) {
  const auto settings = store.load_velmora(project).project_settings;
  return {settings.env_files_enabled(), settings.env_pattern};
}

// A valid name whose file stays inside the env folder under this prefix (a prefix put
// into the settings file by hand is not trusted either).
bool addressable(std::string_view name, std::string_view pattern) {
  // This already excludes path separators from the name, so what is left to check is the prefix
  // and the joined result.
  if (!is_valid_name(name)) return false;
  // The shared file takes no prefix, so it stays reachable even when the stored prefix is
  // unusable.
  if (name == runner::kSharedEnvFile) return true;
  const std::string file = std::string(pattern) + std::string(name);
  // The joined name is tested because dots add up: "." followed by "." gives "..", the parent
  // folder, though is_valid_name accepts each part.
  return !runner::env_pattern_problem(pattern) && file != "." && file != "..";
}

// The first checks of the write and delete routes: the switch, then the name.
std::optional<Response> switched_off_or_invalid(const EnvSettings& settings, std::string_view name) {
  // The switch comes first, so a bad name in a project with env files off gets 409, not 400.
  if (!settings.enabled) return answer(409, false, std::string(kSwitchedOff));
  if (!addressable(name, settings.pattern)) return answer(400, false, std::string(kInvalidName));
  return std::nullopt;
}

// The file name as messages show it: prefix ".env." and name "staging" give ".env.staging", while
// the shared file is shown bare.
std::string shown(std::string_view name, std::string_view pattern) {
  if (name == runner::kSharedEnvFile) return std::string(runner::kSharedEnvFile);
  return std::string(pattern) + std::string(name);
}

std::string os_error(int errnum) { return common::Error::errno_text(errnum); }

}  // namespace

bool is_valid_name(std::string_view name) {
  // The empty test is needed because all_of is true for an empty range. The ranges are spelled out
  // so that the result does not depend on the locale and bytes outside ASCII fail. "." and ".."
  // pass here; addressable deals with them.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

Response op() { return answer(200, true, std::string(kSaved)); }

net::Async<Response> api_envfiles(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  common::Json names = common::Json::array();
  const EnvSettings settings = env_settings(*state->settings, state->project_dir);
  // With env files switched off the answer is an empty array with status 200, not a refusal.
  if (settings.enabled) {
    for (auto& n : runner::list_env_files(state->project_dir, settings.pattern)) names.push_back(std::move(n));
  }
  co_return Response::json(200, common::compact(names));
}

net::Async<Response> api_envfile_read(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  // The checks below run on the decoded name, the same text the path is built from.
  auto decoded_name = call.params.decoded("name");
  if (!decoded_name) co_return decoded_name.error().to_response();
  const std::string name = std::move(decoded_name).value();
  const EnvSettings settings = env_settings(*state->settings, state->project_dir);
  if (!addressable(name, settings.pattern)) co_return net::Refusal::error(400, std::string(kInvalidName)).to_response();
  auto text = common::read_file(runner::env_file_path(state->project_dir, settings.pattern, name));
  // Content that is not valid UTF-8 cannot be put into a JSON string, so such a file is answered
  // like one that cannot be read.
  if (!text.ok() || !common::is_valid(*text)) {
    co_return net::Refusal::error(404, std::string(kReadNotFound)).to_response();
  }
  common::Json body = common::Json::object();
  body["content"] = std::move(text).value();
  body["name"] = name;
  co_return Response::json(200, common::compact(body));
}

net::Async<Response> api_envfile_create(dashboard::Call<net::JsonObject<EnvFileRequest>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  const EnvFileRequest req = std::move(call.body.value);
  const config::User& user = call.caller;
  const EnvSettings settings = env_settings(*state->settings, state->project_dir);
  if (!settings.enabled) co_return answer(409, false, std::string(kSwitchedOff));
  // A missing name and an invalid one are both answered with 200 and success false, where the
  // write and delete routes send 400.
  if (!req.name || !addressable(*req.name, settings.pattern)) {
    co_return answer(200, false, std::string(kInvalidCreateName));
  }
  const std::string& name = *req.name;
  // Only the shared file needs superAdmin here; the prefixed files carry no further role check in
  // this handler.
  if (name == runner::kSharedEnvFile && !admin::is_super_admin_role(user.role)) {
    co_return answer(403, false, std::string(kDefaultNeedsSuperAdmin));
  }
  const fs::path file = runner::env_file_path(state->project_dir, settings.pattern, name);
  const std::string exists_message = fmt::format("File {} already exists.", shown(name, settings.pattern));
  // symlink_status looks at the link itself, so a link whose target is gone also counts as a name
  // already taken.
  if (common::exists(file) || fs::is_symlink(fs::symlink_status(file))) co_return answer(200, false, exists_message);
  // The folder has to be there before the file can be created in it.
  if (auto made = runner::ensure_env_dir(state->project_dir); !made.ok()) {
    co_return net::Refusal::internal(made.error().to_string()).to_response();
  }
  common::WriteOptions options;
  options.mode = 0600;
  // Closes the gap after the existence check: a file that appears in between makes the write fail
  // with EEXIST, which gets the same answer as one found earlier.
  options.exclusive = true;
  options.no_follow = true;
  options.fsync = true;
  int errnum = 0;
  // Absent content creates an empty file. The error number is collected separately because EEXIST
  // must be told apart from real failures.
  if (auto written = common::write_file(file, req.content.value_or(std::string()), options, &errnum); !written.ok()) {
    if (errnum == EEXIST) co_return answer(200, false, exists_message);
    co_return net::Refusal::internal(os_error(errnum)).to_response();
  }
  co_return answer(200, true, fmt::format("Created {}.", shown(name, settings.pattern)));
}

net::Async<Response> api_envfile_write(dashboard::Call<net::JsonObject<EnvFileRequest>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto decoded_name = call.params.decoded("name");
  if (!decoded_name) co_return decoded_name.error().to_response();
  const std::string name = std::move(decoded_name).value();
  const EnvFileRequest req = std::move(call.body.value);
  const config::User& user = call.caller;
  const EnvSettings settings = env_settings(*state->settings, state->project_dir);
  if (auto refused = switched_off_or_invalid(settings, name)) co_return std::move(*refused);
  if (name == runner::kSharedEnvFile && !admin::is_super_admin_role(user.role)) {
    co_return answer(403, false, std::string(kDefaultNeedsSuperAdmin));
  }
  // Only absent content is refused; an empty string is accepted and empties the file.
  if (!req.content) co_return answer(400, false, std::string(kContentRequired));
  const fs::path file = runner::env_file_path(state->project_dir, settings.pattern, name);
  // An atomic write puts a new file in place whether or not an old one was there, so without this
  // check an unknown name would create a file.
  if (!common::exists(file)) co_return answer(404, false, std::string(kFileNotFound));
  common::WriteOptions options;
  options.mode = 0600;
  options.atomic = true;
  int errnum = 0;
  if (auto written = common::write_file(file, *req.content, options, &errnum); !written.ok()) {
    co_return net::Refusal::internal(os_error(errnum)).to_response();
  }
  co_return op();
}

net::Async<Response> api_envfile_delete(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto decoded_name = call.params.decoded("name");
  if (!decoded_name) co_return decoded_name.error().to_response();
  const std::string name = std::move(decoded_name).value();
  const EnvSettings settings = env_settings(*state->settings, state->project_dir);
  if (auto refused = switched_off_or_invalid(settings, name)) co_return std::move(*refused);
  // Holds for every role, superAdmin included.
  if (name == runner::kSharedEnvFile) co_return answer(403, false, std::string(kCannotDeleteDefault));
  const fs::path file = runner::env_file_path(state->project_dir, settings.pattern, name);
  if (!common::exists(file)) co_return answer(404, false, std::string(kFileNotFound));
  std::error_code ec;
  // fs::remove would delete an empty directory, so a directory is refused first. symlink_status
  // does not follow links, so a link to a directory is still removed as a link.
  if (fs::is_directory(fs::symlink_status(file))) {
    co_return net::Refusal::internal(os_error(EISDIR)).to_response();
  }
  // remove returns false with no error set when the file has already gone, for example through a
  // second delete request; ENOENT then supplies the text.
  if (!fs::remove(file, ec) || ec) co_return net::Refusal::internal(os_error(ec ? ec.value() : ENOENT)).to_response();
  // The prefix can be joined without shown, since the shared file was refused above.
  co_return answer(200, true, fmt::format("Deleted {}{}.", settings.pattern, name));
}

}  // namespace admin
