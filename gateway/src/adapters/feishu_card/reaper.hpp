// The idle card reaper: one task that, every tick, switches out of
// streaming mode each card whose stream has been quiet for the threshold.
// It makes one attempt per card and never removes a session (that belongs
// to the reply side); it runs until its stop watch turns true (or its
// sender goes), so that shutdown's join of the platform's tasks need not
// wait out its time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/watch.hpp"
#include "base/http/client.hpp"
#include "base/log/redact.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/feishu_card/cardkit.hpp"
#include "gateway/src/adapters/feishu_card/registry.hpp"

namespace velmar::gateway::adapters::feishu_card {

// A tenant token, or the text of why none could be had.
struct TokenResult {
  std::optional<base::log::Secret> token;
  std::string error;
};
using TokenGetter = std::function<boost::asio::awaitable<TokenResult>()>;

// The bounds the tick is clamped to (the threshold itself in between).
struct ReaperTimings {
  std::chrono::milliseconds min_tick{250};
  std::chrono::milliseconds max_tick{1000};
};

// The tick of a threshold: clamped to [min_tick, max_tick].
std::chrono::milliseconds reaper_tick(std::uint64_t idle_ms, const ReaperTimings& timings = {});

// One pass: each idle session is marked finished under the lock, its card id
// and text copied and its next sequence drawn; then, unlocked, a token is
// fetched and the final card sent.
boost::asio::awaitable<void> reap_idle_once(const OpenApi& api, FeishuStreamRegistry& streams,
                                            const TokenGetter& get_token, std::uint64_t idle_ms);

// Sleeps one tick on `clock`, then runs a pass, until `stop` turns true
// (checked at each tick). `client` and `streams` are kept alive by the task.
boost::asio::awaitable<void> run_idle_reaper(std::string api_base, std::shared_ptr<FeishuStreamRegistry> streams,
                                             TokenGetter get_token, std::shared_ptr<base::http::Client> client,
                                             std::uint64_t idle_ms, const base::time::Clock& clock,
                                             RequestLimits limits, ReaperTimings timings,
                                             base::async::WatchReceiver<bool> stop);

}  // namespace velmar::gateway::adapters::feishu_card
