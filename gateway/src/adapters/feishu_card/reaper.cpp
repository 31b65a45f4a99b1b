#include "gateway/src/adapters/feishu_card/reaper.hpp"

#include <algorithm>

#include "base/async/backoff.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/feishu_card/log_detail.hpp"

namespace velmar::gateway::adapters::feishu_card {
namespace {

namespace log = base::log;
using detail::kTarget;

// What the pass takes out of a session under the lock.
struct Finalizing {
  std::string card_id;
  std::string text;
  std::uint64_t sequence = 0;
};

// Marks the session under `key` finished and draws its sequence, unless it
// is gone or finished already.
std::optional<Finalizing> take_for_finish(FeishuStreamRegistry& streams, const std::string& key) {
  auto locked = streams.lock();
  FeishuStreamSession* s = locked.get_mut(key);
  if (!s || s->finished) return std::nullopt;
  s->finished = true;
  return Finalizing{s->card_id, s->text, s->next_sequence(locked.now())};
}

}  // namespace

std::chrono::milliseconds reaper_tick(std::uint64_t idle_ms, const ReaperTimings& timings) {
  const auto max = static_cast<std::uint64_t>(timings.max_tick.count());
  const auto min = static_cast<std::uint64_t>(timings.min_tick.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(idle_ms, min, std::max(min, max))));
}

boost::asio::awaitable<void> reap_idle_once(const OpenApi& api, FeishuStreamRegistry& streams,
                                            const TokenGetter& get_token, std::uint64_t idle_ms) {
  const std::vector<std::string> keys = streams.lock().idle_keys(idle_ms);
  for (const std::string& key : keys) {
    const std::optional<Finalizing> f = take_for_finish(streams, key);
    if (!f) continue;
    const TokenResult token = co_await get_token();
    if (!token.token) {
      VLOG_WARN(kTarget, "feishu reaper: token error, skip finalize", log::kv("err", token.error));
      continue;
    }
    const CardOutcome outcome = co_await finish_card_stream(api, *token.token, f->card_id, f->text, f->sequence);
    if (outcome.kind == CardOutcome::Kind::Updated) {
      VLOG_INFO(kTarget, "feishu card stream finalized (idle)", log::kv("card_id", f->card_id));
    } else {
      VLOG_WARN(kTarget, "feishu card finalize failed", log::kv("card_id", f->card_id),
                log::kv("other", debug_form(outcome)));
    }
  }
}

boost::asio::awaitable<void> run_idle_reaper(std::string api_base, std::shared_ptr<FeishuStreamRegistry> streams,
                                             TokenGetter get_token, std::shared_ptr<base::http::Client> client,
                                             std::uint64_t idle_ms, const base::time::Clock& clock,
                                             RequestLimits limits, ReaperTimings timings,
                                             base::async::WatchReceiver<bool> stop) {
  const OpenApi api{client.get(), std::move(api_base), limits};
  const auto tick = reaper_tick(idle_ms, timings);
  while (!co_await base::async::sleep_or_stop(clock, tick, stop, base::async::IfStopClosed::Stop))
    co_await reap_idle_once(api, *streams, get_token, idle_ms);
}

}  // namespace velmar::gateway::adapters::feishu_card
