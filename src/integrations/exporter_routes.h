// The administration routes of one push target, written once over its exporter: read the
// stored settings (secret masked), save a form, test a form's connection, and show the
// last push. Admin and superAdmin only; save and test read their body before the session
// check, and every answer that reads or writes the settings is made on the blocking pool.
//
// Answers: read and status 200 with the record (or null); a save refused by a check 200
// {"message", "success": false}, a save that did not reach the disk the settings writer's
// refusal, a saved one 200 {"message", "success": true, <kAnswerKey>: masked record} with
// "warning" when the target warns; a test 200 {"message", "ok"}. Keys sorted.
//
// Each target instantiates these once in its own source file (see the `extern template`
// beside its exporter).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_write.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/admin_gate.h"
#include "dashboard/app_state.h"
#include "dashboard/router.h"
#include "dashboard/save_refusal.h"
#include "integrations/exporter.h"
#include "net/async.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/refusal.h"

namespace integrations {

template <Exporter E>
struct ExporterRoutes {
  using Form = typename E::Input;

  static dashboard::CallFn<> get_config;
  static dashboard::CallFn<net::JsonObject<Form>> set_config;
  static dashboard::CallFn<net::JsonObject<Form>> test;
  static dashboard::CallFn<> status;

 private:
  static net::Response save(const dashboard::AppState& state, const Form& in);
  // `answer(state, form)` for the decoded form; with `not_run`, an answer that failed (its
  // 500, which the work itself never answers) is answered as a failed test with that message.
  template <class Answer>
  static net::Response on_form(dashboard::Call<net::JsonObject<Form>>& call, Answer answer,
                               std::optional<std::string_view> not_run);
};

template <Exporter E>
net::Async<net::Response> ExporterRoutes<E>::get_config(dashboard::Call<> call) {
  co_return dashboard::admin::read_settings(*call.state, dashboard::admin::masked_view(&stored_of<E>));
}

template <Exporter E>
net::Async<net::Response> ExporterRoutes<E>::status(dashboard::Call<> call) {
  co_return dashboard::admin::read_settings(*call.state, dashboard::admin::last_push_view(&stored_of<E>));
}

template <Exporter E>
net::Async<net::Response> ExporterRoutes<E>::set_config(dashboard::Call<net::JsonObject<Form>> call) {
  co_return on_form(call, &save, std::nullopt);
}

template <Exporter E>
net::Async<net::Response> ExporterRoutes<E>::test(dashboard::Call<net::JsonObject<Form>> call) {
  auto answer = [](const dashboard::AppState& s, const Form& in) {
    const auto [ok, message] = E::test_connection(*s.keys, in, stored_of<E>(s.settings->load_velmora(s.project_dir)));
    return dashboard::sorted_json(200, {{"message", message}, {"ok", ok}});
  };
  co_return on_form(call, answer, E::kTestNotRun);
}

template <Exporter E>
net::Response ExporterRoutes<E>::save(const dashboard::AppState& state, const Form& in) {
  if (const auto refused = E::early_refusal(in)) return dashboard::refused_save(*refused);
  const auto lock = state.settings->velmora_write(state.project_dir);
  auto doc = state.settings->load_velmora(state.project_dir);
  auto cfg = E::build(*state.keys, in, stored_of<E>(doc));
  if (!cfg.ok()) return dashboard::refused_save(cfg.error());
  doc.*E::kSection = to_json(*cfg);
  // Settings that could not be read were set aside: their save is refused, never answered
  // as saved (nor is any other save that did not reach the disk).
  if (auto saved = state.settings->save_velmora(state.project_dir, doc); !saved.ok())
    return dashboard::save_refusal(saved.error());
  common::SortedJson body = {{"message", std::string(E::kSaved)},
                             {"success", true},
                             {std::string(E::kAnswerKey), common::sorted_copy(to_json(cfg->masked()))}};
  if (const auto warning = E::warning(in)) body["warning"] = std::string(*warning);
  return dashboard::sorted_json(200, body);
}

template <Exporter E>
template <class Answer>
net::Response ExporterRoutes<E>::on_form(dashboard::Call<net::JsonObject<Form>>& call, Answer answer,
                                         std::optional<std::string_view> not_run) {
  auto reply = dashboard::admin::form_answer(std::as_const(*call.state), call.body.value, std::move(answer));
  if (not_run && reply.status == 500)
    return dashboard::sorted_json(200, {{"message", std::string(*not_run)}, {"ok", false}});
  return reply;
}

}  // namespace integrations
