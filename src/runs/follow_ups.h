// The follow-ups of a recorded run: the Xray push, the run notification, the ReportPortal
// push and the metrics push. The pipeline starts them through `runs::FollowUps` and never
// waits for them; they share one copy of the run (the Xray push has its own), so the run's
// own state may end first, and the last of them to end gives the memory of that copy back
// to the system. The integrations register their implementation at start-up with
// set_follow_ups; until then every follow-up does nothing.
//
// Order of a workflow run: Xray (only when the project's Xray section is enabled and the
// run's workflow asks for it) on an operating-system thread of its own, then the
// notification, ReportPortal and metrics as blocking-pool tasks. An ad-hoc run starts the
// metrics push only. Implementations are called on those threads and must catch their own
// failures.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "config/settings.h"
#include "config/velmora.h"
#include "report/saved_run.h"
#include "secrets/keystore.h"
#include "storage/run_storage.h"

namespace runs {

// What the Xray push of one run reads.
struct XrayPush {
  common::Json settings;  // the project's "xray" section
  report::SavedRun run;
  std::vector<storage::StepInfo> steps;
  std::filesystem::path html_report;  // the run's "html-report" folder
  std::string testcase_id_prefix;
  std::filesystem::path project_dir;
  std::optional<std::string> test_plan_key;
  std::optional<std::string> test_environment;
};

// Each follow-up reads the stored secrets it needs with the instance's keys, and reads and
// records its settings through the instance's settings object.
class FollowUps {
 public:
  virtual ~FollowUps() = default;
  virtual void push_to_xray(const secrets::Keys&, config::Settings&, const XrayPush&) const {}
  virtual void notify(const secrets::Keys&, config::Settings&, const std::filesystem::path& /*project_dir*/,
                      const report::SavedRun&) const {}
  virtual void push_to_reportportal(const secrets::Keys&, config::Settings&,
                                    const std::filesystem::path& /*project_dir*/, const report::SavedRun&) const {}
  virtual void push_metrics(const secrets::Keys&, config::Settings&, const std::filesystem::path& /*state_root*/,
                            const report::SavedRun&) const {}
};

// The registered follow-ups (the no-op ones until a registration); any thread.
std::shared_ptr<const FollowUps> follow_ups();
void set_follow_ups(std::shared_ptr<const FollowUps> follow_ups);

// How a follow-up is started: `own_thread` for the Xray push, otherwise a blocking-pool
// task. The default detaches a thread or submits to the runtime's pool (a task the pool
// refuses is dropped). Tests pass their own to see the order.
using Launch = std::function<void(bool own_thread, std::function<void()> task)>;
void launch_detached(bool own_thread, std::function<void()> task);

// The project settings and run facts the workflow follow-ups are chosen by.
struct RecordedRun {
  report::SavedRun run;
  std::vector<storage::StepInfo> steps;
  std::filesystem::path run_dir;
  std::filesystem::path project_dir;
  std::filesystem::path state_root;
  // The instance's keys, held by the follow-ups until the last of them ends.
  std::shared_ptr<const secrets::Keys> keys = std::make_shared<const secrets::Keys>(secrets::ephemeral());
  // The instance's settings object, held likewise.
  std::shared_ptr<config::Settings> settings = std::make_shared<config::Settings>();
};

// Starts the follow-ups of a recorded workflow run, in the order above. The run is kept
// once for them all: moved in, a large run is not copied.
void start_workflow_follow_ups(RecordedRun recorded, const config::Velmora& settings,
                               const Launch& launch = launch_detached);
// Starts the metrics push of a recorded ad-hoc run: on a copy of its own, or on the copy
// the caller shares.
void launch_metrics_push(std::shared_ptr<const secrets::Keys> keys, std::shared_ptr<config::Settings> settings,
                         const std::filesystem::path& state_root, std::shared_ptr<const report::SavedRun> run,
                         const Launch& launch);
void start_metrics_push(std::shared_ptr<const secrets::Keys> keys, std::shared_ptr<config::Settings> settings,
                        const std::filesystem::path& state_root, const report::SavedRun& run,
                        const Launch& launch = launch_detached);

}  // namespace runs
