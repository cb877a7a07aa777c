#include "common/allocator.h"

#include <malloc.h>

#include <array>
#include <atomic>

namespace common {
namespace {

bool apply() {
  const bool arenas = mallopt(M_ARENA_MAX, kMaxArenas) == 1;
  // A fixed threshold: without it the allocator raises its mapping threshold to the size
  // of the largest mapped block freed, after which such blocks come from heaps that keep
  // their pages.
  const bool mapped = mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes) == 1;
  // No fast bins: a freed small block is merged with its free neighbours at once instead
  // of waiting in a per-size list for a later sweep of all of them, which for a large
  // tree of small records (a report read and freed) is most of the time spent freeing it.
  // The per-thread cache in front of the bins still serves the frequent small requests.
  const bool merged = mallopt(M_MXFAST, 0) == 1;
  return arenas && mapped && merged;
}

// Before main and before any thread, in every program that links this file.
[[maybe_unused]] const bool kApplied = ensure_policy();

}  // namespace

bool ensure_policy() {
  static const bool applied = apply();
  return applied;
}

bool grow_heaps_in_large_steps() { return mallopt(M_TOP_PAD, kCommandHeapStepBytes) == 1; }

namespace {

std::array<std::atomic<void (*)()>, kMaxReleaseHooks> g_release_hooks{};

}  // namespace

bool on_release_free_memory(void (*release)()) {
  for (auto& slot : g_release_hooks) {
    void (*empty)() = nullptr;
    if (slot.compare_exchange_strong(empty, release)) return true;
  }
  return false;
}

void release_free_memory() {
  for (const auto& slot : g_release_hooks) {
    if (void (*release)() = slot.load()) release();
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's own allocator serves every request there: glibc's heaps were never set
  // up, and a first trim from two threads at once would race in glibc's set-up.
#else
  (void)malloc_trim(0);
#endif
}

}  // namespace common
