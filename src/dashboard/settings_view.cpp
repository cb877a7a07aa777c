#include "dashboard/settings_view.h"

#include <optional>
#include <utility>

#include "config/velmora_file.h"
#include "net/blocking.h"

namespace dashboard {

std::shared_ptr<const config::Velmora> fresh_settings(AppState& state) {
  std::optional<config::VelmoraSnapshot> kept = state.settings.get();
  if (!kept || !kept->fresh()) return nullptr;
  return std::move(kept->doc);
}

std::shared_ptr<const config::Velmora> load_settings(AppState& state) {
  config::Velmora doc = config::load_velmora(state.project_dir);
  // The cache now holds the file as read (unless it changed meanwhile or was set aside):
  // its snapshot is kept, to be used only while its stamp holds. A snapshot that is fresh
  // now is the file as it is, as good an answer as the load (or a newer one).
  auto snapshot = config::velmora_snapshot(state.project_dir);
  if (!snapshot || !snapshot->fresh()) return std::make_shared<const config::Velmora>(std::move(doc));
  std::shared_ptr<const config::Velmora> kept = snapshot->doc;
  state.settings.set(std::move(snapshot));
  return kept;
}

net::Async<net::Response> serve_from_settings(std::shared_ptr<AppState> state, PathParams params, SettingsWork work) {
  if (params.admitted()) {
    if (auto doc = fresh_settings(*state)) {
      auto caller = params.admit();
      if (!caller.ok()) co_return std::move(caller).error();
      co_return work(*caller, *doc);
    }
  }
  auto job = [state, params = std::move(params), work = std::move(work)]() -> net::Response {
    auto caller = params.admit();
    if (!caller.ok()) return std::move(caller).error();
    return work(*caller, *load_settings(*state));
  };
  co_return co_await net::on_blocking_pool(std::move(job));
}

}  // namespace dashboard
