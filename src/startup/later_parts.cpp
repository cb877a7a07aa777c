#include "startup/later_parts.h"

#include <iostream>

#include "common/console.h"
#include "release/pack_verify.h"

namespace startup {

int verify_pack(const std::filesystem::path& pack, std::ostream& out) {
  return release::verify_pack_command(pack, out, std::cerr);
}

bool setup_wizard_available() { return false; }

common::Result<web::Handler> setup_routes(const std::filesystem::path&, std::string, std::function<void()>) {
  return common::Error("the first-run setup wizard is " + std::string(kNotAvailable));
}

}  // namespace startup
