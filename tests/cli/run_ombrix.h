// Running the built executable as a user would, for the tests of start-up and its modes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "net/http_test_support.h"
#include "support/build_paths.h"

namespace test_support {

namespace startup_detail {
inline std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace startup_detail

// Runs the executable in `cwd` with both outputs captured together and the OMBRIX_ and
// TRV_ variables of the test's environment removed; `input` is its standard input.
inline CommandResult ombrix(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}, const std::string& input = "") {
  using startup_detail::quoted;
  std::string line = "cd " + quoted(cwd.string()) +
                     " && for v in $(env | sed -n 's/^\\(\\(OMBRIX\\|TRV\\)_[A-Z_]*\\)=.*/\\1/p'); do unset $v; done; ";
  line += "printf '%s' " + quoted(input) + " | env";
  for (const auto& e : env) line += " " + quoted(e);
  line += " " + quoted(test_support::kOmbrixBinary);
  for (const auto& a : args) line += " " + quoted(a);
  line += " 2>&1";
  return run_command({"/bin/sh", "-c", line});
}

}  // namespace test_support
