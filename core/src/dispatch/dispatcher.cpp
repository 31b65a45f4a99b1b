#include "core/src/dispatch/dispatcher.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/bounded_channel.hpp"
#include "base/async/errors.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/log/log.hpp"
#include "core/src/acp/redact.hpp"
#include "core/src/dispatch/dispatch_util.hpp"

namespace velmar::core::dispatch {
namespace {

namespace asio = boost::asio;
using base::log::kv;
using Message = std::shared_ptr<BufferedMessage>;
using MessageQueue = base::async::BoundedChannel<Message>;

// Waits longer than this count as "without limit" (the clock cannot hold them).
constexpr std::chrono::nanoseconds kNoLimit = std::chrono::hours(24 * 365 * 100);

}  // namespace

// One live queue key: its queue, its consumer and, when the consumer was
// started while an ended one still dispatched what reached it before its
// close, that predecessor (kept alive and awaited first, so one key never
// runs two batches at once).
struct Dispatcher::Handle {
  std::string channel_id;
  std::string platform;
  std::shared_ptr<MessageQueue> queue;
  std::unique_ptr<base::async::TaskSet> task;
  std::shared_ptr<std::atomic<bool>> finished;
  std::uint64_t generation = 0;
  std::shared_ptr<Handle> pred;

  bool done() const { return finished->load(); }
  // Messages waiting, the predecessor's included.
  std::size_t waiting() const { return queue->len() + (pred ? pred->waiting() : 0); }
  void abort() {
    if (task) task->abort();
    if (pred) pred->abort();
  }
};

namespace {

// When the consumer waits for a message and since when. Waiting on the queue
// alone keeps timers off the path of every message; a watch task of the
// consumer closes the queue once a wait has lasted the idle time-out.
struct IdleState {
  std::atomic<std::uint64_t> epoch{0};  // moves at every start and end of a wait
  std::atomic<bool> waiting{false};
  std::atomic<std::chrono::steady_clock::rep> since{0};
};

Task<void> idle_watch(std::shared_ptr<MessageQueue> queue, std::shared_ptr<IdleState> st, std::chrono::nanoseconds idle,
                      std::string key, std::string channel_id) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (queue->is_closed()) co_return;
    const auto epoch = st->epoch.load();
    const bool waiting = st->waiting.load();
    const auto since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(st->since.load()));
    const auto from = waiting ? since : std::chrono::steady_clock::now();
    timer.expires_at(from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle));
    co_await timer.async_wait(asio::use_awaitable);
    if (queue->is_closed()) co_return;
    if (waiting && st->waiting.load() && st->epoch.load() == epoch) {
      VLOG_DEBUG(kLogTarget, "consumer idle timeout, exiting", kv("thread_key", acp::redact_session_ids(key)),
                 kv("channel", acp::redact_session_ids(channel_id)));
      // The consumer dispatches whatever got in before the close; later
      // submits take the re-send path.
      queue->close();
      co_return;
    }
  }
}

// The next message; nullopt once the queue is closed and drained.
Task<std::optional<Message>> next_message(MessageQueue& queue, IdleState* st) {
  if (auto m = queue.try_receive()) co_return m;
  if (!st) co_return co_await queue.receive();
  st->since.store(std::chrono::steady_clock::now().time_since_epoch().count());
  st->epoch.fetch_add(1);
  st->waiting.store(true);
  struct EndWait {
    IdleState* st;
    ~EndWait() {
      st->waiting.store(false);
      st->epoch.fetch_add(1);
    }
  } end{st};
  co_return co_await queue.receive();
}

struct ConsumerArgs {
  std::shared_ptr<MessageQueue> queue;
  std::string key;
  chat::ChannelRef channel;
  std::shared_ptr<DispatchTarget> target;
  chat::ChatAdapterPtr adapter;
  std::size_t capacity;
  std::uint64_t max_batch_tokens;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<Dispatcher::Handle> pred;
  std::shared_ptr<IdleState> idle_state;  // null: no idle limit
};

Task<void> consumer_loop(ConsumerArgs a) {
  // However the consumer ends (idle, abort), its queue is closed: senders
  // still waiting for a place fail and take the re-send path.
  struct MarkFinished {
    std::shared_ptr<MessageQueue> queue;
    std::shared_ptr<std::atomic<bool>> flag;
    ~MarkFinished() {
      queue->close();
      flag->store(true);
    }
  } mark{a.queue, a.finished};

  if (a.pred) {
    co_await a.pred->task->join();
    a.pred.reset();
  }

  std::optional<Message> held;
  for (;;) {
    Message first;
    if (held) {
      first = std::move(*held);
      held.reset();
    } else {
      auto m = co_await next_message(*a.queue, a.idle_state.get());
      if (!m) co_return;  // closed and drained
      first = std::move(*m);
    }
    std::vector<BufferedMessage> batch;
    std::uint64_t sum = first->estimated_tokens;
    batch.push_back(std::move(*first));
    if (a.capacity >= 2) {
      while (batch.size() < a.capacity) {
        auto next = a.queue->try_receive();
        if (!next) break;
        sum += (*next)->estimated_tokens;
        if (sum > a.max_batch_tokens) {
          held = std::move(*next);
          break;
        }
        batch.push_back(std::move(**next));
      }
    }
    const bool other_bot = batch.back().other_bot_present;
    std::exception_ptr failure;
    try {
      co_await dispatch_batch(std::move(batch), a.key, a.channel, a.target, a.adapter, other_bot);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
      // A batch reports its own failures; reaching here is a fault of the
      // batch code, and the key's later messages must still be served.
      VLOG_ERROR(kLogTarget, "dispatch batch failed", kv("thread_key", acp::redact_session_ids(a.key)),
                 kv("error", detail::one_line(failure)));
    }
  }
}

Task<bool> send_to(std::shared_ptr<MessageQueue> queue, Message m) {
  try {
    co_await queue->send(std::move(m));
    co_return true;
  } catch (const base::async::ChannelClosedError&) {
    co_return false;
  }
}

}  // namespace

std::size_t estimate_tokens(std::string_view text, const std::vector<acp::ContentBlock>& blocks) {
  std::size_t n = text.size() / 4 + 1;
  for (const auto& b : blocks) {
    if (const auto* t = std::get_if<acp::TextBlock>(&b.block)) {
      n += t->text.size() / 4 + 1;
    } else {
      n += 512;
    }
  }
  return n;
}

std::string session_key(const chat::ChannelRef& channel) { return channel.conversation_key(); }

std::shared_ptr<Dispatcher> Dispatcher::with_idle_timeout(std::shared_ptr<DispatchTarget> target, std::size_t capacity,
                                                          std::uint64_t max_batch_tokens, bool per_lane,
                                                          std::chrono::nanoseconds idle_timeout) {
  if (capacity == 0) throw base::Error("a dispatcher needs a queue capacity of at least 1");
  return std::shared_ptr<Dispatcher>(new Dispatcher(std::move(target), capacity, max_batch_tokens, per_lane, idle_timeout));
}

Dispatcher::Dispatcher(std::shared_ptr<DispatchTarget> target, std::size_t capacity, std::uint64_t max_batch_tokens,
                       bool per_lane, std::chrono::nanoseconds idle_timeout)
    : target_(std::move(target)),
      capacity_(capacity),
      max_batch_tokens_(max_batch_tokens),
      per_lane_(per_lane),
      idle_timeout_(idle_timeout) {}

Dispatcher::~Dispatcher() { shutdown(); }

std::string Dispatcher::key(std::string_view platform, std::string_view conversation_id,
                            std::string_view sender_id) const {
  std::string k = fmt::format("{}:{}", platform, conversation_id);
  if (per_lane_) {
    k.push_back(':');
    k.append(sender_id);
  }
  return k;
}

std::shared_ptr<Dispatcher::Handle> Dispatcher::start_consumer_locked(const std::string& key,
                                                                      const chat::ChannelRef& channel,
                                                                      const chat::ChatAdapterPtr& adapter,
                                                                      std::uint64_t generation,
                                                                      const asio::any_io_executor& ex,
                                                                      std::shared_ptr<Handle> pred) {
  auto h = std::make_shared<Handle>();
  h->channel_id = channel.channel_id;
  h->platform = adapter->platform();
  h->queue = std::make_shared<MessageQueue>(capacity_);
  h->finished = std::make_shared<std::atomic<bool>>(false);
  h->generation = generation;
  if (pred && !pred->done()) h->pred = std::move(pred);
  h->task = std::make_unique<base::async::TaskSet>(ex);
  std::shared_ptr<IdleState> idle_state;
  if (idle_timeout_ < kNoLimit) idle_state = std::make_shared<IdleState>();
  ConsumerArgs args{h->queue, key, channel, target_, adapter, capacity_, max_batch_tokens_, h->finished, h->pred,
                    idle_state};
  h->task->spawn(consumer_loop(std::move(args)), "dispatch consumer");
  if (idle_state) h->task->spawn(idle_watch(h->queue, idle_state, idle_timeout_, key, h->channel_id), "dispatch idle watch");
  threads_[key] = h;
  return h;
}

bool Dispatcher::try_evict_locked(const std::string& key, std::uint64_t generation) {
  auto it = threads_.find(key);
  if (it == threads_.end() || it->second->generation != generation) return false;
  threads_.erase(it);
  return true;
}

Task<void> Dispatcher::submit(std::string key, chat::ChannelRef channel, chat::ChatAdapterPtr adapter,
                              BufferedMessage message) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto msg = std::make_shared<BufferedMessage>(std::move(message));

  std::shared_ptr<MessageQueue> queue;
  std::uint64_t generation = 0;
  {
    const std::uint64_t g1 = next_generation_.fetch_add(1);
    std::lock_guard lock(mu_);
    auto it = threads_.find(key);
    if (it != threads_.end() && it->second->done()) {
      threads_.erase(it);
      it = threads_.end();
    }
    auto h = it != threads_.end() ? it->second : start_consumer_locked(key, channel, adapter, g1, ex, nullptr);
    queue = h->queue;
    generation = h->generation;
  }
  if (co_await send_to(queue, msg)) co_return;

  // The consumer closed its queue. The evicted handle may still be
  // dispatching what got in before the close: the new consumer waits for it.
  {
    const std::uint64_t g2 = next_generation_.fetch_add(1);
    std::lock_guard lock(mu_);
    std::shared_ptr<Handle> evicted;
    if (auto it = threads_.find(key); it != threads_.end() && it->second->generation == generation)
      evicted = it->second;
    try_evict_locked(key, generation);
    auto it = threads_.find(key);
    if (it != threads_.end() && it->second->done()) {
      threads_.erase(it);
      it = threads_.end();
    }
    auto h = it != threads_.end() ? it->second : start_consumer_locked(key, channel, adapter, g2, ex, evicted);
    queue = h->queue;
    generation = h->generation;
  }
  if (co_await send_to(queue, msg)) co_return;

  {
    std::lock_guard lock(mu_);
    try_evict_locked(key, generation);
  }
  const std::string error_emoji = target_->reactions_config().emojis.error;
  co_await detail::attempt(adapter->add_reaction(msg->trigger, error_emoji));
  const std::string text = "\u26a0\ufe0f **Error**\ndispatch consumer exited unexpectedly";
  co_await detail::attempt(adapter->send_message(channel, text));
  throw DispatchError();
}

std::size_t Dispatcher::sweep_stale() {
  std::lock_guard lock(mu_);
  std::size_t removed = 0;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->second->done()) {
      it = threads_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::size_t Dispatcher::cancel_buffered_thread(std::string_view platform, std::string_view thread_id) {
  const std::string exact = fmt::format("{}:{}", platform, thread_id);
  const std::string prefix = exact + ":";
  std::lock_guard lock(mu_);
  std::size_t dropped = 0;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->first == exact || it->first.starts_with(prefix)) {
      dropped += it->second->waiting();
      it->second->abort();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

void Dispatcher::shutdown() {
  std::lock_guard lock(mu_);
  for (auto& [key, h] : threads_) {
    const std::size_t waiting = h->waiting();
    if (waiting != 0) {
      VLOG_WARN(kLogTarget, "shutdown dropped pending messages without dispatch",
                kv("thread_id", acp::redact_session_ids(key)), kv("channel", acp::redact_session_ids(h->channel_id)),
                kv("adapter", h->platform), kv("buffered_lost", waiting));
    }
    h->abort();
  }
  threads_.clear();
}

std::size_t Dispatcher::live_keys() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace velmar::core::dispatch
