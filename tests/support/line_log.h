// Collects the lines a line callback receives (from any number of threads), in arrival
// order, for tests of streamed output.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "executor/executor.h"

namespace test_support {

struct LineLog {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu

  executor::LineFn fn() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  // The lines that are one of the given texts, in arrival order.
  std::vector<std::string> among(const std::vector<std::string>& texts) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (std::find(texts.begin(), texts.end(), l) != texts.end()) out.push_back(l);
    }
    return out;
  }
};

}  // namespace test_support
