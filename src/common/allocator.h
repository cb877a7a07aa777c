// The process's allocator policy, the one place that sets it, and the hand-back of freed
// memory to the system.
//
// glibc's allocator keeps what a program frees for later use: up to one heap per thread
// (arenas), each holding its freed pages, so a process that once held a very large run
// record or several large reports on several threads stays at that size. The policy
// bounds both: few arenas, and blocks of 4 MiB or more in mappings of their own (returned
// to the system as soon as they are freed: a password derivation's 16 MiB scratch among
// them), and small blocks merged with their free neighbours when freed (no fast bins). It
// is applied before main runs in every program that links this file (password
// hashing and the run pipeline reach it) and again by ensure_policy(); both are cheap and
// idempotent. Any thread.
#pragma once

namespace common {

// The heaps the allocator may create, whatever the number of threads.
inline constexpr int kMaxArenas = 4;
// Blocks of this size or more are mapped on their own.
inline constexpr int kMappedBlockBytes = 4 * 1024 * 1024;

// Applies the policy once per process; whether the allocator took it.
bool ensure_policy();

// How far a heap grows past what a command process needs at the time (see
// grow_heaps_in_large_steps).
inline constexpr int kCommandHeapStepBytes = 4 * 1024 * 1024;

// For a process that runs one command and ends: each heap grows kCommandHeapStepBytes
// beyond what is asked of it at a time, instead of 128 KiB, so that building a large
// report takes a few dozen calls on the system to grow the heaps instead of hundreds. A
// heap then also keeps that much of what is freed at its end until the process ends. Not
// for a server, whose freed memory must go back to the system (release_free_memory does
// not shrink the threads' heaps below that margin). Whether the allocator took it.
bool grow_heaps_in_large_steps();

// Gives the free pages of every heap back to the system (after a large piece of work,
// such as recording a run, has freed its memory). Takes the heaps' locks in turn; a few
// milliseconds at most. Does nothing in a sanitizer build, whose allocator is its own.
// Each hook registered with on_release_free_memory runs first.
void release_free_memory();

// Registers `release`, run at the start of every release_free_memory(): a module that keeps
// freed memory for reuse gives it back there, so that what a process holds when idle is
// bounded by the same trimming. Up to kMaxReleaseHooks; false when that many are
// registered. Any thread; `release` may run on any thread.
inline constexpr int kMaxReleaseHooks = 4;
bool on_release_free_memory(void (*release)());

}  // namespace common
