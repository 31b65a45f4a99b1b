// The ambient dispatcher and one consumer per followed channel: gather a
// batch over a jittered window, wait for a flush permit, and run one turn on
// the channel's ambient session through the capture adapter.
#include "core/src/dispatch/ambient.hpp"

#include <algorithm>
#include <random>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/async/bounded_channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task_set.hpp"
#include "base/log/log.hpp"
#include "base/time/sleep.hpp"
#include "core/src/acp/errors.hpp"
#include "core/src/acp/redact.hpp"
#include "core/src/dispatch/dispatch_util.hpp"
#include "core/src/reactions/status_reactions.hpp"

namespace velmar::core::dispatch {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using base::log::kv;
using AmbientQueue = base::async::BoundedChannel<AmbientMessage>;
using Flag = std::shared_ptr<std::atomic<bool>>;

// Shared by the dispatcher and one consumer: discard_buffer() sets the flag, the consumer clears
// it when a new batch begins, and flush() tests it.
struct PostGuard {
  std::atomic<bool> discard_requested{false};
};

// The gathering window: max(interval, 1 s) with ±20 % jitter, at least 1 s.
std::chrono::milliseconds draw_window(std::uint64_t interval_secs) {
  // 60 s gives 60000 with a jitter of up to 12000 either way, so 48 to 72 s. An interval of 0
  // counts as 1 s and ends between 1 and 1.2 s, since the last line lifts lower draws.
  const double i = static_cast<double>(std::max<std::uint64_t>(interval_secs, 1)) * 1000.0;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(-0.2 * i, 0.2 * i);
  const auto window = static_cast<std::int64_t>(i) + static_cast<std::int64_t>(jitter(rng));
  return std::chrono::milliseconds(std::max<std::int64_t>(window, 1000));
}

// The next message, waiting no later than `deadline`; nullopt at the deadline
// or when the queue is closed and empty (`closed` tells which).
Task<std::optional<AmbientMessage>> receive_until(AmbientQueue& queue, const base::time::Clock& clock,
                                                  base::time::SteadyTime deadline, bool& closed) {
  closed = false;
  // Tried before the closed test, so messages still queued at closing are handed out first.
  if (auto m = queue.try_receive()) co_return m;
  if (queue.is_closed()) {
    closed = true;
    co_return std::nullopt;
  }
  // Whichever finishes first wins and the other wait is cancelled; index 0 is the queue's side.
  auto r = co_await (queue.receive() || base::time::sleep_until(clock, deadline));
  if (r.index() == 0) {
    auto m = std::get<0>(std::move(r));
    // An empty result from the queue itself means it was closed during the wait.
    closed = !m;
    co_return m;
  }
  co_return std::nullopt;
}

// Holds its own reference to the flag, so the flag lives as long as this coroutine does.
Task<void> watchdog(Flag flag, const base::time::Clock* clock, std::chrono::seconds timeout) {
  co_await base::time::sleep_for(*clock, timeout);
  // exchange() returns the earlier value, so the warning appears only if the mark was still set.
  if (flag->exchange(false, std::memory_order_relaxed))
    VLOG_WARN(kLogTarget, "ambient flush timeout exceeded, force-resetting flushing flag");
}

// Marks the channel as flushing while it lives; a watchdog clears the mark
// when the flush takes longer than its time-out (the flush itself goes on).
class FlushingGuard {
 public:
  FlushingGuard(Flag flag, std::chrono::seconds timeout, const base::time::Clock& clock,
                const asio::any_io_executor& ex)
      : flag_(std::move(flag)), watchdog_(ex) {
    // Set before the watchdog is spawned, so that the watchdog cannot clear the mark first and
    // have it set again afterwards.
    flag_->store(true, std::memory_order_relaxed);
    watchdog_.spawn(watchdog(flag_, &clock, timeout), "ambient flush watchdog");
  }
  ~FlushingGuard() {
    flag_->store(false, std::memory_order_relaxed);
    watchdog_.abort();
  }
  FlushingGuard(const FlushingGuard&) = delete;
  FlushingGuard& operator=(const FlushingGuard&) = delete;

 private:
  Flag flag_;
  base::async::TaskSet watchdog_;
};

// All that one consumer works with. It is moved into the consumer's coroutine, and its copies and
// shared pointers let the consumer finish its batch after the dispatcher is gone. Only `clock` is
// borrowed and has to live longer.
struct ConsumerInputs {
  std::string channel_id;
  chat::ChannelRef channel;
  std::shared_ptr<AmbientQueue> queue;
  config::AmbientConfig config;
  std::shared_ptr<base::async::Semaphore> permits;
  Flag flushing;
  std::shared_ptr<PostGuard> post_guard;
  chat::ChatAdapterPtr adapter;
  std::shared_ptr<DispatchTarget> target;
  std::string instructions;
  const base::time::Clock* clock;
};

// One flush of a gathered batch; returns once the permit can go back.
Task<void> flush(ConsumerInputs& in, const std::string& log_id, std::vector<AmbientMessage> batch) {
  // The permits are common to all channels, so this may wait long. Being declared before the
  // guard, the permit is released after the flushing mark is cleared.
  auto permit = co_await in.permits->acquire();
  auto ex = co_await asio::this_coro::executor;
  // Kept between 5 s and 10 min: a configured 0 becomes 5 and 900 becomes 600.
  const auto timeout = std::chrono::seconds(std::clamp<std::uint64_t>(in.config.flush_timeout_seconds, 5, 600));
  FlushingGuard guard(in.flushing, timeout, *in.clock, ex);

  // Tested after the permit wait, so a mention that arrived during gathering or while waiting
  // still drops the batch.
  if (in.post_guard->discard_requested.load(std::memory_order_relaxed)) {
    VLOG_DEBUG(kLogTarget, "ambient flush cancelled by mention during accumulation", kv("channel_id", log_id));
    co_return;
  }
  // For channel 42 on Discord this is "ambient:discord:42"; the prefix marks the session as the
  // ambient one.
  const std::string key = fmt::format("ambient:{}:{}", in.channel.platform, in.channel_id);
  auto blocks = build_ambient_payload(batch, in.instructions);

  if (in.config.debug) {
    const std::string transcript = ambient_debug_transcript(batch, in.instructions);
    // A failed debug message is only logged, and the turn goes ahead.
    if (auto err = co_await detail::attempt(in.adapter->send_message(in.channel, transcript)))
      VLOG_WARN(kLogTarget, "ambient debug message send failed", kv("channel_id", log_id),
                kv("error", detail::one_line(err)));
  }

  {
    std::optional<std::string> no_dir;
    std::vector<boost::json::value> no_servers;
    std::optional<boost::json::value> no_meta;
    // The batch is dropped here, not queued again; the consumer goes on with the next messages.
    if (auto err = co_await detail::attempt(in.target->ensure_session(key, no_dir, no_servers, no_meta))) {
      VLOG_WARN(kLogTarget, "failed to create ambient session, discarding batch", kv("channel_id", log_id),
                kv("error", detail::one_line(err)));
      co_return;
    }
  }

  auto capture = std::make_shared<AmbientCaptureAdapter>(in.adapter, in.config.debug);
  // Switched off: ambient turns show no status reactions.
  auto controller = std::make_shared<reactions::StatusReactionController>(
      false, capture, chat::MessageRef{in.channel, ""}, config::ReactionEmojis{}, config::ReactionTiming{}, *in.clock);

  // Creating the session may have taken a while, so the flag is read again. A mention arriving
  // after this point no longer stops the turn.
  if (in.post_guard->discard_requested.load(std::memory_order_relaxed)) {
    VLOG_DEBUG(kLogTarget, "ambient flush cancelled by mention before dispatch", kv("channel_id", log_id));
    co_return;
  }
  std::optional<chat::StreamRecipient> no_recipient;
  // The marker is judged on the answer before it is rendered with tool
  // lines or notices, unless debugging shows everything.
  const bool marker_suppressed = !in.config.debug;
  if (auto err = co_await detail::attempt(in.target->stream_prompt_blocks(capture, key, std::move(blocks), in.channel,
                                                                         controller, false, no_recipient,
                                                                         marker_suppressed))) {
    VLOG_WARN(kLogTarget, "ambient flush failed, discarding batch", kv("channel_id", log_id),
              kv("error", detail::one_line(err)));
  } else {
    VLOG_DEBUG(kLogTarget, "ambient flush dispatched", kv("channel_id", log_id));
  }
}

// `in` is taken by value so that the coroutine frame owns it; flush() can borrow it because it is
// awaited inside the loop.
Task<void> ambient_consumer_loop(ConsumerInputs in) {
  const std::string log_id = acp::redact_session_ids(in.channel_id);
  VLOG_INFO(kLogTarget, "ambient consumer started", kv("channel_id", log_id));
  // The smaller of the two settings, each counted as at least 1: 10 messages with a hard cap of 50
  // gives 10.
  const std::size_t limit = static_cast<std::size_t>(
      std::min(std::max<std::uint64_t>(in.config.flush_max_messages, 1), std::max<std::uint64_t>(in.config.flush_hard_cap, 1)));
  for (;;) {
    // Waits without a deadline. The gathering window opens with the first message, so a quiet
    // channel runs no timer.
    auto first = co_await in.queue->receive();
    if (!first) {
      VLOG_INFO(kLogTarget, "ambient consumer channel closed, exiting", kv("channel_id", log_id));
      co_return;
    }
    std::vector<AmbientMessage> batch;
    batch.push_back(std::move(*first));
    // A discard asked for before this batch began must not drop it, so the flag is cleared once
    // its first message is in hand.
    in.post_guard->discard_requested.store(false, std::memory_order_relaxed);

    // Fixed once for the batch: later messages do not push it back, so a busy channel is flushed
    // too.
    const auto deadline = in.clock->now_steady() + draw_window(in.config.flush_interval_seconds);
    while (in.clock->now_steady() < deadline) {
      bool closed = false;
      auto next = co_await receive_until(*in.queue, *in.clock, deadline, closed);
      // Deadline or closed queue, what has been gathered is still flushed; after closing, the next
      // receive() comes back empty and ends the loop.
      if (!next) break;
      batch.push_back(std::move(*next));
      if (batch.size() >= limit) break;
    }
    VLOG_DEBUG(kLogTarget, "ambient flush triggered", kv("channel_id", log_id), kv("batch_size", batch.size()));
    // Awaited, so a channel has one flush at a time and messages arriving meanwhile collect in the
    // queue for the next batch.
    co_await flush(in, log_id, std::move(batch));
  }
}

}  // namespace

// The dispatcher's end of a consumer: the same queue, flag and guard that the consumer holds in
// its ConsumerInputs.
struct AmbientDispatcher::ChannelState {
  std::shared_ptr<AmbientQueue> sender;
  Flag flushing;
  std::shared_ptr<PostGuard> post_guard;
};

// `config` is copied, not moved, because the order in which arguments are evaluated is not fixed:
// a move could empty it before instructions_file is read.
AmbientDispatcher::AmbientDispatcher(config::AmbientConfig config, const base::time::Clock& clock)
    : AmbientDispatcher(config, load_instructions(config.instructions_file), clock) {}

// The channel list and permit count are read from `config_`, as the parameter has been moved from
// by then; `config_` must therefore stay declared before them.
AmbientDispatcher::AmbientDispatcher(config::AmbientConfig config, std::string instructions,
                                     const base::time::Clock& clock)
    : config_(std::move(config)),
      instructions_(std::move(instructions)),
      channels_(parse_ambient_channels(config_.discord.channels)),
      flush_permits_(std::make_shared<base::async::Semaphore>(
          static_cast<std::size_t>(std::max<std::uint64_t>(config_.max_concurrent_flushes, 1)))),
      clock_(&clock) {
  if (config_.enabled && !channels_.empty())
    VLOG_INFO(kLogTarget, "ambient: thread observation is default-on for configured channels",
              kv("channels", fmt::format("[{}]", fmt::join(channels_, ", "))));
}

AmbientDispatcher::~AmbientDispatcher() {
  std::lock_guard lock(mu_);
  for (auto& [id, state] : channel_states_) state->sender->close();
}

bool AmbientDispatcher::should_buffer(std::uint64_t channel_id, bool in_thread,
                                      std::optional<std::uint64_t> parent_id) const {
  if (!config_.enabled || channels_.empty()) return false;
  if (!in_thread) return channels_.contains(channel_id);
  // A thread is judged by its parent alone: its own id in the list does not count, and a thread
  // without a known parent is not buffered.
  return parent_id && channels_.contains(*parent_id);
}

Task<void> AmbientDispatcher::submit(std::string channel_id, chat::ChannelRef channel, AmbientMessage message,
                                     chat::ChatAdapterPtr adapter, std::shared_ptr<DispatchTarget> target) {
  auto ex = co_await asio::this_coro::executor;
  // Taken after the co_await, so the lock is not held across a suspension; looking up and creating
  // the state under it gives a channel a single consumer.
  std::lock_guard lock(mu_);
  auto it = channel_states_.find(channel_id);
  if (it == channel_states_.end()) {
    auto state = std::make_shared<ChannelState>();
    // The hard cap also bounds what may pile up while a flush is running.
    state->sender = std::make_shared<AmbientQueue>(static_cast<std::size_t>(std::max<std::uint64_t>(config_.flush_hard_cap, 1)));
    state->flushing = std::make_shared<std::atomic<bool>>(false);
    state->post_guard = std::make_shared<PostGuard>();
    // Only a channel's first message gets here; the adapter and target of later submits are not
    // used.
    ConsumerInputs in{channel_id,       channel,           state->sender, config_, flush_permits_, state->flushing,
                      state->post_guard, std::move(adapter), std::move(target), instructions_, clock_};
    base::async::spawn(ex, ambient_consumer_loop(std::move(in)), "ambient consumer");
    it = channel_states_.emplace(channel_id, std::move(state)).first;
  }
  switch (it->second->sender->try_send(std::move(message))) {
    case base::async::TrySendResult::Sent:
      break;
    case base::async::TrySendResult::Full:
      VLOG_DEBUG(kLogTarget, "ambient buffer full, dropping message: no available capacity", kv("channel_id", channel_id));
      break;
    case base::async::TrySendResult::Closed:
      VLOG_DEBUG(kLogTarget, "ambient buffer full, dropping message: channel closed", kv("channel_id", channel_id));
      break;
  }
}

Task<void> AmbientDispatcher::discard_buffer(std::string channel_id) {
  std::lock_guard lock(mu_);
  auto it = channel_states_.find(channel_id);
  if (it == channel_states_.end()) co_return;
  // Nothing is removed from the queue. The flag holds for the whole batch being gathered,
  // including messages that join it after the request, until the next batch clears it.
  it->second->post_guard->discard_requested.store(true, std::memory_order_relaxed);
  VLOG_DEBUG(kLogTarget, "ambient buffer discard requested (mention arrived)", kv("channel_id", channel_id));
}

}  // namespace velmar::core::dispatch
