// The settings document that the small answers read on an I/O thread: the one last loaded,
// for exactly as long as its file keeps the state it was read in.
#include "dashboard/settings_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/app_state.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(SettingsView, KeptDocumentIsFreshOnlyWhileItsFileIsUnchanged) {
  TempDir dir;
  dashboard::AppState state;
  state.project_dir = dir.path();
  EXPECT_EQ(dashboard::fresh_settings(state), nullptr) << "nothing loaded yet";

  const fs::path file = config::velmora_path(state.project_dir);
  ASSERT_TRUE(config::settings().save_velmora(state.project_dir, config::Velmora{}).ok());
  const auto save_retention = [&](std::uint32_t days) {
    config::Velmora doc = config::settings().load_velmora(state.project_dir);
    doc.project_settings.retention_days = days;
    ASSERT_TRUE(config::settings().save_velmora(state.project_dir, doc).ok());
  };
  const auto replace = [&](const std::string& text) {
    test_support::write_file(dir.path() / "edited", text);
    fs::rename(dir.path() / "edited", file);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::uint32_t retention_days;  // what a load then reads
  };
  const Step steps[] = {
      {"saved by the settings writer", [&] { save_retention(7); }, 7},
      {"saved again with the same length", [&] { save_retention(8); }, 8},
      // As editors save: a new file renamed over the old one (a new inode, whatever the
      // clock's granularity).
      {"replaced by hand with the same bytes", [&] { replace(test_support::read_file(file)); }, 8},
      {"replaced by hand with another value of the same length",
       [&] {
         std::string text = test_support::read_file(file);
         const auto at = text.find("\"retention_days\": 8");
         ASSERT_NE(at, std::string::npos) << text;
         text.replace(at, 19, "\"retention_days\": 9");
         replace(text);
       },
       9},
  };
  auto kept = dashboard::load_settings(state);
  for (const Step& step : steps) {
    ASSERT_NE(dashboard::fresh_settings(state), nullptr) << step.what;
    EXPECT_EQ(dashboard::fresh_settings(state), kept) << step.what << ": the same document, not a copy";
    step.change();
    EXPECT_EQ(dashboard::fresh_settings(state), nullptr) << step.what;
    kept = dashboard::load_settings(state);
    EXPECT_EQ(kept->project_settings.retention_days, step.retention_days) << step.what;
  }
  fs::remove(file);
  EXPECT_EQ(dashboard::fresh_settings(state), nullptr) << "the file removed";
}

}  // namespace
