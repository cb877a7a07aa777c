// The process-wide state root: the folder all instance state lives under. Set once by
// start-up (the first setter wins; later attempts change nothing) and read from any
// thread afterwards. Unset, it reads as nothing.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

namespace config {

class StateRoot {
 public:
  // True when this call set it; false when it was already set.
  bool set(const std::filesystem::path& root);
  std::optional<std::filesystem::path> get() const;
  bool is_set() const { return get().has_value(); }

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> root_;  // guarded by mu_; never changes once set
};

extern StateRoot STATE_ROOT;

}  // namespace config
