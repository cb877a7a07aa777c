#include "common/json_scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Scan = const char* (*)(const char*, const char*);

struct ScanCase {
  const char* name;
  Scan scan;
  // Bytes the scan passes over, used in turn as the filler before the stop.
  std::string passed;
  // Bytes each of which must stop the scan.
  std::string stops;
};

// Every length up to a little over three 32-byte blocks, every start (aligned or not),
// every position of the stop, and no stop at all: the answer is the stop's position, or
// the end. The text sits in a heap block of exactly its size, so a look past the end is
// an error under the address sanitizer.
void expect_first_stops(const std::vector<ScanCase>& cases) {
  for (const auto& c : cases) {
    for (std::size_t size = 0; size <= 100; ++size) {
      for (std::size_t start = 0; start <= std::min<std::size_t>(size, 3); ++start) {
        for (std::size_t stop = start; stop <= size; ++stop) {
          for (const char s : c.stops) {
            const auto text = std::make_unique<char[]>(size);
            for (std::size_t i = 0; i < size; ++i) text[i] = c.passed[(i * 7 + stop) % c.passed.size()];
            if (stop < size) text[stop] = s;
            const char* got = c.scan(text.get() + start, text.get() + size);
            ASSERT_EQ(got - text.get(), static_cast<std::ptrdiff_t>(stop))
                << c.name << " size " << size << " start " << start << " stop byte "
                << static_cast<int>(static_cast<unsigned char>(s));
            if (stop == size) break;  // no stop byte was placed: one check is enough
          }
        }
      }
    }
  }
}

// The bytes each scan passes over and a few that stop it.
const std::string kWs(" \n\r\t");
const std::string kNotWs("a\"{\x0b\x0c\x00\xa0\x80", 8);
const std::string kPlain(" a~\x7f/");
const std::string kPlainStops("\"\\\x00\x1f\n\t\x80\xc3\xff", 9);
const std::string kContent("a \x80\xbf\xc3\xff\x7f");
const std::string kContentStops("\"\\\x00\x1f\n\t", 6);
// Bytes next to the digits in the table of byte values, and what ends a number.
const std::string kNotDigits("/:.eE-+ ,]}\x00\xb0\xb9\xff", 15);

TEST(JsonScan, FindsTheFirstStopAtEveryPositionAndNeverReadsPastTheEnd) {
  expect_first_stops({{"skip_ws", common::skip_ws, kWs, kNotWs},
                      {"plain_end", common::plain_end, kPlain, kPlainStops},
                      {"string_stop", common::string_stop, kContent, kContentStops},
                      {"digits_end", common::digits_end, "0123456789", kNotDigits}});
}

// The whole scans of each form the processor runs (the byte form everywhere), which the
// inline scans hand long runs to, give the same answers.
TEST(JsonScan, EveryFormOfTheScansGivesTheSameAnswers) {
  std::vector<common::ScanLevel> levels{common::ScanLevel::kScalar};
#if defined(__x86_64__)
  levels.push_back(common::ScanLevel::kSse2);
  if (common::best_scan_level() == common::ScanLevel::kAvx2) levels.push_back(common::ScanLevel::kAvx2);
#endif
  for (const auto level : levels) {
    SCOPED_TRACE(static_cast<int>(level));
    const common::Scans& s = common::scans_at(level);
    expect_first_stops({{"skip_ws", s.skip_ws, kWs, kNotWs},
                        {"plain_end", s.plain_end, kPlain, kPlainStops},
                        {"string_stop", s.string_stop, kContent, kContentStops}});
  }
}

TEST(JsonScan, WhiteSpaceIsTheFourJsonBytesOnly) {
  for (int c = 0; c < 256; ++c) {
    const bool ws = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    EXPECT_EQ(common::is_ws(static_cast<char>(c)), ws) << c;
  }
}

}  // namespace
