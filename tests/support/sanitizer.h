// Whether this test binary (and so the ombrix it starts, built alike) carries a sanitizer.
// The sanitizer's runtime holds memory of its own: ASan keeps freed blocks in a quarantine
// of up to 256 MiB and adds shadow and red zones; TSan's shadow is several times the
// program's memory. A process's VmRSS or VmHWM then says nothing about the program's own
// use, so memory bounds are checked in the plain build only. The instrumented code also
// runs several times slower (TSan most), so a wait for work of the program under test is
// kSlowdown times as long there.
#pragma once

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline constexpr int kSlowdown = kSanitized ? 10 : 1;

}  // namespace test_support
