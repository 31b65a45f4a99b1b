/*
 * Keeps one tenant token and fetches a new one when the old one nears its end. get_token looks
 * under the shared lock first and refreshes under the exclusive one, so callers arriving together
 * cause one request and share its result. A refresh that throws leaves the stored entry as it was.
 */
#include "gateway/src/adapters/feishu/token.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/error/error.hpp"
#include "gateway/src/lib/platform_http.hpp"

namespace velmar::gateway::adapters::feishu {

// Cancellation can arrive as a transport error or as asio's aborted operation, so both forms are
// recognised.
bool is_cancelled(const std::exception& e) noexcept {
  if (const auto* t = dynamic_cast<const base::http::TransportError*>(&e))
    return t->kind() == base::http::TransportError::Kind::Cancelled;
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e))
    return se->code() == boost::asio::error::operation_aborted;
  return false;
}

FeishuTokenCache::FeishuTokenCache(std::string api_base, std::string app_id, Secret app_secret,
                                   const base::time::Clock& clock)
    : api_base_(std::move(api_base)), app_id_(std::move(app_id)), app_secret_(std::move(app_secret)), clock_(&clock) {}

std::optional<Secret> FeishuTokenCache::valid_token() const {
  if (!cached_) return std::nullopt;
  const auto now = clock_->now_steady();
  // A clock reading at or before the fetch counts as age 0; the subtraction would otherwise be
  // negative and become a huge unsigned age.
  const auto age = now <= cached_->fetched
                       ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::seconds>(now - cached_->fetched).count());
  // The token is given up 300 seconds early, so that one handed out still has time to be used: a
  // lifetime of 7200 serves until age 6900. At 300 or less the result is 0 and the token is not
  // reused.
  const auto usable = cached_->lifetime_secs > 300 ? cached_->lifetime_secs - 300 : 0;
  if (age < usable) return cached_->token;
  return std::nullopt;
}

boost::asio::awaitable<Secret> FeishuTokenCache::get_token(base::http::Client& client) {
  {
    // The block ends the shared lock before the exclusive one is requested; holding both would
    // make this caller wait for itself.
    auto read = co_await lock_.read();
    if (auto t = valid_token()) co_return std::move(*t);
  }
  auto write = co_await lock_.write();
  // Another caller may have refreshed while this one waited for the lock, so the check is
  // repeated.
  if (auto t = valid_token()) co_return std::move(*t);
  auto entry = co_await refresh(client);
  // Copied before the entry is moved into the cache.
  Secret token = entry.token;
  cached_ = std::move(entry);
  co_return token;
}

boost::asio::awaitable<FeishuTokenCache::Entry> FeishuTokenCache::refresh(base::http::Client& client) {
  boost::json::object body;  // keys in ascending order
  body["app_id"] = app_id_;
  body["app_secret"] = app_secret_.expose();
  base::http::Request req;
  req.method = "POST";
  req.url = api_base_ + "/open-apis/auth/v3/tenant_access_token/internal";
  req.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  req.body = boost::json::serialize(body);
  req.timeout = limits_.timeout;
  req.connect_timeout = limits_.connect_timeout;
  req.max_redirects = limits_.max_redirects;
  requests_.fetch_add(1);
  lib::JsonAnswer resp;
  try {
    resp = co_await lib::fetch_json_answer(client, std::move(req));
  } catch (const std::exception& e) {
    // Cancellation keeps its original type, so that callers can tell it from a failed refresh.
    if (is_cancelled(e)) throw;
    throw base::Error(std::string("feishu token refresh request failed: ") + e.what());
  }
  if (!resp.json) throw base::Error("feishu token refresh parse failed: " + resp.not_json);
  const boost::json::value& v = *resp.json;
  const auto* obj = v.if_object();
  const boost::json::value* member = nullptr;
  // Stays -1 when the answer is no object or has no usable code, so such answers are treated as
  // errors.
  std::int64_t code = -1;
  if (obj && (member = obj->if_contains("code"))) {
    if (member->is_int64()) code = member->get_int64();
    // An unsigned value above the signed range stays -1.
  }
  if (code != 0) {
    std::string msg = "unknown";
    if (obj && (member = obj->if_contains("msg")) && member->is_string()) msg = std::string(member->get_string());
    std::string status = std::to_string(resp.status);
    if (auto phrase = base::http::reason_phrase(resp.status); !phrase.empty()) status += " " + std::string(phrase);
    throw base::Error("feishu token refresh error: code=" + std::to_string(code) + " msg=" + msg +
                      " status=" + status);
  }
  std::uint64_t lifetime = 7200;
  // `obj` cannot be null here, since only an object can have set the code to 0. An absent,
  // negative or non-integer value keeps the default lifetime.
  if ((member = obj->if_contains("expire"))) {
    if (member->is_uint64()) lifetime = member->get_uint64();
    else if (member->is_int64() && member->get_int64() >= 0) lifetime = static_cast<std::uint64_t>(member->get_int64());
  }
  member = obj->if_contains("tenant_access_token");
  if (!member || !member->is_string()) throw base::Error("feishu token refresh: missing tenant_access_token");
  co_return Entry{Secret(std::string(member->get_string())), clock_->now_steady(), lifetime};
}

}  // namespace velmar::gateway::adapters::feishu
