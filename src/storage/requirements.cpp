#include "storage/requirements.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace requirements {
namespace {

std::string_view without_at(std::string_view text) {
  if (!text.empty() && text.front() == '@') text.remove_prefix(1);
  return text;
}

// The entries by test key; a key listed twice keeps its later entry.
std::unordered_map<std::string_view, const catalog::CatalogEntry*> by_key(
    const std::vector<catalog::CatalogEntry>& entries) {
  std::unordered_map<std::string_view, const catalog::CatalogEntry*> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out[e.testKey] = &e;
  return out;
}

}  // namespace

std::string requirement_status(const std::vector<RequirementTest>& tests) {
  bool all_pass = true;
  for (const auto& t : tests) {
    if (t.lastStatus == "unexpected") return std::string(kNotMet);
    if (t.lastStatus != "expected" && t.lastStatus != "flaky") all_pass = false;
  }
  return std::string(all_pass ? kMet : kNotVerified);
}

std::vector<Requirement> requirement_matrix(const std::vector<std::string>& prefixes,
                                            const std::vector<catalog::CatalogEntry>& known,
                                            const std::vector<catalog::CatalogEntry>& recent) {
  std::vector<std::string_view> usable;
  for (const auto& p : prefixes) {
    const std::string_view bare = without_at(p);
    if (!bare.empty()) usable.push_back(bare);
  }
  if (usable.empty()) return {};
  const auto recent_by_key = by_key(recent);
  const auto known_by_key = by_key(known);
  // Key order; the recent entry supplies a test's fields when there is one.
  std::map<std::string_view, const catalog::CatalogEntry*> tests;
  for (const auto& [key, entry] : recent_by_key) tests[key] = entry;
  for (const auto& [key, entry] : known_by_key) tests.emplace(key, entry);

  std::map<std::string, std::vector<RequirementTest>> by_id;
  for (const auto& [key, kept] : tests) {
    std::vector<std::string_view> ids;
    for (const auto& tag : kept->tags) {
      const std::string_view bare = without_at(tag);
      const bool named = std::any_of(usable.begin(), usable.end(),
                                     [&](std::string_view p) { return bare.starts_with(p); });
      if (named && std::find(ids.begin(), ids.end(), bare) == ids.end()) ids.push_back(bare);
    }
    if (ids.empty()) continue;
    RequirementTest t{kept->testKey, kept->file, kept->titlePath, kept->project, {}, {}, {}, {}};
    if (const auto r = recent_by_key.find(key); r != recent_by_key.end()) {
      t.lastStatus = r->second->lastStatus;
      t.lastRunId = r->second->lastRunId;
      t.lastSeen = r->second->lastSeen;
    }
    const auto k = known_by_key.find(key);
    t.knownLastSeen = (k != known_by_key.end() ? k->second : kept)->lastSeen;
    for (const auto id : ids) by_id[std::string(id)].push_back(t);
  }

  std::vector<Requirement> out;
  out.reserve(by_id.size());
  for (auto& [id, list] : by_id) {
    std::stable_sort(list.begin(), list.end(), [](const RequirementTest& a, const RequirementTest& b) {
      return std::tie(a.file, a.titlePath, a.project) < std::tie(b.file, b.titlePath, b.project);
    });
    Requirement r;
    r.id = id;
    r.flaky = std::any_of(list.begin(), list.end(),
                          [](const RequirementTest& t) { return t.lastStatus == "flaky"; });
    r.status = requirement_status(list);
    r.tests = std::move(list);
    out.push_back(std::move(r));
  }
  return out;
}

common::Json to_ordered_json(const Requirement& requirement) {
  common::Json tests = common::Json::array();
  for (const auto& t : requirement.tests) {
    common::Json j;
    j["testKey"] = t.testKey;
    j["file"] = t.file;
    j["titlePath"] = t.titlePath;
    j["project"] = t.project;
    j["lastStatus"] = common::text_or_null(t.lastStatus);
    j["lastRunId"] = common::text_or_null(t.lastRunId);
    j["lastSeen"] = common::text_or_null(t.lastSeen);
    j["knownLastSeen"] = t.knownLastSeen;
    tests.push_back(std::move(j));
  }
  common::Json j;
  j["id"] = requirement.id;
  j["status"] = requirement.status;
  j["flaky"] = requirement.flaky;
  j["tests"] = std::move(tests);
  return j;
}

}  // namespace requirements
