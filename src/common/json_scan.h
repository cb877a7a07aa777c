// Block scanning for the JSON lexer (json_lex): the three searches that take most of a
// read of pretty-printed text are done sixteen or thirty-two bytes at a time, and the
// digits of a number sixteen at a time.
//
// Each function looks at the bytes of [p, end) only, never past `end` (whole blocks are
// loaded only while a whole block remains; the rest is looked at one byte at a time), and
// answers the first byte of its kind, or `end` when there is none. The first block is
// looked at inline with SSE2, which is part of every x86-64 processor; a run that goes
// on past it (long string content, deep indentation) is scanned further by the widest
// form the processor has, AVX2 when it reports it at run time. Other targets use the
// byte form. Every form gives the same answers. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common {

namespace detail {
enum : unsigned char { kOther = 0, kSpace = 1, kPlain = 2, kHigh = 4 };
constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = kPlain;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = kHigh;
  t['"'] = kOther;
  t['\\'] = kOther;
  t[' '] |= kSpace;
  t['\n'] = kSpace;
  t['\r'] = kSpace;
  t['\t'] = kSpace;
  return t;
}
inline constexpr std::array<unsigned char, 256> kClasses = make_classes();
inline bool is(char c, unsigned char kinds) { return (kClasses[static_cast<unsigned char>(c)] & kinds) != 0; }

#if defined(__SSE2__)
[[gnu::always_inline]] inline __m128i load(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
[[gnu::always_inline]] inline __m128i bytes_equal(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
// One bit per byte of the block (bit i for byte i) where the mask byte is set.
[[gnu::always_inline]] inline unsigned bits(__m128i mask) { return static_cast<unsigned>(_mm_movemask_epi8(mask)); }
inline const char* at_first(const char* block, unsigned bits) { return block + __builtin_ctz(bits); }
// The quotation mark and the backslash, which end every run of string content.
[[gnu::always_inline]] inline __m128i quote_or_backslash(__m128i v) {
  return _mm_or_si128(bytes_equal(v, '"'), bytes_equal(v, '\\'));
}
#endif
}  // namespace detail

// The forms of the scans, narrowest first.
enum class ScanLevel { kScalar, kSse2, kAvx2 };
// The widest form this processor runs.
ScanLevel best_scan_level();

struct Scans {
  const char* (*skip_ws)(const char*, const char*);
  const char* (*plain_end)(const char*, const char*);
  const char* (*string_stop)(const char*, const char*);
};
// The whole scans of one form, which the processor must run (what the inline scans below
// hand a long run to, at best_scan_level()).
const Scans& scans_at(ScanLevel level);
namespace detail {
// scans_at(best_scan_level()), chosen once.
const Scans& long_scans();
}  // namespace detail

// JSON white space is the space, line feed, carriage return and tab.
inline bool is_ws(char c) { return common::detail::is(c, common::detail::kSpace); }

#if defined(__SSE2__)
namespace detail {
// One bit per byte of the block that is not white space.
[[gnu::always_inline]] inline unsigned not_ws_bits(const char* p) {
  const __m128i v = load(p);
  const __m128i ws = _mm_or_si128(_mm_or_si128(bytes_equal(v, ' '), bytes_equal(v, '\n')),
                                  _mm_or_si128(bytes_equal(v, '\r'), bytes_equal(v, '\t')));
  return ~bits(ws) & 0xFFFFu;
}
// One bit per byte of the block that ends a run of printable ASCII.
[[gnu::always_inline]] inline unsigned plain_stop_bits(const char* p) {
  const __m128i v = load(p);
  // Signed, bytes from 0x80 up are negative and so below 0x20 as well.
  const __m128i low_or_high = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  return bits(_mm_or_si128(quote_or_backslash(v), low_or_high));
}
// One bit per byte of the block that ends a run of string content.
[[gnu::always_inline]] inline unsigned string_stop_bits(const char* p) {
  const __m128i v = load(p);
  // Unsigned v <= 0x1F: the minimum of v and 0x1F is v itself.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  return bits(_mm_or_si128(quote_or_backslash(v), control));
}
// One bit per byte of the block that is not an ASCII digit.
[[gnu::always_inline]] inline unsigned not_digit_bits(const char* p) {
  // Unsigned, the digits are the bytes whose distance above '0' is at most 9.
  const __m128i above_zero = _mm_sub_epi8(load(p), _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(above_zero, _mm_set1_epi8(9)), above_zero);
  return ~bits(digit) & 0xFFFFu;
}
}  // namespace detail
#endif

// The first byte that is not white space. A line break with the indentation of a
// pretty-printed document mostly fits in 32 bytes, which are looked at together.
inline const char* skip_ws(const char* p, const char* end) {
#if defined(__SSE2__)
  using namespace detail;
  if (end - p >= 32) {
    const unsigned other = not_ws_bits(p) | (not_ws_bits(p + 16) << 16);
    if (other) return at_first(p, other);
    return long_scans().skip_ws(p + 32, end);
  }
  if (end - p >= 16) {
    if (const unsigned other = not_ws_bits(p)) return at_first(p, other);
    p += 16;
  }
#endif
  while (p < end && is_ws(*p)) ++p;
  return p;
}

// The first byte that a run of plain string content cannot hold: the quotation mark, the
// backslash, a control character (below 0x20) or a byte of a multi-byte UTF-8 sequence
// (0x80 and above). Everything passed over is printable ASCII.
inline const char* plain_end(const char* p, const char* end) {
#if defined(__SSE2__)
  using namespace detail;
  if (end - p >= 16) {
    if (const unsigned stop = plain_stop_bits(p)) return at_first(p, stop);
    return long_scans().plain_end(p + 16, end);
  }
#endif
  while (p < end && common::detail::is(*p, common::detail::kPlain)) ++p;
  return p;
}

// The first quotation mark, backslash or control character (below 0x20): the end of a
// run of string content whose bytes from 0x80 up are passed over unchecked.
inline const char* string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  using namespace detail;
  if (end - p >= 16) {
    if (const unsigned stop = string_stop_bits(p)) return at_first(p, stop);
    return long_scans().string_stop(p + 16, end);
  }
#endif
  while (p < end && common::detail::is(*p, common::detail::kPlain | common::detail::kHigh)) ++p;
  return p;
}

// The first byte that is not an ASCII digit: the end of a run of a number's digits, found
// without a guess per digit whether the run goes on.
inline const char* digits_end(const char* p, const char* end) {
#if defined(__SSE2__)
  using namespace detail;
  for (; end - p >= 16; p += 16) {
    if (const unsigned stop = not_digit_bits(p)) return at_first(p, stop);
  }
#endif
  while (p < end && *p >= '0' && *p <= '9') ++p;
  return p;
}

}  // namespace common
