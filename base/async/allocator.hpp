// How the process's allocator is set up and asked to give memory back.
//
// glibc's malloc keeps what was freed for reuse: pages freed on one thread
// stay in the arena of the thread that made them, and a heap whose top is
// held by one small block never shrinks. After a burst of sessions the
// broker would keep its peak for good. The arenas are bounded once at the
// start, and moments after which much was freed (the pool's idle clean-up,
// closed connections and sessions) ask for a trim.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmar::base::async {

// Bounds malloc's arenas. Called once, first thing in main, before any
// thread starts.
void configure_allocator();

// Asks for the memory malloc holds free to be given back to the system. The
// trim runs on the blocking pool of the current Runtime, kTrimDelay after
// the first request; requests made before it starts are served by it, so
// there is at most one trim per kTrimDelay however often this is called.
// Outside a Runtime's threads it does nothing. Never blocks the caller.
void release_free_memory();

inline constexpr std::chrono::milliseconds kTrimDelay{1000};

// Trims done since the start (for tests).
std::uint64_t memory_trims_done() noexcept;

}  // namespace velmar::base::async
