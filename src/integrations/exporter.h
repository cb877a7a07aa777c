// What a test-management push target provides. An exporter is a class whose static
// members describe one target:
//   - its settings record (`Config`), kept as one section of the project settings
//     document (`kSection`), and its reader (`read`); the record masks its own secret
//     (`masked()`) and carries the outcome of the last push (`last_push`);
//   - the form a save or a connection test sends (`Input`) and its checks: a refusal that
//     needs no stored record (`early_refusal`, checked before the settings are read), the
//     record a save stores (`build`, or the message of the first failed check) and the
//     warning a successful save carries (`warning`);
//   - the connection test of a form (`test_connection`, blocking; a kept secret comes from
//     the stored record) and the message when that test did not run at all (`kTestNotRun`,
//     none to leave the pool's own answer);
//   - the push of one run (`push`, blocking; it never fails: every problem ends in an
//     outcome with a message, and it does not look at "enabled": its callers do) and the
//     record of an attempted push as the section's last push (`record_last_push`, over
//     store_last_push below).
// The administration routes (exporter_routes.h) are written once over this shape; a new
// target is one such class, an instantiation of the routes and its rows in the route table.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "config/settings.h"
#include "config/velmora.h"
#include "config/velmora_file.h"
#include "report/saved_run.h"
#include "secrets/keystore.h"
#include "storage/run_storage.h"

namespace integrations {

// What the push of one recorded run reads besides the target's settings; a target uses
// what it needs. The references outlive the push.
struct RunPush {
  const report::SavedRun& run;
  const std::vector<storage::StepInfo>& steps;       // whose results files hold the run's tests
  std::filesystem::path report_folder = {};          // the run's "html-report" folder
  std::string key_prefix = {};                       // the project's prefix of test keys among tags
  std::optional<std::string> test_plan_key = {};     // of the run's workflow
  std::optional<std::string> test_environment = {};  // of the run's workflow
  std::optional<std::string> workflow_name = {};     // of the run's workflow in the settings
};

struct PushOutcome {
  std::string message = {};
  // What the target named the pushed results (a Test Execution key, a launch id).
  std::optional<std::string> id = {};
  std::uint32_t pushed = 0;
  bool ok = false;
  // The push went past its checks and talked to the target; false: nothing to record.
  bool attempted = false;
};

template <class E>
concept Exporter = requires(const secrets::Keys& keys, const typename E::Config& cfg, const typename E::Input& in,
                            const std::optional<typename E::Config>& stored, const config::Velmora& doc,
                            const RunPush& job, const PushOutcome& outcome, const std::filesystem::path& dir,
                            config::Settings& settings) {
  { doc.*E::kSection } -> std::convertible_to<const std::optional<common::Json>&>;
  { E::read(doc.*E::kSection) } -> std::same_as<common::Result<std::optional<typename E::Config>>>;
  // The key of a successful save's answer that shows the saved record, and its message.
  { E::kAnswerKey } -> std::convertible_to<std::string_view>;
  { E::kSaved } -> std::convertible_to<std::string_view>;
  { E::early_refusal(in) } -> std::same_as<std::optional<std::string_view>>;
  { E::build(keys, in, stored) } -> std::same_as<common::Result<typename E::Config, std::string>>;
  { E::warning(in) } -> std::same_as<std::optional<std::string_view>>;
  { E::test_connection(keys, in, stored) } -> std::same_as<std::pair<bool, std::string>>;
  { E::kTestNotRun } -> std::convertible_to<std::optional<std::string_view>>;
  { cfg.masked() } -> std::same_as<typename E::Config>;
  { to_json(cfg) } -> std::same_as<common::Json>;
  { to_json(*cfg.last_push) } -> std::same_as<common::Json>;
  { E::push(keys, cfg, job) } -> std::same_as<PushOutcome>;
  E::record_last_push(settings, dir, outcome, common::real_clock());
};

// The stored record of the target; none when the section is absent or unreadable.
template <Exporter E>
std::optional<typename E::Config> stored_of(const config::Velmora& doc) {
  auto cfg = E::read(doc.*E::kSection);
  if (!cfg.ok()) return std::nullopt;
  return std::move(cfg).value();
}

// Replaces "last_push" of the project's section of the target (nothing without a
// section, the rest of it as it was), under the document's write lock.
template <Exporter E, class LastPush>
void store_last_push(config::Settings& settings, const std::filesystem::path& project_dir, const LastPush& record) {
  const auto lock = settings.velmora_write(project_dir);
  auto doc = settings.load_velmora(project_dir);
  auto& section = doc.*E::kSection;
  if (!section || !section->is_object()) return;
  (*section)["last_push"] = to_json(record);
  (void)settings.save_velmora(project_dir, doc);
}

}  // namespace integrations
