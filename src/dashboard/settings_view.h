// The project's settings document for the small answers of a dashboard: made on the I/O
// thread that read the request while the document the state keeps is fresh (its file has
// the stamp it was read with; one status of the file), else on the blocking pool after the
// document was loaded there, which keeps it for the next requests. The rows of these
// answers run on the I/O thread (Runs::kIoThread), their caller admitted by the router.
// Any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/user.h"
#include "config/velmora.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"

namespace dashboard {

// The document the state keeps while its file still has the stamp it was read with;
// nothing otherwise. Never loads (cheap enough for an I/O thread).
std::shared_ptr<const config::Velmora> fresh_settings(AppState& state);

// Loads the document (blocking: the pool) and keeps it in the state for fresh_settings.
std::shared_ptr<const config::Velmora> load_settings(AppState& state);

// What a handler answers for its admitted caller from the project's settings document.
using SettingsWork = std::function<net::Response(const config::User& caller, const config::Velmora& doc)>;

// The answer of `work` for the call's caller: on this thread when the kept document is
// fresh, else on the blocking pool after loading the document.
net::Async<net::Response> serve_from_settings(const Call<>& call, SettingsWork work);

// What an answer that depends on the settings document alone holds: its JSON text.
using SettingsBody = std::string (*)(const config::Velmora& doc);

// serve_from_settings for such an answer: 200 with the JSON text of `body`, made once per
// document and thread while the kept document is fresh (each thread keeps the last text of
// each `body` with the document it was made from).
net::Async<net::Response> serve_settings_body(const Call<>& call, SettingsBody body);

}  // namespace dashboard
