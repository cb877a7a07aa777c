/*
 * Lists and edits the schedules held in the AppState, the same list the scheduler pass reads and
 * stamps. Create, update and remove follow one pattern: inside the schedules lock they copy the
 * list, change the copy and give it to commit, which saves it and then puts it in place. Holding
 * the lock from copy to replacement keeps a scheduler stamp from being lost in between. The
 * caller's right to the schedule's workflow is tested before a change can go live.
 */
#include "runs/schedule_routes.h"

#include "common/json_write.h"
#include "common/utf8.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "net/answer_bodies.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/lenient_fields.h"
#include "net/query.h"
#include "runs/run_routes.h"

namespace runs {
namespace {

constexpr std::string_view kBadTime = "Invalid time format. Use HH:MM.";
constexpr std::string_view kNotAllowed = "You are not allowed to schedule this workflow.";

using dashboard::AppState;
using net::Response;

// An empty text stands for no workflow or no environment, so the permission test and the stored
// schedule see one form of absent.
std::optional<std::string> none_if_empty(std::optional<std::string> text) {
  return text && !text->empty() ? text : std::nullopt;
}

// Saves `next` while the caller holds the schedules lock and only then makes it the live
// list, so that the list is always what the file holds: after a refused save nothing is
// listed or fired that is not stored, and a retry adds nothing twice. The save's refusal,
// if any.
std::optional<Response> commit(const AppState& state, std::vector<config::Schedule>& live,
                               std::vector<config::Schedule> next) {
  auto st = state.settings->save_schedules(state.project_dir, next);
  if (!st.ok()) return net::SimpleResponse{false, st.error().to_string()}.to_response(500);
  live = std::move(next);
  return std::nullopt;
}

Response create(AppState& state, const config::User& user, CreateScheduleRequest req) {
  // The checks that need no list come first, so a request they refuse never takes the schedules
  // lock.
  if (!valid_time_text(req.time)) return net::SimpleResponse{false, std::string(kBadTime)}.to_response();
  if (req.mode != "once" && req.mode != "daily" && req.mode != "hourly")
    return net::SimpleResponse{false, std::string(kBadMode)}.to_response();
  req.workflow = none_if_empty(std::move(req.workflow));
  if (!dashboard::user_can_run_workflow(user, req.workflow))
    return net::SimpleResponse{false, std::string(kNotAllowed)}.to_response(403);
  return state.schedules.with([&](std::vector<config::Schedule>& list) {
    // The edit is made on a copy, because commit must be able to fail with the live list
    // unchanged.
    std::vector<config::Schedule> next = list;
    // Ids are creation instants, raised past any id already in the list.
    std::int64_t millis = state.unique_millis();
    // With 1000 and 1001 already listed, an instant of 1000 is raised to 1002.
    while (std::any_of(list.begin(), list.end(),
                       [&](const config::Schedule& s) { return s.id == std::to_string(millis); })) {
      ++millis;
    }
    config::Schedule s;
    s.id = std::to_string(millis);
    s.workflow = req.workflow;
    s.env = none_if_empty(std::move(req.env));
    s.time = std::move(req.time);
    s.mode = std::move(req.mode);
    s.enabled = true;
    next.push_back(std::move(s));
    if (auto failed = commit(state, list, std::move(next))) return std::move(*failed);
    return net::SimpleResponse{true, std::string("Schedule created.")}.to_response();
  });
}

// An absent field keeps its stored value. An empty workflow or env clears the stored one, while an
// empty time or mode is ignored, since a schedule cannot do without them.
Response update(AppState& state, const config::User& user, const std::string& id, UpdateScheduleRequest req) {
  return state.schedules.with([&](std::vector<config::Schedule>& list) {
    std::vector<config::Schedule> next = list;
    // The iterator points into the copy, so it must not be used once next has been moved into
    // commit.
    auto it = std::find_if(next.begin(), next.end(), [&](const config::Schedule& s) { return s.id == id; });
    if (it == next.end()) return net::SimpleResponse{false, std::string("Not found.")}.to_response(404);
    const auto current = none_if_empty(it->workflow);
    const auto resulting = req.workflow ? none_if_empty(req.workflow) : current;
    // Both workflows are tested: the current one, so that callers cannot alter a schedule they may
    // not run, and the resulting one, so that they cannot point it at such a workflow. An edit
    // that names no workflow tests the same value twice.
    if (!dashboard::user_can_run_workflow(user, current) || !dashboard::user_can_run_workflow(user, resulting)) {
      return net::SimpleResponse{false, std::string(kNotAllowed)}.to_response(403);
    }
    if (req.enabled) it->enabled = *req.enabled;
    if (req.workflow) it->workflow = none_if_empty(req.workflow);
    if (req.env) it->env = none_if_empty(req.env);
    if (req.time && !req.time->empty()) it->time = *req.time;
    if (req.mode && !req.mode->empty()) it->mode = *req.mode;
    if (auto failed = commit(state, list, std::move(next))) return std::move(*failed);
    return net::SimpleResponse{true, std::string("Schedule updated.")}.to_response();
  });
}

Response remove(AppState& state, const config::User& user, const std::string& id) {
  return state.schedules.with([&](std::vector<config::Schedule>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const config::Schedule& s) { return s.id == id; });
    // An unknown id has no workflow to test and goes on to the removal, which finds nothing;
    // removed is then false and the unchanged list is saved again.
    if (it != list.end() && !dashboard::user_can_run_workflow(user, none_if_empty(it->workflow))) {
      return net::SimpleResponse{false, std::string(kNotAllowed)}.to_response(403);
    }
    std::vector<config::Schedule> next = list;
    const bool removed = std::erase_if(next, [&](const config::Schedule& s) { return s.id == id; }) > 0;
    if (auto failed = commit(state, list, std::move(next))) return std::move(*failed);
    return net::SimpleResponse{removed, std::string("Deleted.")}.to_response();
  });
}

}  // namespace

bool valid_time_text(std::string_view time) {
  // Counts UTF-16 units, not bytes: "09:30" has five, while "9:30" has four and is refused.
  if (common::utf16_length(time) != 5) return false;
  // The third code unit is ":" when the first two characters are one unit each (below
  // U+10000, a UTF-8 lead byte under 0xF0) and the next byte is ":".
  std::size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    if (at >= time.size()) return false;
    const auto lead = static_cast<unsigned char>(time[at]);
    if (lead >= 0xF0) return false;
    // Steps over one whole character by its lead byte: 0x30 moves one byte, 0xC3 two, 0xE2 three.
    // For "09:30" the position goes 0, 1, 2 and lands on the colon.
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
  }
  return at < time.size() && time[at] == ':';
}

// The schedules live in the state: answered from memory (the row runs on the I/O thread).
net::Async<Response> api_list_schedules(dashboard::Call<> call) {
  const auto list = call.state->schedules.get();
  co_return Response::json(200, common::compact(to_json(list)));
}

net::Async<Response> api_create_schedule(dashboard::Call<net::JsonObject<CreateScheduleRequest>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto req = std::move(call.body.value);
  co_return create(*state, call.caller, req);
}

net::Async<Response> api_update_schedule(dashboard::Call<net::JsonObject<UpdateScheduleRequest>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto id = call.params.decoded("id");
  if (!id.ok()) co_return id.error().to_response();
  auto req = std::move(call.body.value);
  co_return update(*state, call.caller, *id, req);
}

net::Async<Response> api_delete_schedule(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto id = call.params.decoded("id");
  if (!id.ok()) co_return id.error().to_response();
  co_return remove(*state, call.caller, *id);
}

}  // namespace runs

common::Result<runs::CreateScheduleRequest> common::Decoder<runs::CreateScheduleRequest>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  auto o = common::Object::open(v, "CreateScheduleRequest", cx, path);
  if (!o.ok()) return std::move(o).error();
  // Only a value that Object::open refuses fails the decoding; the time and mode are judged later,
  // in create.
  runs::CreateScheduleRequest r;
  r.workflow = net::lenient_field(*o, "workflow", net::string_or_none);
  r.env = net::lenient_field(*o, "env", net::string_or_none);
  r.time = net::lenient_field(*o, "time", net::string_or_empty);
  r.mode = net::lenient_field(*o, "mode", net::string_or_empty);
  return r;
}

common::Result<runs::UpdateScheduleRequest> common::Decoder<runs::UpdateScheduleRequest>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  auto o = common::Object::open(v, "UpdateScheduleRequest", cx, path);
  if (!o.ok()) return std::move(o).error();
  runs::UpdateScheduleRequest r;
  r.enabled = net::lenient_field(*o, "enabled", net::present_as_truthy);
  // Set only when the key is present, and then to a text that may be empty, so that update can
  // tell a request to clear the workflow from one that leaves it alone.
  if (o->find("workflow")) r.workflow = net::string_or_empty(*o->find("workflow"));
  if (o->find("env")) r.env = net::string_or_empty(*o->find("env"));
  r.time = net::lenient_field(*o, "time", net::string_or_none);
  r.mode = net::lenient_field(*o, "mode", net::string_or_none);
  return r;
}
