/*
 * Makes one pass over `environ`, copying an entry unless its key is a server credential or is
 * among the caller's pairs, and then appends those pairs. The credential test thus sees inherited
 * names only.
 */
#include "executor/child_env.h"

extern char** environ;

namespace executor {
namespace {

// The server's own prefix and the two it was known by before.
constexpr std::string_view kOwnPrefixes[] = {"OMBRIX_", "TRV_", "TREVANE_"};
constexpr std::string_view kVaultLogins[] = {"VAULT_TOKEN", "VAULT_SECRET_ID", "VAULT_ROLE_ID"};
constexpr std::string_view kCredentialWords[] = {"TOKEN",      "SECRET",  "PASSWORD", "PASSWD",
                                                 "CREDENTIAL", "API_KEY", "APIKEY",   "PRIVATE_KEY"};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

bool is_server_credential(std::string_view name) {
  for (const auto login : kVaultLogins) {
    if (name == login) return true;
  }
  // A credential word counts anywhere after the prefix: TRV_DB_PASSWORD_FILE leaves
  // DB_PASSWORD_FILE, which contains PASSWORD, so it is withheld. VAULT_ counts only directly
  // after the prefix, and MY_TOKEN, having no listed prefix, passes.
  for (const auto prefix : kOwnPrefixes) {
    if (!starts_with(name, prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    if (starts_with(rest, "VAULT_")) return true;
    for (const auto word : kCredentialWords) {
      if (rest.find(word) != std::string_view::npos) return true;
    }
  }
  return false;
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without '=' is its own key: find gives npos, and substr then takes the whole text.
    const std::string_view key = entry.substr(0, entry.find('='));
    if (is_server_credential(key)) continue;
    bool replaced = false;
    for (const auto& [k, v] : added) {
      if (k == key) {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : added) out.push_back(k + "=" + v);
  return out;
}

}  // namespace executor
