// Secret references: "vault://" MOUNT "/" PATH ["#" FIELD] ["?version=" N], the name of
// a secret in a KV version 2 engine of Vault or one served by the exec provider.
//
// A reference never leaves the data tree of its mount: a mount or path holding a "." or
// ".." segment, "?", "#", a backslash or a control character is refused by `parse`, and
// every segment is percent-encoded when a URL is built, so no reference can steer a
// request carrying the Vault token to another endpoint. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "common/json.h"

namespace secrets {

// The string members of a secret, by field name. Members of other JSON types are left
// out; nothing is converted to text.
using FieldMap = std::unordered_map<std::string, std::string>;
FieldMap string_members(const common::Json& object);

inline constexpr std::string_view kNeedsPrefix = "A vault reference must start with vault://";
inline constexpr std::string_view kNeedsMountAndPath =
    "A vault reference needs a mount and a path: vault://kv/team/app";

struct Reference {
  std::string mount;                   // never empty
  std::string path;                    // never empty; may hold further "/"
  std::optional<std::string> field;    // absent without "#" or when nothing follows it
  std::optional<std::string> version;  // normalised decimal text

  // Takes the text exactly as given (nothing trimmed, folded or decoded).
  static common::Result<Reference> parse(std::string_view text);

  // The address without its trailing "/"s, "/v1/", the mount, "/data/", the path and
  // "?version=N" when a version is named; mount and path percent-encoded segment by
  // segment. The field plays no part.
  std::string read_url(std::string_view addr) const;

  // "vault://" MOUNT "/" PATH: the secret's path without field or version.
  std::string path_reference() const { return "vault://" + mount + "/" + path; }
};

// The address with every trailing "/" removed, then "/v1/": the start of every URL of
// the Vault API.
std::string api_base(std::string_view addr);

// Percent-encodes each "/"-separated segment of a mount or path, keeping the slashes.
std::string encode_segments(std::string_view path);

}  // namespace secrets
