#include "core/src/dispatch/dispatcher.hpp"

#include <atomic>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/bounded_channel.hpp"
#include "base/async/errors.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/log/log.hpp"

namespace velmar::core::dispatch {
namespace {

namespace asio = boost::asio;
using base::log::kv;
using Message = std::shared_ptr<BufferedMessage>;
using Queue = base::async::BoundedChannel<Message>;

// Waits longer than this count as "without limit" (the clock cannot hold them).
constexpr std::chrono::nanoseconds kNoLimit = std::chrono::hours(24 * 365 * 100);

Task<std::optional<Message>> next_message(Queue& queue, std::chrono::nanoseconds idle, bool& timed_out) {
  timed_out = false;
  if (idle >= kNoLimit) co_return co_await queue.receive();
  try {
    co_return co_await base::async::with_timeout(queue.receive(), idle);
  } catch (const base::async::TimeoutError&) {
    timed_out = true;
  }
  co_return std::nullopt;
}

struct ConsumerArgs {
  std::shared_ptr<Queue> queue;
  std::string key;
  chat::ChannelRef channel;
  std::shared_ptr<DispatchTarget> target;
  chat::ChatAdapterPtr adapter;
  std::size_t capacity;
  std::uint64_t max_batch_tokens;
  std::chrono::nanoseconds idle;
  std::shared_ptr<std::atomic<bool>> finished;
};

Task<void> consumer_loop(ConsumerArgs a) {
  struct MarkFinished {
    std::shared_ptr<std::atomic<bool>> flag;
    ~MarkFinished() { flag->store(true); }
  } mark{a.finished};

  std::optional<Message> held;
  for (;;) {
    Message first;
    if (held) {
      first = std::move(*held);
      held.reset();
    } else {
      bool timed_out = false;
      auto m = co_await next_message(*a.queue, a.idle, timed_out);
      if (timed_out) {
        VLOG_DEBUG(kLogTarget, "consumer idle timeout, exiting", kv("thread_key", a.key),
                   kv("channel", a.channel.channel_id));
        // Close first so that later submits take the re-send path, then
        // dispatch whatever got in before the close.
        a.queue->close();
        continue;
      }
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
    co_await dispatch_batch(std::move(batch), a.key, a.channel, a.target, a.adapter, other_bot);
  }
}

}  // namespace

struct Dispatcher::Handle {
  std::string channel_id;
  std::string platform;
  std::shared_ptr<Queue> queue;
  std::unique_ptr<base::async::TaskSet> task;
  std::shared_ptr<std::atomic<bool>> finished;
  std::uint64_t generation = 0;

  bool done() const { return finished->load(); }
  void abort() {
    if (task) task->abort();
  }
};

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
                                                                      const asio::any_io_executor& ex) {
  auto h = std::make_shared<Handle>();
  h->channel_id = channel.channel_id;
  h->platform = adapter->platform();
  h->queue = std::make_shared<Queue>(capacity_);
  h->finished = std::make_shared<std::atomic<bool>>(false);
  h->generation = generation;
  h->task = std::make_unique<base::async::TaskSet>(ex);
  ConsumerArgs args{h->queue, key, channel, target_, adapter, capacity_, max_batch_tokens_, idle_timeout_, h->finished};
  h->task->spawn(consumer_loop(std::move(args)), "dispatch consumer");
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
  auto ex = co_await asio::this_coro::executor;
  auto msg = std::make_shared<BufferedMessage>(std::move(message));
  // Looks up or (re)creates the key's consumer; returns its queue and generation.
  auto acquire = [&](std::uint64_t generation) {
    std::lock_guard lock(mu_);
    auto it = threads_.find(key);
    if (it != threads_.end() && it->second->done()) {
      threads_.erase(it);
      it = threads_.end();
    }
    std::shared_ptr<Handle> h =
        it != threads_.end() ? it->second : start_consumer_locked(key, channel, adapter, generation, ex);
    return std::make_pair(h->queue, h->generation);
  };
  auto send = [](std::shared_ptr<Queue> q, Message m) -> Task<bool> {
    try {
      co_await q->send(std::move(m));
      co_return true;
    } catch (const base::async::ChannelClosedError&) {
      co_return false;
    }
  };

  auto [queue, generation] = acquire(next_generation_.fetch_add(1));
  if (co_await send(queue, msg)) co_return;
  {
    std::lock_guard lock(mu_);
    try_evict_locked(key, generation);
  }
  std::tie(queue, generation) = acquire(next_generation_.fetch_add(1));
  if (co_await send(queue, msg)) co_return;
  {
    std::lock_guard lock(mu_);
    try_evict_locked(key, generation);
  }
  try {
    co_await adapter->add_reaction(msg->trigger, target_->reactions_config().emojis.error);
  } catch (...) {
  }
  try {
    co_await adapter->send_message(channel, "\u26a0\ufe0f **Error**\ndispatch consumer exited unexpectedly");
  } catch (...) {
  }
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
      dropped += it->second->queue->len();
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
    const std::size_t waiting = h->queue->len();
    if (waiting != 0) {
      VLOG_WARN(kLogTarget, "shutdown dropped pending messages without dispatch", kv("thread_id", key),
                kv("channel", h->channel_id), kv("adapter", h->platform), kv("buffered_lost", waiting));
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
