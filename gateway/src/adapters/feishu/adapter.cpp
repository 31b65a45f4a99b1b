/*
 * Builds the adapter's shared state and runs the lookup that tells the gateway its own bot's
 * open_id. A lookup goes from get_token through the token cache to get_bot_info, and only a
 * successful answer reaches the shared BotIdentity, under its write lock. Failed lookups are
 * logged and swallowed, so retry_bot_identity learns of success by reading bot_open_id again, not
 * from a return value. Cancellation is the one failure resolve_bot_identity passes on.
 */
#include "gateway/src/adapters/feishu/adapter.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/async/backoff.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/feishu/edits.hpp"
#include "gateway/src/adapters/feishu/log_detail.hpp"
#include "gateway/src/adapters/feishu_card/registry.hpp"
#include "gateway/src/lib/platform_http.hpp"

namespace velmar::gateway::adapters::feishu {

FeishuAdapter::FeishuAdapter(FeishuConfig config, boost::asio::any_io_executor executor)
    : FeishuAdapter(std::move(config), std::move(executor), FeishuOptions{}) {}

// Members are initialised in the order the class declares them, and this list relies on it:
// api_base_ reads options_ and config_, the token cache reads api_base_, and executor_ takes its
// copy before client_ moves the parameter away. options.clock is dereferenced here, so it must not
// be null.
FeishuAdapter::FeishuAdapter(FeishuConfig config, boost::asio::any_io_executor executor, FeishuOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      api_base_(options_.api_base.value_or(config_.api_base())),
      executor_(executor),
      client_(std::make_shared<base::http::Client>(std::move(executor), options_.client)),
      token_cache_(std::make_shared<FeishuTokenCache>(api_base_, config_.app_id, config_.app_secret, *options_.clock)),
      bot_identity_(std::make_shared<BotIdentity>()),
      dedupe_(std::make_shared<DedupeCache>(config_.dedupe_ttl_secs, *options_.clock)),
      rate_limiter_(std::make_shared<RateLimiter>(*options_.clock)),
      user_names_(std::make_shared<UserNames>()),
      bot_turns_(std::make_shared<BotTurns>()),
      participation_(std::make_shared<ThreadMap>()),
      multibot_threads_(std::make_shared<ThreadMap>()) {
  edit_counts = std::make_shared<EditCountsCache>();
  streams = std::make_shared<feishu_card::FeishuStreamRegistry>(*options_.clock);
  // These are the same three limits that request() puts on the adapter's other requests.
  token_cache_->set_limits(
      {options_.timings.request_timeout, options_.timings.connect_timeout, options_.timings.max_redirects});
}

FeishuAdapter::~FeishuAdapter() = default;

base::http::Request FeishuAdapter::request(std::string method, std::string url) const {
  base::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = options_.timings.request_timeout;
  r.connect_timeout = options_.timings.connect_timeout;
  r.max_redirects = options_.timings.max_redirects;
  return r;
}

boost::asio::awaitable<Secret> FeishuAdapter::get_token() const { co_return co_await token_cache_->get_token(*client_); }

boost::asio::awaitable<std::optional<std::string>> FeishuAdapter::bot_open_id() const {
  auto guard = co_await bot_identity_->lock.read();
  co_return bot_identity_->open_id;
}

// api_base and token are taken by value so that they live in the coroutine frame across the
// suspension. The adapter is only referenced and must outlive the await.
boost::asio::awaitable<std::string> get_bot_info(const FeishuAdapter& adapter, std::string api_base, Secret token) {
  auto req = adapter.request("GET", api_base + "/open-apis/bot/v3/info");
  req.headers.push_back({"Authorization", "Bearer " + token.expose()});
  auto resp = co_await lib::fetch_json_answer(adapter.http_client(), std::move(req));
  if (!resp.json) throw base::Error("feishu bot info: response is not JSON: " + resp.not_json);
  const boost::json::value& v = *resp.json;
  // One pointer walks both levels and turns null at the first mismatch: {"bot":{"open_id":"ou_1"}}
  // ends at "ou_1", while {"code":1} or {"bot":[]} ends at null and throws below.
  const auto* open_id = v.is_object() ? v.get_object().if_contains("bot") : nullptr;
  open_id = open_id && open_id->is_object() ? open_id->get_object().if_contains("open_id") : nullptr;
  if (!open_id || !open_id->is_string()) throw base::Error("feishu bot info: missing open_id");
  co_return std::string(open_id->get_string());
}

boost::asio::awaitable<void> FeishuAdapter::resolve_bot_identity() const {
  std::optional<Secret> token;
  try {
    token = co_await get_token();
  } catch (const std::exception& e) {
    // Swallowing a cancellation here would log it as a failed lookup and let the calling retry
    // loop carry on.
    if (is_cancelled(e)) throw;
    VLOG_WARN(detail::kTarget, "feishu bot identity lookup failed (token error), mention gating may not work",
              base::log::kv("err", e.what()));
    co_return;
  }
  std::string id;
  try {
    id = co_await get_bot_info(*this, api_base_, std::move(*token));
  } catch (const std::exception& e) {
    if (is_cancelled(e)) throw;
    VLOG_WARN(detail::kTarget, "feishu bot identity lookup failed, mention gating may not work",
              base::log::kv("err", e.what()));
    co_return;
  }
  VLOG_INFO(detail::kTarget, "feishu bot identity resolved", base::log::kv("bot_open_id", id));
  // The write lock is taken only after both network calls, so readers of the id never wait for a
  // lookup in progress.
  auto guard = co_await bot_identity_->lock.write();
  bot_identity_->open_id = std::move(id);
}

// The shared pointer is held by value, which keeps the adapter, and the timings referenced below,
// alive for as long as the loop runs.
boost::asio::awaitable<void> retry_bot_identity(std::shared_ptr<const FeishuAdapter> adapter,
                                                base::async::WatchReceiver<bool> stop) {
  const auto& t = adapter->timings();
  base::async::Backoff backoff(t.identity_retry_first, t.identity_retry_cap);
  while (!(co_await adapter->bot_open_id())) {
    // The wait comes before the lookup, so the first retry is not immediate. With the default
    // timings the waits grow as 60, 120, 240, 480 and then 900 seconds, where doubling would pass
    // the cap.
    if (co_await backoff.wait(adapter->clock(), stop, base::async::IfStopClosed::Stop)) co_return;
    // Another caller may have resolved the identity during the wait; this second look saves a
    // needless lookup.
    if (co_await adapter->bot_open_id()) co_return;
    co_await adapter->resolve_bot_identity();
  }
}

}  // namespace velmar::gateway::adapters::feishu
