// The first-run setup wizard's application: its one route table, the router that serves
// it, and the routes of the page, the mode and the path check. The server loop that binds
// and drains it is start-up's (cli/setup_wizard.h).
//
// Nobody signs in to the wizard; instead the path check and the submission require the
// one-time token printed on the console, sent as "X-Setup-Token" and compared in constant
// time. Every request carries the wizard's JSON body limit. A path no route names, and a
// method a named path does not route, answer the 404 page; OPTIONS on a named path lists
// its methods. The built handler may serve from any number of threads.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"
#include "net/http_server.h"
#include "setup/state.h"

namespace setup {

inline constexpr std::string_view kTokenHeader = "X-Setup-Token";
inline constexpr std::string_view kBadToken =
    "The setup token is missing or wrong. Use the token printed on the server console.";
inline constexpr std::string_view kPathRequired = "Path required";

// A row whose gate is Gate::kTokenHolder needs the setup token; the others are open.
using SetupRoute = net::RouteRow<SetupState, SetupCaller>;

// The wizard's routes in registration order.
std::span<const SetupRoute> setup_table();

// The whole wizard over `root`, its `keys` and its `settings`, checking `token`; `stop` ends
// its server.
net::Handler router(std::filesystem::path root, std::shared_ptr<const secrets::Keys> keys,
                    std::shared_ptr<config::Settings> settings, std::string token, std::function<void()> stop);

// ?path= of the path check.
struct ValidatePathQuery {
  std::optional<std::string> path;
};

// The outcome of a path check; `detected` is written as null when no runtime is known.
struct ValidatePathOut {
  bool ok = true;
  std::string resolved;
  bool exists = false;
  bool has_package_json = false;  // key "hasPackageJson"
  std::optional<std::string> detected;
  // The folder's Playwright configs that name no json reporter (runs of them record
  // failures); key "configsWithoutJsonReporter".
  std::vector<std::string> configs_without_json_reporter;
};

// A path check without a path.
struct Refused {
  bool ok = false;
  std::string error;
};

// GET /api/mode: {"bun", "bun_in_container", "commit", "mode": "setup", "version"}.
SetupFn<> api_mode;
// GET /api/setup/validate-path?path=: where the path leads and what it holds; never writes.
SetupFn<> validate_path;

// The path check itself, relative paths against the current directory.
ValidatePathOut check_path(std::string_view trimmed_path);

}  // namespace setup

OMBRIX_TABLE_RECORD(setup::ValidatePathQuery);
