// Run notification delivery: after a workflow run has been stored, the webhook channels
// its workflow lists get a POST with the run's message and the SMTP channel an e-mail, as
// the project's notification settings and the workflow's `notify_on` decide; the outcome
// is logged in one "[notify] " line and kept as the settings' `last_notify`.
//
// Delivery goes one channel after the other, each bounded by its time limit (10 s per
// webhook, 15 s per e-mail); every function here blocks, so callers on the server run it
// on the blocking pool. Nothing is shared in memory: any thread may call at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "config/notifications_config.h"
#include "config/settings_fwd.h"
#include "notify/payload.h"
#include "report/saved_run.h"
#include "secrets/keystore.h"

namespace notify {

inline constexpr std::uint32_t kWebhookTimeoutSecs = 10;
inline constexpr std::uint32_t kMailTimeoutSecs = 15;
inline constexpr std::string_view kBadChannelUrl = "channel URL is missing or invalid";

// One delivery: "<label>: <detail>" (or "email: <detail>") and whether it succeeded.
struct DeliveryResult {
  std::string message;
  bool ok = false;
};

// The detail text of one send and whether it succeeded.
using Outcome = std::pair<std::string, bool>;

// Sends to the enabled channels: webhooks with a stored URL in settings order, then the
// mail channel when it is enabled. With a filter, only the webhooks whose id it lists and
// the mail channel when it lists "email" (an empty filter sends nothing).
// Stored URLs and passwords are decrypted with `keys`.
std::vector<DeliveryResult> deliver_all(const secrets::Keys& keys, const config::NotificationsConfig& settings,
                                        const notify::RunMessage& message,
                                        const std::optional<std::vector<std::string>>& filter);

// POSTs the channel's body to its decrypted URL; "HTTP <status>" for any answer.
Outcome post_webhook(const secrets::Keys& keys, const config::WebhookChannel& channel,
                     const notify::RunMessage& message);
// Checks that the SMTP server accepts a connection and the login; sends no mail.
Outcome verify_email(const secrets::Keys& keys, const config::EmailChannel& channel);

// The whole after-run procedure for a stored workflow run of the project folder, reading and
// recording through `settings`.
void notify_run_finished(const secrets::Keys& keys, config::Settings& settings,
                         const std::filesystem::path& project_dir, const report::SavedRun& run,
                         const common::Clock& clock = common::real_clock());
// Starts notify_run_finished as a blocking-pool task and returns at once.
void spawn_run_notification(std::shared_ptr<const secrets::Keys> keys, std::shared_ptr<config::Settings> settings,
                            std::filesystem::path project_dir, report::SavedRun run);

}  // namespace notify
