// The env-file routes of the dashboard: list, read, create, overwrite and delete the
// project's env files as text. A name is ".env" (the shared file) or what follows the
// project's prefix in a named file's name; only ASCII letters, digits, ".", "-" and "_"
// make a valid name, and no name may lead out of the env folder (a prefix that could is
// refused too).
//
// Env files hold secrets: a new file is created exclusively with mode 0600 (the env
// folder is made 0700), and an overwrite writes a temporary file and renames it over the
// old one, so a reader sees the whole old or the whole new content. The existence check
// and the change are separate steps; the exclusive create keeps two creators from both
// succeeding. Handlers do their work on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/json_extract.h"
#include "net/lenient_fields.h"

namespace admin {

inline constexpr std::string_view kSaved = "Saved.";

// The bodies of the create and write routes (`name` is ignored by the write route), each
// key read leniently.
struct EnvFileRequest {
  std::optional<std::string> name;
  std::optional<std::string> content;
};

// At least one character, each an ASCII letter or digit, ".", "-" or "_".
bool is_valid_name(std::string_view name);

// The plain success answer of the write route: 200 {"success": true, "message": "Saved."}.
net::Response op();

dashboard::CallFn<> api_envfiles;
dashboard::CallFn<> api_envfile_read;
dashboard::CallFn<net::JsonObject<EnvFileRequest>> api_envfile_create;
dashboard::CallFn<net::JsonObject<EnvFileRequest>> api_envfile_write;
dashboard::CallFn<> api_envfile_delete;

}  // namespace admin

template <>
struct common::Decoder<admin::EnvFileRequest> {
  static common::Result<admin::EnvFileRequest> decode(const common::Json& v, const Context& cx,
                                                      const std::string& path) {
    auto o = common::Object::open(v, "EnvFileRequest", cx, path);
    if (!o.ok()) return std::move(o).error();
    return admin::EnvFileRequest{net::lenient_field(*o, "name", net::string_or_none),
                                 net::lenient_field(*o, "content", net::string_or_none)};
  }
};
