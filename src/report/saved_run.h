// The run record (one recorded run with its report tree) and the run summary (its row in
// the run list), with their JSON forms.
//
// SavedRun reading is strict like the report tree's (report.h), in the same pass and
// under the same nesting count: `id`, `timestamp` and `report` are required, a key given
// twice or a value of the wrong type fails, unknown keys are read over and dropped; the
// positional form is an array of exactly eleven values. Writing puts the keys in
// declaration order, leaves out `retry_attempt` and `project_version` when none and
// writes the six other optional texts as null. RunSummary is only ever written.
// Plain values; everything here may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "report/flat_report.h"
#include "report/report.h"
#include "report/tally.h"

namespace report {

// What a run was started as and for, carried alike by the run record and its run-list
// row (both write these keys in this order).
struct RunLabels {
  std::optional<std::string> script;
  std::optional<std::string> workflow;
  std::optional<std::string> workflow_name;
  std::optional<std::uint32_t> retry_attempt;
  std::optional<std::string> config;
  std::optional<std::string> project;
  std::optional<std::string> env;
  bool operator==(const RunLabels&) const = default;
};

struct RunSummary : Tally, RunLabels {
  std::string id;
  std::string timestamp;
  std::uint32_t total = 0;
  double duration_ms = 0;
  bool has_html_report = false;
  bool has_allure_report = false;
  bool operator==(const RunSummary&) const = default;
};

struct SavedRun : RunLabels {
  std::string id;
  std::string timestamp;  // RFC 3339 as the producer wrote it; never parsed here
  std::optional<std::string> project_version;
  Report report;

  // The run-list row: counts from the report's Stats alone (total = their sum, modulo
  // 2^32), report flags false (the storage sets them), no version and no tree.
  RunSummary summary() const;
  bool operator==(const SavedRun&) const = default;
};

// Reads the whole text of one run.json.
common::Result<SavedRun> read_saved_run(std::string_view text);

// A run record without its report tree (no suites; the stats kept), tagged with `stamp`, a
// text naming the record file it was taken from: what a run listing needs of a run, kept
// beside the record so that a listing never reads the whole record. Its JSON form is the
// object {"stamp", "run"} (both required, `run` in the run record's compact form); read
// with the run record's rules.
struct RunHead {
  std::string stamp;
  SavedRun run;
  bool operator==(const RunHead&) const = default;
};
// The head of a run: its record with the suites left out.
RunHead head_of(const SavedRun& run, std::string stamp);
common::Result<RunHead> read_run_head(std::string_view text);
std::string to_compact(const RunHead& head);

void append_compact(std::string& out, const SavedRun& run);
// `depth` as in report.h: 0 for run.json.
void append_pretty(std::string& out, const SavedRun& run, int depth = 0);
std::string to_compact(const SavedRun& run);
std::string to_pretty(const SavedRun& run);
// The pretty text (run.json) handed to `put` in pieces, as report.h's writers do.
void write_pretty(const SavedRun& run, const PieceSink& put);
// The same text for the run with `report` as its report (the run's own is not read).
void write_pretty(const SavedRun& run, const FlatReport& report, const PieceSink& put);

void append_compact(std::string& out, const RunSummary& summary);
// "[" the summaries joined by "," "]"; "[]" for none.
std::string summaries_compact(const std::vector<RunSummary>& summaries);
// The summary as a generic value (keys sorted when written); `retry_attempt` left out
// when none.
common::SortedJson to_json(const RunSummary& summary);

namespace without_attachments {
// Empties the attachment list of every result in the suites and their nested suites.
void strip(List<Suite>& suites);
}  // namespace without_attachments

}  // namespace report
