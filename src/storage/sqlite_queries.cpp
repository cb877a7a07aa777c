// SqliteStorage: the read side. Statements are prepared anew on each call; lists of runs
// select only the count columns and never parse report_json.
#include <fmt/format.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "common/file_names.h"
#include "report/cross_run.h"
#include "report/text_clean.h"
#include "storage/files_storage.h"
#include "storage/sqlite_digests.h"
#include "storage/sqlite_rows.h"
#include "storage/sqlite_schema.h"
#include "storage/sqlite_storage.h"

namespace storage {

using storage::Statement;

namespace {

// Steps the statement to its end, mapping every row; the first failure ends the read.
// `expected`: how many rows the statement is known to give, room for which is made first.
template <class T, class Map>
common::Result<std::vector<T>> collect_rows(Statement& stmt, Map map, std::size_t expected = 0) {
  std::vector<T> out;
  out.reserve(expected);
  for (;;) {
    auto row = stmt.step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) return out;
    common::Result<T> item = map(stmt);
    if (!item.ok()) return std::move(item).error();
    out.push_back(std::move(*item));
  }
}

common::Status bind_texts(Statement& stmt, const std::vector<std::string>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto st = stmt.bind_text(static_cast<int>(i + 1), values[i]); !st.ok()) return st;
  }
  // A statement whose parameters do not match the values must not run with some left
  // NULL; the library reports the mismatch as its range error.
  if (stmt.parameter_count() != static_cast<int>(values.size())) {
    return storage::db_error(nullptr, SQLITE_RANGE);
  }
  return common::ok_status();
}

common::Result<StepInfo> step_from_row(const Statement& row) {
  ColumnReader c{row};
  StepInfo step;
  step.index = static_cast<std::uint32_t>(c.int64(0));
  step.project = c.optional_text(1).value_or(std::string());
  step.success = c.int64(2) == 1;
  step.dir = c.optional_text(3).value_or(std::string());
  if (c.error) return std::move(*c.error);
  return step;
}

}  // namespace

common::Result<storage::AuditEvent> SqliteStorage::row_to_audit_event(const Statement& row) {
  ColumnReader c{row};
  storage::AuditEvent e;
  e.seq = static_cast<std::uint64_t>(c.int64(0));
  std::string* texts[] = {&e.ts, &e.user, &e.action, &e.target, &e.detailsJson, &e.prevHash, &e.hash};
  for (int i = 0; i < 7; ++i) *texts[i] = c.text(i + 1);
  if (c.error) return std::move(*c.error);
  return e;
}

common::Result<std::optional<report::SavedRun>> SqliteStorage::load_run_checked(std::string_view id,
                                                                                bool* report_read) const {
  std::lock_guard<std::mutex> hold(conn_mu_);
  auto stmt = Statement::prepare(conn_, fmt::format("SELECT {} FROM runs WHERE id = ?1", kRunColumns));
  if (!stmt.ok()) return std::move(stmt).error();
  if (auto st = stmt->bind_text(1, id); !st.ok()) return std::move(st).error();
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).error();
  if (!*row) return std::optional<report::SavedRun>();
  auto run = row_to_saved_run(*stmt, report_read);
  if (!run.ok()) return std::move(run).error();
  return std::optional<report::SavedRun>(std::move(*run));
}

common::Result<std::optional<report::SavedRun>> SqliteStorage::load_run(std::string_view id) const {
  return load_run_checked(id, nullptr);
}

common::Result<std::optional<report::SavedRun>> SqliteStorage::load_run_without_report(std::string_view id) const {
  std::lock_guard<std::mutex> hold(conn_mu_);
  auto stmt = Statement::prepare(conn_, fmt::format("SELECT {} FROM runs WHERE id = ?1", kRunHeadColumns));
  if (!stmt.ok()) return std::move(stmt).error();
  if (auto st = stmt->bind_text(1, id); !st.ok()) return std::move(st).error();
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).error();
  if (!*row) return std::optional<report::SavedRun>();
  auto run = row_to_run_head(*stmt);
  if (!run.ok()) return std::move(run).error();
  return std::optional<report::SavedRun>(std::move(*run));
}

common::Result<std::vector<report::SavedRun>> SqliteStorage::load_runs_in_window(
    const std::optional<std::string>& since, const std::optional<std::string>& workflow,
    const std::optional<std::string>& env) const {
  WindowClause where = window_clause(since, workflow, env);
  std::lock_guard<std::mutex> hold(conn_mu_);
  auto stmt =
      Statement::prepare(conn_, fmt::format("SELECT {} FROM runs {} ORDER BY timestamp ASC", kRunColumns, where.sql));
  if (!stmt.ok()) return std::move(stmt).error();
  if (auto st = bind_texts(*stmt, where.values); !st.ok()) return std::move(st).error();
  return collect_rows<report::SavedRun>(*stmt, [](const Statement& row) { return row_to_saved_run(row); });
}

common::Result<std::vector<RunStub>> SqliteStorage::load_run_stubs_in_window(
    const std::optional<std::string>& since, const std::optional<std::string>& workflow,
    const std::optional<std::string>& env) const {
  WindowClause where = window_clause(since, workflow, env);
  std::lock_guard<std::mutex> hold(conn_mu_);
  auto stmt = Statement::prepare(
      conn_, fmt::format("SELECT id, timestamp, passed, failed FROM runs {} ORDER BY timestamp ASC", where.sql));
  if (!stmt.ok()) return std::move(stmt).error();
  if (auto st = bind_texts(*stmt, where.values); !st.ok()) return std::move(st).error();
  return collect_rows<RunStub>(*stmt, [](const Statement& row) -> common::Result<RunStub> {
    ColumnReader c{row};
    RunStub stub{c.text(0), c.text(1), std::nullopt, clamp_count(c.int64(2)), clamp_count(c.int64(3))};
    if (c.error) return std::move(*c.error);
    return stub;
  });
}

common::Result<SqliteStorage::DigestRead> SqliteStorage::begin_digest_read() const {
  std::unique_lock<std::mutex> hold(conn_mu_);
  auto snapshot = Transaction::begin(conn_, BeginMode::kDeferred);
  if (!snapshot.ok()) return std::move(snapshot).error();
  if (!digests_) digests_ = std::make_shared<DigestCache>();
  if (auto st = digests_->refresh(conn_); !st.ok()) return std::move(st).error();
  return DigestRead{std::move(hold), std::move(*snapshot), digests_.get()};
}

namespace {

common::Error bad_digest(std::string_view run_id) {
  return common::Error(fmt::format("the stored digest of run {} is damaged", run_id));
}

}  // namespace

common::Status SqliteStorage::visit_test_rows(const std::vector<const RunStub*>& runs, RowSelection selection,
                                              const TestRowVisitor& visitor) const {
  // The rows come from the runs' digests; the visitor sees the stored bytes, unchecked
  // (see TestRowView). The connection stays locked for the whole visit, which the
  // analyses keep to one pass of arithmetic per row. One read transaction covers the
  // statements of every run (one snapshot; the read locks taken once).
  auto reading = begin_digest_read();
  if (!reading.ok()) return std::move(reading).error();
  DigestCache& known = *reading->known;
  // The failed rows alone need no more than the failures' blob.
  const bool failed_only = selection == RowSelection::kFailedWithMessage;
  // The run's number where it has a digest, whose blobs are then read by number.
  auto stmt = Statement::prepare(conn_,
                                 "SELECT k.seq FROM run_keys k CROSS JOIN run_digests d ON d.run = k.seq "
                                 "WHERE k.run_id = ?1");
  if (!stmt.ok()) return std::move(stmt).error();
  DigestBlobReader failures_of(conn_, "failures");
  DigestBlobReader rows_of(conn_, "rows");
  auto test_of = [&](std::uint32_t number, std::string_view run_id) -> common::Result<const DigestCache::Test*> {
    const DigestCache::Test* test = known.find_test(conn_, number);
    if (test == nullptr) return bad_digest(run_id);
    return test;
  };
  std::vector<DigestFailure> failed;  // of the run visited, one list for all
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string& run_id = runs[i]->id;
    if (auto st = stmt->reset(); !st.ok()) return st;
    if (auto st = stmt->bind_text(1, run_id); !st.ok()) return st;
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) continue;
    auto seq = stmt->int64(0);
    if (!seq.ok()) return std::move(seq).error();
    auto failures = failures_of.read(*seq);
    if (!failures.ok()) return std::move(failures).error();
    common::Result<std::string_view> rows = std::string_view();
    if (!failed_only) rows = rows_of.read(*seq);
    if (!rows.ok()) return std::move(rows).error();
    const DigestView digest(*rows, *failures);
    if (!digest.well_formed()) return bad_digest(run_id);
    digest.failures(failed);
    if (failed_only) {
      for (const DigestFailure& f : failed) {
        auto test = test_of(f.test, run_id);
        if (!test.ok()) return std::move(test).error();
        const DigestCache::Test& t = **test;
        visitor(i, TestRowView{t.key, t.file, t.title_path, t.project, "unexpected", f.duration_ms, f.error_message,
                               t.key_number, report::Outcome::kFailed, std::nullopt});
      }
      continue;
    }
    std::size_t next_failure = 0;
    TestRowView view;
    for (std::size_t at = 0; at < digest.size(); ++at) {
      const DigestRow r = digest.row(at);
      // The loaded entries first, without a call; a number not loaded refreshes the cache.
      const DigestCache::Test* test = known.test(r.test);
      if (test == nullptr && (test = known.find_test(conn_, r.test)) == nullptr) return bad_digest(run_id);
      const DigestCache::Text* status = known.text(r.status);
      if (status == nullptr && (status = known.find_text(conn_, r.status)) == nullptr) return bad_digest(run_id);
      view.key = test->key;
      view.file = test->file;
      view.title_path = test->title_path;
      view.project = test->project;
      view.status = status->raw;
      view.duration_ms = r.duration_ms;
      view.key_number = test->key_number;
      view.outcome = status->outcome;
      view.status_number = r.status;
      if (next_failure < failed.size() && failed[next_failure].idx == at) {
        view.error_message = failed[next_failure++].error_message;
      } else {
        view.error_message.reset();
      }
      visitor(i, view);
    }
  }
  return common::ok_status();
}

common::Result<std::optional<report::SavedRun>> SqliteStorage::load_last_green_run(
    std::string_view before_id, std::string_view workflow, const std::optional<std::string>& env) const {
  std::string sql = fmt::format(
      "SELECT {} FROM runs WHERE COALESCE(workflow, '') = ? AND id < ? AND failed = 0{} "
      "ORDER BY id DESC LIMIT 1",
      kRunColumns, env ? " AND COALESCE(env, '') = ?" : "");
  std::vector<std::string> values{std::string(workflow), std::string(before_id)};
  if (env) values.push_back(*env);
  std::lock_guard<std::mutex> hold(conn_mu_);
  auto stmt = Statement::prepare(conn_, sql);
  if (!stmt.ok()) return std::move(stmt).error();
  if (auto st = bind_texts(*stmt, values); !st.ok()) return std::move(st).error();
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).error();
  if (!*row) return std::optional<report::SavedRun>();
  auto run = row_to_saved_run(*stmt);
  if (!run.ok()) return std::move(run).error();
  return std::optional<report::SavedRun>(std::move(*run));
}

namespace {

constexpr std::size_t kMaxCheckThreads = 4;
constexpr std::size_t kRunsPerCheckThread = 1000;

// The names in `dir`; none when it cannot be listed.
std::optional<std::unordered_set<std::string>> entry_names(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::unordered_set<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) names.emplace(e->d_name);
  const bool complete = errno == 0;
  ::closedir(d);
  if (!complete) return std::nullopt;
  return names;
}

common::Result<std::vector<report::RunSummary>> summaries_with_flags(
    const RunStorage& storage, common::Result<std::vector<report::RunSummary>> rows) {
  if (!rows.ok()) return rows;
  // The connection lock is released before the run folders are looked at. The checks
  // are those of the default has_html_report / has_allure_report (this storage does not
  // override them), made relative to the report folder opened once for the whole list.
  // A run without a folder has neither report: one listing of the report folder spares
  // its stats (most runs of a long history keep no folder).
  const RunFolderProbe probe(storage.report_dir());
  std::vector<report::RunSummary>& list = *rows;
  const auto names = entry_names(storage.report_dir());
  std::vector<report::RunSummary*> with_folder;
  with_folder.reserve(names ? std::min(names->size(), list.size()) : list.size());
  for (report::RunSummary& s : list) {
    if (!names || names->contains(s.id)) with_folder.push_back(&s);
  }
  auto check = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      with_folder[i]->has_html_report = probe.has_html_report(with_folder[i]->id);
      with_folder[i]->has_allure_report = probe.has_allure_report(with_folder[i]->id);
    }
  };
  // Two stats per run dominate a long list of runs with folders (the dashboard polls it):
  // slices of it are checked on a few threads. Each slice writes only its own summaries.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t slices = std::min<std::size_t>({kMaxCheckThreads, cores, with_folder.size() / kRunsPerCheckThread});
  std::vector<std::thread> threads;
  std::size_t done = 0;
  for (std::size_t k = 1; k < slices; ++k) {
    const std::size_t end = with_folder.size() * k / slices;
    try {
      threads.emplace_back(check, done, end);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the rest is checked here
    }
    done = end;
  }
  check(done, with_folder.size());
  for (std::thread& t : threads) t.join();
  return rows;
}

}  // namespace

common::Result<std::vector<report::RunSummary>> SqliteStorage::load_run_summaries() const {
  common::Result<std::vector<report::RunSummary>> rows = [&]() -> common::Result<std::vector<report::RunSummary>> {
    std::lock_guard<std::mutex> hold(conn_mu_);
    // The list holds every run: it is sized once from the count, read in the same
    // snapshot, rather than moved again and again while it grows.
    auto snapshot = Transaction::begin(conn_, BeginMode::kDeferred);
    if (!snapshot.ok()) return std::move(snapshot).error();
    auto count = Statement::prepare(conn_, "SELECT COUNT(*) FROM runs");
    if (!count.ok()) return std::move(count).error();
    auto counted = count->step();
    if (!counted.ok()) return std::move(counted).error();
    auto runs = count->int64(0);
    if (!runs.ok()) return std::move(runs).error();
    auto stmt = Statement::prepare(
        conn_, fmt::format("SELECT {} FROM runs ORDER BY timestamp ASC, rowid ASC", kSummaryColumns));
    if (!stmt.ok()) return std::move(stmt).error();
    return collect_rows<report::RunSummary>(*stmt, summary_from_row,
                                            static_cast<std::size_t>(std::max<std::int64_t>(*runs, 0)));
  }();
  return summaries_with_flags(*this, std::move(rows));
}

common::Result<std::vector<report::RunSummary>> SqliteStorage::load_run_summaries_by_workflow(
    std::string_view workflow) const {
  common::Result<std::vector<report::RunSummary>> rows = [&]() -> common::Result<std::vector<report::RunSummary>> {
    std::lock_guard<std::mutex> hold(conn_mu_);
    auto stmt = Statement::prepare(
        conn_, fmt::format("SELECT {} FROM runs WHERE {} ORDER BY timestamp ASC, rowid ASC", kSummaryColumns,
                           workflow.empty() ? "workflow IS NULL OR workflow = ''" : "workflow = ?1"));
    if (!stmt.ok()) return std::move(stmt).error();
    std::vector<std::string> values;
    if (!workflow.empty()) values.emplace_back(workflow);
    if (auto st = bind_texts(*stmt, values); !st.ok()) return std::move(st).error();
    return collect_rows<report::RunSummary>(*stmt, summary_from_row);
  }();
  return summaries_with_flags(*this, std::move(rows));
}

common::Result<RunListHead> SqliteStorage::load_run_list_head(const std::optional<std::string>& workflow,
                                                              const std::optional<std::string>& env) const {
  const WindowClause where = window_clause(std::nullopt, workflow, env);
  RunListHead head;
  {
    std::lock_guard<std::mutex> hold(conn_mu_);
    auto snapshot = Transaction::begin(conn_, BeginMode::kDeferred);
    if (!snapshot.ok()) return std::move(snapshot).error();
    auto state = stored_state_locked();
    if (!state.ok()) return std::move(state).error();
    const auto selection = std::make_pair(workflow, env);
    if (const auto kept = heads_.find(selection); kept != heads_.end() && kept->second.state == *state) {
      head = kept->second.head;
    } else {
      auto count = Statement::prepare(conn_, fmt::format("SELECT COUNT(*) FROM runs {}", where.sql));
      if (!count.ok()) return std::move(count).error();
      if (auto st = bind_texts(*count, where.values); !st.ok()) return std::move(st).error();
      auto counted = count->step();
      if (!counted.ok()) return std::move(counted).error();
      auto n = count->int64(0);
      if (!n.ok()) return std::move(n).error();
      head.count = static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
      // The last of the list's order (timestamp, then the order of storing).
      auto last = Statement::prepare(
          conn_, fmt::format("SELECT id FROM runs {} ORDER BY timestamp DESC, rowid DESC LIMIT 1", where.sql));
      if (!last.ok()) return std::move(last).error();
      if (auto st = bind_texts(*last, where.values); !st.ok()) return std::move(st).error();
      auto row = last->step();
      if (!row.ok()) return std::move(row).error();
      if (*row) {
        auto id = last->text(0);
        if (!id.ok()) return std::move(id).error();
        head.last_id = std::move(*id);
      }
      if (heads_.size() >= kKeptHeads) heads_.clear();
      heads_.insert_or_assign(selection, KeptHead{*state, head});
    }
  }
  // The flags as the list sets them, outside the connection lock: the report folders are
  // no part of the stored state.
  if (head.count != 0) {
    head.last_has_html_report = has_html_report(head.last_id);
    head.last_has_allure_report = has_allure_report(head.last_id);
  }
  return head;
}

namespace {

// While it lives, a statement of the connection that meets a locked database fails at once
// instead of retrying for the busy timeout of the opening, which comes back after.
class NoWaiting {
 public:
  explicit NoWaiting(const Connection& conn) : db_(conn.get()) { (void)sqlite3_busy_timeout(db_, 0); }
  ~NoWaiting() { (void)sqlite3_busy_timeout(db_, kBusyTimeoutMs); }
  NoWaiting(const NoWaiting&) = delete;
  NoWaiting& operator=(const NoWaiting&) = delete;

 private:
  sqlite3* db_;
};

}  // namespace

std::optional<RunListHead> SqliteStorage::known_run_list_head(const std::optional<std::string>& workflow,
                                                              const std::optional<std::string>& env) const {
  RunListHead head;
  {
    std::unique_lock<std::mutex> hold(conn_mu_, std::try_to_lock);
    if (!hold.owns_lock()) return std::nullopt;
    const auto kept = heads_.find(std::make_pair(workflow, env));
    if (kept == heads_.end()) return std::nullopt;
    // The state read by one statement of its own: its read of the log's index sees every
    // commit of another connection, as the snapshot of load_run_list_head does.
    const NoWaiting at_once(conn_);
    auto state = stored_state_locked();
    if (!state.ok() || *state != kept->second.state) return std::nullopt;
    head = kept->second.head;
  }
  if (head.count != 0) {
    head.last_has_html_report = has_html_report(head.last_id);
    head.last_has_allure_report = has_allure_report(head.last_id);
  }
  return head;
}

std::uint64_t SqliteStorage::next_instance() {
  static std::atomic<std::uint64_t> made{0};
  return ++made;
}

common::Result<SqliteStorage::StoredState> SqliteStorage::stored_state_locked() const {
  auto version = Statement::prepare(conn_, "PRAGMA data_version");
  if (!version.ok()) return std::move(version).error();
  auto stepped = version->step();
  if (!stepped.ok()) return std::move(stepped).error();
  auto number = version->int64(0);
  if (!number.ok()) return std::move(number).error();
  return StoredState{*number, sqlite3_total_changes64(conn_.get())};
}

common::Result<std::optional<std::string>> SqliteStorage::window_state(const std::optional<std::string>& since) const {
  std::lock_guard<std::mutex> hold(conn_mu_);
  // Both reads in one snapshot: the oldest run is that of the state read.
  auto snapshot = Transaction::begin(conn_, BeginMode::kDeferred);
  if (!snapshot.ok()) return std::move(snapshot).error();
  auto state = stored_state_locked();
  if (!state.ok()) return std::move(state).error();
  std::string oldest = "-";
  if (since) {
    auto first =
        Statement::prepare(conn_, "SELECT timestamp FROM runs WHERE timestamp >= ?1 ORDER BY timestamp LIMIT 1");
    if (!first.ok()) return std::move(first).error();
    if (auto st = first->bind_text(1, *since); !st.ok()) return std::move(st).error();
    auto row = first->step();
    if (!row.ok()) return std::move(row).error();
    if (*row) {
      auto timestamp = first->text(0);
      if (!timestamp.ok()) return std::move(timestamp).error();
      oldest = "@" + *timestamp;
    }
  }
  return std::optional<std::string>(fmt::format("{}.{}.{}.{}", instance_, state->data_version, state->changes, oldest));
}

common::Result<std::vector<RunWorkflow>> SqliteStorage::list_run_workflows() const {
  std::lock_guard<std::mutex> hold(conn_mu_);
  // SQLite takes the bare workflow_name from the row that holds MAX(timestamp).
  auto stmt = Statement::prepare(conn_,
                                 "SELECT workflow, workflow_name, MAX(timestamp) AS last_ts "
                                 "FROM runs GROUP BY workflow ORDER BY last_ts DESC");
  if (!stmt.ok()) return std::move(stmt).error();
  return collect_rows<RunWorkflow>(*stmt, [](const Statement& row) -> common::Result<RunWorkflow> {
    ColumnReader c{row};
    RunWorkflow w;
    w.workflow = c.optional_text(0).value_or(std::string());
    w.workflow_name = report::clean_workflow_name(c.optional_text(1).value_or(std::string()));
    if (c.error) return std::move(*c.error);
    return w;
  });
}

common::Result<std::vector<RunEnvironment>> SqliteStorage::list_run_environments(
    const std::optional<std::string>& since) const {
  std::lock_guard<std::mutex> hold(conn_mu_);
  auto stmt = Statement::prepare(conn_, fmt::format("SELECT COALESCE(env, '') AS env, COUNT(*) AS runs FROM runs{} "
                                                    "GROUP BY COALESCE(env, '') ORDER BY 1",
                                                    since ? " WHERE timestamp >= ?1" : ""));
  if (!stmt.ok()) return std::move(stmt).error();
  std::vector<std::string> values;
  if (since) values.push_back(*since);
  if (auto st = bind_texts(*stmt, values); !st.ok()) return std::move(st).error();
  return collect_rows<RunEnvironment>(*stmt, [](const Statement& row) -> common::Result<RunEnvironment> {
    ColumnReader c{row};
    RunEnvironment e{c.text(0), c.int64(1)};
    if (c.error) return std::move(*c.error);
    return e;
  });
}

common::Result<std::vector<StepInfo>> SqliteStorage::load_steps(std::string_view id) const {
  std::lock_guard<std::mutex> hold(conn_mu_);
  auto stmt =
      Statement::prepare(conn_, "SELECT idx, project, success, dir FROM run_steps WHERE run_id = ?1 ORDER BY idx ASC");
  if (!stmt.ok()) return std::move(stmt).error();
  if (auto st = stmt->bind_text(1, id); !st.ok()) return std::move(st).error();
  return collect_rows<StepInfo>(*stmt, step_from_row);
}

common::Result<std::vector<report::RunTest>> SqliteStorage::load_run_tests(std::string_view id) const {
  std::lock_guard<std::mutex> hold(conn_mu_);
  auto stmt = Statement::prepare(
      conn_, fmt::format("SELECT {} FROM {} WHERE k.run_id = ?1 ORDER BY rt.idx", kRunTestColumns, kRunTestJoin));
  if (!stmt.ok()) return std::move(stmt).error();
  if (auto st = stmt->bind_text(1, id); !st.ok()) return std::move(st).error();
  return collect_rows<report::RunTest>(*stmt, row_to_run_test);
}

common::Result<std::vector<report::RunTest>> SqliteStorage::load_test_history(std::string_view test_key,
                                                                              const std::optional<std::string>& env,
                                                                              std::size_t limit) const {
  std::lock_guard<std::mutex> hold(conn_mu_);
  // The tests whose key this is: usually one, more only when a file, title path or
  // project holds the "::" that joins them.
  std::vector<std::int64_t> tests;
  {
    auto find =
        Statement::prepare(conn_, "SELECT id FROM test_keys WHERE file = ?1 AND title_path = ?2 AND project = ?3");
    if (!find.ok()) return std::move(find).error();
    for (const TestKeyParts& parts : test_key_parts(test_key)) {
      common::Status st = find->bind_text(1, parts.file);
      if (st.ok()) st = find->bind_text(2, parts.title_path);
      if (st.ok()) st = find->bind_text(3, parts.project);
      if (!st.ok()) return std::move(st).error();
      auto row = find->step();
      if (!row.ok()) return std::move(row).error();
      if (*row) {
        auto id = find->int64(0);
        if (!id.ok()) return std::move(id).error();
        tests.push_back(*id);
      }
      if (auto reset = find->reset(); !reset.ok()) return std::move(reset).error();
    }
  }
  if (tests.empty() || limit == 0) return std::vector<report::RunTest>{};
  std::string placeholders;
  for (std::size_t i = 0; i < tests.size(); ++i) {
    placeholders += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 3);
  }
  // Runs as the outer loop: the newest runs are walked through idx_runs_timestamp and
  // each is probed in idx_run_tests_test (test, run), so a limited history stops after
  // the runs it needs instead of fetching and sorting every row the test ever had. The
  // index is named: the primary key (run, idx) would read every row of each run.
  auto stmt = Statement::prepare(conn_, fmt::format("SELECT {} FROM runs r CROSS JOIN run_keys k ON k.run_id = r.id "
                                                    "CROSS JOIN run_tests rt INDEXED BY idx_run_tests_test ON "
                                                    "rt.run = k.seq CROSS JOIN test_keys t ON t.id = rt.test "
                                                    "WHERE rt.test IN ({}) AND (?1 IS NULL OR "
                                                    "COALESCE(r.env, '') = ?1) ORDER BY r.timestamp DESC, r.id DESC, "
                                                    "rt.idx LIMIT ?2",
                                                    kRunTestColumns, placeholders));
  if (!stmt.ok()) return std::move(stmt).error();
  // Limits come unsigned; one beyond what SQLite can count means no practical limit,
  // never a negative "unlimited".
  const std::int64_t bound = static_cast<std::uint64_t>(limit) > static_cast<std::uint64_t>(INT64_MAX)
                                 ? INT64_MAX
                                 : static_cast<std::int64_t>(limit);
  common::Status st = stmt->bind_optional_text(1, env);
  if (st.ok()) st = stmt->bind_int64(2, bound);
  for (std::size_t i = 0; st.ok() && i < tests.size(); ++i) {
    st = stmt->bind_int64(static_cast<int>(i + 3), tests[i]);
  }
  if (!st.ok()) return std::move(st).error();
  return collect_rows<report::RunTest>(*stmt, row_to_run_test);
}

common::Result<std::vector<storage::CatalogEntry>> SqliteStorage::load_catalog(
    const std::optional<std::string>& since, const std::optional<std::string>& env) const {
  auto catalogs = load_catalogs({storage::CatalogWindow{since, env}});
  if (!catalogs.ok()) return std::move(catalogs).error();
  return std::move(catalogs->front());
}

namespace {

// A run of the windows' union as the catalogs read it.
struct CatalogRun {
  std::int64_t seq = 0;
  std::string id;  // texts made valid UTF-8, as the catalog hands them out
  std::string timestamp;
  std::string env;
  std::optional<std::uint32_t> workflow;  // into the cleaned workflow names
};

// One test key of one window while its rows are counted (`runs` 0: no row yet). Runs are
// read in (timestamp, id) order, so the newest row is the first one of the last run met,
// and the first run met holds the earliest timestamp.
struct CatalogTally {
  std::uint32_t runs = 0;
  report::Tally counts;  // by outcome
  std::size_t first_run = 0, last_run = 0;
  std::uint32_t last_test = 0, last_status = 0, last_tags = 0;
  std::vector<std::uint32_t> workflows;  // distinct
  std::uint64_t low_workflows = 0;       // bit n: workflow n < 64 is in `workflows`

  void add_workflow(std::uint32_t n) {
    if (n < 64) {
      if (low_workflows & (std::uint64_t{1} << n)) return;
      low_workflows |= std::uint64_t{1} << n;
    } else if (std::find(workflows.begin(), workflows.end(), n) != workflows.end()) {
      return;
    }
    workflows.push_back(n);
  }
  // Adds the tally of the same key over other runs (no run in both).
  void merge(const CatalogTally& other) {
    if (other.runs == 0) return;
    if (runs == 0) {
      *this = other;
      return;
    }
    runs += other.runs;
    counts.merge(other.counts);
    first_run = std::min(first_run, other.first_run);
    if (other.last_run > last_run) {
      last_run = other.last_run;
      last_test = other.last_test;
      last_status = other.last_status;
      last_tags = other.last_tags;
    }
    for (const std::uint32_t n : other.workflows) add_workflow(n);
  }
};

// What the loop over a digest's rows needs of the cache, in flat lists by number: a
// test's clean key number and a text's outcome; kAbsent where the cache holds no entry.
// The cache, refreshed inside the read's snapshot, holds every number its digests use.
struct FlatNumbers {
  static constexpr std::uint32_t kAbsent = UINT32_MAX;
  static constexpr std::uint8_t kAbsentCode = UINT8_MAX;
  std::vector<std::uint32_t> key_of;  // by test number
  std::vector<std::uint8_t> code_of;  // by text number: a report::Outcome

  void fill(const DigestCache& known) {
    key_of.assign(known.test_bound(), kAbsent);
    for (std::uint32_t n = 0; n < key_of.size(); ++n) {
      if (const DigestCache::Test* t = known.test(n)) key_of[n] = t->clean_key_number;
    }
    code_of.assign(known.text_bound(), kAbsentCode);
    for (std::uint32_t n = 0; n < code_of.size(); ++n) {
      if (const DigestCache::Text* t = known.text(n)) code_of[n] = static_cast<std::uint8_t>(t->outcome);
    }
  }
  bool has(const DigestRow& d) const {
    return d.test < key_of.size() && key_of[d.test] != kAbsent && d.status < code_of.size() &&
           code_of[d.status] != kAbsentCode && d.tags < code_of.size() && code_of[d.tags] != kAbsentCode;
  }
};

bool in_catalog_window(const CatalogRun& run, const storage::CatalogWindow& w) {
  return (!w.since || run.timestamp >= *w.since) && (!w.env || run.env == *w.env);
}

// The runs from `since` (all without), in (timestamp, id) order. With `workflow_names`, each
// run's workflow is cleaned and numbered into it; without, no run has one.
common::Result<std::vector<CatalogRun>> read_catalog_runs(const storage::Connection& conn,
                                                          const std::optional<std::string>& since,
                                                          std::vector<std::string>* workflow_names) {
  std::vector<CatalogRun> runs;
  auto stmt = Statement::prepare(conn, fmt::format("SELECT k.seq, r.id, r.timestamp, r.workflow_name, "
                                                   "COALESCE(r.env, '') FROM runs r CROSS JOIN run_keys k ON "
                                                   "k.run_id = r.id{}",
                                                   since ? " WHERE r.timestamp >= ?1" : ""));
  if (!stmt.ok()) return std::move(stmt).error();
  if (since) {
    if (auto st = stmt->bind_text(1, *since); !st.ok()) return std::move(st).error();
  }
  std::map<std::string, std::uint32_t> workflow_numbers;
  for (;;) {
    auto more = stmt->step();
    if (!more.ok()) return std::move(more).error();
    if (!*more) break;
    CatalogRun run;
    auto seq = stmt->int64(0);
    if (!seq.ok()) return std::move(seq).error();
    run.seq = *seq;
    for (auto [col, text] : {std::pair{1, &run.id}, std::pair{2, &run.timestamp}, std::pair{4, &run.env}}) {
      auto t = stmt->text(col);
      if (!t.ok()) return std::move(t).error();
      *text = std::move(*t);
    }
    if (workflow_names != nullptr) {
      auto name = stmt->optional_text(3);
      if (!name.ok()) return std::move(name).error();
      if (*name) {
        std::string cleaned = report::clean_workflow_name(**name);
        if (!cleaned.empty()) {
          auto [it, added] = workflow_numbers.emplace(cleaned, static_cast<std::uint32_t>(workflow_names->size()));
          if (added) workflow_names->push_back(std::move(cleaned));
          run.workflow = it->second;
        }
      }
    }
    runs.push_back(std::move(run));
  }
  std::sort(runs.begin(), runs.end(), [](const CatalogRun& a, const CatalogRun& b) {
    return std::tie(a.timestamp, a.id) < std::tie(b.timestamp, b.id);
  });
  return runs;
}

// Hands `on_row(key number, row)` every row of the stored digest of `run` (nothing when the
// run has none); a digest that cannot be read, or that names a test the cache does not know,
// fails the read.
template <typename OnRow>
common::Status each_digest_row(Statement& digest, const CatalogRun& run, const FlatNumbers& numbers, std::size_t keys,
                               OnRow&& on_row) {
  if (auto st = digest.reset(); !st.ok()) return st;
  if (auto st = digest.bind_int64(1, run.seq); !st.ok()) return st;
  auto row = digest.step();
  if (!row.ok()) return std::move(row).error();
  if (!*row) return common::ok_status();
  const auto rows = digest.blob(0);
  if (!rows) return bad_digest(run.id);
  const DigestView view(*rows, {});
  if (!view.well_formed()) return bad_digest(run.id);
  for (std::size_t at = 0; at < view.size(); ++at) {
    const DigestRow d = view.row(at);
    if (!numbers.has(d) || numbers.key_of[d.test] >= keys) return bad_digest(run.id);
    on_row(numbers.key_of[d.test], d);
  }
  return common::ok_status();
}

// A catalog entry with the fields of a test's newest row: its texts, tags (each tags text
// parsed once per call through `tags_of`, by text number), status and run.
storage::CatalogEntry newest_entry(const DigestCache& known, std::uint32_t test_number, std::uint32_t status,
                                   std::uint32_t tags, const CatalogRun& run,
                                   std::vector<std::optional<std::vector<std::string>>>& tags_of) {
  const DigestCache::Test& test = *known.test(test_number);
  storage::CatalogEntry e;
  e.testKey = test.clean_key;
  e.file = test.clean_file;
  e.titlePath = test.clean_title_path;
  e.project = test.clean_project;
  if (tags >= tags_of.size()) tags_of.resize(tags + 1);
  if (!tags_of[tags]) tags_of[tags] = storage::catalog_tags(known.text(tags)->clean);
  e.tags = *tags_of[tags];
  e.lastStatus = known.text(status)->clean;
  e.lastRunId = run.id;
  e.lastSeen = run.timestamp;
  return e;
}

}  // namespace

common::Result<std::vector<std::vector<storage::CatalogEntry>>> SqliteStorage::load_catalogs(
    const std::vector<storage::CatalogWindow>& windows) const {
  std::vector<std::vector<storage::CatalogEntry>> out(windows.size());
  if (windows.empty()) return out;
  // The union of the windows: from the earliest start, every env.
  const std::optional<std::string> since = storage::union_since(windows);
  auto reading = begin_digest_read();
  if (!reading.ok()) return std::move(reading).error();
  const DigestCache& known = *reading->known;

  std::vector<std::string> workflow_names;
  auto read = read_catalog_runs(conn_, since, &workflow_names);
  if (!read.ok()) return std::move(read).error();
  const std::vector<CatalogRun>& runs = *read;

  // Runs in the same windows form a group: each row is counted once, into its group's
  // tally, and a window's tally adds up those of the groups in it.
  std::map<std::vector<bool>, std::size_t> group_numbers;
  std::vector<std::vector<bool>> groups;  // the windows of each group
  std::vector<std::optional<std::size_t>> group_of(runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    std::vector<bool> in(windows.size());
    for (std::size_t w = 0; w < windows.size(); ++w) in[w] = in_catalog_window(runs[r], windows[w]);
    if (std::find(in.begin(), in.end(), true) == in.end()) continue;
    auto [it, added] = group_numbers.emplace(in, groups.size());
    if (added) groups.push_back(std::move(in));
    group_of[r] = it->second;
  }
  const std::size_t keys = known.clean_key_count();
  std::vector<std::vector<CatalogTally>> tallies(groups.size(), std::vector<CatalogTally>(keys));
  auto digest = Statement::prepare(conn_, "SELECT rows FROM run_digests WHERE run = ?1");
  if (!digest.ok()) return std::move(digest).error();
  FlatNumbers numbers;
  numbers.fill(known);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const CatalogRun& run = runs[r];
    if (!group_of[r]) continue;
    std::vector<CatalogTally>& of_group = tallies[*group_of[r]];
    auto st = each_digest_row(*digest, run, numbers, keys, [&](std::size_t key, const DigestRow& d) {
      CatalogTally& t = of_group[key];
      if (t.runs == 0 || t.last_run != r) {
        // The key's first row in this run: its newest row so far, and its run's workflow.
        if (t.runs == 0) t.first_run = r;
        t.last_run = r;
        t.last_test = d.test;
        t.last_status = d.status;
        t.last_tags = d.tags;
        if (run.workflow) t.add_workflow(*run.workflow);
      }
      ++t.runs;
      t.counts.add(static_cast<report::Outcome>(numbers.code_of[d.status]));
    });
    if (!st.ok()) return std::move(st).error();
  }

  std::vector<std::optional<std::vector<std::string>>> tags_of;  // by text number
  for (std::size_t w = 0; w < windows.size(); ++w) {
    std::vector<CatalogTally> of_window(keys);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (!groups[g][w]) continue;
      for (std::size_t key = 0; key < keys; ++key) of_window[key].merge(tallies[g][key]);
    }
    std::vector<storage::CatalogEntry>& entries = out[w];
    for (const CatalogTally& t : of_window) {
      if (t.runs == 0) continue;
      storage::CatalogEntry e = newest_entry(known, t.last_test, t.last_status, t.last_tags, runs[t.last_run], tags_of);
      e.runs = t.runs;
      static_cast<report::Tally&>(e) = t.counts;
      e.passRate = storage::catalog_pass_rate(e.passed, e.flaky, e.failed);
      e.firstSeen = runs[t.first_run].timestamp;
      for (const std::uint32_t n : t.workflows) e.workflows.push_back(workflow_names[n]);
      std::sort(e.workflows.begin(), e.workflows.end());
      entries.push_back(std::move(e));
    }
    storage::sort_catalog(entries);
  }
  return out;
}

common::Result<std::vector<std::vector<storage::CatalogEntry>>> SqliteStorage::load_newest_entries(
    const std::vector<storage::CatalogWindow>& windows) const {
  std::vector<std::vector<storage::CatalogEntry>> out(windows.size());
  if (windows.empty()) return out;
  auto reading = begin_digest_read();
  if (!reading.ok()) return std::move(reading).error();
  const DigestCache& known = *reading->known;
  auto read = read_catalog_runs(conn_, storage::union_since(windows), nullptr);
  if (!read.ok()) return std::move(read).error();
  const std::vector<CatalogRun>& runs = *read;

  // Runs newest first: a key's newest row in a window is its first row in the first run of
  // the window that holds it, and once every key the cache knows is found in every window
  // no older run can change the answer.
  struct Newest {
    std::size_t run = 0;
    std::uint32_t test = 0, status = 0, tags = 0;
    bool found = false;
  };
  const std::size_t keys = known.clean_key_count();
  std::vector<std::vector<Newest>> newest(windows.size(), std::vector<Newest>(keys));
  std::vector<std::size_t> missing(windows.size(), keys);
  std::size_t open_windows = keys == 0 ? 0 : windows.size();
  std::vector<std::size_t> in;  // the open windows of one run
  auto digest = Statement::prepare(conn_, "SELECT rows FROM run_digests WHERE run = ?1");
  if (!digest.ok()) return std::move(digest).error();
  FlatNumbers numbers;
  numbers.fill(known);
  for (std::size_t r = runs.size(); r > 0 && open_windows > 0;) {
    const CatalogRun& run = runs[--r];
    in.clear();
    for (std::size_t w = 0; w < windows.size(); ++w) {
      if (missing[w] > 0 && in_catalog_window(run, windows[w])) in.push_back(w);
    }
    if (in.empty()) continue;
    auto st = each_digest_row(*digest, run, numbers, keys, [&](std::size_t key, const DigestRow& d) {
      for (const std::size_t w : in) {
        Newest& n = newest[w][key];
        if (n.found) continue;
        n = Newest{r, d.test, d.status, d.tags, true};
        if (--missing[w] == 0) --open_windows;
      }
    });
    if (!st.ok()) return std::move(st).error();
  }

  std::vector<std::optional<std::vector<std::string>>> tags_of;  // by text number
  for (std::size_t w = 0; w < windows.size(); ++w) {
    std::vector<storage::CatalogEntry>& entries = out[w];
    entries.reserve(keys - missing[w]);
    for (const Newest& n : newest[w]) {
      if (!n.found) continue;
      entries.push_back(newest_entry(known, n.test, n.status, n.tags, runs[n.run], tags_of));
    }
    storage::sort_catalog(entries);
  }
  return out;
}

common::Result<std::optional<storage::Release>> SqliteStorage::read_release(const storage::Connection& db,
                                                                            std::string_view id) {
  storage::Release r;
  {
    auto stmt = Statement::prepare(db,
                                   "SELECT id, name, env, status, created_by, created_at, "
                                   "signed_by, signed_at, meaning, comment, pack_sha256 FROM "
                                   "releases WHERE id = ?1");
    if (!stmt.ok()) return std::move(stmt).error();
    if (auto st = stmt->bind_text(1, id); !st.ok()) return std::move(st).error();
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) return std::optional<storage::Release>();
    ColumnReader c{*stmt};
    std::string* texts[] = {&r.id, &r.name, &r.env, &r.status, &r.createdBy, &r.createdAt};
    for (int i = 0; i < 6; ++i) *texts[i] = c.text(i);
    std::optional<std::string>* optionals[] = {&r.signedBy, &r.signedAt, &r.meaning, &r.comment, &r.packSha256};
    for (int i = 0; i < 5; ++i) *optionals[i] = c.optional_text(6 + i);
    if (c.error) return std::move(*c.error);
  }
  auto runs = Statement::prepare(db,
                                 "SELECT run_id FROM release_runs WHERE release_id = ?1 "
                                 "ORDER BY idx");
  if (!runs.ok()) return std::move(runs).error();
  if (auto st = runs->bind_text(1, id); !st.ok()) return std::move(st).error();
  auto ids = collect_rows<std::string>(*runs, [](const Statement& row) { return row.text(0); });
  if (!ids.ok()) return std::move(ids).error();
  r.runIds = std::move(*ids);
  return std::optional<storage::Release>(std::move(r));
}

common::Result<std::optional<storage::Release>> SqliteStorage::load_release(std::string_view id) const {
  if (!storage::is_release_id(id)) return std::optional<storage::Release>();
  std::lock_guard<std::mutex> hold(conn_mu_);
  return read_release(conn_, id);
}

common::Result<std::vector<storage::Release>> SqliteStorage::list_releases() const {
  // One lock hold across the id query and every read: one consistent view.
  std::lock_guard<std::mutex> hold(conn_mu_);
  auto stmt = Statement::prepare(conn_, "SELECT id FROM releases ORDER BY created_at DESC, id DESC");
  if (!stmt.ok()) return std::move(stmt).error();
  auto ids = collect_rows<std::string>(*stmt, [](const Statement& row) { return row.text(0); });
  if (!ids.ok()) return std::move(ids).error();
  std::vector<storage::Release> out;
  for (const std::string& id : *ids) {
    auto r = read_release(conn_, id);
    if (!r.ok()) return std::move(r).error();
    if (*r) out.push_back(std::move(**r));
  }
  return out;
}

common::Result<HeldRunIds> SqliteStorage::held_run_ids() const {
  auto releases = list_releases();
  if (!releases.ok()) return std::move(releases).error();
  HeldRunIds held;
  for (const storage::Release& r : *releases) {
    if (r.status != "signed") continue;
    held.insert(r.runIds.begin(), r.runIds.end());
  }
  // Releases still in files (not yet moved into the database) keep their runs too.
  auto from_files = FilesStorage(report_dir_, clock_).held_run_ids();
  if (!from_files.ok()) return std::move(from_files).error();
  held.insert(from_files->begin(), from_files->end());
  return held;
}

common::Result<std::vector<storage::AuditEvent>> SqliteStorage::load_audit_events() const {
  {
    std::lock_guard<std::mutex> hold(conn_mu_);
    auto stmt = Statement::prepare(conn_, fmt::format("SELECT {} FROM audit_events ORDER BY seq", kAuditColumns));
    if (!stmt.ok()) return std::move(stmt).error();
    auto rows = collect_rows<storage::AuditEvent>(*stmt, row_to_audit_event);
    if (!rows.ok() || !rows->empty()) return rows;
  }
  // No event in the database yet: the audit trail is still the files log, which the
  // first recorded event imports.
  const std::filesystem::path log = common::audit_log(report_dir_);
  struct stat meta {};
  if (::stat(log.c_str(), &meta) != 0) {
    std::lock_guard<std::mutex> hold(pending_mu_);
    pending_.reset();
    return std::vector<storage::AuditEvent>{};
  }
  const auto size = static_cast<std::uint64_t>(meta.st_size);
  const std::optional<std::int64_t> modified =
      static_cast<std::int64_t>(meta.st_mtim.tv_sec) * 1000000000 + meta.st_mtim.tv_nsec;
  {
    std::lock_guard<std::mutex> hold(pending_mu_);
    if (pending_ && pending_->length == size && pending_->modified == modified) {
      return pending_->events;
    }
  }
  auto events = pending_files_audit_log(report_dir_);
  if (!events.ok()) return events;
  std::lock_guard<std::mutex> hold(pending_mu_);
  pending_ = PendingLog{size, modified, *events};
  return events;
}

}  // namespace storage
