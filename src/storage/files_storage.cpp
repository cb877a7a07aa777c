#include "storage/files_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/file_io.h"
#include "common/file_names.h"
#include "common/file_pieces.h"
#include "common/json_write.h"
#include "common/text_hash.h"
#include "common/time_text.h"
#include "config/config_file.h"
#include "report/cross_run.h"
#include "storage/archive.h"
#include "storage/files_digest.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

// Serialises record_release over every FilesStorage of the process.
std::mutex& audit_append() {
  static std::mutex* lock = new std::mutex();  // lives until the process ends
  return *lock;
}

const std::string& or_empty(const std::optional<std::string>& text) {
  static const std::string kEmpty;
  return text ? *text : kEmpty;
}

common::Result<std::string> read_whole(const fs::path& path) { return common::read_file(path); }

// Replaces the file through a flushed temporary file and a rename, keeping its mode (a new
// record is 0600, as the run folder's other files): a write that fails (a full disk) or is
// cut short by a crash leaves the old record whole.
common::Status write_record(const fs::path& path, const common::Pieces& pieces) {
  common::WriteOptions options;
  options.mode = 0600;
  options.atomic = true;
  options.keep_mode = true;
  int e = 0;
  if (!common::write_file_in_pieces(path, pieces, options, &e).ok()) {
    return common::Error::from_errno(path.string(), e);
  }
  return common::ok_status();
}

common::Status write_record(const fs::path& path, std::string_view text) {
  return write_record(path, [text](const common::Piece& put) { put(text); });
}

// run.json, written as it is made: a large run's pretty text is many times its tree.
common::Status write_run_record(const fs::path& dir, const report::SavedRun& run) {
  return write_record(dir / common::kRunRecord, [&run](const common::Piece& put) { report::write_pretty(run, put); });
}

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// What names one state of a run.json: its size, inode and modification time. A record
// written again, replaced or copied in by hand gets another stamp; none when it cannot be
// read as a file.
std::optional<std::string> record_stamp(const fs::path& record) {
  struct stat st {};
  if (::stat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::to_string(st.st_size) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Writes the head and the rows digest of the run just written to `dir`/run.json beside
// it, the rows from `report` (the run's own, or the flat one it was written with). What
// cannot be written is made again by the next reader, so a failure here is no failure of
// the write of the record.
template <class R>
void write_beside_record(const fs::path& dir, const report::SavedRun& run, const R& report) {
  const auto stamp = record_stamp(dir / common::kRunRecord);
  if (!stamp) return;
  (void)write_record(dir / common::kRunHead, report::to_compact(report::head_of(run, *stamp)));
  (void)write_record(dir / common::kRunRows, encode_rows_digest(*stamp, report));
}

void write_beside_record(const fs::path& dir, const report::SavedRun& run) {
  write_beside_record(dir, run, run.report);
}

// The head of the run recorded in `dir`: from its head file when that names the record as
// it is now, else read from the record and its head file written again; none when the
// folder holds no readable record.
std::optional<report::SavedRun> load_run_head(const fs::path& dir) {
  const fs::path record = dir / common::kRunRecord;
  const auto stamp = record_stamp(record);
  if (!stamp) return std::nullopt;
  if (auto text = read_whole(dir / common::kRunHead); text.ok()) {
    if (auto head = report::read_run_head(*text); head.ok() && head->stamp == *stamp) {
      return std::move(head->run);
    }
  }
  auto text = read_whole(record);
  if (!text.ok()) return std::nullopt;
  auto run = report::read_saved_run(*text);
  if (!run.ok()) return std::nullopt;
  report::RunHead head = report::head_of(*run, *stamp);
  // Written only while the record is still the one read.
  if (record_stamp(record) == stamp) (void)write_record(dir / common::kRunHead, report::to_compact(head));
  return std::move(head.run);
}

// The rows digest of the run recorded in `dir`: from its digest file when that names the
// record as it is now, else made from the record and written again; none when the folder
// holds no readable record.
std::optional<RowsDigest> load_run_rows(const fs::path& dir) {
  const fs::path record = dir / common::kRunRecord;
  const auto stamp = record_stamp(record);
  if (!stamp) return std::nullopt;
  if (auto text = read_whole(dir / common::kRunRows); text.ok()) {
    if (auto digest = decode_rows_digest(std::move(*text), *stamp)) return digest;
  }
  auto text = read_whole(record);
  if (!text.ok()) return std::nullopt;
  auto run = report::read_saved_run(*text);
  if (!run.ok()) return std::nullopt;
  std::string digest = encode_rows_digest(*stamp, run->report);
  // Written only while the record is still the one read.
  if (record_stamp(record) == stamp) (void)write_record(dir / common::kRunRows, digest);
  return decode_rows_digest(std::move(digest), *stamp);
}

// Hands the rows of rows digests to catalogs as CatalogRow::from_run_test makes them of
// the records' rows; the JSON text of each distinct tag list is made once per feed.
class CatalogFeed {
 public:
  // The row's view, valid until the next call.
  CatalogRowView row(const RowsDigest& digest, std::size_t index, const report::SavedRun& head) {
    const DigestRow& d = digest.rows[index];
    RowsDigest::key_into(key_, d);
    tag_list_.clear();
    for (std::size_t t = d.first_tag; t < d.end_tag; ++t) {
      tag_list_ += std::to_string(digest.tags[t].size());
      tag_list_ += ':';
      tag_list_ += digest.tags[t];
    }
    auto known = tags_json_.find(tag_list_);
    if (known == tags_json_.end()) {
      const std::vector<std::string> tags(digest.tags.begin() + static_cast<std::ptrdiff_t>(d.first_tag),
                                          digest.tags.begin() + static_cast<std::ptrdiff_t>(d.end_tag));
      known = tags_json_.emplace(tag_list_, common::compact(common::Json(tags))).first;
    }
    CatalogRowView row{head.id, head.timestamp, std::nullopt, index,    key_,
                       d.file,  d.title_path,   d.project,    d.status, known->second};
    if (head.workflow_name) row.workflow_name = *head.workflow_name;
    return row;
  }

 private:
  std::string key_;       // the test key of the row at hand
  std::string tag_list_;  // its tags, length-prefixed
  std::unordered_map<std::string, std::string> tags_json_;
};

bool is_ascii_blank(std::string_view line) {
  for (const char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

}  // namespace

common::Result<storage::Release> read_release_record(const fs::path& path) {
  auto text = read_whole(path);
  if (!text.ok()) return common::Error(path.string() + ": " + text.error().to_string());
  auto r = storage::read_release(*text);
  if (!r.ok()) {
    return common::Error(path.string() + ": not a readable release record: " + r.error().to_string());
  }
  return r;
}

common::Result<RunFolder> FilesStorage::allocate_run_dir() const {
  return RunFolder::allocate(report_dir_, clock_.wall());
}

common::Result<std::vector<report::SavedRun>> FilesStorage::each_run(
    const std::function<std::optional<report::SavedRun>(const fs::path&)>& read) const {
  std::vector<report::SavedRun> runs;
  if (!exists_following_links(report_dir_)) return runs;
  std::error_code ec;
  fs::directory_iterator it(report_dir_, ec);
  if (ec) {
    return common::Error("Failed to list '" + report_dir_.string() + "': " + ec.message());
  }
  for (; it != fs::directory_iterator();) {
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) && !entry_ec) {
      if (auto run = read(it->path())) runs.push_back(std::move(*run));
    }
    it.increment(ec);
    if (ec) {
      return common::Error("Failed to list '" + report_dir_.string() + "': " + ec.message());
    }
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const report::SavedRun& a, const report::SavedRun& b) { return a.timestamp < b.timestamp; });
  return runs;
}

namespace {

// The whole record of the run in `dir`; none when it cannot be read.
std::optional<report::SavedRun> load_run_record(const fs::path& dir) {
  auto text = read_whole(dir / common::kRunRecord);
  if (!text.ok()) return std::nullopt;
  auto run = report::read_saved_run(*text);
  if (!run.ok()) return std::nullopt;
  return std::move(*run);
}

}  // namespace

common::Result<std::vector<report::SavedRun>> FilesStorage::load_runs() const { return each_run(load_run_record); }

common::Result<std::vector<report::SavedRun>> FilesStorage::load_run_heads() const { return each_run(load_run_head); }

common::Status FilesStorage::persist_run(const report::SavedRun& run,
                                         const std::optional<std::vector<StepInfo>>& steps) const {
  if (!is_run_id(run.id)) return invalid_run_id_error(run.id);
  const fs::path dir = report_dir_ / run.id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::Error("Failed to create folder '" + dir.string() + "': " + ec.message());
  if (auto s = write_run_record(dir, run); !s.ok()) {
    return std::move(s).error().with_context("Failed to save run.json");
  }
  write_beside_record(dir, run);
  if (steps && !steps->empty()) {
    if (auto s = write_record(dir / common::kStepsRecord, steps_to_pretty(*steps)); !s.ok()) {
      return std::move(s).error().with_context("Failed to save steps.json");
    }
  }
  return common::ok_status();
}

common::Result<report::SavedRun> FilesStorage::persist_cli_run(const fs::path& output_dir, report::Report report,
                                                               const CliRunMeta& meta) const {
  const common::time_text::TimePoint now = clock_.wall();
  auto folder = RunFolder::allocate(report_dir_, now);
  if (!folder.ok()) return std::move(folder).error();
  report::SavedRun run = cli_run_record(folder->id(), common::time_text::rfc3339_utc(now), std::move(report), meta);
  if (auto s = write_run_record(folder->path(), run); !s.ok()) {
    return std::move(s).error();
  }
  folder->keep();
  write_beside_record(folder->path(), run);
  copy_playwright_report(output_dir, folder->path());
  return run;
}

common::Result<report::SavedRun> FilesStorage::persist_cli_flat_run(const fs::path& output_dir,
                                                                    const report::FlatReport& report,
                                                                    const CliRunMeta& meta) const {
  auto started = start_flat_cli_run(report_dir_, clock_.wall(), report, meta);
  if (!started.ok()) return std::move(started).error();
  auto& [folder, run] = *started;
  auto written = write_record(folder.path() / common::kRunRecord,
                              [&](const common::Piece& put) { report::write_pretty(run, report, put); });
  if (!written.ok()) return std::move(written).error();
  folder.keep();
  write_beside_record(folder.path(), run, report);
  copy_playwright_report(output_dir, folder.path());
  return std::move(run);
}

common::Result<std::optional<report::SavedRun>> FilesStorage::load_run(std::string_view run_id) const {
  if (!is_run_id(run_id)) return std::optional<report::SavedRun>();
  const fs::path file = common::run_record(report_dir_, run_id);
  if (!exists_following_links(file)) return std::optional<report::SavedRun>();
  auto text = read_whole(file);
  if (!text.ok()) return std::move(text).error();
  auto run = report::read_saved_run(*text);
  if (!run.ok()) return std::move(run).error();
  return std::optional<report::SavedRun>(std::move(*run));
}

common::Result<std::vector<report::SavedRun>> FilesStorage::load_runs_in_window(
    const std::optional<std::string>& since, const std::optional<std::string>& workflow,
    const std::optional<std::string>& env) const {
  // The window is told by the heads; only the records of its runs are read whole (and
  // looked at again, in case a record changed after its head was read).
  return each_run([&](const fs::path& dir) -> std::optional<report::SavedRun> {
    auto head = load_run_head(dir);
    if (!head || !in_window(*head, since, workflow, env)) return std::nullopt;
    auto run = load_run_record(dir);
    if (!run || !in_window(*run, since, workflow, env)) return std::nullopt;
    return run;
  });
}

common::Result<std::vector<FilesStorage::HeadInFolder>> FilesStorage::heads_in_window(
    const std::optional<std::string>& since, const std::optional<std::string>& workflow,
    const std::optional<std::string>& env) const {
  std::vector<HeadInFolder> heads;
  auto listed = each_run([&](const fs::path& dir) -> std::optional<report::SavedRun> {
    auto head = load_run_head(dir);
    if (head && in_window(*head, since, workflow, env)) heads.push_back(HeadInFolder{std::move(*head), dir});
    return std::nullopt;
  });
  if (!listed.ok()) return std::move(listed).error();
  // The order of each_run: oldest first, stable.
  std::stable_sort(heads.begin(), heads.end(),
                   [](const HeadInFolder& a, const HeadInFolder& b) { return a.run.timestamp < b.run.timestamp; });
  return heads;
}

common::Result<std::vector<RunStub>> FilesStorage::load_run_stubs_in_window(
    const std::optional<std::string>& since, const std::optional<std::string>& workflow,
    const std::optional<std::string>& env) const {
  auto heads = heads_in_window(since, workflow, env);
  if (!heads.ok()) return std::move(heads).error();
  std::vector<RunStub> stubs;
  stubs.reserve(heads->size());
  for (auto& [head, dir] : *heads) {
    RunStub stub{head.id, head.timestamp, std::nullopt, head.report.stats.expected, head.report.stats.unexpected};
    // The rows of a stub are found by its id; a run kept in a folder of another name is
    // handed over whole, as its id names no folder of it.
    if (dir.filename() != head.id) {
      stub.run = load_run_record(dir);
      if (!stub.run) continue;
    }
    stubs.push_back(std::move(stub));
  }
  return stubs;
}

common::Status FilesStorage::visit_test_rows(const std::vector<const RunStub*>& runs, RowSelection selection,
                                             const TestRowVisitor& visitor) const {
  std::string key;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RunStub& stub = *runs[i];
    if (stub.run) {
      // Already in memory: its rows as every storage walks them.
      auto st = RunStorage::visit_test_rows({&stub}, selection,
                                            [&](std::size_t, const TestRowView& row) { visitor(i, row); });
      if (!st.ok()) return st;
      continue;
    }
    if (!is_run_id(stub.id)) continue;
    const auto digest = load_run_rows(report_dir_ / stub.id);
    if (!digest) continue;
    for (const DigestRow& row : digest->rows) {
      if (selection == RowSelection::kFailedWithMessage && !row.error_message) continue;
      RowsDigest::key_into(key, row);
      visitor(i, TestRowView{key, row.file, row.title_path, row.project, row.status, row.duration_ms, row.error_message,
                             std::nullopt, std::nullopt, std::nullopt});
    }
  }
  return common::ok_status();
}

common::Result<std::vector<storage::CatalogEntry>> FilesStorage::load_catalog(
    const std::optional<std::string>& since, const std::optional<std::string>& env) const {
  auto catalogs = load_catalogs({storage::CatalogWindow{since, env}});
  if (!catalogs.ok()) return std::move(catalogs).error();
  return std::move(catalogs->front());
}

common::Result<std::vector<std::vector<storage::CatalogEntry>>> FilesStorage::load_catalogs(
    const std::vector<storage::CatalogWindow>& windows) const {
  std::vector<storage::Catalog> cats(windows.size());
  if (!windows.empty()) {
    auto heads = heads_in_window(storage::union_since(windows), std::nullopt, std::nullopt);
    if (!heads.ok()) return std::move(heads).error();
    CatalogFeed feed;
    std::vector<std::size_t> in;
    for (const auto& [head, dir] : *heads) {
      in.clear();
      for (std::size_t w = 0; w < windows.size(); ++w) {
        if (in_window(head, windows[w].since, std::nullopt, windows[w].env)) in.push_back(w);
      }
      if (in.empty()) continue;
      const auto digest = load_run_rows(dir);
      if (!digest) continue;
      for (std::size_t r = 0; r < digest->rows.size(); ++r) {
        const CatalogRowView row = feed.row(*digest, r, head);
        for (const std::size_t w : in) cats[w].add(row);
      }
    }
  }
  std::vector<std::vector<storage::CatalogEntry>> out;
  for (storage::Catalog& cat : cats) out.push_back(cat.finish());
  return out;
}

common::Result<std::vector<std::vector<storage::CatalogEntry>>> FilesStorage::load_newest_entries(
    const std::vector<storage::CatalogWindow>& windows) const {
  std::vector<std::vector<storage::CatalogEntry>> out(windows.size());
  if (windows.empty()) return out;
  auto heads = heads_in_window(storage::union_since(windows), std::nullopt, std::nullopt);
  if (!heads.ok()) return std::move(heads).error();
  // Runs newest first, in the order of a catalog's newest row (the later timestamp, then
  // the greater id): a key's newest row in a window is then its first row in the first
  // run of the window that holds it. Only two folders of one id and timestamp can hold a
  // newer row later, the one of the smaller index.
  std::vector<const HeadInFolder*> order;
  order.reserve(heads->size());
  for (const HeadInFolder& h : *heads) order.push_back(&h);
  std::stable_sort(order.begin(), order.end(), [](const HeadInFolder* a, const HeadInFolder* b) {
    if (a->run.timestamp != b->run.timestamp) return a->run.timestamp > b->run.timestamp;
    return a->run.id > b->run.id;
  });
  common::TextMap<std::size_t> slot_of;  // by test key
  // Per window and slot: 1 + the entry's place in out[w], 0 while the test has none; per
  // window and entry: the index of the row it was taken from.
  std::vector<std::vector<std::size_t>> place(windows.size());
  std::vector<std::vector<std::size_t>> row_of(windows.size());
  std::vector<std::size_t> in;  // the windows of one run
  std::string key;
  for (const HeadInFolder* h : order) {
    const report::SavedRun& head = h->run;
    in.clear();
    for (std::size_t w = 0; w < windows.size(); ++w) {
      if (in_window(head, windows[w].since, std::nullopt, windows[w].env)) in.push_back(w);
    }
    if (in.empty()) continue;
    const auto digest = load_run_rows(h->dir);
    if (!digest) continue;
    for (std::size_t r = 0; r < digest->rows.size(); ++r) {
      const DigestRow& d = digest->rows[r];
      RowsDigest::key_into(key, d);
      const auto [it, added] = slot_of.try_emplace(key, slot_of.size());
      if (added) {
        for (auto& of_window : place) of_window.push_back(0);
      }
      for (const std::size_t w : in) {
        std::size_t& at = place[w][it->second];
        if (at != 0) {
          const storage::CatalogEntry& kept = out[w][at - 1];
          if (!(kept.lastSeen == head.timestamp && kept.lastRunId == head.id && r < row_of[w][at - 1])) continue;
        } else {
          out[w].emplace_back();
          row_of[w].push_back(r);
          at = out[w].size();
        }
        storage::CatalogEntry& e = out[w][at - 1];
        row_of[w][at - 1] = r;
        e.testKey = key;
        e.file = d.file;
        e.titlePath = d.title_path;
        e.project = d.project;
        // Through the JSON text a catalog keeps of the tags, so that both read them alike.
        const std::vector<std::string> tags(digest->tags.begin() + static_cast<std::ptrdiff_t>(d.first_tag),
                                            digest->tags.begin() + static_cast<std::ptrdiff_t>(d.end_tag));
        e.tags = storage::catalog_tags(common::compact(common::Json(tags)));
        e.lastStatus = d.status;
        e.lastRunId = head.id;
        e.lastSeen = head.timestamp;
      }
    }
  }
  for (std::vector<storage::CatalogEntry>& entries : out) storage::sort_catalog(entries);
  return out;
}

common::Result<std::optional<report::SavedRun>> FilesStorage::load_last_green_run(
    std::string_view before_id, std::string_view workflow, const std::optional<std::string>& env) const {
  auto runs = load_runs();
  if (!runs.ok()) return std::move(runs).error();
  const report::SavedRun* best = nullptr;
  for (const auto& run : *runs) {
    if (!(run.id < before_id)) continue;
    if (or_empty(run.workflow) != workflow) continue;
    if (env && or_empty(run.env) != *env) continue;
    if (run.report.stats.unexpected != 0) continue;
    if (best == nullptr || run.id > best->id) best = &run;
  }
  if (best == nullptr) return std::optional<report::SavedRun>();
  return std::optional<report::SavedRun>(*best);
}

common::Result<std::vector<report::RunSummary>> FilesStorage::load_run_summaries() const {
  auto runs = load_run_heads();
  if (!runs.ok()) return std::move(runs).error();
  std::vector<report::RunSummary> out;
  out.reserve(runs->size());
  for (const auto& run : *runs) {
    report::RunSummary s = run.summary();
    s.has_html_report = has_html_report(run.id);
    s.has_allure_report = has_allure_report(run.id);
    out.push_back(std::move(s));
  }
  return out;
}

common::Result<std::vector<RunWorkflow>> FilesStorage::list_run_workflows() const {
  auto runs = load_run_heads();
  if (!runs.ok()) return std::move(runs).error();
  struct Latest {
    std::string name;
    std::string timestamp;
  };
  std::map<std::string, Latest> by_id;
  for (const auto& run : *runs) {
    const std::string& id = or_empty(run.workflow);
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      by_id.emplace(id, Latest{or_empty(run.workflow_name), run.timestamp});
    } else if (run.timestamp > it->second.timestamp) {
      it->second = Latest{or_empty(run.workflow_name), run.timestamp};
    }
  }
  std::vector<std::pair<std::string, Latest>> rows(by_id.begin(), by_id.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.timestamp > b.second.timestamp; });
  std::vector<RunWorkflow> out;
  for (auto& [id, latest] : rows) out.push_back(RunWorkflow{id, std::move(latest.name)});
  return out;
}

common::Result<std::vector<StepInfo>> FilesStorage::load_steps(std::string_view run_id) const {
  std::vector<StepInfo> none;
  if (!is_run_id(run_id)) return none;
  const fs::path file = common::steps_record(report_dir_, run_id);
  if (!exists_following_links(file)) return none;
  auto text = read_whole(file);
  if (!text.ok()) return none;
  auto steps = read_steps(*text);
  if (!steps.ok()) return none;
  return steps;
}

common::Result<std::vector<report::RunTest>> FilesStorage::load_run_tests(std::string_view run_id) const {
  auto run = load_run(run_id);
  if (!run.ok()) return std::move(run).error();
  if (!*run) return std::vector<report::RunTest>();
  return report::run_tests_of(**run);
}

common::Result<std::vector<report::RunTest>> FilesStorage::load_test_history(std::string_view test_key,
                                                                             const std::optional<std::string>& env,
                                                                             std::size_t limit) const {
  std::vector<report::RunTest> out;
  if (limit == 0) return out;
  // The heads give the order; the rows digests are read, newest first, until the limit.
  auto heads = heads_in_window(std::nullopt, std::nullopt, env);
  if (!heads.ok()) return std::move(heads).error();
  std::stable_sort(heads->begin(), heads->end(), [](const HeadInFolder& a, const HeadInFolder& b) {
    if (a.run.timestamp != b.run.timestamp) return a.run.timestamp > b.run.timestamp;
    return a.run.id > b.run.id;
  });
  std::string key;
  for (const auto& [head, dir] : *heads) {
    const auto digest = load_run_rows(dir);
    if (!digest) continue;
    for (const DigestRow& row : digest->rows) {
      RowsDigest::key_into(key, row);
      if (key != test_key) continue;
      out.push_back(digest->run_test(row, head.id, head.timestamp));
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

common::Status FilesStorage::save_release(const storage::Release& r) const {
  if (!storage::is_release_id(r.id)) return storage::invalid_release_id_error(r.id);
  return config::write_json_atomic(common::release_record(report_dir_, r.id), storage::to_ordered_json(r));
}

common::Result<std::optional<storage::Release>> FilesStorage::load_release(std::string_view release_id) const {
  if (!storage::is_release_id(release_id)) return std::optional<storage::Release>();
  const fs::path file = common::release_record(report_dir_, release_id);
  if (!exists_following_links(file)) return std::optional<storage::Release>();
  auto r = read_release_record(file);
  if (!r.ok()) return std::move(r).error();
  return std::optional<storage::Release>(std::move(*r));
}

common::Result<std::vector<storage::Release>> FilesStorage::list_releases() const {
  std::vector<storage::Release> out;
  const fs::path folder = common::releases_dir(report_dir_);
  if (!exists_following_links(folder)) return out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return common::Error("Failed to list '" + folder.string() + "': " + ec.message());
  for (; it != fs::directory_iterator();) {
    const fs::path file = it->path() / common::kReleaseRecord;
    if (exists_following_links(file)) {
      auto r = read_release_record(file);
      if (!r.ok()) return std::move(r).error();
      out.push_back(std::move(*r));
    }
    it.increment(ec);
    if (ec) return common::Error("Failed to list '" + folder.string() + "': " + ec.message());
  }
  std::stable_sort(out.begin(), out.end(), [](const storage::Release& a, const storage::Release& b) {
    if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
    return a.id > b.id;
  });
  return out;
}

common::Result<std::vector<storage::AuditEvent>> FilesStorage::load_audit_events() const {
  std::vector<storage::AuditEvent> events;
  const fs::path file = common::audit_log(report_dir_);
  if (!exists_following_links(file)) return events;
  auto text = read_whole(file);
  if (!text.ok()) return common::Error(file.string() + ": " + text.error().to_string());
  std::string_view rest = *text;
  std::size_t line_no = 0;
  while (!rest.empty()) {
    ++line_no;
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (is_ascii_blank(line)) continue;
    auto event = storage::read_event(line);
    if (!event.ok()) {
      return common::Error(file.string() + ": line " + std::to_string(line_no) +
                           " is not a readable audit event: " + event.error().to_string());
    }
    events.push_back(std::move(*event));
  }
  return events;
}

common::Result<storage::AuditEvent> FilesStorage::record_release(const storage::Release& r, std::string_view ts,
                                                                 std::string_view user, std::string_view action,
                                                                 std::string_view details_json) const {
  if (!storage::is_release_id(r.id)) return storage::invalid_release_id_error(r.id);
  std::lock_guard<std::mutex> hold(audit_append());
  auto events = load_audit_events();
  if (!events.ok()) return std::move(events).error();
  std::optional<storage::AuditEvent> last;
  if (!events->empty()) last = events->back();
  storage::AuditEvent event = storage::next_event(last, std::string(ts), std::string(user), std::string(action), r.id,
                                                  std::string(details_json));
  const fs::path folder = common::audit_dir(report_dir_);
  if (auto made = common::create_private_dirs(folder); !made.ok()) {
    return common::Error("Failed to create folder '" + folder.string() + "': " + made.error().to_string());
  }
  const fs::path file = folder / common::kAuditLog;
  std::string line;
  if (auto existing = read_whole(file); existing.ok() && !existing->empty() && existing->back() != '\n') {
    line += '\n';
  }
  storage::append_compact(line, event);
  line += '\n';
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return common::Error::from_errno("Failed to open '" + file.string() + "'", errno);
  struct stat before {};
  const bool sized = ::fstat(fd, &before) == 0;
  if (int err = 0; !common::write_all(fd, line, &err).ok()) {
    // A part of a line would make every later read of the chain fail: cut it off.
    if (sized) (void)::ftruncate(fd, before.st_size);
    ::close(fd);
    return common::Error::from_errno("Failed to append to '" + file.string() + "'", err);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return common::Error::from_errno("Failed to sync '" + file.string() + "'", err);
  }
  ::close(fd);
  if (auto s = save_release(r); !s.ok()) return std::move(s).error();
  return event;
}

common::Result<std::vector<report::SavedRun>> FilesStorage::expired_runs(std::string_view cutoff) const {
  auto held = held_run_ids();
  if (!held.ok()) return std::move(held).error();
  auto runs = load_run_heads();
  if (!runs.ok()) return runs;
  std::vector<report::SavedRun> out;
  for (auto& run : *runs) {
    if (run.timestamp.empty() || !(run.timestamp < cutoff)) continue;
    if (!is_run_id(run.id) || held->count(run.id)) continue;
    out.push_back(std::move(run));
  }
  return out;
}

common::Result<std::uint64_t> FilesStorage::prune(std::string_view cutoff) const {
  auto expired = expired_runs(cutoff);
  if (!expired.ok()) return std::move(expired).error();
  std::uint64_t removed = 0;
  for (const auto& run : *expired) {
    const fs::path dir = report_dir_ / run.id;
    std::error_code ec;
    // Only a real folder is removed: never a link, a plain file or anything else.
    if (!fs::is_directory(fs::symlink_status(dir, ec)) || ec) continue;
    fs::remove_all(dir, ec);
    if (!ec) ++removed;
  }
  return removed;
}

common::Result<std::uint64_t> FilesStorage::archive(std::string_view cutoff) const {
  auto expired = expired_runs(cutoff);
  if (!expired.ok()) return std::move(expired).error();
  std::uint64_t archived = 0;
  for (const auto& run : *expired) {
    if (archive_run_dir(report_dir_, run.id)) ++archived;
  }
  return archived;
}

}  // namespace storage
