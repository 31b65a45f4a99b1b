/*
 * Shows a turn's progress as one emoji on a chat message. Copies of the controller and its timer
 * tasks work on one shared Inner under its mutex. set_queued changes the emoji straight away,
 * set_thinking and set_tool go through a debounce timer, and set_done and set_error set the
 * finished flag, after which setters and waking timers leave the status emoji alone. These paths
 * and the two stall timers end in swap_emoji, which records the new emoji under the lock and calls
 * the adapter after releasing it. clear takes the emoji away without setting the flag.
 */
#include "core/src/reactions/status_reactions.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <random>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/async/task_set.hpp"
#include "base/text/unicode.hpp"
#include "base/time/sleep.hpp"
#include "core/src/reactions/detail.hpp"

namespace velmar::core::reactions {

namespace asio = boost::asio;
using base::async::AsyncMutex;
using base::async::TaskSet;

struct StatusReactionController::Inner {
  chat::MessageRef message;
  config::ReactionEmojis emojis;
  // Empty while no status emoji is recorded. Set before the add is attempted, so an add that fails
  // still counts as shown.
  std::string current;
  chat::ChatAdapterPtr adapter;
  config::ReactionTiming timing;
  // One set per timer, so that each can be aborted on its own.
  std::unique_ptr<TaskSet> debounce_task, stall_soft_task, stall_hard_task;
  bool finished = false;
  const base::time::Clock* clock;
  AsyncMutex mu;  // guards every field above
};

namespace {

using Inner = StatusReactionController::Inner;
using InnerPtr = std::shared_ptr<Inner>;

// The haystack must already be lower case, since nothing is folded here. The result is the first
// needle in list order that occurs, or an empty view.
std::string_view lower_contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (haystack.find(n) != std::string_view::npos) return n;
  return {};
}

using detail::cancelled_here;

void abort_task(std::unique_ptr<TaskSet>& task) {
  if (!task) return;
  task->abort();
  task.reset();
}

void cancel_debounce(Inner& in) { abort_task(in.debounce_task); }

void cancel_timers(Inner& in) {
  abort_task(in.debounce_task);
  abort_task(in.stall_soft_task);
  abort_task(in.stall_hard_task);
}

// One reaction call whose outcome does not matter. False when the task was
// cancelled meanwhile (it then stops at this point).
Task<bool> best_effort_add(const InnerPtr& in, const chat::MessageRef& message, std::string_view emoji) {
  try {
    co_await in->adapter->add_reaction(message, emoji);
  } catch (...) {
  }
  // The catch above also swallows the exception a cancelled call throws, so the state is asked
  // separately; without this an aborted timer would go on to its next reaction call.
  co_return !(co_await cancelled_here());
}

Task<bool> best_effort_remove(const InnerPtr& in, const chat::MessageRef& message, std::string_view emoji) {
  try {
    co_await in->adapter->remove_reaction(message, emoji);
  } catch (...) {
  }
  co_return !(co_await cancelled_here());
}

// With the lock held: record the new emoji, then (lock released) add it and
// remove the one before, in that order, so the message never goes bare.
Task<void> swap_emoji(InnerPtr in, AsyncMutex::Guard guard, std::string emoji) {
  std::string prev = std::exchange(in->current, emoji);
  chat::MessageRef message = in->message;
  // Released before the adapter calls so that a slow one does not hold up other changes; the
  // message is copied first because the lock guards it.
  guard.unlock();
  if (!co_await best_effort_add(in, message, emoji)) co_return;
  // The first emoji has no predecessor to remove. When a stall emoji comes up while it is already
  // shown, prev equals emoji, and removing it would undo the add just made.
  if (!prev.empty() && prev != emoji) co_await best_effort_remove(in, message, prev);
}

// Sleeps, then shows `emoji` unless the controller was finished meanwhile.
Task<void> timer_body(InnerPtr in, base::time::SteadyTime deadline, std::string emoji) {
  // Clocks are told apart by address: steady_timer follows real time, so a deadline of another
  // clock has to go through that clock's own sleep.
  if (in->clock == &base::time::real_clock()) {
    // Every sign of progress stops the stall timers: that end comes back
    // as a value, not as an exception through every frame of the task.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  } else {
    co_await base::time::sleep_until(*in->clock, deadline);
  }
  auto guard = co_await in->mu.lock();
  if (in->finished) co_return;
  co_await swap_emoji(in, std::move(guard), std::move(emoji));
}

// The delay counts from the call, not from when the task first runs.
std::unique_ptr<TaskSet> start_timer(const asio::any_io_executor& ex, const InnerPtr& in, std::uint64_t delay_ms,
                                     std::string emoji, const char* name) {
  const auto deadline = in->clock->now_steady() + std::chrono::milliseconds(delay_ms);
  auto task = std::make_unique<TaskSet>(ex);
  task->spawn(timer_body(in, deadline, std::move(emoji)), name);
  return task;
}

// Lock held: both stall timers start again from now.
void reset_stall_timers_inner(const asio::any_io_executor& ex, const InnerPtr& in) {
  // With stall_soft_ms at 10000, timers started at 0 s and reset at 8 s show the soft emoji at 18
  // s, not at 10 s.
  abort_task(in->stall_soft_task);
  abort_task(in->stall_hard_task);
  in->stall_soft_task = start_timer(ex, in, in->timing.stall_soft_ms, std::string(kStallSoftEmoji), "reaction stall (soft)");
  in->stall_hard_task = start_timer(ex, in, in->timing.stall_hard_ms, std::string(kStallHardEmoji), "reaction stall (hard)");
}

Task<void> apply_immediate(InnerPtr in, std::string emoji) {
  auto ex = co_await asio::this_coro::executor;
  auto guard = co_await in->mu.lock();
  if (in->finished || emoji == in->current) co_return;
  // A change still waiting in the debounce would otherwise replace this one moments later.
  cancel_debounce(*in);
  co_await swap_emoji(in, std::move(guard), std::move(emoji));
  // swap_emoji gave up the lock, and the timer slots are guarded by it. The stall delays thus
  // count from the end of the reaction calls.
  auto again = co_await in->mu.lock();
  reset_stall_timers_inner(ex, in);
}

Task<void> schedule_debounced(InnerPtr in, std::string emoji) {
  auto ex = co_await asio::this_coro::executor;
  auto guard = co_await in->mu.lock();
  // Compared with what is shown, not with a pending change: a pending change
  // to another emoji stays pending.
  if (in->finished || emoji == in->current) {
    reset_stall_timers_inner(ex, in);
    co_return;
  }
  // A newer change replaces the waiting one and restarts the delay: with debounce_ms at 700,
  // thinking at 0 ms and a tool at 300 ms show the tool at 1000 ms and thinking not at all.
  cancel_debounce(*in);
  in->debounce_task = start_timer(ex, in, in->timing.debounce_ms, std::move(emoji), "reaction debounce");
  reset_stall_timers_inner(ex, in);
}

Task<void> finish(InnerPtr in, std::string emoji) {
  auto guard = co_await in->mu.lock();
  if (in->finished) co_return;
  // Set under the same lock hold as the cancelling, so a timer already waiting for the lock sees
  // it and leaves. The first outcome stays: set_error after set_done returns above.
  in->finished = true;
  cancel_timers(*in);
  co_await swap_emoji(in, std::move(guard), std::move(emoji));
}

std::uint32_t random_u32() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

}  // namespace

std::string classify_tool(std::string_view title, const config::ReactionEmojis& emojis) {
  const std::string lower = base::text::to_lower(title);
  if (!lower_contains_any(lower, {"web_search", "web_fetch", "web-search", "web-fetch", "browser"}).empty())
    return emojis.web;
  // Plain substring tests: "Spreadsheet" contains "read" and gets the coding emoji.
  if (!lower_contains_any(lower, {"exec", "process", "read", "write", "edit", "bash", "shell"}).empty())
    return emojis.coding;
  return emojis.tool;
}

StatusReactionController::StatusReactionController(bool enabled, chat::ChatAdapterPtr adapter, chat::MessageRef message,
                                                   config::ReactionEmojis emojis, config::ReactionTiming timing)
    : StatusReactionController(enabled, std::move(adapter), std::move(message), std::move(emojis), timing,
                               base::time::real_clock()) {}

StatusReactionController::StatusReactionController(bool enabled, chat::ChatAdapterPtr adapter, chat::MessageRef message,
                                                   config::ReactionEmojis emojis, config::ReactionTiming timing,
                                                   const base::time::Clock& clock)
    : enabled_(enabled), inner_(std::make_shared<Inner>()) {
  inner_->message = std::move(message);
  inner_->emojis = std::move(emojis);
  inner_->adapter = std::move(adapter);
  inner_->timing = timing;
  inner_->clock = &clock;
}

Task<void> StatusReactionController::set_queued() {
  if (!enabled_) co_return;
  std::string emoji;
  {
    // This guard's block ends before apply_immediate, which takes the same lock itself.
    auto guard = co_await inner_->mu.lock();
    emoji = inner_->emojis.queued;
  }
  co_await apply_immediate(inner_, std::move(emoji));
}

Task<void> StatusReactionController::set_thinking() {
  if (!enabled_) co_return;
  std::string emoji;
  {
    auto guard = co_await inner_->mu.lock();
    emoji = inner_->emojis.thinking;
  }
  co_await schedule_debounced(inner_, std::move(emoji));
}

Task<void> StatusReactionController::set_tool(std::string title) {
  if (!enabled_) co_return;
  std::string emoji;
  {
    auto guard = co_await inner_->mu.lock();
    emoji = classify_tool(title, inner_->emojis);
  }
  co_await schedule_debounced(inner_, std::move(emoji));
}

Task<void> StatusReactionController::set_done() {
  if (!enabled_) co_return;
  std::string emoji;
  {
    auto guard = co_await inner_->mu.lock();
    emoji = inner_->emojis.done;
  }
  co_await finish(inner_, std::move(emoji));
  // The mask keeps the low three bits, 0 to 7, to match the eight entries: 13 gives index 5.
  const std::string_view flourish = kFlourishEmojis[random_u32() & 7u];
  auto guard = co_await inner_->mu.lock();
  co_await best_effort_add(inner_, inner_->message, flourish);
}

Task<void> StatusReactionController::set_error() {
  if (!enabled_) co_return;
  std::string emoji;
  {
    auto guard = co_await inner_->mu.lock();
    emoji = inner_->emojis.error;
  }
  co_await finish(inner_, std::move(emoji));
}

Task<void> StatusReactionController::clear() {
  if (!enabled_) co_return;
  auto guard = co_await inner_->mu.lock();
  cancel_timers(*inner_);
  if (inner_->current.empty()) co_return;
  // The lock stays held during the call, because the emoji is passed as a view of current, which
  // must not change until the call returns.
  co_await best_effort_remove(inner_, inner_->message, inner_->current);
  inner_->current.clear();
}

}  // namespace velmar::core::reactions
