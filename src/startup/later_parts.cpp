/*
 * Forwards pack checks to the release code and route building to the setup code, handing their
 * results back unchanged.
 */
#include "startup/later_parts.h"

#include <iostream>

#include "common/console.h"
#include "release/pack_verify.h"
#include "setup/server.h"

namespace startup {

int verify_pack(const std::filesystem::path& pack, std::ostream& out) {
  // The caller chooses only `out`; the second stream is always the process's standard error.
  return release::verify_pack_command(pack, out, std::cerr);
}

bool setup_wizard_available() { return true; }

common::Result<web::Handler> setup_routes(const std::filesystem::path& state_root, std::string token,
                                          std::function<void()> stop) {
  return setup::router(state_root, std::move(token), std::move(stop));
}

}  // namespace startup
