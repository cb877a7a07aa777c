// Runs a short Python program (Debian's interpreter) with arguments and gives what it
// printed, so tests can check files with an independent implementation.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

inline std::string run_python(const std::string& program, const std::vector<std::string>& args) {
  TempDir dir;
  write_file(dir / "check.py", program);
  std::string cmd = "/usr/bin/python3 '" + (dir / "check.py").string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace test_support
