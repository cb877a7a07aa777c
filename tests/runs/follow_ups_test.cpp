// The follow-ups of a recorded run start in their order, each with its own copy.
#include <gtest/gtest.h>

#include <set>

#include "runs/follow_ups.h"

namespace {

// Records each follow-up, and every settings object it was handed.
class Recording final : public runs::FollowUps {
 public:
  // The overridden methods are const, hence mutable. There is no lock, because the test runs the
  // collected tasks one after another on its own thread.
  mutable std::vector<std::string> seen;
  // Only addresses are kept, and a set folds equal ones: if all follow-ups share one settings
  // object, exactly one entry remains.
  mutable std::set<const config::Settings*> settings;
  void push_to_xray(const secrets::Keys&, config::Settings& s, const runs::XrayPush& p) const override {
    settings.insert(&s);
    seen.push_back("xray " + p.run.id + " " + p.html_report.string());
  }
  void notify(const secrets::Keys&, config::Settings& s, const std::filesystem::path&,
              const report::SavedRun& r) const override {
    settings.insert(&s);
    seen.push_back("notify " + r.id);
  }
  void push_to_reportportal(const secrets::Keys&, config::Settings& s, const std::filesystem::path&,
                            const report::SavedRun& r) const override {
    settings.insert(&s);
    seen.push_back("reportportal " + r.id);
  }
  void push_metrics(const secrets::Keys&, config::Settings& s, const std::filesystem::path& root,
                    const report::SavedRun& r) const override {
    settings.insert(&s);
    seen.push_back("metrics " + r.id + " " + root.string());
  }
};

// The starter passed in only collects the tasks. That gives the test a moment between starting and
// running them, in which it changes the record they were made from.
TEST(FollowUps, StartInOrderWithTheirOwnCopyOfTheRun) {
  auto recording = std::make_shared<Recording>();
  // The recorder is installed for the whole process, so the test takes it out again with nullptr
  // at its end.
  runs::set_follow_ups(recording);
  config::Velmora settings;
  settings.xray = common::Json{{"enabled", true}};
  config::Workflow w;
  w.id = "w";
  w.xray_push = true;
  settings.workflows = {w};

  struct Started {
    bool own_thread;
    std::function<void()> task;
  };
  // The same recorder and settings serve both passes; the flag on the workflow is what adds or
  // removes the xray task.
  for (const bool xray_push : {true, false}) {
    settings.workflows[0].xray_push = xray_push;
    // Entries of the first pass would otherwise count in the second one's comparison.
    recording->seen.clear();
    recording->settings.clear();
    std::vector<Started> started;
    runs::RecordedRun recorded;
    recorded.run.id = "2025-01-01_00-00-00";
    recorded.run.workflow = "w";
    recorded.run_dir = "/r/run";
    recorded.state_root = "/root";
    runs::start_workflow_follow_ups(recorded, settings, [&](bool own_thread, std::function<void()> task) {
      started.push_back({own_thread, std::move(task)});
    });
    // A task that referred to the record instead of copying it would now report "changed".
    recorded.run.id = "changed";  // the tasks hold copies
    for (auto& s : started) s.task();
    std::vector<std::string> expected = {"notify 2025-01-01_00-00-00", "reportportal 2025-01-01_00-00-00",
                                         "metrics 2025-01-01_00-00-00 /root"};
    // The report path is the run folder plus html-report, so /r/run gives /r/run/html-report.
    if (xray_push) expected.insert(expected.begin(), "xray 2025-01-01_00-00-00 /r/run/html-report");
    // Order matters in this comparison: the xray push has to come before the notification, so that
    // it leads whenever it is on.
    EXPECT_EQ(recording->seen, expected);
    // Every follow-up reads and records through the settings object of the run's server.
    EXPECT_EQ(recording->settings, std::set<const config::Settings*>{recorded.settings.get()});
    // This must stop the test on a mismatch, since front() and back() need a non-empty list. Four
    // tasks are expected with the xray push and three without.
    ASSERT_EQ(started.size(), expected.size());
    // Only the xray push asks for a thread of its own, so without it the first task, the
    // notification, asks for none.
    EXPECT_EQ(started.front().own_thread, xray_push);
    EXPECT_FALSE(started.back().own_thread);
  }
  runs::set_follow_ups(nullptr);
}

}  // namespace
