/*
 * Takes the shortest round-trip digits from std::to_chars and lays them out again by JavaScript's
 * rules for placing the point and choosing an exponent.
 */
#include "common/js_number.h"

#include <charconv>
#include <cmath>

namespace common {

std::string js_number_string(double value) {
  if (std::isnan(value)) return "NaN";
  // Negative zero compares equal to 0 too, so it loses its sign here.
  if (value == 0) return "0";
  if (value < 0) return "-" + js_number_string(-value);
  if (std::isinf(value)) return "Infinity";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  // Index 1 holds the point unless "e" is already there, as in "5e+00".
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exp10 = 0;
  // from_chars reads a minus but refuses a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // value = 0.d1...dk * 10^n
  std::string out;
  // 1500 has digits "15" and n = 4, so two zeros are added.
  if (k <= n && n <= 21) {
    out = digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.00015 has n = -3: three zeros, then "15".
    out = "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // 1e21 has n = 22, past the limit, and gives "1e+21".
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += 'e';
    out += (n - 1) < 0 ? '-' : '+';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

}  // namespace common
