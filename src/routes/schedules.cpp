/*
 * Answers the schedule routes by editing a copy of the project's schedule list and swapping it in
 * once it is stored. A handler first decodes the id and body it needs, then moves the rest to the
 * blocking pool, since the work there checks the session, waits for the list's lock and writes a
 * file. On the pool, create, update and remove check the user through scheduler_of, prepare the
 * new list inside schedules.with and finish through commit. The decoders at the end are lenient
 * about field values and leave the judging of them to these functions.
 */
#include "routes/schedules.h"

#include "common/json_write.h"
#include "common/utf8.h"
#include "config/velmora_file.h"
#include "routes/runs.h"
#include "web/access.h"
#include "web/answer_bodies.h"
#include "web/blocking.h"
#include "web/json_extract.h"
#include "web/lenient_fields.h"
#include "web/query.h"

namespace routes::schedules {
namespace {

using web::AppState;
using web::Response;


// Makes a blank string and a missing one the same, so that "no workflow" has a single form in
// permission checks and in the stored list.
std::optional<std::string> none_if_empty(std::optional<std::string> text) {
  return text && !text->empty() ? text : std::nullopt;
}

// Saves `next` while the caller holds the schedules lock and only then makes it the live
// list, so that the list is always what the file holds: after a refused save nothing is
// listed or fired that is not stored, and a retry adds nothing twice. The save's refusal,
// if any.
std::optional<Response> commit(const AppState& state, std::vector<auth::Schedule>& live,
                               std::vector<auth::Schedule> next) {
  auto st = auth::save_schedules(state.project_dir, next);
  if (!st.ok()) return web::SimpleResponse{false, st.error().to_string()}.to_response(500);
  // Replaces the live vector, so iterators into the old list are invalid from here on; callers
  // must be done with theirs.
  live = std::move(next);
  return std::nullopt;
}

// The user behind the headers if they may run tests, else the answer to send back: the session
// check's own refusal, or 403. Callers keep the user, because the right to a particular workflow
// is checked separately.
common::Result<auth::User, Response> scheduler_of(AppState& state, const web::Headers& headers) {
  auto user = web::require_auth(state, headers);
  if (!user.ok()) return user.error().to_response();
  if (!web::may_run_tests(*user)) return web::Refusal::error(403, std::string(runs::kForbidden)).to_response();
  return std::move(user).value();
}

Response create(AppState& state, const web::Headers& headers, CreateScheduleRequest req) {
  auto user = scheduler_of(state, headers);
  if (!user.ok()) return std::move(user).error();
  if (!valid_time_text(req.time)) return web::SimpleResponse{false, std::string(kBadTime)}.to_response();
  if (req.mode != "once" && req.mode != "daily" && req.mode != "hourly") return web::SimpleResponse{false, std::string(kBadMode)}.to_response();
  // Must come before the permission check: a workflow sent as "" is then judged, and stored, as no
  // workflow at all.
  req.workflow = none_if_empty(std::move(req.workflow));
  if (!web::user_can_run_workflow(*user, req.workflow)) return web::SimpleResponse{false, std::string(kNotAllowed)}.to_response(403);
  return state.schedules.with([&](std::vector<auth::Schedule>& list) {
    std::vector<auth::Schedule> next = list;
    // Ids are creation instants, raised past any id already in the list.
    std::int64_t millis = state.unique_millis();
    // Two creations in the same millisecond must not share an id, since update and remove find a
    // schedule by id alone. With "1700000000000" already listed and millis equal to it, the loop
    // settles on 1700000000001. The lock is held until the save, so no other request can take the
    // id in between.
    while (std::any_of(list.begin(), list.end(), [&](const auth::Schedule& s) { return s.id == std::to_string(millis); })) {
      ++millis;
    }
    auth::Schedule s;
    s.id = std::to_string(millis);
    s.workflow = req.workflow;
    s.env = none_if_empty(std::move(req.env));
    s.time = std::move(req.time);
    s.mode = std::move(req.mode);
    s.enabled = true;
    next.push_back(std::move(s));
    if (auto failed = commit(state, list, std::move(next))) return std::move(*failed);
    return web::SimpleResponse{true, std::string("Schedule created.")}.to_response();
  });
}

// Changes just the fields that were sent. The lookup and the permission check happen under the
// lock, so they judge the same entry that is then edited.
Response update(AppState& state, const web::Headers& headers, const std::string& id, UpdateScheduleRequest req) {
  auto user = scheduler_of(state, headers);
  if (!user.ok()) return std::move(user).error();
  return state.schedules.with([&](std::vector<auth::Schedule>& list) {
    std::vector<auth::Schedule> next = list;
    auto it = std::find_if(next.begin(), next.end(), [&](const auth::Schedule& s) { return s.id == id; });
    if (it == next.end()) return web::SimpleResponse{false, std::string("Not found.")}.to_response(404);
    const auto current = none_if_empty(it->workflow);
    // An absent workflow keeps the current one, while a sent "" clears it.
    const auto resulting = req.workflow ? none_if_empty(req.workflow) : current;
    // Both ends are checked: a user who may run A but not B can neither switch a schedule from B
    // to A nor from A to B.
    if (!web::user_can_run_workflow(*user, current) || !web::user_can_run_workflow(*user, resulting)) {
      return web::SimpleResponse{false, std::string(kNotAllowed)}.to_response(403);
    }
    // `it` points into the copy, so these edits stay invisible to the live list until commit
    // succeeds. They must all come before `next` is moved away.
    if (req.enabled) it->enabled = *req.enabled;
    if (req.workflow) it->workflow = none_if_empty(req.workflow);
    if (req.env) it->env = none_if_empty(req.env);
    if (req.time && !req.time->empty()) it->time = *req.time;
    if (req.mode && !req.mode->empty()) it->mode = *req.mode;
    if (auto failed = commit(state, list, std::move(next))) return std::move(*failed);
    return web::SimpleResponse{true, std::string("Schedule updated.")}.to_response();
  });
}

Response remove(AppState& state, const web::Headers& headers, const std::string& id) {
  auto user = scheduler_of(state, headers);
  if (!user.ok()) return std::move(user).error();
  return state.schedules.with([&](std::vector<auth::Schedule>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auth::Schedule& s) { return s.id == id; });
    // The permission is read from the live entry before the copy is made, so a refusal changes and
    // writes nothing.
    if (it != list.end() && !web::user_can_run_workflow(*user, none_if_empty(it->workflow))) {
      return web::SimpleResponse{false, std::string(kNotAllowed)}.to_response(403);
    }
    std::vector<auth::Schedule> next = list;
    const bool removed = std::erase_if(next, [&](const auth::Schedule& s) { return s.id == id; }) > 0;
    if (auto failed = commit(state, list, std::move(next))) return std::move(*failed);
    return web::SimpleResponse{removed, std::string("Deleted.")}.to_response();
  });
}

}  // namespace

bool valid_time_text(std::string_view time) {
  // Counts UTF-16 units, as a JavaScript length does, not bytes: "12:30" has 5, "9:30" has 4 and
  // is refused.
  if (utf8::utf16_length(time) != 5) return false;
  // The third code unit is ":" when the first two characters are one unit each (below
  // U+10000, a UTF-8 lead byte under 0xF0) and the next byte is ":".
  std::size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    if (at >= time.size()) return false;
    const auto lead = static_cast<unsigned char>(time[at]);
    if (lead >= 0xF0) return false;
    // Steps over one character by the length its lead byte announces. For "12:30" `at` goes 0, 1,
    // 2 and time[2] is ":"; with a two-byte first character it goes 0, 2, 3.
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
  }
  // A step can pass the end of a cut-off character, so the bound is tested before the byte is
  // read.
  return at < time.size() && time[at] == ':';
}

web::Async<Response> api_list_schedules(std::shared_ptr<AppState> state, web::Request request, web::PathParams) {
  auto work = [state, headers = std::move(request.headers)]() -> Response {
    auto user = web::require_auth(*state, headers);
    if (!user.ok()) return user.error().to_response();
    // A local value, so an edit by another request cannot change the list while it is being
    // written as JSON.
    const auto list = state->schedules.get();
    return Response::json(200, json_text::compact(auth::to_json(list)));
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<Response> api_create_schedule(std::shared_ptr<AppState> state, web::Request request, web::PathParams) {
  auto body = web::JsonObject<CreateScheduleRequest>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  // The captured shared_ptr keeps the state alive on the pool thread. The lambda is not mutable,
  // so `req` is const inside it and create gets its own copy to move from.
  auto work = [state, headers = std::move(request.headers), req = std::move(body->value)]() {
    return create(*state, headers, req);
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<Response> api_update_schedule(std::shared_ptr<AppState> state, web::Request request,
                                         web::PathParams params) {
  auto body = web::JsonObject<UpdateScheduleRequest>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  // Decoded from the path before the pool is used; an id that cannot be decoded is answered here,
  // without touching the list.
  auto id = params.decoded("id");
  if (!id.ok()) co_return id.error().to_response();
  auto work = [state, headers = std::move(request.headers), id = std::move(*id), req = std::move(body->value)]() {
    return update(*state, headers, id, req);
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<Response> api_delete_schedule(std::shared_ptr<AppState> state, web::Request request,
                                         web::PathParams params) {
  auto id = params.decoded("id");
  if (!id.ok()) co_return id.error().to_response();
  auto work = [state, headers = std::move(request.headers), id = std::move(*id)]() {
    return remove(*state, headers, id);
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

}  // namespace routes::schedules

common::Result<routes::schedules::CreateScheduleRequest> record::Decoder<routes::schedules::CreateScheduleRequest>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  auto o = record::Object::open(v, "CreateScheduleRequest", cx, path);
  if (!o.ok()) return std::move(o).error();
  routes::schedules::CreateScheduleRequest r;
  r.workflow = web::lenient_field(*o, "workflow", web::string_or_none);
  r.env = web::lenient_field(*o, "env", web::string_or_none);
  // An unusable time or mode becomes "" instead of a decoding error, so create answers it with its
  // own message: "" has 0 units, not 5.
  r.time = web::lenient_field(*o, "time", web::string_or_empty);
  r.mode = web::lenient_field(*o, "mode", web::string_or_empty);
  return r;
}

common::Result<routes::schedules::UpdateScheduleRequest> record::Decoder<routes::schedules::UpdateScheduleRequest>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  auto o = record::Object::open(v, "UpdateScheduleRequest", cx, path);
  if (!o.ok()) return std::move(o).error();
  routes::schedules::UpdateScheduleRequest r;
  r.enabled = web::lenient_field(*o, "enabled", web::present_as_truthy);
  // A key that is present always sets the optional, even to "", which is how update tells "clear
  // this" from "leave it alone".
  if (o->find("workflow")) r.workflow = web::string_or_empty(*o->find("workflow"));
  if (o->find("env")) r.env = web::string_or_empty(*o->find("env"));
  r.time = web::lenient_field(*o, "time", web::string_or_none);
  r.mode = web::lenient_field(*o, "mode", web::string_or_none);
  return r;
}
