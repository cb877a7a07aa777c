// The shared parts of the history routes: bounded numbers, filter values and the run
// filter of the analyses.
#include "analytics/history_frame.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(HistoryFrame, NumbersAreReadLikeParseIntThenBounded) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t want;
  };
  // Leading digits are enough ("12abc" is 12, "3.9" is 3). Zero counts as no value and gives the
  // default 30, whereas a negative number is raised to 1. A number too large for 64 bits ends at
  // the upper bound instead of failing.
  const Case cases[] = {{std::nullopt, 30}, {"0", 30},     {"abc", 30}, {"-0", 30}, {"-5", 1},
                        {"100000", 365},    {"12abc", 12}, {" +7", 7},  {"3.9", 3}, {"99999999999999999999999", 365}};
  for (const Case& c : cases) {
    EXPECT_EQ(analytics::bounded_int(c.text, 30, 365), c.want) << c.text.value_or("<absent>");
  }
  EXPECT_EQ(analytics::days_param(std::string("1000")), 365u);
}

TEST(HistoryFrame, ReservedFilterValues) {
  using analytics::env_filter;
  using analytics::workflow_filter;
  EXPECT_EQ(workflow_filter(std::nullopt), std::nullopt);
  EXPECT_EQ(workflow_filter(std::string()), std::nullopt);
  // An empty string is a real filter for runs without the value, distinct from nullopt, which
  // means no filter. Each filter has its own reserved word; the other's word passes through as an
  // ordinary name.
  EXPECT_EQ(workflow_filter(std::string("__none__")), std::string());
  EXPECT_EQ(workflow_filter(std::string("__default__")), std::string("__default__"));
  EXPECT_EQ(env_filter(std::string("__default__")), std::string());
  EXPECT_EQ(env_filter(std::string("__none__")), std::string("__none__"));
}

TEST(HistoryFrame, WindowStartIsUtcWithANumericOffset) {
  const auto now = common::time_text::parse_rfc3339("2025-03-31T12:00:00.250Z").value();
  // Thirty days before 31 March is 1 March; the milliseconds survive.
  EXPECT_EQ(analytics::window_start(now, 30), "2025-03-01T12:00:00.250+00:00");
}

TEST(HistoryFrame, FilterRunsKeepsTheWindowInIdOrder) {
  const auto now = common::time_text::parse_rfc3339("2025-03-31T12:00:00Z").value();
  auto run = [](std::string id, std::string ts) {
    report::SavedRun r;
    r.id = std::move(id);
    r.timestamp = std::move(ts);
    return r;
  };
  // The window is one day, so the cutoff is 30 March 12:00 UTC and a run exactly on it stays. Run
  // "b" is 11:59:59 in UTC, so comparing the texts would misjudge it.
  const std::vector<report::SavedRun> runs = {
      run("c", "2025-03-31T11:00:00Z"),
      run("a", "2025-03-30T12:00:00+00:00"),  // exactly at the cutoff
      run("b", "2025-03-31T13:59:59+02:00"),  // an hour ago in another offset
      run("d", "31 March 2025"),              // not RFC 3339
      run("e", "2025-03-30T11:59:59Z"),       // before the cutoff
      run("a", "2025-03-31T00:00:00Z"),       // equal ids keep their order
  };
  std::vector<std::string> kept;
  // Characters 11 and 12 of the timestamp are the hour, which tells the two runs named "a" apart.
  for (const auto* r : analytics::filter_runs(runs, 1u, now)) kept.push_back(r->id + r->timestamp.substr(11, 2));
  EXPECT_EQ(kept, (std::vector<std::string>{"a12", "a00", "b13", "c11"}));
  // Without a window even the unreadable date of "d" is kept.
  EXPECT_EQ(analytics::filter_runs(runs, std::nullopt, now).size(), runs.size());
}

}  // namespace
