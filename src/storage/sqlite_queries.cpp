// SqliteStorage: the read side. Statements are prepared anew on each call; lists of runs
// select only the count columns and never parse report_json.
#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file_names.h"
#include "report/cross_run.h"
#include "report/text_clean.h"
#include "storage/files_storage.h"
#include "storage/sqlite_rows.h"
#include "storage/sqlite_storage.h"

namespace storage {

using storage::Statement;

namespace {

// Steps the statement to its end, mapping every row; the first failure ends the read.
template <class T, class Map>
common::Result<std::vector<T>> collect_rows(Statement& stmt, Map map) {
  std::vector<T> out;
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
  auto idx = row.int64(0);
  if (!idx.ok()) return std::move(idx).error();
  auto project = row.optional_text(1);
  if (!project.ok()) return std::move(project).error();
  auto success = row.int64(2);
  if (!success.ok()) return std::move(success).error();
  auto dir = row.optional_text(3);
  if (!dir.ok()) return std::move(dir).error();
  StepInfo step;
  step.index = static_cast<std::uint32_t>(*idx);
  step.project = project->value_or(std::string());
  step.success = *success == 1;
  step.dir = dir->value_or(std::string());
  return step;
}

}  // namespace

common::Result<storage::AuditEvent> SqliteStorage::row_to_audit_event(const Statement& row) {
  storage::AuditEvent e;
  auto seq = row.int64(0);
  if (!seq.ok()) return std::move(seq).error();
  e.seq = static_cast<std::uint64_t>(*seq);
  std::string* texts[] = {&e.ts, &e.user, &e.action, &e.target, &e.detailsJson, &e.prevHash, &e.hash};
  for (int i = 0; i < 7; ++i) {
    auto t = row.text(i + 1);
    if (!t.ok()) return std::move(t).error();
    *texts[i] = std::move(*t);
  }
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
    auto id = row.text(0);
    if (!id.ok()) return std::move(id).error();
    auto ts = row.text(1);
    if (!ts.ok()) return std::move(ts).error();
    auto passed = row.int64(2);
    if (!passed.ok()) return std::move(passed).error();
    auto failed = row.int64(3);
    if (!failed.ok()) return std::move(failed).error();
    return RunStub{std::move(*id), std::move(*ts), std::nullopt, clamp_count(*passed), clamp_count(*failed)};
  });
}

common::Status SqliteStorage::visit_test_rows(const std::vector<const RunStub*>& runs, RowSelection selection,
                                              const TestRowVisitor& visitor) const {
  // The visitor sees the row's bytes in place, unchecked (see TestRowView); the connection
  // stays locked for the whole visit, which the analyses keep to one pass of arithmetic
  // per row.
  std::lock_guard<std::mutex> hold(conn_mu_);
  // The failed rows alone come through their partial index, not through all the run's rows.
  const bool failed = selection == RowSelection::kFailedWithMessage;
  auto stmt = Statement::prepare(
      conn_, fmt::format("SELECT t.file, t.title_path, t.project, rt.status, rt.duration_ms, "
                         "rt.error_message FROM run_keys k CROSS JOIN run_tests rt{} ON "
                         "rt.run = k.seq CROSS JOIN test_keys t ON t.id = rt.test WHERE "
                         "k.run_id = ?1{} ORDER BY rt.idx",
                         failed ? " INDEXED BY idx_run_tests_failed" : "",
                         failed ? " AND rt.status = 'unexpected' AND rt.error_message IS NOT NULL" : ""));
  if (!stmt.ok()) return std::move(stmt).error();
  std::string key;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (auto st = stmt->reset(); !st.ok()) return st;
    if (auto st = stmt->bind_text(1, runs[i]->id); !st.ok()) return st;
    for (;;) {
      auto row = stmt->step();
      if (!row.ok()) return std::move(row).error();
      if (!*row) break;
      TestRowView view;
      std::string_view* texts[] = {&view.file, &view.title_path, &view.project, &view.status};
      for (int c = 0; c < 4; ++c) *texts[c] = stmt->unchecked_text(c);
      key = report::test_key(view.file, view.title_path, view.project);
      view.key = key;
      auto duration = stmt->real(4);
      if (!duration.ok()) return std::move(duration).error();
      view.duration_ms = *duration;
      if (view.status == "unexpected" && !stmt->is_null(5)) {
        view.error_message = stmt->unchecked_text(5);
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

common::Result<std::vector<report::RunSummary>> summaries_with_flags(
    const RunStorage& storage, common::Result<std::vector<report::RunSummary>> rows) {
  if (!rows.ok()) return rows;
  // The connection lock is released before the run folders are looked at. The checks
  // are those of the default has_html_report / has_allure_report (this storage does not
  // override them), made relative to the report folder opened once for the whole list.
  const RunFolderProbe probe(storage.report_dir());
  std::vector<report::RunSummary>& list = *rows;
  auto check = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      list[i].has_html_report = probe.has_html_report(list[i].id);
      list[i].has_allure_report = probe.has_allure_report(list[i].id);
    }
  };
  // Two stats per run dominate a long list (the dashboard polls it): slices of it are
  // checked on a few threads. Each slice writes only its own summaries.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t slices = std::min<std::size_t>({kMaxCheckThreads, cores, list.size() / kRunsPerCheckThread});
  std::vector<std::thread> threads;
  std::size_t done = 0;
  for (std::size_t k = 1; k < slices; ++k) {
    const std::size_t end = list.size() * k / slices;
    try {
      threads.emplace_back(check, done, end);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the rest is checked here
    }
    done = end;
  }
  check(done, list.size());
  for (std::thread& t : threads) t.join();
  return rows;
}

}  // namespace

common::Result<std::vector<report::RunSummary>> SqliteStorage::load_run_summaries() const {
  common::Result<std::vector<report::RunSummary>> rows = [&]() -> common::Result<std::vector<report::RunSummary>> {
    std::lock_guard<std::mutex> hold(conn_mu_);
    auto stmt = Statement::prepare(conn_, fmt::format("SELECT {} FROM runs ORDER BY timestamp ASC", kSummaryColumns));
    if (!stmt.ok()) return std::move(stmt).error();
    return collect_rows<report::RunSummary>(*stmt, summary_from_row);
  }();
  return summaries_with_flags(*this, std::move(rows));
}

common::Result<std::vector<report::RunSummary>> SqliteStorage::load_run_summaries_by_workflow(
    std::string_view workflow) const {
  common::Result<std::vector<report::RunSummary>> rows = [&]() -> common::Result<std::vector<report::RunSummary>> {
    std::lock_guard<std::mutex> hold(conn_mu_);
    auto stmt = Statement::prepare(
        conn_, fmt::format("SELECT {} FROM runs WHERE {} ORDER BY timestamp ASC", kSummaryColumns,
                           workflow.empty() ? "workflow IS NULL OR workflow = ''" : "workflow = ?1"));
    if (!stmt.ok()) return std::move(stmt).error();
    std::vector<std::string> values;
    if (!workflow.empty()) values.emplace_back(workflow);
    if (auto st = bind_texts(*stmt, values); !st.ok()) return std::move(st).error();
    return collect_rows<report::RunSummary>(*stmt, summary_from_row);
  }();
  return summaries_with_flags(*this, std::move(rows));
}

common::Result<std::vector<RunWorkflow>> SqliteStorage::list_run_workflows() const {
  std::lock_guard<std::mutex> hold(conn_mu_);
  // SQLite takes the bare workflow_name from the row that holds MAX(timestamp).
  auto stmt = Statement::prepare(conn_,
                                 "SELECT workflow, workflow_name, MAX(timestamp) AS last_ts "
                                 "FROM runs GROUP BY workflow ORDER BY last_ts DESC");
  if (!stmt.ok()) return std::move(stmt).error();
  return collect_rows<RunWorkflow>(*stmt, [](const Statement& row) -> common::Result<RunWorkflow> {
    auto workflow = row.optional_text(0);
    if (!workflow.ok()) return std::move(workflow).error();
    auto name = row.optional_text(1);
    if (!name.ok()) return std::move(name).error();
    RunWorkflow w;
    w.workflow = workflow->value_or(std::string());
    w.workflow_name = report::clean_workflow_name(name->value_or(std::string()));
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
    auto env = row.text(0);
    if (!env.ok()) return std::move(env).error();
    auto runs = row.int64(1);
    if (!runs.ok()) return std::move(runs).error();
    return RunEnvironment{std::move(*env), *runs};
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
  std::vector<std::string> conditions;
  std::vector<std::string> values;
  if (since) {
    conditions.push_back("r.timestamp >= ?");
    values.push_back(*since);
  }
  if (env) {
    conditions.push_back("COALESCE(r.env, '') = ?");
    values.push_back(*env);
  }
  std::string where;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    where += i == 0 ? " WHERE " : " AND ";
    where += conditions[i];
  }
  std::lock_guard<std::mutex> hold(conn_mu_);
  // The runs of the window as the outer loop (through idx_runs_timestamp when it starts
  // at a time), each run's rows read together.
  auto stmt = Statement::prepare(conn_,
                                 "SELECT k.run_id, r.timestamp, r.workflow_name, rt.idx, rt.test, t.file, "
                                 "t.title_path, t.project, rt.status, rt.tags_json FROM runs r CROSS JOIN run_keys "
                                 "k ON k.run_id = r.id CROSS JOIN run_tests rt ON rt.run = k.seq CROSS JOIN "
                                 "test_keys t ON t.id = rt.test" +
                                     where);
  if (!stmt.ok()) return std::move(stmt).error();
  if (auto st = bind_texts(*stmt, values); !st.ok()) return std::move(st).error();
  storage::Catalog cat;
  // Rows go into the accumulator as they are stepped; no list is built and the tags
  // stay unparsed text.
  for (;;) {
    auto more = stmt->step();
    if (!more.ok()) return std::move(more).error();
    if (!*more) break;
    storage::CatalogRow row;
    common::Status bad = common::ok_status();
    auto take = [&](int col, std::string& out) {
      if (!bad.ok()) return;
      auto t = stmt->text(col);
      if (t.ok())
        out = std::move(*t);
      else
        bad = std::move(t).error();
    };
    take(0, row.run_id);
    take(1, row.timestamp);
    if (bad.ok()) {
      auto name = stmt->optional_text(2);
      if (name.ok())
        row.workflow_name = std::move(*name);
      else
        bad = std::move(name).error();
    }
    if (bad.ok()) {
      auto idx = stmt->int64(3);
      if (idx.ok())
        row.idx = static_cast<std::uint64_t>(*idx);
      else
        bad = std::move(idx).error();
    }
    take(5, row.file);
    take(6, row.title_path);
    take(7, row.project);
    take(8, row.status);
    take(9, row.tags_json);
    if (!bad.ok()) return std::move(bad).error();
    row.test_key = report::test_key(row.file, row.title_path, row.project);
    cat.add(std::move(row));
  }
  return cat.finish();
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
    std::string* texts[] = {&r.id, &r.name, &r.env, &r.status, &r.createdBy, &r.createdAt};
    for (int i = 0; i < 6; ++i) {
      auto t = stmt->text(i);
      if (!t.ok()) return std::move(t).error();
      *texts[i] = std::move(*t);
    }
    std::optional<std::string>* optionals[] = {&r.signedBy, &r.signedAt, &r.meaning, &r.comment, &r.packSha256};
    for (int i = 0; i < 5; ++i) {
      auto t = stmt->optional_text(6 + i);
      if (!t.ok()) return std::move(t).error();
      *optionals[i] = std::move(*t);
    }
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
    auto stmt = Statement::prepare(conn_,
                                   "SELECT seq, ts, user, action, target, details_json, "
                                   "prev_hash, hash FROM audit_events ORDER BY seq");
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
