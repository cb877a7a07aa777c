/*
 * Delivers the message of a finished run to webhooks and e-mail, then logs and stores how it went.
 * notify_run_finished reads the settings, lets channels_to_notify and wanted decide, and hands the
 * channel filter to deliver_all, which tries the channels one by one and collects a result for
 * each attempt. Stored URLs and the mail password stay encrypted until just before use, in
 * post_webhook and smtp_server. The settings are read twice, once to decide and once more under
 * the write lock to record the outcome.
 */
#include "notify/notify.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/console.h"
#include "common/js_trim.h"
#include "common/time_text.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "http/http_client.h"
#include "http/mail.h"
#include "metrics/metrics.h"
#include "runs/follow_ups.h"
#include "secrets/secret_crypto.h"

namespace notify {
namespace {

// No filter lets every id through, while an empty filter lets none through.
bool listed(const std::optional<std::vector<std::string>>& filter, std::string_view id) {
  return !filter || std::find(filter->begin(), filter->end(), id) != filter->end();
}

// Shared by send_email and verify_email, so a check uses the same server, login and time limit as
// a real delivery. An empty user counts as no user.
http::SmtpServer smtp_server(const secrets::Keys& keys, const config::EmailChannel& channel) {
  http::SmtpServer server;
  server.host = channel.host;
  server.port = channel.port;
  server.secure = channel.secure;
  if (channel.user && !channel.user->empty()) server.user = channel.user;
  if (channel.password) server.password = secrets::decrypt_secret(keys, *channel.password);
  server.timeout_secs = kMailTimeoutSecs;
  return server;
}

DeliveryResult send_email(const secrets::Keys& keys, const config::EmailChannel& channel,
                          const notify::RunMessage& message) {
  http::MailMessage mail;
  mail.from = channel.from;
  mail.to = channel.to;
  mail.subject = notify::email_subject(message);
  mail.body = notify::email_body(message);
  auto sent = http::send_mail(smtp_server(keys, channel), mail);
  if (!sent.ok()) return {"email: " + sent.error().to_string(), false};
  return {"email: " + *sent, true};
}

// The workflow's channel list when this run is to be notified at all.
std::optional<std::vector<std::string>> channels_to_notify(const config::Velmora& doc, const report::SavedRun& run) {
  // Null here means "do not notify", whereas a null filter in deliver_all means "every channel".
  // The caller must therefore stop on null and not pass it on.
  if (!doc.notifications || !doc.notifications->enabled) return std::nullopt;
  if (!run.workflow || run.workflow->empty()) return std::nullopt;
  const config::Workflow* w = doc.find_workflow(*run.workflow);
  if (w == nullptr || !w->notify_channels || w->notify_channels->empty()) return std::nullopt;
  return w->notify_channels;
}

bool wanted(const std::optional<std::string>& notify_on, bool run_ok) {
  if (notify_on == "always") return true;
  if (notify_on == "never") return false;
  // An unset notify_on, or any value other than "always" and "never", notifies about failed runs
  // only.
  return !run_ok;
}

// Stores the outcome in the project's settings when they still have a notification entry.
void record_outcome(config::Settings& settings, const std::filesystem::path& project_dir, config::NotifyLast last) {
  // Delivery can take many seconds, so the settings are loaded afresh under the write lock. Saving
  // the copy read before delivery would undo edits made in the meantime.
  auto lock = settings.velmora_write(project_dir);
  config::Velmora doc = settings.load_velmora(project_dir);
  if (!doc.notifications) return;
  doc.notifications->last_notify = std::move(last);
  (void)settings.save_velmora(project_dir, doc);  // a failed write is printed by the saver
}

}  // namespace

std::vector<DeliveryResult> deliver_all(const secrets::Keys& keys, const config::NotificationsConfig& settings,
                                        const notify::RunMessage& message,
                                        const std::optional<std::vector<std::string>>& filter) {
  std::vector<DeliveryResult> results;
  for (const auto& channel : settings.channels) {
    // Skipped channels leave no result, so the totals reported later count attempts and not
    // configured channels.
    if (!channel.enabled || channel.url.empty() || !listed(filter, channel.id)) continue;
    auto [detail, ok] = post_webhook(keys, channel, message);
    results.push_back({channel.label + ": " + detail, ok});
  }
  if (settings.email && settings.email->enabled && listed(filter, "email")) {
    results.push_back(send_email(keys, *settings.email, message));
  }
  return results;
}

Outcome post_webhook(const secrets::Keys& keys, const config::WebhookChannel& channel,
                     const notify::RunMessage& message) {
  const std::string url = secrets::decrypt_secret(keys, channel.url);
  // A URL without an http scheme ends here, before any request is made.
  if (!common::has_http_scheme(common::js_trim(url))) return {std::string(kBadChannelUrl), false};
  const std::string body = notify::channel_body(channel.type, message);
  const http::Headers headers = {{"Content-Type", "application/json"}};
  auto reply = http::request_private("POST", url, headers, body, std::nullopt, kWebhookTimeoutSecs);
  if (!reply.ok()) return {reply.error().to_string(), false};
  const std::string status = "HTTP " + std::to_string(reply->status);
  // Only 2xx is a success. Other answers add the first line of the reply when there is one: status
  // 404 with "no such hook" becomes "HTTP 404 - no such hook".
  if (reply->status >= 200 && reply->status <= 299) return {status, true};
  const std::string first = reply->first_line();
  return {first.empty() ? status : status + " - " + first, false};
}

Outcome verify_email(const secrets::Keys& keys, const config::EmailChannel& channel) {
  auto checked = http::verify_smtp(smtp_server(keys, channel));
  if (!checked.ok()) return {checked.error().to_string(), false};
  return {*checked, true};
}

void notify_run_finished(const secrets::Keys& keys, config::Settings& settings,
                         const std::filesystem::path& project_dir, const report::SavedRun& run,
                         const common::Clock& clock) {
  const config::Velmora doc = settings.load_velmora(project_dir);
  const auto filter = channels_to_notify(doc, run);
  if (!filter) return;
  // The lookup cannot give null here: channels_to_notify found the same workflow in the same
  // unchanged document. It also made sure that doc.notifications is set, which the deliver_all
  // call relies on.
  const config::Workflow* w = doc.find_workflow(*run.workflow);
  const notify::RunMessage message = notify::message_of(run);
  if (!wanted(w->notify_on, message.ok)) return;
  const auto results = deliver_all(keys, *doc.notifications, message, filter);
  // With nothing attempted, nothing is logged and the previous last_notify stays in place.
  if (results.empty()) return;

  std::vector<std::string> failures;
  for (const auto& r : results) {
    if (!r.ok) failures.push_back(r.message);
  }
  const std::string n = std::to_string(results.size());
  std::string outcome;
  if (failures.empty()) {
    outcome = "all " + n + " channel(s) OK";
  } else {
    // With three results of which one failed as "ops: HTTP 500", the text is "1/3 failed: ops:
    // HTTP 500"; further failures follow after "; ".
    outcome = std::to_string(failures.size()) + "/" + n + " failed: ";
    for (std::size_t i = 0; i < failures.size(); ++i) outcome += (i ? "; " : "") + failures[i];
  }
  const std::string line = "[notify] run " + run.id + ": " + outcome;
  if (failures.empty()) {
    common::out_line(line);
  } else {
    common::err_line(line);
  }
  record_outcome(
      settings, project_dir,
      config::NotifyLast{common::time_text::rfc3339_utc(clock.wall()), failures.empty(), n + " channel(s)", outcome});
}

void spawn_run_notification(std::shared_ptr<const secrets::Keys> keys, std::shared_ptr<config::Settings> settings,
                            std::filesystem::path project_dir, report::SavedRun run) {
  // The task can outlive the caller, so it owns all it needs: shared ownership of keys and
  // settings, and its own folder path and run.
  runs::launch_detached(false, [keys = std::move(keys), settings = std::move(settings), dir = std::move(project_dir),
                                run = std::move(run)] {
    try {
      // No caller is left to receive an exception, so whatever is thrown ends as one log line
      // naming the run.
      notify_run_finished(*keys, *settings, dir, run);
    } catch (...) {
      common::err_line("[notify] run " + run.id + ": " + common::exception_text(std::current_exception()));
    }
  });
}

}  // namespace notify
