// The last-push record the exporters share: each target's outcome lands in its own
// section of the project settings only, in its own time form and id key, never creating
// a section, the rest of the document as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "integrations/rp_exporter.h"
#include "integrations/xray_exporter.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

using common::Json;

TEST(ExporterLastPush, LandsInTheTargetsOwnSectionOnly) {
  test_support::TempDir dir;
  const auto project = dir.path() / "project";
  std::filesystem::create_directories(project);
  // This instant is 2023-11-14 22:13:20.123 UTC. The Xray record writes it with a final "Z", the
  // ReportPortal record with "+00:00".
  const test_support::FakeClock clock{common::time_text::TimePoint{std::chrono::milliseconds(1700000000123)}};
  const integrations::PushOutcome outcome{"done", "ID-1", 3, true, true};
  const auto text = [&](const std::optional<Json>& section) { return section ? section->dump() : std::string("-"); };

  // The project has no settings yet, so neither call has a section to write to and neither may
  // create one.
  integrations::XrayExporter::record_last_push(config::settings(), project, outcome, clock);
  integrations::ReportPortalExporter::record_last_push(config::settings(), project, outcome, clock);
  auto doc = config::settings().load_velmora(project);
  EXPECT_FALSE(doc.xray);
  EXPECT_FALSE(doc.reportportal);

  config::XrayConfig xray;
  xray.project_key = "SHOP";
  // An older record with different values in every field shows that the new one replaces it whole
  // and leaves nothing behind, while the project key beside it survives.
  xray.last_push = config::XrayLastPush{"old", "ID-0", false, 1, std::nullopt};
  doc.xray = to_json(xray);
  doc.reportportal = to_json(config::ReportPortalConfig{});
  ASSERT_TRUE(config::settings().save_velmora(project, doc).ok());
  integrations::XrayExporter::record_last_push(config::settings(), project, outcome, clock);
  doc = config::settings().load_velmora(project);
  // Comparing the dumped text also fixes the key order and the untouched defaults. The id appears
  // under `execKey` here.
  EXPECT_EQ(text(doc.xray),
            R"({"enabled":false,"projectKey":"SHOP","auth":{"deployment":"cloud","clientId":"","clientSecret":""},)"
            R"("last_push":{"at":"2023-11-14T22:13:20.123Z","execKey":"ID-1","ok":true,"pushed":3,"message":"done"}})");
  EXPECT_EQ(text(doc.reportportal), R"({"enabled":false,"endpoint":"","project":"","token":""})");

  // Without an id the record carries no id key at all, and a failed push is recorded just like a
  // successful one.
  integrations::ReportPortalExporter::record_last_push(config::settings(), project,
                                                       {"failed", std::nullopt, 0, false, true}, clock);
  doc = config::settings().load_velmora(project);
  EXPECT_EQ(
      text(doc.reportportal),
      R"({"enabled":false,"endpoint":"","project":"","token":"","last_push":{"at":"2023-11-14T22:13:20.123+00:00",)"
      R"("ok":false,"pushed":0,"message":"failed"}})");
  // The Xray record written earlier must survive the ReportPortal write.
  EXPECT_NE(text(doc.xray).find("ID-1"), std::string::npos);
}

}  // namespace
