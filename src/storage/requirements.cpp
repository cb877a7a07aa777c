/*
 * Builds the requirement matrix from two test catalogs and writes its records as JSON.
 * requirement_matrix indexes both catalogs by test key, merges the keys with the recent entry
 * preferred, and puts a copy of the test under each requirement id its tags name. It then sorts
 * the tests of each requirement and derives the flaky flag and the verdict from them. The lookups
 * hold views and pointers into the caller's vectors, while the returned records own their texts.
 */
#include "storage/requirements.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "common/record_shape.h"
#include "common/record_table.h"
#include "report/record_schema.h"

OMBRIX_WRITTEN_FIELDS(storage::RequirementTest,
                      std::make_tuple(field("testKey", &R::testKey), field("file", &R::file),
                                      field("titlePath", &R::titlePath), field("project", &R::project),
                                      field("lastStatus", &R::lastStatus), field("lastRunId", &R::lastRunId),
                                      field("lastSeen", &R::lastSeen), field("knownLastSeen", &R::knownLastSeen)));
OMBRIX_TS_ANSWER(storage::RequirementTest, RequirementTest);

OMBRIX_WRITTEN_FIELDS(storage::Requirement,
                      std::make_tuple(field("id", &R::id), field("status", &R::status), field("flaky", &R::flaky),
                                      field("tests", &R::tests, 0, ByTable{})));
OMBRIX_TS_ANSWER(storage::Requirement, Requirement);

namespace storage {
namespace {

// Drops one leading "@" at most, so "@REQ-1" and "REQ-1" give the same id. The result views the
// argument's characters and must not outlive them.
std::string_view without_at(std::string_view text) {
  if (!text.empty() && text.front() == '@') text.remove_prefix(1);
  return text;
}

using Index = std::unordered_map<std::string_view, const storage::CatalogEntry*>;

// Keys and values point into `entries`: the vector must stay alive and unchanged while the index
// is in use.
Index index_of(const std::vector<storage::CatalogEntry>& entries) {
  Index index;
  for (const auto& e : entries) index[e.testKey] = &e;  // a later entry wins
  return index;
}

}  // namespace

std::string requirement_status(const std::vector<RequirementTest>& tests) {
  if (tests.empty()) return std::string(kMet);
  bool all_passing = true;
  for (const auto& t : tests) {
    if (t.lastStatus == "unexpected") return std::string(kNotMet);
    // An absent status differs from both texts, so a test without a recent result blocks "met".
    // The loop still goes on, because a later "unexpected" outranks it: absent, then "unexpected",
    // gives "not_met".
    if (t.lastStatus != "expected" && t.lastStatus != "flaky") all_passing = false;
  }
  return std::string(all_passing ? kMet : kNotVerified);
}

std::vector<Requirement> requirement_matrix(const std::vector<std::string>& prefixes,
                                            const std::vector<storage::CatalogEntry>& known,
                                            const std::vector<storage::CatalogEntry>& recent) {
  const Index recent_by_key = index_of(recent);
  const Index known_by_key = index_of(known);
  // Ordered by key, so the order in which tests are added below does not depend on hashing.
  std::map<std::string_view, const storage::CatalogEntry*> tests;  // key -> kept entry
  for (const auto& [key, entry] : recent_by_key) tests.emplace(key, entry);
  for (const auto& [key, entry] : known_by_key) tests.emplace(key, entry);  // only new keys

  std::map<std::string, Requirement> by_id;
  for (const auto& [key, kept] : tests) {
    std::set<std::string> ids;
    std::vector<std::string> ordered;
    for (const auto& tag : kept->tags) {
      const std::string_view t = without_at(tag);
      for (const auto& prefix : prefixes) {
        const std::string_view p = without_at(prefix);
        // An empty prefix, or "@" alone, would match every tag.
        if (p.empty() || !t.starts_with(p)) continue;
        // The id is the whole tag without its "@", not the prefix. A test tagged both "@REQ-1" and
        // "REQ-1" is listed once.
        if (ids.insert(std::string(t)).second) ordered.emplace_back(t);
        break;
      }
    }
    const auto recent_it = recent_by_key.find(key);
    const auto known_it = known_by_key.find(key);
    for (const auto& id : ordered) {
      RequirementTest rt;
      rt.testKey = kept->testKey;
      rt.file = kept->file;
      rt.titlePath = kept->titlePath;
      rt.project = kept->project;
      // A test found only in the known catalog keeps its three last values absent, which
      // requirement_status counts as not verified.
      if (recent_it != recent_by_key.end()) {
        rt.lastStatus = recent_it->second->lastStatus;
        rt.lastRunId = recent_it->second->lastRunId;
        rt.lastSeen = recent_it->second->lastSeen;
      }
      // A key missing from the known catalog came from the recent one, so `kept` is then the
      // recent entry.
      rt.knownLastSeen = known_it != known_by_key.end() ? known_it->second->lastSeen : kept->lastSeen;
      Requirement& r = by_id[id];
      r.id = id;
      r.tests.push_back(std::move(rt));
    }
  }
  std::vector<Requirement> out;
  out.reserve(by_id.size());
  for (auto& [id, r] : by_id) {
    // Tests equal in all three fields stay in test key order, which keeps the result repeatable.
    std::stable_sort(r.tests.begin(), r.tests.end(), [](const RequirementTest& a, const RequirementTest& b) {
      return std::tie(a.file, a.titlePath, a.project) < std::tie(b.file, b.titlePath, b.project);
    });
    r.flaky =
        std::any_of(r.tests.begin(), r.tests.end(), [](const RequirementTest& t) { return t.lastStatus == "flaky"; });
    r.status = requirement_status(r.tests);
    out.push_back(std::move(r));
  }
  return out;
}

common::Json to_json(const RequirementTest& t) { return common::write_fields(t); }

common::Json to_json(const Requirement& r) { return common::write_fields(r); }

common::SortedJson to_sorted_json(const Requirement& r) { return common::sorted_copy(to_json(r)); }

void write_sorted(report::JsonOut& w, const Requirement& r) { report::write_sorted_record(w, r); }

}  // namespace storage
