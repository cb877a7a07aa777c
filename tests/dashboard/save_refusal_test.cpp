/*
 * Checks that a failed settings save becomes the matching HTTP refusal: 503 when the existing
 * document was unreadable, 500 when writing failed.
 */
#include "dashboard/save_refusal.h"

#include <gtest/gtest.h>

TEST(SaveRefusal, FailedSettingsSavesAnswerTheirDocumentsTexts) {
  using Kind = config::ConfigSaveError::Kind;
  const auto set_aside = dashboard::save_refusal({Kind::kUnreadable, "settings.json", ""});
  EXPECT_EQ(set_aside.status, 503);
  EXPECT_EQ(set_aside.body, net::Refusal::settings_set_aside().to_response().body);
  const auto not_written = dashboard::save_refusal({Kind::kWrite, "settings.json", "Read-only file system"});
  EXPECT_EQ(not_written.status, 500);
  EXPECT_EQ(not_written.body, net::Refusal::settings_not_written("Read-only file system").to_response().body);
  const auto project = dashboard::save_error_refusal({Kind::kUnreadable, "velmora.json", ""});
  EXPECT_EQ(project.code(), 503);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the remaining wording free.
  EXPECT_EQ(project.text().rfind("velmora.json could not be read", 0), 0u);
}
