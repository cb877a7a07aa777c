/*
 * Turns the groups in an identity token into a role and a list of projects, and merges these with
 * what an account already has. extract_groups comes first, and its result feeds resolve_role and
 * resolve_projects. Group order decides the order of the projects but not the role, where rank
 * decides. The functions keep no state, and a missing map or claim gives a fallback or an empty
 * result, not an error.
 */
#include "signin/oidc_mapping.h"

#include <algorithm>

#include "common/js_trim.h"
#include "config/user.h"
#include "net/lenient_fields.h"

namespace signin {

Groups extract_groups(const common::Json& claims, const config::OidcConfig& config) {
  Groups groups;
  if (!config.role_claim || config.role_claim->empty() || !claims.is_object()) return groups;
  const auto it = claims.find(*config.role_claim);
  if (it == claims.end()) return groups;
  if (it->is_string()) {
    const std::string text = it->get<std::string>();
    std::string_view rest = text;
    while (true) {
      const auto comma = rest.find(',');
      // Splitting each piece again drops the empty ones: "dev, ops,,qa" gives dev, ops and qa,
      // because the piece between the two adjacent commas holds no word.
      for (std::string_view word : common::js_split_words(rest.substr(0, comma))) {
        groups.emplace_back(word);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (it->is_array()) {
    for (const auto& element : *it) groups.push_back(net::js_string(element));
  }
  return groups;
}

std::string resolve_role(const Groups& groups, const config::OidcConfig& config) {
  std::optional<std::string> chosen;
  if (config.role_map && !config.role_map->empty()) {
    for (const std::string& g : groups) {
      const auto it = config.role_map->find(g);
      // An unmapped group or an invalid role is passed over, so it can neither win nor keep the
      // default role from applying.
      if (it == config.role_map->end() || !config::is_valid_role(it->second)) continue;
      if (!chosen || config::role_rank(it->second) > config::role_rank(*chosen)) chosen = it->second;
    }
  }
  if (chosen) return *chosen;
  if (config.default_role && config::is_valid_role(*config.default_role)) return *config.default_role;
  return std::string(config::kRoleViewer);
}

std::vector<std::string> resolve_projects(const Groups& groups, const config::OidcConfig& config) {
  std::vector<std::string> out;
  if (!config.project_map) return out;
  for (const std::string& g : groups) {
    const auto it = config.project_map->find(g);
    if (it == config.project_map->end()) continue;
    // Two groups may map to the same project; the first one sets its place in the list.
    if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  }
  return out;
}

std::string higher_role(std::string_view current, std::string_view resolved) {
  return std::string(config::role_rank(resolved) > config::role_rank(current) ? resolved : current);
}

std::vector<std::string> union_projects(const std::vector<std::string>& current,
                                        const std::vector<std::string>& mapped) {
  std::vector<std::string> out = current;
  for (const std::string& p : mapped) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::map<std::string, std::string> sanitize_role_map(const std::map<std::string, std::string>& map) {
  std::map<std::string, std::string> out;
  for (const auto& [group, role] : map) {
    if (config::is_valid_role(role)) out.emplace(group, role);
  }
  return out;
}

}  // namespace signin
