/*
 * Folds per-test rows into one accumulator per test key, then turns the accumulators into sorted
 * entries. Both add overloads meet in the view version, which counts the status and keeps the
 * newest row, the earliest timestamp and the workflow names. finish moves those out, derives the
 * tags and pass rate, and empties the map. Other builders can reuse the rate, tag and sorting
 * helpers to get entries of the same form.
 */
#include "storage/catalog.h"

#include <algorithm>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "report/tally_fields.h"
#include "report/text_clean.h"

// The order here is the key order of the JSON: six keys, then the counts from Tally's own table,
// then six more.
OMBRIX_WRITTEN_FIELDS(
    storage::CatalogEntry,
    std::tuple_cat(std::make_tuple(field("testKey", &R::testKey), field("file", &R::file),
                                   field("titlePath", &R::titlePath), field("project", &R::project),
                                   field("tags", &R::tags), field("runs", &R::runs)),
                   common::Table<report::Tally>::fields,
                   std::make_tuple(field("passRate", &R::passRate), field("lastStatus", &R::lastStatus),
                                   field("lastRunId", &R::lastRunId), field("lastSeen", &R::lastSeen),
                                   field("firstSeen", &R::firstSeen), field("workflows", &R::workflows))));
OMBRIX_TS_ANSWER(storage::CatalogEntry, CatalogTest);

namespace storage {
namespace {

// True when `row` should replace `latest` as the test's newest row.
bool is_later(const CatalogRowView& row, const CatalogRow& latest) {
  // Timestamps compare as text, so they follow time only while all rows use one format.
  if (row.timestamp != latest.timestamp) return row.timestamp > latest.timestamp;
  if (row.run_id != latest.run_id) return row.run_id > latest.run_id;
  // Reversed on purpose: within one run, idx 3 replaces idx 7. An identical position replaces
  // nothing.
  return row.idx < latest.idx;
}

// Copies every text, because the views are valid only during the add call.
void assign(CatalogRow& to, const CatalogRowView& from) {
  to.run_id = from.run_id;
  to.timestamp = from.timestamp;
  to.workflow_name = from.workflow_name ? std::optional<std::string>(*from.workflow_name) : std::nullopt;
  to.idx = from.idx;
  to.test_key = from.test_key;
  to.file = from.file;
  to.title_path = from.title_path;
  to.project = from.project;
  to.status = from.status;
  to.tags_json = from.tags_json;
}

}  // namespace

std::vector<std::string> catalog_tags(const std::string& tags_json) {
  auto parsed = common::parse(tags_json);
  if (!parsed.ok() || !parsed->is_array()) return {};
  std::vector<std::string> tags;
  for (const auto& item : *parsed) {
    // All or nothing: ["a", 1] gives no tags rather than just "a".
    if (!item.is_string()) return {};
    tags.push_back(item.get<std::string>());
  }
  return tags;
}

std::optional<double> catalog_pass_rate(std::uint32_t passed, std::uint32_t flaky, std::uint32_t failed) {
  // Converting before adding keeps the sum from wrapping at 32 bits. With 3 passed, 1 flaky and 1
  // failed the rate is 4 / 5 = 0.8.
  const double judged = double(passed) + double(flaky) + double(failed);
  if (judged > 0) return (double(passed) + double(flaky)) / judged;
  return std::nullopt;
}

void sort_catalog(std::vector<CatalogEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
    if (a.file != b.file) return a.file < b.file;
    if (a.titlePath != b.titlePath) return a.titlePath < b.titlePath;
    return a.project < b.project;
  });
}

std::optional<std::string> union_since(const std::vector<CatalogWindow>& windows) {
  std::optional<std::string> since;
  for (const auto& w : windows) {
    // One window without a start makes the union unbounded, whatever the others say. An empty list
    // also returns none.
    if (!w.since) return std::nullopt;
    if (!since || *w.since < *since) since = w.since;
  }
  return since;
}

CatalogRow CatalogRow::from_run_test(const report::RunTest& test, const std::optional<std::string>& workflow_name,
                                     std::uint64_t idx) {
  CatalogRow row;
  row.run_id = test.run_id;
  row.timestamp = test.timestamp;
  row.workflow_name = workflow_name;
  row.idx = idx;
  row.test_key = test.test_key;
  row.file = test.file;
  row.title_path = test.title_path;
  row.project = test.project;
  row.status = test.status;
  // Stored as text so that rows from a report and rows from storage look alike; catalog_tags
  // reverses it.
  row.tags_json = common::compact(common::Json(test.tags));
  return row;
}

void Catalog::add(const CatalogRow& row) {
  // The values are positional and nearly all are string views, so a swapped pair would still
  // compile; keep them in CatalogRowView's field order.
  CatalogRowView view{row.run_id, row.timestamp,  std::nullopt, row.idx,    row.test_key,
                      row.file,   row.title_path, row.project,  row.status, row.tags_json};
  if (row.workflow_name) view.workflow_name = *row.workflow_name;
  add(view);
}

void Catalog::add(const CatalogRowView& row) {
  const std::string* workflow = nullptr;
  if (row.workflow_name) {
    // The raw name is compared, not the cleaned one. An unset cleaned_from_ differs from any name,
    // so the first named row is always cleaned.
    if (cleaned_from_ != *row.workflow_name) {
      cleaned_from_ = std::string(*row.workflow_name);
      cleaned_ = report::clean_workflow_name(*row.workflow_name);
    }
    if (!cleaned_.empty()) workflow = &cleaned_;
  }
  auto it = by_key_.find(row.test_key);
  if (it == by_key_.end()) {
    // The new accumulator takes the row's texts but no counts; the shared code below counts it,
    // taking runs from 0 to 1.
    Acc acc;
    assign(acc.latest, row);
    acc.first_seen = row.timestamp;
    it = by_key_.emplace(std::string(row.test_key), std::move(acc)).first;
  }
  Acc& acc = it->second;
  ++acc.runs;
  acc.add(row.status);
  if (row.timestamp < acc.first_seen) acc.first_seen = row.timestamp;
  if (workflow && acc.workflows.find(*workflow) == acc.workflows.end()) acc.workflows.insert(*workflow);
  if (is_later(row, acc.latest)) assign(acc.latest, row);
}

std::vector<CatalogEntry> Catalog::finish() {
  std::vector<CatalogEntry> out;
  out.reserve(by_key_.size());
  for (auto& [key, acc] : by_key_) {
    CatalogEntry e;
    e.testKey = std::move(acc.latest.test_key);
    e.file = std::move(acc.latest.file);
    e.titlePath = std::move(acc.latest.title_path);
    e.project = std::move(acc.latest.project);
    // Tags come from the newest row alone, so a tag dropped in the latest run disappears from the
    // entry.
    e.tags = catalog_tags(acc.latest.tags_json);
    e.runs = acc.runs;
    // Copies only the Tally part of the accumulator into the entry's base.
    static_cast<report::Tally&>(e) = acc;
    e.passRate = catalog_pass_rate(acc.passed, acc.flaky, acc.failed);
    e.lastStatus = std::move(acc.latest.status);
    e.lastRunId = std::move(acc.latest.run_id);
    e.lastSeen = std::move(acc.latest.timestamp);
    e.firstSeen = std::move(acc.first_seen);
    // The set yields the names unique and already ascending.
    e.workflows.assign(acc.workflows.begin(), acc.workflows.end());
    out.push_back(std::move(e));
  }
  // The accumulators have been moved from and must not be reused. The workflow name cache may
  // stay, as it depends only on the name.
  by_key_.clear();
  sort_catalog(out);
  return out;
}

common::Json to_json(const CatalogEntry& e) { return common::write_fields(e); }

std::string entries_compact(const std::vector<CatalogEntry>& entries) {
  common::Json arr = common::Json::array();
  for (const auto& e : entries) arr.push_back(to_json(e));
  return common::compact(arr);
}

}  // namespace storage
