/*
 * Turns the summary of a stored run into the text and request bodies sent to webhook channels and
 * by e-mail. message_of fills a RunMessage from the run's summary; the formatters then read only
 * that message, so the fixed message of sample_message goes through the same code as a real one.
 * headline and summary_line are the shared wording: the Slack body, the Teams card and the e-mail
 * are built on them, while a plain webhook gets the message's own fields instead. No state is kept
 * between calls.
 */
#include "notify/payload.h"

#include <cmath>

#include "common/js_number.h"
#include "common/json_write.h"
#include "common/record_table.h"
#include "report/tally_fields.h"

// Written only: the body of a plain webhook (with its event added) and the sample.
OMBRIX_WRITTEN_FIELDS(notify::RunMessage,
                      std::tuple_cat(std::make_tuple(field("runId", &R::run_id), field("ok", &R::ok),
                                                     field("workflowName", &R::workflow_name, kOmitEmpty),
                                                     field("env", &R::env, kOmitEmpty)),
                                     common::Table<report::Tally>::fields,
                                     std::make_tuple(field("total", &R::total),
                                                     field("durationSecs", &R::duration_secs),
                                                     field("timestamp", &R::timestamp))));

namespace notify {
namespace {

constexpr std::string_view kPassMark = "\u2705";
constexpr std::string_view kFailMark = "\u274C";
constexpr std::string_view kDot = " \u00B7 ";
constexpr std::string_view kMessageCardContext = "https://schema.org/extensions";

// An empty text counts as absent, so a run with an empty workflow name is headed "Ad-hoc run", and
// an empty env adds neither brackets to the headline nor a Teams fact.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string seconds_text(double secs) { return common::js_number_string(secs) + "s"; }

common::SortedJson text_object(std::string_view type, std::string text) {
  common::SortedJson o = common::SortedJson::object();
  o["type"] = std::string(type);
  o["text"] = std::move(text);
  return o;
}

common::SortedJson slack_body(const RunMessage& m) {
  const std::string title = headline(m);
  common::SortedJson section = common::SortedJson::object();
  section["type"] = "section";
  section["text"] = text_object("mrkdwn", "*" + title + "*");
  common::SortedJson context = common::SortedJson::object();
  context["type"] = "context";
  context["elements"] = common::SortedJson::array({text_object("mrkdwn", summary_line(m))});
  common::SortedJson body = common::SortedJson::object();
  // Slack takes the top-level text as the fallback for places that do not show blocks, such as a
  // notification preview; it carries the plain headline, without the asterisks that make the
  // section bold.
  body["text"] = title;
  body["blocks"] = common::SortedJson::array({std::move(section), std::move(context)});
  return body;
}

common::SortedJson fact(std::string name, std::string value) {
  common::SortedJson f = common::SortedJson::object();
  f["name"] = std::move(name);
  f["value"] = std::move(value);
  return f;
}

common::SortedJson teams_body(const RunMessage& m) {
  common::SortedJson facts = common::SortedJson::array();
  facts.push_back(fact("Passed", std::to_string(m.passed)));
  facts.push_back(fact("Failed", std::to_string(m.failed)));
  facts.push_back(fact("Flaky", std::to_string(m.flaky)));
  facts.push_back(fact("Skipped", std::to_string(m.skipped)));
  facts.push_back(fact("Duration", seconds_text(m.duration_secs)));
  if (present(m.env)) facts.push_back(fact("Env", *m.env));
  common::SortedJson section = common::SortedJson::object();
  section["facts"] = std::move(facts);
  section["text"] = summary_line(m);
  const std::string title = headline(m);
  common::SortedJson card = common::SortedJson::object();
  card["@type"] = "MessageCard";
  card["@context"] = std::string(kMessageCardContext);
  card["themeColor"] = m.ok ? "2EB67D" : "E01E5A";
  card["summary"] = title;
  card["title"] = title;
  card["sections"] = common::SortedJson::array({std::move(section)});
  return card;
}

}  // namespace

RunMessage message_of(const report::SavedRun& run) {
  const report::RunSummary s = run.summary();
  RunMessage m;
  m.run_id = s.id;
  m.timestamp = s.timestamp;
  m.workflow_name = s.workflow_name;
  m.env = s.env;
  // Copies only the counts, the Tally part of the message; the fields RunMessage adds need their
  // own assignments around it.
  static_cast<report::Tally&>(m) = s;
  m.total = s.total;
  // Rounding to whole tenths first and then dividing by 10 leaves one decimal: 12345 ms gives
  // 123.45, rounds to 123 and becomes 12.3 s.
  m.duration_secs = std::round(s.duration_ms / 100.0) / 10.0;
  // Read from the counts copied above, so it must come after them. Flaky and skipped tests do not
  // turn a run into a failure.
  m.ok = m.failed == 0;
  return m;
}

std::string headline(const RunMessage& m) {
  std::string out(m.ok ? kPassMark : kFailMark);
  out += m.ok ? " PASSED - " : " FAILED - ";
  out += present(m.workflow_name) ? *m.workflow_name : "Ad-hoc run";
  if (present(m.env)) out += " (" + *m.env + ")";
  return out;
}

std::string summary_line(const RunMessage& m) {
  std::string out = std::to_string(m.passed) + " passed";
  out += kDot;
  out += std::to_string(m.failed) + " failed";
  out += kDot;
  out += std::to_string(m.flaky) + " flaky";
  out += kDot;
  out += std::to_string(m.skipped) + " skipped";
  out += kDot;
  return out + seconds_text(m.duration_secs);
}

common::Json to_json(const RunMessage& m) { return common::write_fields(m); }

common::SortedJson format_for_channel(std::string_view kind, const RunMessage& m) {
  if (kind == "slack") return slack_body(m);
  if (kind == "teams") return teams_body(m);
  // The conversion takes the fields from declared order into a sorted object. The event key is
  // added to that object only, so to_json itself does not carry it.
  common::SortedJson body = common::SortedJson(to_json(m));
  body["event"] = "run.finished";
  return body;
}

std::string channel_body(std::string_view kind, const RunMessage& m) {
  return common::compact(format_for_channel(kind, m));
}

std::string email_subject(const RunMessage& m) { return headline(m); }

std::string email_body(const RunMessage& m) {
  return headline(m) + "\n\n" + summary_line(m) + "\n\nRun ID: " + m.run_id + "\nTime: " + m.timestamp;
}

RunMessage sample_message(std::string timestamp) {
  RunMessage m;
  m.run_id = "test-0000";
  m.workflow_name = "Test notification";
  m.env = "staging";
  // Nothing derives these values from each other here, so they are kept in agreement by hand: 7 +
  // 1 + 0 + 2 = 10 for the total, and one failure means ok is false.
  m.passed = 7;
  m.failed = 1;
  m.flaky = 0;
  m.skipped = 2;
  m.total = 10;
  m.duration_secs = 12.3;
  m.ok = false;
  m.timestamp = std::move(timestamp);
  return m;
}

}  // namespace notify
