/*
 * Builds the wizard's error answers and schedules its shutdown: `hand_over` empties the guarded
 * stop, then spawns a task that sleeps before calling it.
 */
#include "setup/state.h"

#include "common/json_write.h"
#include "common/record_table.h"
#include "net/async.h"
#include "net/runtime.h"

OMBRIX_WRITTEN_FIELDS(setup::ErrBody, std::make_tuple(field("error", &R::error)));

namespace setup {
namespace {

// Takes the function by value so that the coroutine frame owns it across the sleep.
net::Async<void> stop_later(std::function<void()> stop) {
  co_await net::sleep_for(kStopDelay);
  stop();
}

}  // namespace

net::Response err(std::uint16_t status, std::string_view message) {
  return net::Response::json(status, common::compact(common::write_fields(ErrBody{std::string(message)})));
}

void hand_over(SetupState& state) {
  auto stop = state.stop.with([](std::optional<std::function<void()>>& held) {
    std::optional<std::function<void()>> taken = std::move(held);
    // Moving from an optional leaves it engaged; the reset makes a second call find nothing.
    held.reset();
    return taken;
  });
  net::Runtime* runtime = net::Runtime::current();
  if (!stop || !*stop || runtime == nullptr) return;
  runtime->spawn(stop_later(std::move(*stop)), "setup stop");
}

}  // namespace setup
