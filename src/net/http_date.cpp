/*
 * Converts between Unix milliseconds and HTTP date text in both directions, with its own calendar
 * arithmetic instead of the C library's time functions. http_date splits the instant into a day
 * number and a remainder, turns the day into a civil date and prints it. parse_http_date walks the
 * text once with a Reader, which skips white space and comments between tokens, then checks the
 * ranges and the day name before it returns a result. Text that fails a check yields nothing.
 */
#include "net/http_date.h"

#include <array>
#include <cctype>
#include <cstdio>

#include "common/ascii.h"

namespace net {
namespace {

// The index is the weekday number, 0 for Sunday. http_date hands data() to snprintf, so the
// entries must stay null-terminated literals.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, which puts the leap day at the
  // year's end. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil: day 0 gives doe 135080, yoe 369, doy 306 and mp 10, which reads
// as day 1 of month 1, and the return line moves 1969 on to 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// 0 = Sunday.
unsigned weekday_from_days(std::int64_t z) { return static_cast<unsigned>(z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6); }

// The month must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDaysIn[m - 1];
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A tokenizer over RFC 2822 text: skips folding white space and parenthesised comments.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void skip_space() {
    for (;;) {
      while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
      if (i_ < s_.size() && s_[i_] == '(') {
        // Comments nest and a backslash hides the next character, so "(a (b) \) c)" is skipped as
        // one comment.
        int depth = 0;
        while (i_ < s_.size()) {
          if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
            i_ += 2;
            continue;
          }
          if (s_[i_] == '(') ++depth;
          if (s_[i_] == ')' && --depth == 0) {
            ++i_;
            break;
          }
          ++i_;
        }
        // An unclosed comment swallows the rest of the text. bad_ is what keeps parse_http_date
        // from taking that for a proper end.
        if (depth != 0) {
          i_ = s_.size();
          bad_ = true;
        }
        continue;
      }
      return;
    }
  }
  bool at_end() const { return i_ >= s_.size(); }
  bool bad() const { return bad_; }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::string_view word() {
    std::size_t b = i_;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return s_.substr(b, i_ - b);
  }
  // Decimal digits; `len` receives their count. No digit: nothing.
  std::optional<std::int64_t> number(std::size_t& len, std::size_t max_len = 6) {
    std::size_t b = i_;
    std::int64_t v = 0;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])) && i_ - b < max_len) {
      v = v * 10 + (s_[i_] - '0');
      ++i_;
    }
    len = i_ - b;
    if (len == 0) return std::nullopt;
    // More digits than max_len is a failure, not a place to split: with a limit of 2, "123" gives
    // nothing.
    if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) return std::nullopt;
    return v;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  bool bad_ = false;
};

std::optional<int> zone_minutes(std::string_view name) {
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr Named kNamed[] = {{"UT", 0},   {"GMT", 0},  {"UTC", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6},
                                     {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto& n : kNamed) {
    if (common::iequals(name, n.name)) return n.hours * 60;
  }
  // Military zones: their signs were defined backwards in RFC 822, so RFC 2822 reads
  // every one of them as -0000 (no known offset).
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0])) &&
      std::toupper(static_cast<unsigned char>(name[0])) != 'J')
    return 0;
  // An empty word ends up here too, so a date without a zone is refused.
  return std::nullopt;
}

}  // namespace

std::string http_date(std::int64_t unix_ms) {
  std::int64_t days = unix_ms / kMsPerDay;
  std::int64_t rem = unix_ms % kMsPerDay;
  // Division truncates toward zero, so instants before 1970 need a step back: -1 gives days 0 and
  // rem -1, corrected to day -1 and rem 86399999, which prints as 23:59:59 on 31 Dec 1969.
  if (rem < 0) {
    rem += kMsPerDay;
    --days;
  }
  Civil c = civil_from_days(days);
  if (c.year < kMinYear || c.year > kMaxYear) {
    days = 0;
    rem = 0;
    c = civil_from_days(0);
  }
  const std::int64_t secs = rem / 1000;
  char year[24];  // a sign and up to 19 digits
  if (c.year >= 0 && c.year <= 9999) {
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(c.year));
  } else if (c.year > 9999) {
    std::snprintf(year, sizeof year, "+%lld", static_cast<long long>(c.year));
  } else {
    std::snprintf(year, sizeof year, "-%04lld", static_cast<long long>(-c.year));
  }
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02u %s %s %02d:%02d:%02d GMT", kDays[weekday_from_days(days)].data(), c.day,
                kMonths[c.month - 1].data(), year, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return out;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  Reader r(text);
  r.skip_space();
  std::optional<unsigned> weekday;
  if (std::isalpha(static_cast<unsigned char>(r.peek()))) {
    std::string_view w = r.word();
    for (unsigned i = 0; i < kDays.size(); ++i) {
      if (common::iequals(w, kDays[i])) weekday = i;
    }
    if (!weekday) return std::nullopt;
    r.skip_space();
    if (!r.take(',')) return std::nullopt;
    r.skip_space();
  }
  std::size_t len = 0;
  auto day = r.number(len, 2);
  if (!day) return std::nullopt;
  r.skip_space();
  std::string_view mon = r.word();
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (common::iequals(mon, kMonths[i])) month = i + 1;
  }
  if (month == 0) return std::nullopt;
  r.skip_space();
  auto year = r.number(len, 9);
  if (!year) return std::nullopt;
  // The digit count decides, not the value alone: "49" is 2049, "50" is 1950, "101" is 2001, and
  // "0049" stays 49.
  if (len == 2)
    *year += *year < 50 ? 2000 : 1900;
  else if (len == 3)
    *year += 1900;
  r.skip_space();
  auto hour = r.number(len, 2);
  if (!hour || len != 2) return std::nullopt;
  r.skip_space();
  if (!r.take(':')) return std::nullopt;
  r.skip_space();
  auto minute = r.number(len, 2);
  if (!minute || len != 2) return std::nullopt;
  std::int64_t second = 0;
  r.skip_space();
  if (r.take(':')) {
    r.skip_space();
    auto s = r.number(len, 2);
    if (!s || len != 2) return std::nullopt;
    second = *s;
    r.skip_space();
  }
  int offset = 0;
  if (r.peek() == '+' || r.peek() == '-') {
    const bool negative = r.peek() == '-';
    r.take(r.peek());
    auto hhmm = r.number(len, 4);
    // The four digits are read as one number and split here: "+0530" is 530, so 5 * 60 + 30 gives
    // 330 minutes.
    if (!hhmm || len != 4 || *hhmm % 100 >= 60) return std::nullopt;
    offset = static_cast<int>(*hhmm / 100 * 60 + *hhmm % 100) * (negative ? -1 : 1);
  } else {
    auto z = zone_minutes(r.word());
    if (!z) return std::nullopt;
    offset = *z;
  }
  r.skip_space();
  if (!r.at_end() || r.bad()) return std::nullopt;
  // A second of 60 is let through for leap seconds and runs into the next minute in the sum below.
  if (*year > kMaxYear || *day < 1 || *day > days_in_month(*year, month) || *hour > 23 || *minute > 59 || second > 60)
    return std::nullopt;
  const std::int64_t days = days_from_civil(*year, month, static_cast<unsigned>(*day));
  // The day name is compared with the date as written, before the zone can shift it to another
  // day.
  if (weekday && *weekday != weekday_from_days(days)) return std::nullopt;
  // The offset is subtracted because a zone with a plus sign is ahead of UTC: 01:00 +0100 on 1 Jan
  // 1970 gives 3600 - 3600 = 0.
  const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + second - offset * 60;
  return secs * 1000;
}

}  // namespace net
