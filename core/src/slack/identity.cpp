// The bot's own identity, trusted-bot matching, thread participation and the
// user-name cache. Failures are never cached: only positive participation and
// successful look-ups are.
#include <algorithm>

#include "base/log/log.hpp"
#include "core/src/slack/adapter.hpp"
#include "core/src/slack/intake.hpp"
#include "core/src/slack/json_util.hpp"

namespace velmar::core::slack {

namespace json = boost::json;
using base::log::kv;

void enforce_cache_bounds(InstantMap& cache, std::chrono::nanoseconds ttl, base::time::SteadyTime now) {
  if (cache.size() <= kCacheBound) return;
  std::erase_if(cache, [&](const auto& e) { return now - e.second >= ttl; });
  if (cache.size() <= kCacheBound) return;
  std::vector<std::pair<base::time::SteadyTime, const std::string*>> order;
  order.reserve(cache.size());
  for (const auto& [k, at] : cache) order.emplace_back(at, &k);
  const std::size_t drop = order.size() / 2;
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> keys;
  keys.reserve(drop);
  for (std::size_t i = 0; i < drop; ++i) keys.push_back(*order[i].second);
  for (const auto& k : keys) cache.erase(k);
}

bool bot_id_matches_trusted(const std::set<std::string>& trusted, std::string_view bot_id,
                            const std::optional<std::string>& user_id) {
  if (bot_id.empty() || trusted.empty()) return false;
  if (trusted.contains(std::string(bot_id))) return true;
  return user_id && trusted.contains(*user_id);
}

std::optional<std::string> SlackAdapter::cached_bot_user_id() const {
  std::lock_guard lock(bot_user_id_mu_);
  return bot_user_id_;
}

Task<std::optional<std::string>> SlackAdapter::get_bot_user_id() {
  if (auto id = cached_bot_user_id()) co_return id;
  auto guard = co_await bot_user_id_init_.lock();
  if (auto id = cached_bot_user_id()) co_return id;
  std::string error;
  try {
    json::object empty;
    auto resp = co_await api_post("auth.test", std::move(empty));
    if (const auto* uid = detail::str(resp, "user_id")) {
      std::lock_guard lock(bot_user_id_mu_);
      bot_user_id_ = std::string(*uid);
      co_return bot_user_id_;
    }
    error = "no user_id in auth.test response";
  } catch (const base::Error& e) {
    error = "auth.test failed: " + e.message();
  }
  VLOG_WARN(kLogTarget, "bot user ID unavailable; mention detection may suppress bot messages under Mentions mode",
            kv("error", error));
  co_return std::nullopt;
}

Task<bool> SlackAdapter::trusted_bot_ids_contains(const std::set<std::string>& trusted, std::string bot_id) {
  if (trusted.empty()) co_return true;
  if (bot_id_matches_trusted(trusted, bot_id, std::nullopt)) co_return true;
  if (bot_id.empty()) co_return false;
  std::optional<std::string> user_id;
  {
    auto guard = co_await bot_uids_mu_.lock();
    if (auto it = bot_user_ids_.find(bot_id); it != bot_user_ids_.end()) user_id = it->second;
  }
  if (!user_id) {
    json::object body;
    body["bot"] = bot_id;
    std::optional<json::value> resp;
    try {
      resp = co_await api_post("bots.info", std::move(body));
    } catch (const base::Error& e) {
      VLOG_WARN(kLogTarget, "failed to resolve Slack bot ID via bots.info", kv("bot_id", bot_id), kv("error", e.message()));
    }
    if (resp) {
      const auto* bot = detail::obj(*resp, "bot");
      const auto* uid = bot ? detail::str(*bot, "user_id") : nullptr;
      if (uid) {
        user_id = std::string(*uid);
        auto guard = co_await bot_uids_mu_.lock();
        bot_user_ids_[bot_id] = *user_id;
      }
    }
  }
  co_return bot_id_matches_trusted(trusted, bot_id, user_id);
}

Task<bool> SlackAdapter::is_multibot_thread(std::string thread_ts) {
  bool seen = false;
  {
    auto guard = co_await bot_seen_mu_.lock();
    auto it = bot_seen_.find(thread_ts);
    seen = it != bot_seen_.end() && clock().now_steady() - it->second < session_ttl_;
  }
  co_return seen || multibot_.is_multibot(thread_ts);
}

Task<SlackAdapter::Participation> SlackAdapter::bot_participated_in_thread(std::string channel_id,
                                                                           std::string thread_ts) {
  bool cached = false;
  {
    auto guard = co_await participated_mu_.lock();
    auto it = participated_.find(thread_ts);
    cached = it != participated_.end() && clock().now_steady() - it->second < session_ttl_;
  }
  const bool multibot = co_await is_multibot_thread(thread_ts);
  if (cached) co_return Participation{true, multibot};
  auto uid = co_await get_bot_user_id();
  if (!uid) {
    VLOG_WARN(kLogTarget, "cannot resolve bot user ID, rejecting (fail-closed)");
    co_return Participation{};
  }
  std::vector<std::pair<std::string, std::string>> query{
      {"channel", channel_id}, {"ts", thread_ts}, {"limit", "200"}, {"inclusive", "true"}};
  std::optional<json::value> resp;
  try {
    resp = co_await api_get("conversations.replies", std::move(query));
  } catch (const base::Error& e) {
    VLOG_WARN(kLogTarget, "failed to fetch thread replies, rejecting (fail-closed)", kv("channel", channel_id),
              kv("thread_ts", thread_ts), kv("error", e.message()));
    co_return Participation{};
  }
  const auto* messages = detail::arr(*resp, "messages");
  if (!messages) co_return Participation{};
  bool mentioned = false;
  if (!messages->empty()) {
    const auto* text = detail::str(messages->front(), "text");
    mentioned = text && text_mentions_uid(*text, *uid);
  }
  const bool authored = std::any_of(messages->begin(), messages->end(), [&](const json::value& m) {
    const auto* user = detail::str(m, "user");
    return user && *user == *uid;
  });
  const bool participated = mentioned || authored;
  if (participated) {
    auto guard = co_await participated_mu_.lock();
    const auto now = clock().now_steady();
    participated_[thread_ts] = now;
    enforce_cache_bounds(participated_, session_ttl_, now);
  }
  co_return Participation{participated, multibot};
}

Task<void> SlackAdapter::note_other_bot_in_thread(std::string thread_ts) {
  {
    auto guard = co_await bot_seen_mu_.lock();
    const auto now = clock().now_steady();
    bot_seen_.try_emplace(thread_ts, now);
    enforce_cache_bounds(bot_seen_, session_ttl_, now);
  }
  // Returns at once; the cache writes its file in the background.
  multibot_.mark_multibot(thread_ts);
}

Task<std::string> SlackAdapter::resolve_user_name(std::string user_id) {
  {
    auto guard = co_await names_mu_.lock();
    auto it = user_names_.find(user_id);
    if (it != user_names_.end() && clock().now_steady() - it->second.at < std::chrono::seconds(300)) {
      co_return it->second.name;
    }
  }
  json::object body;
  body["user"] = user_id;
  std::optional<json::value> resp;
  try {
    resp = co_await api_post("users.info", std::move(body));
  } catch (const base::Error&) {
    co_return user_id;
  }
  const auto* user = detail::obj(*resp, "user");
  const auto* profile = user ? detail::obj(*user, "profile") : nullptr;
  if (!profile) co_return user_id;
  std::optional<std::string> name;
  if (const auto* d = detail::str(*profile, "display_name"); d && !d->empty()) {
    name = std::string(*d);
  } else if (const auto* r = detail::str(*profile, "real_name"); r && !r->empty()) {
    name = std::string(*r);
  } else if (const auto* n = user->if_contains("name"); n && n->is_string()) {
    name = std::string(n->get_string());
  }
  if (!name) co_return user_id;
  auto guard = co_await names_mu_.lock();
  user_names_[user_id] = NameEntry{*name, clock().now_steady()};
  co_return *name;
}

Task<std::size_t> SlackAdapter::participated_size() {
  auto guard = co_await participated_mu_.lock();
  co_return participated_.size();
}

Task<std::size_t> SlackAdapter::bot_seen_size() {
  auto guard = co_await bot_seen_mu_.lock();
  co_return bot_seen_.size();
}

}  // namespace velmar::core::slack
