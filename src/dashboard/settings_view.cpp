#include "dashboard/settings_view.h"

#include <optional>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/app_state.h"
#include "net/blocking.h"

namespace dashboard {

std::shared_ptr<const config::Velmora> fresh_settings(AppState& state) {
  std::optional<config::VelmoraSnapshot> kept = state.settings_view.get();
  if (!kept || !kept->fresh()) return nullptr;
  return std::move(kept->doc);
}

std::shared_ptr<const config::Velmora> load_settings(AppState& state) {
  config::Velmora doc = state.settings->load_velmora(state.project_dir);
  // The cache now holds the file as read (unless it changed meanwhile or was set aside):
  // its snapshot is kept, to be used only while its stamp holds. A snapshot that is fresh
  // now is the file as it is, as good an answer as the load (or a newer one).
  auto snapshot = state.settings->velmora_snapshot(state.project_dir);
  if (!snapshot || !snapshot->fresh()) return std::make_shared<const config::Velmora>(std::move(doc));
  std::shared_ptr<const config::Velmora> kept = snapshot->doc;
  state.settings_view.set(std::move(snapshot));
  return kept;
}

net::Async<net::Response> serve_from_settings(const Call<>& call, SettingsWork work) {
  if (auto doc = fresh_settings(*call.state)) co_return work(call.caller, *doc);
  auto job = [state = call.state, caller = call.caller, work = std::move(work)]() -> net::Response {
    return work(caller, *load_settings(*state));
  };
  co_return co_await net::on_blocking_pool(std::move(job));
}

namespace {

// The texts one thread made last, one per kind of answer, each with the document it was
// made from (held, so that a document at the same address is never taken for it).
struct MadeBody {
  SettingsBody body = nullptr;
  std::shared_ptr<const config::Velmora> doc;
  std::string text;
};
thread_local std::vector<MadeBody> t_made;

const std::string& made_body(SettingsBody body, const std::shared_ptr<const config::Velmora>& doc) {
  for (MadeBody& made : t_made) {
    if (made.body != body) continue;
    if (made.doc != doc) {
      made.text = body(*doc);
      made.doc = doc;
    }
    return made.text;
  }
  t_made.push_back(MadeBody{body, doc, body(*doc)});
  return t_made.back().text;
}

}  // namespace

net::Async<net::Response> serve_settings_body(const Call<>& call, SettingsBody body) {
  if (auto doc = fresh_settings(*call.state)) co_return net::Response::json(200, made_body(body, doc));
  SettingsWork work = [body](const config::User&, const config::Velmora& doc) {
    return net::Response::json(200, body(doc));
  };
  co_return co_await serve_from_settings(call, std::move(work));
}

}  // namespace dashboard
