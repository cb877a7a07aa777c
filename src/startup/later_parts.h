// The calls start-up makes into other pieces: the offline check of an evidence pack and the
// routes of the first-run setup wizard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"
#include "web/http_server.h"

namespace startup {

inline constexpr std::string_view kNotAvailable = "not available in this build";

// Checks an evidence pack (a ZIP file or an unpacked folder), writes its verdict to `out`
// and answers the exit status. Reads nothing of an instance.
int verify_pack(const std::filesystem::path& pack, std::ostream& out);

// Whether this build carries the first-run setup wizard; without it a fresh instance is
// served directly.
bool setup_wizard_available();

// The first-run setup wizard's routes over the state root. A request must carry the
// one-time `token` printed on the console; `stop` is called once setup has succeeded.
common::Result<web::Handler> setup_routes(const std::filesystem::path& state_root, std::string token,
                                          std::function<void()> stop);

}  // namespace startup
