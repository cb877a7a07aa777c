// Answers kept for the stored state they were made from, so that a history route whose
// input has not changed hands out the same bytes without making them again.
//
// An entry is found by the report folder it was read from and a key text that names
// everything else the bytes depend on (the query as read, the storage's state text, the
// coding). A keeper holds at most `capacity` entries and drops them all at once when it is
// full: the routes ask for a few keys at a time, and a changed state never names an old
// entry again. Any thread; the bytes handed out stay valid for as long as they are held.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/guarded.h"

namespace analytics {

class KeptAnswers {
 public:
  explicit KeptAnswers(std::size_t capacity) : capacity_(capacity) {}

  // The bytes kept for (folder, key); null when there are none.
  std::shared_ptr<const std::string> find(const std::string& folder, const std::string& key) const;
  // Keeps `bytes` for (folder, key), replacing what was kept for it.
  void keep(const std::string& folder, const std::string& key, std::shared_ptr<const std::string> bytes);

 private:
  using Map = std::map<std::pair<std::string, std::string>, std::shared_ptr<const std::string>>;
  const std::size_t capacity_;
  common::Guarded<Map> kept_;
};

}  // namespace analytics
