// What a finished run says to the outside world: the `RunMessage` summary of one run, its
// headline and summary line, the request body of each kind of webhook channel, the
// notification e-mail, and the fixed sample message the channel tests send. Pure
// formatting; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "report/saved_run.h"
#include "report/tally.h"

namespace notify {

struct RunMessage : report::Tally {
  std::string run_id;
  bool ok = true;  // failed == 0
  std::optional<std::string> workflow_name;
  std::optional<std::string> env;
  std::uint32_t total = 0;
  double duration_secs = 0;  // rounded to a tenth of a second
  std::string timestamp;     // as stored
};

// The message of a stored run: its report's counts, the duration in tenths of a second.
RunMessage message_of(const report::SavedRun& run);

// "✅ PASSED - Nightly (staging)", "❌ FAILED - Ad-hoc run".
std::string headline(const RunMessage& m);
// "7 passed · 1 failed · 0 flaky · 2 skipped · 12.3s".
std::string summary_line(const RunMessage& m);

// The message as an object with the keys in declared order (`workflowName` and `env`
// left out when absent).
common::Json to_json(const RunMessage& m);

// The request body of a channel of this kind ("slack", "teams", anything else generic),
// as a sorted value: its compact text is what the channel receives.
common::SortedJson format_for_channel(std::string_view kind, const RunMessage& m);
// The compact text of format_for_channel.
std::string channel_body(std::string_view kind, const RunMessage& m);

// The e-mail: the headline as subject; headline, summary, run id and time as body.
std::string email_subject(const RunMessage& m);
std::string email_body(const RunMessage& m);

// The fixed message of the channel tests, stamped with `timestamp`.
RunMessage sample_message(std::string timestamp);

}  // namespace notify
