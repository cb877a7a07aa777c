/*
 * Converts between nanosecond time points and text. Both writers go through split(), which breaks
 * a time into calendar fields and leftover nanoseconds; rfc3339_utc prints these itself, while
 * format() hands the fields to strftime. The parser works the other way, reading fixed columns
 * first, then an optional fraction and a mandatory offset, and checks ranges before it builds the
 * time. It keeps no state of its own.
 */
#include "common/time_text.h"

#include <cstdio>
#include <ctime>

namespace common::time_text {
namespace {

using namespace std::chrono;

struct Split {
  std::tm tm{};
  long long nanos = 0;
};

Split split(TimePoint t, bool local) {
  // Floor, not truncation, keeps nanos in 0 to 999999999 before 1970 too: one nanosecond before
  // the epoch gives second -1 and nanos 999999999.
  const auto secs = floor<seconds>(t);
  Split s;
  s.nanos = (t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  if (local) {
    localtime_r(&tt, &s.tm);
  } else {
    gmtime_r(&tt, &s.tm);
  }
  return s;
}

std::string format(TimePoint t, std::string_view fmt, bool local) {
  const Split s = split(t, local);
  // Expand our own "%3f" first; strftime handles the rest.
  std::string pattern;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt.substr(i, 3) == "%3f") {
      char ms[24];
      std::snprintf(ms, sizeof ms, "%03lld", s.nanos / 1000000);
      pattern += ms;
      i += 2;
    } else {
      pattern += fmt[i];
    }
  }
  char buf[256];
  // strftime returns 0 when the result does not fit in buf, so such a text comes back empty.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern.c_str(), &s.tm);
  return std::string(buf, n);
}

// Reads exactly count ASCII digits at pos, refusing signs, spaces and a range that runs past the
// end. On failure out may hold a partial value.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string rfc3339_utc(TimePoint t) {
  const Split s = split(t, false);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                        s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (s.nanos != 0) {
    // The coarsest unit that divides nanos exactly sets the width: 1500000 is not whole
    // milliseconds but is whole microseconds, so it prints as .001500.
    if (s.nanos % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", s.nanos / 1000000);
    } else if (s.nanos % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", s.nanos / 1000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", s.nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Nineteen characters of date and time plus at least one of offset; this also keeps the fixed
  // separator indexes below in range.
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' || !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 100000000 ns and each next one a tenth of that. After nine digits
      // scale is 0, so further digits are consumed but dropped, without rounding.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Checked before the sum below, which would otherwise carry February 30 or hour 24 into a later
  // date.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // A leap second folds into the next second, as most readers do.
  const auto days = sys_days(ymd);
  // The offset is how far the written time is ahead of UTC, so it is subtracted: 12:00 at +02:00
  // has offset_minutes 120 and becomes 10:00 UTC.
  TimePoint t = TimePoint(days.time_since_epoch()) + hours(hour) + minutes(minute) + seconds(second) +
                nanoseconds(nanos) - minutes(offset_minutes);
  return t;
}

std::string format_utc(TimePoint t, std::string_view fmt) { return format(t, fmt, false); }
std::string format_local(TimePoint t, std::string_view fmt) { return format(t, fmt, true); }

long long unix_seconds(TimePoint t) { return floor<seconds>(t).time_since_epoch().count(); }

}  // namespace common::time_text
