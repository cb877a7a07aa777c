/*
 * Converts queued runs to and from JSON and restores the stored queue as one unit. Writing goes
 * through the field table; reading goes through the Decoder specialisation, which first turns a
 * positional array into an object and then decodes by key. The two directions follow the same key
 * order but share no code, so a new field needs an entry in kKeys, in the table and in the
 * decoder.
 */
#include "dashboard/run_state.h"

#include <array>

#include "common/file_io.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "dashboard/app_state.h"

namespace {

// The entry's keys in their written order (also the positions of the array form).
constexpr std::array<std::string_view, 10> kKeys = {"id",     "workflow",    "config",      "project",
                                                    "env",    "schedule_id", "retry_steps", "retry_attempt",
                                                    "status", "elapsed_secs"};

}  // namespace

// The writer's table, in the order of kKeys; the reader (below) keeps its own rules.
OMBRIX_WRITTEN_FIELDS(dashboard::QueuedRun,
                      std::make_tuple(field("id", &R::id), field("workflow", &R::workflow), field("config", &R::config),
                                      field("project", &R::project), field("env", &R::env),
                                      field("schedule_id", &R::schedule_id),
                                      field("retry_steps", &R::retry_steps, kOmitEmpty),
                                      field("retry_attempt", &R::retry_attempt, kOmitEmpty),
                                      field("status", &R::status, kOmitEmpty),
                                      field("elapsed_secs", &R::elapsed_secs, kOmitEmpty)));
OMBRIX_TS_ANSWER(dashboard::QueuedRun, QueueEntry);

namespace dashboard {

common::Json to_json(const QueuedRun& r) { return common::write_fields(r); }

std::vector<QueuedRun> load_queue(const std::filesystem::path& report_dir) {
  auto text = common::read_file(report_dir / kQueueFile);
  if (!text.ok()) return {};
  auto runs = common::decode_text<std::vector<QueuedRun>>(*text);
  if (!runs.ok()) return {};
  return std::move(runs).value();
}

}  // namespace dashboard

namespace common {

common::Result<dashboard::QueuedRun> Decoder<dashboard::QueuedRun>::decode(const common::Json& v, const Context& cx,
                                                                           const std::string& path) {
  // The array form takes the values by position, its first six positions required.
  if (v.is_array()) {
    // With 7 values the last one becomes retry_steps and the three keys after it stay absent; 5 or
    // 11 values are refused. The upper bound also keeps kKeys[i] below within the array.
    if (v.size() < 6 || v.size() > kKeys.size()) {
      return custom("invalid length " + std::to_string(v.size()) + ", expected struct QueuedRun with 10 elements", cx,
                    path);
    }
    common::Json obj = common::Json::object();
    for (std::size_t i = 0; i < v.size(); ++i) obj[std::string(kKeys[i])] = v[i];
    // The object was built here from distinct keys, not parsed, so the nested call gets a copy of
    // the context without the duplicates pointer, and the caller's context stays as it was. The
    // recursion ends after one step, because an object never enters this branch.
    Context plain = cx;
    plain.duplicates = nullptr;
    return decode(obj, plain, path);
  }
  auto o = Object::open(v, "QueuedRun", cx, path);
  if (!o.ok()) return std::move(o).error();
  dashboard::QueuedRun r;
  auto id = o->required<std::string>("id");
  if (!id.ok()) return std::move(id).error();
  r.id = std::move(*id);
  // These pointers follow kKeys[1] to kKeys[5]: index 0 reads "workflow" and index 4 reads
  // "schedule_id". All five have the same type, so reordering one list alone would still compile
  // and fill the wrong fields.
  std::optional<std::string>* texts[] = {&r.workflow, &r.config, &r.project, &r.env, &r.schedule_id};
  for (std::size_t i = 0; i < 5; ++i) {
    auto t = o->optional<std::string>(kKeys[i + 1]);
    if (!t.ok()) return std::move(t).error();
    *texts[i] = std::move(*t);
  }
  auto steps = o->optional<std::vector<config::WorkflowStep>>("retry_steps");
  if (!steps.ok()) return std::move(steps).error();
  r.retry_steps = std::move(*steps);
  auto attempt = o->optional<std::uint32_t>("retry_attempt");
  if (!attempt.ok()) return std::move(attempt).error();
  r.retry_attempt = *attempt;
  auto status = o->optional<std::string>("status");
  if (!status.ok()) return std::move(status).error();
  r.status = std::move(*status);
  auto elapsed = o->optional<std::uint64_t>("elapsed_secs");
  if (!elapsed.ok()) return std::move(elapsed).error();
  r.elapsed_secs = *elapsed;
  return r;
}

}  // namespace common
