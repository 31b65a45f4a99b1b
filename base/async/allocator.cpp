#include "base/async/allocator.hpp"

#include <malloc.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"

namespace velmar::base::async {

namespace asio = boost::asio;

namespace {

// Two arenas: the broker's threads mostly wait, so contention is rare, and
// every extra arena is memory that only its own threads can reuse.
constexpr int kArenaMax = 2;

// When the pending trim was asked for (steady clock, nanoseconds), 0 when
// none is. A request older than twice the delay is taken as a trim that
// never ran (its Runtime ended first), so a later Runtime still trims.
std::atomic<std::int64_t> trim_asked_at{0};
std::atomic<std::uint64_t> trims_done{0};

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<void> trim_after_delay() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kTrimDelay);
  auto waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)waited;
  // Cleared before the trim: memory freed while it runs asks for the next.
  trim_asked_at.store(0);
  co_await run_blocking([] {
    ::malloc_trim(0);
    trims_done.fetch_add(1);
  });
}

}  // namespace

void configure_allocator() { ::mallopt(M_ARENA_MAX, kArenaMax); }

void release_free_memory() {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) return;
  const std::int64_t now = steady_now_ns();
  std::int64_t asked = trim_asked_at.load();
  const std::int64_t stale = std::chrono::nanoseconds(2 * kTrimDelay).count();
  do {
    if (asked != 0 && now - asked < stale) return;
  } while (!trim_asked_at.compare_exchange_weak(asked, now));
  spawn(rt->executor(), trim_after_delay(), "memory trim");
}

std::uint64_t memory_trims_done() noexcept { return trims_done.load(); }

}  // namespace velmar::base::async
