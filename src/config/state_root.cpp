/*
 * Holds the process's state root behind one mutex, so a reader copies either nothing or a whole
 * path.
 */
#include "config/state_root.h"

namespace config {

StateRoot STATE_ROOT;

bool StateRoot::set(const std::filesystem::path& root) {
  std::lock_guard lock(mu_);
  if (root_) return false;
  root_ = root;
  return true;
}

std::optional<std::filesystem::path> StateRoot::get() const {
  std::lock_guard lock(mu_);
  return root_;
}

}  // namespace config
