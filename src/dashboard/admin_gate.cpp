/*
 * Builds the JSON answers that the settings forms share, tests whether an endpoint URL is plain
 * http to another host, and serves reads of the settings. The form answers go through sorted_json,
 * and a refused save still has status 200, so a client must look at "success". read_settings loads
 * the project document and hands the view's result to read_state, which makes the response.
 */
#include "dashboard/admin_gate.h"

#include <string>

#include "common/ascii.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "config/settings.h"
#include "config/user.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "net/blocking.h"
#include "net/refusal.h"

namespace dashboard {

net::Response sorted_json(std::uint16_t status, const common::SortedJson& body) {
  return net::Response::json(status, common::compact(body));
}

net::Response ok_answer(std::uint16_t status, bool ok, std::string_view message) {
  common::SortedJson body = common::SortedJson::object();
  body["message"] = std::string(message);
  body["ok"] = ok;
  return sorted_json(status, body);
}

net::Response refused_save(std::string_view message) {
  common::SortedJson body = common::SortedJson::object();
  body["message"] = std::string(message);
  body["success"] = false;
  return sorted_json(200, body);
}

net::Response saved_settings(std::string_view message, std::string_view key, const common::Json& shown) {
  common::SortedJson body = common::SortedJson::object();
  body["success"] = true;
  body["message"] = std::string(message);
  // Written last, so a key named "success" or "message" would replace that field.
  body[std::string(key)] = common::SortedJson(shown);
  return sorted_json(200, body);
}

}  // namespace dashboard

namespace dashboard::admin {

bool clear_text_remote(std::string_view url) {
  const std::string lower = common::to_lower(common::js_trim(url));
  if (!std::string_view(lower).starts_with("http://")) return false;
  std::string_view host = std::string_view(lower).substr(7);
  host = host.substr(0, host.find_first_of("/?#"));
  // Drops user info up to the last "@": "user:pw@localhost:8080" becomes "localhost:8080", and the
  // next step cuts the port.
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // A bracketed IPv6 host has colons of its own, so it ends at "]" instead. Without a closing
  // bracket npos + 1 wraps to 0, the host is empty, and the URL counts as remote.
  host = host.starts_with('[') ? host.substr(0, host.find(']') + 1) : host.substr(0, host.find(':'));
  return !(host == "localhost" || host == "[::1]" || host.starts_with("127."));
}

net::Response read_state(const dashboard::AppState& state, const StateView& read) {
  const auto shown = read(state);
  return net::Response::json(200, shown ? common::compact(*shown) : std::string("null"));
}

net::Response read_settings(const dashboard::AppState& state, const SettingsView& view) {
  // Holding view by reference is enough, because read_state calls the function before it returns.
  StateView read = [&view](const dashboard::AppState& s) { return view(s.settings->load_velmora(s.project_dir)); };
  return read_state(state, read);
}

}  // namespace dashboard::admin
