// The schedule routes of a dashboard: list, create, edit and delete the project's
// schedules. They change the list held in the AppState (the scheduler's own) and write
// the whole list into the project's settings after every change, under the schedules lock;
// a failed save answers 500 with the save's message and leaves the list as it was, which
// is what the file still holds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "web/async.h"
#include "web/router.h"

namespace routes::schedules {

inline constexpr std::string_view kBadTime = "Invalid time format. Use HH:MM.";
inline constexpr std::string_view kBadMode = "Mode must be 'once', 'daily', or 'hourly'.";
inline constexpr std::string_view kNotAllowed = "You are not allowed to schedule this workflow.";

struct CreateScheduleRequest {
  std::optional<std::string> workflow;
  std::optional<std::string> env;
  std::string time;
  std::string mode;
};

// Present keys only; each read by JavaScript's rules.
struct UpdateScheduleRequest {
  std::optional<bool> enabled;
  std::optional<std::string> workflow;
  std::optional<std::string> env;
  std::optional<std::string> time;
  std::optional<std::string> mode;
};

// Five UTF-16 code units, the third ":".
bool valid_time_text(std::string_view time);

web::Async<web::Response> api_list_schedules(std::shared_ptr<web::AppState> state, web::Request request,
                                             web::PathParams params);
web::Async<web::Response> api_create_schedule(std::shared_ptr<web::AppState> state, web::Request request,
                                              web::PathParams params);
web::Async<web::Response> api_update_schedule(std::shared_ptr<web::AppState> state, web::Request request,
                                              web::PathParams params);
web::Async<web::Response> api_delete_schedule(std::shared_ptr<web::AppState> state, web::Request request,
                                              web::PathParams params);

}  // namespace routes::schedules

template <>
struct record::Decoder<routes::schedules::CreateScheduleRequest> {
  static common::Result<routes::schedules::CreateScheduleRequest> decode(const common::Json& v, const Context& cx,
                                                                         const std::string& path);
};
template <>
struct record::Decoder<routes::schedules::UpdateScheduleRequest> {
  static common::Result<routes::schedules::UpdateScheduleRequest> decode(const common::Json& v, const Context& cx,
                                                                         const std::string& path);
};
