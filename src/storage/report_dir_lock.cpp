#include "storage/report_dir_lock.h"

#include <map>
#include <string>

namespace storage {
namespace {

// Components of a path without empty and "." parts, joined by "/".
std::string lock_key(const std::filesystem::path& dir) {
  std::string key;
  if (dir.is_absolute()) key.push_back('/');
  for (const auto& part : dir.relative_path()) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += s;
  }
  return key;
}

struct Locks {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<std::mutex>> by_dir;  // guarded by lock
};

}  // namespace

std::shared_ptr<std::mutex> report_dir_lock(const std::filesystem::path& dir) {
  static Locks* locks = new Locks();  // lives until the process ends
  std::lock_guard<std::mutex> hold(locks->lock);
  auto& slot = locks->by_dir[lock_key(dir)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace storage
