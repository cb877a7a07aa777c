// The environment every child of the server starts with.
//
// Children inherit the server's environment, less the variables that carry the server's
// own credentials: the Vault settings and logins (`OMBRIX_VAULT_*`, `VAULT_TOKEN`,
// `VAULT_SECRET_ID`, `VAULT_ROLE_ID`, and the same names under the older `TRV_` and
// `TREVANE_` prefixes) and any other variable of those prefixes whose name says it holds a
// credential (a token, secret, password, credential or private or API key). Test code is
// pulled from git and runs as the server's user; it must not read the server's keys out of
// its own environment. Pairs that a command sets itself are added afterwards and are never
// filtered: a caller that hands a child a credential does so on purpose.
//
// `executor::Command::spawn` builds every child's environment here, so no other start
// routine may assemble one. Pure apart from reading the process environment; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace executor {

// True for a variable of the server that no child may inherit (see above). Names are
// compared exactly: the server reads these names in upper case only.
bool is_server_credential(std::string_view name);

// "KEY=value" entries: the inherited environment without the server's credentials and
// without the keys of `added`, then each pair of `added` in order.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added);

}  // namespace executor
