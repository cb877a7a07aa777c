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
#include "dashboard/router.h"
#include "net/async.h"
#include "net/json_extract.h"

namespace runs {

inline constexpr std::string_view kBadMode = "Mode must be 'once', 'daily', or 'hourly'.";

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

dashboard::CallFn<> api_list_schedules;
dashboard::CallFn<net::JsonObject<CreateScheduleRequest>> api_create_schedule;
dashboard::CallFn<net::JsonObject<UpdateScheduleRequest>> api_update_schedule;
dashboard::CallFn<> api_delete_schedule;

}  // namespace runs

template <>
struct common::Decoder<runs::CreateScheduleRequest> {
  static common::Result<runs::CreateScheduleRequest> decode(const common::Json& v, const Context& cx,
                                                            const std::string& path);
};
template <>
struct common::Decoder<runs::UpdateScheduleRequest> {
  static common::Result<runs::UpdateScheduleRequest> decode(const common::Json& v, const Context& cx,
                                                            const std::string& path);
};
