// The git settings routes of a dashboard: read, save and try a project's git settings
// (GET and PUT /api/admin/git/config, POST /api/admin/git/test) and give the project a new
// SSH deploy key (POST /api/admin/git/generate-ssh).
//
// The save and the test read one body, GitConfigInput, judged by one rule. Neither takes
// key material or credentials from the body into the settings: an SSH key comes only from
// the key route, HTTPS credentials come with each request or from the caller's remembered
// one. Replies show the masked settings. Handlers do their work on the blocking pool;
// each read-modify-write of the project settings holds the document's write lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "git/ssh_keys.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/json_extract.h"

namespace project_repo {

inline constexpr std::string_view kGenerateKeyFirst = "Generate an SSH key first, then save.";
inline constexpr std::string_view kSettingsSaved = "Git settings saved.";

struct GitConfigInput {
  bool enabled = false;
  std::string remote;  // empty when absent or not text
  std::string branch;
  std::optional<std::string> method;  // "auth"."method" when both are there as object and text
  std::optional<bool> allow_remember_credentials;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct JudgedInput {
  std::string remote;  // trimmed
  std::string branch;  // trimmed
  bool https = true;
};

// The judged input, or the message that refuses it.
std::variant<JudgedInput, std::string> judge_git_input(const GitConfigInput& input);

dashboard::CallFn<> api_git_config;
dashboard::CallFn<net::JsonObject<GitConfigInput>> api_git_set_config;
dashboard::CallFn<net::JsonObject<GitConfigInput>> api_git_test;

using KeyGenerator = std::function<common::Result<::git::KeyPair>(std::string_view comment)>;
// The key route's steps with any key generator (the route passes git::generate_ssh_keypair),
// for a caller its row admitted.
net::Response generate_ssh_key(dashboard::AppState& state, const KeyGenerator& generate);
dashboard::CallFn<> api_git_generate_ssh;

}  // namespace project_repo

template <>
struct common::Decoder<project_repo::GitConfigInput> {
  static common::Result<project_repo::GitConfigInput> decode(const common::Json& v, const common::Context& cx,
                                                             const std::string& path);
};
