/*
 * Looks up and stores shared byte strings in one map, reached only inside the guard's with call.
 */
#include "analytics/kept_answers.h"

namespace analytics {

std::shared_ptr<const std::string> KeptAnswers::find(const std::string& folder, const std::string& key) const {
  return kept_.with([&](const Map& kept) -> std::shared_ptr<const std::string> {
    const auto it = kept.find({folder, key});
    return it == kept.end() ? nullptr : it->second;
  });
}

void KeptAnswers::keep(const std::string& folder, const std::string& key, std::shared_ptr<const std::string> bytes) {
  kept_.with([&](Map& kept) {
    // Tested before the insert: at capacity 8, even replacing a key drops the other seven.
    if (kept.size() >= capacity_) kept.clear();
    kept.insert_or_assign({folder, key}, std::move(bytes));
  });
}

}  // namespace analytics
