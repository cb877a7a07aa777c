/*
 * Holds the out-of-line scans that the header's inline functions call once a run outlasts their
 * first look. Each search exists in a byte, an SSE2 and an AVX2 form, and each wider form hands
 * its last partial block to the next narrower one. The forms are grouped in tables of function
 * pointers; long_scans picks one table on first use and keeps it for the life of the process.
 */
#include "common/json_scan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace common {
namespace {

using common::detail::is;
using common::detail::kHigh;
using common::detail::kPlain;
using common::detail::kSpace;

// The byte form, which every other form ends with for the last partial block.
template <unsigned char Passed>
const char* bytes_while(const char* p, const char* end) {
  while (p < end && is(*p, Passed)) ++p;
  return p;
}

const char* skip_ws_bytes(const char* p, const char* end) { return bytes_while<kSpace>(p, end); }
const char* plain_end_bytes(const char* p, const char* end) { return bytes_while<kPlain>(p, end); }
const char* string_stop_bytes(const char* p, const char* end) { return bytes_while<kPlain | kHigh>(p, end); }

#if defined(__x86_64__)

// Sixteen bytes at a time while a whole block remains; `stops` gives one bit per byte of
// the block that ends the run.
template <unsigned (*Stops)(const char*), unsigned char Passed>
const char* blocks16(const char* p, const char* end) {
  // Comparing the remaining length, not p + 16 with end, avoids forming a pointer beyond the
  // buffer.
  for (; end - p >= 16; p += 16) {
    // Bit i stands for byte i, so the lowest set bit is the first stop: a mask of binary 101000
    // answers p + 3. The zero test comes first because __builtin_ctz is undefined for 0.
    if (const unsigned stop = Stops(p)) return p + __builtin_ctz(stop);
  }
  return bytes_while<Passed>(p, end);
}

// The two template arguments must describe opposite sets: the bits mark what ends the run, the
// class what it passes. If they disagreed, the answer would depend on where the last block begins.
const char* skip_ws_sse2(const char* p, const char* end) {
  return blocks16<common::detail::not_ws_bits, kSpace>(p, end);
}
const char* plain_end_sse2(const char* p, const char* end) {
  return blocks16<common::detail::plain_stop_bits, kPlain>(p, end);
}
const char* string_stop_sse2(const char* p, const char* end) {
  return blocks16<common::detail::string_stop_bits, kPlain | kHigh>(p, end);
}

// The target attribute lets the 256-bit intrinsics compile without turning AVX2 on for the whole
// file. Code marked this way may run only after the processor check.
[[gnu::target("avx2")]] inline __m256i eq32(__m256i v, char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); }

[[gnu::target("avx2")]] inline unsigned not_ws32(const char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i ws =
      _mm256_or_si256(_mm256_or_si256(eq32(v, ' '), eq32(v, '\n')), _mm256_or_si256(eq32(v, '\r'), eq32(v, '\t')));
  // All 32 bits stand for bytes, so the complement needs no mask, unlike the sixteen-byte form.
  return ~static_cast<unsigned>(_mm256_movemask_epi8(ws));
}

[[gnu::target("avx2")]] inline unsigned string_stop32(const char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  // Unsigned minimum with 0x1F leaves only control bytes unchanged: 0x0A stays 0x0A and matches,
  // while 0x20 and 0xC3 both become 0x1F and do not.
  const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
  return static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(eq32(v, '"'), eq32(v, '\\')), control)));
}

[[gnu::target("avx2")]] inline unsigned plain_stop32(const char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  // Signed, bytes from 0x80 up are negative and so below 0x20 as well.
  const __m256i low_or_high = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);
  return static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(eq32(v, '"'), eq32(v, '\\')), low_or_high)));
}

// Thirty-two bytes at a time while a whole block remains, then the SSE2 form.
template <unsigned (*Stops)(const char*), const char* (*Rest)(const char*, const char*)>
[[gnu::target("avx2")]] const char* blocks32(const char* p, const char* end) {
  for (; end - p >= 32; p += 32) {
    if (const unsigned stop = Stops(p)) return p + __builtin_ctz(stop);
  }
  // At most 31 bytes are left: one SSE2 block at most, then up to 15 single bytes.
  return Rest(p, end);
}

[[gnu::target("avx2")]] const char* skip_ws_avx2(const char* p, const char* end) {
  return blocks32<not_ws32, skip_ws_sse2>(p, end);
}
[[gnu::target("avx2")]] const char* plain_end_avx2(const char* p, const char* end) {
  return blocks32<plain_stop32, plain_end_sse2>(p, end);
}
[[gnu::target("avx2")]] const char* string_stop_avx2(const char* p, const char* end) {
  return blocks32<string_stop32, string_stop_sse2>(p, end);
}

// The members are filled by position and share one type, so a swapped pair would still compile;
// keep the order of Scans.
constexpr Scans kSse2{skip_ws_sse2, plain_end_sse2, string_stop_sse2};
constexpr Scans kAvx2{skip_ws_avx2, plain_end_avx2, string_stop_avx2};

#endif

constexpr Scans kBytes{skip_ws_bytes, plain_end_bytes, string_stop_bytes};

}  // namespace

ScanLevel best_scan_level() {
#if defined(__x86_64__)
  // Needed before __builtin_cpu_supports when a scan runs from a static initialiser, ahead of the
  // runtime's own set-up.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? ScanLevel::kAvx2 : ScanLevel::kSse2;
#else
  return ScanLevel::kScalar;
#endif
}

const Scans& scans_at(ScanLevel level) {
  switch (level) {
#if defined(__x86_64__)
    case ScanLevel::kAvx2:
      return kAvx2;
    case ScanLevel::kSse2:
      return kSse2;
#endif
    // A level that this target has no form for also ends here.
    default:
      return kBytes;
  }
}

const Scans& detail::long_scans() {
  // Initialised once even when threads race to the first call; the tables have static storage, so
  // the reference stays valid.
  static const Scans& best = scans_at(best_scan_level());
  return best;
}

}  // namespace common
