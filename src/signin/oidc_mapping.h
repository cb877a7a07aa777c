// SSO role and project mapping: the user's groups from the verified identity-token claims
// (the claim named by "roleClaim"), the role and projects they map to through "roleMap",
// "defaultRole" and "projectMap", how they combine with an existing account, and the
// cleaning of a role map before it is saved. Names compare exactly, byte for byte.
// Pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "config/runner_config.h"

namespace signin {

using Groups = std::vector<std::string>;

// A text claim is split at commas and JavaScript white space (empty pieces dropped); a
// list gives one group per element as JavaScript's String() writes it; anything else, or
// no "roleClaim", gives no groups.
Groups extract_groups(const common::Json& claims, const config::OidcConfig& config);
// The highest valid role the groups map to; else a valid "defaultRole"; else "viewer".
std::string resolve_role(const Groups& groups, const config::OidcConfig& config);
// The mapped projects in group order without repeats; empty without "projectMap".
std::vector<std::string> resolve_projects(const Groups& groups, const config::OidcConfig& config);
// The resolved role when it ranks strictly higher than the current one, else the current.
std::string higher_role(std::string_view current, std::string_view resolved);
// The current list, then each mapped entry the result does not hold yet.
std::vector<std::string> union_projects(const std::vector<std::string>& current,
                                        const std::vector<std::string>& mapped);
// The entries whose value is one of the four role names.
std::map<std::string, std::string> sanitize_role_map(const std::map<std::string, std::string>& map);

}  // namespace signin
