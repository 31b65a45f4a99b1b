/*
 * Turns a gateway reply into a Bot Framework message. handle_reply looks up the service URL stored
 * for the conversation and the inbound activity to thread under, then send_activity obtains a
 * bearer token and posts the text. The token is cached in the adapter behind a read/write lock
 * that is not held during the HTTP request. A conversation with no stored service URL cannot be
 * answered, so an inbound message has to be recorded first.
 */
#include "gateway/src/adapters/teams/reply.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include <limits>

#include "base/http/form.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/teams/config.hpp"
#include "gateway/src/adapters/teams/log_detail.hpp"
#include "gateway/src/lib/platform_http.hpp"

namespace velmar::gateway::adapters::teams {
namespace {

namespace http = base::http;
namespace log = base::log;
using detail::kTarget;

// A token issued for 3600 s is reused for just under 3300 s. One issued for 300 s or less never
// passes the check, so the next send requests another.
constexpr auto kRenewBefore = std::chrono::seconds(300);

http::Request teams_request(const TeamsTimings& t) {
  http::Request req;
  req.method = "POST";
  req.timeout = t.request_timeout;
  req.connect_timeout = t.connect_timeout;
  req.max_redirects = t.max_redirects;
  return req;
}

// `now` plus `seconds`, the clock's last instant when that lies beyond it.
base::time::SteadyTime saturating_expiry(base::time::SteadyTime now, std::uint64_t seconds) {
  // Room is rounded down to whole seconds, so adding up to that many cannot pass the clock's
  // maximum. The comparison comes before the cast to a signed type, which a huge count from the
  // server would not fit.
  const auto room = std::chrono::floor<std::chrono::seconds>(base::time::SteadyTime::max() - now).count();
  if (room < 0 || seconds > static_cast<std::uint64_t>(room)) return base::time::SteadyTime::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::string status_text(int status) { return fmt::format("{} {}", status, http::reason_phrase(status)); }

bool is_kept(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// For example, "19:ab@thread" becomes "19%3Aab%40thread". A "/" turns into "%2F", so an id cannot
// add further segments to the request path.
std::string conversation_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    // Without the unsigned cast, a byte above 0x7F could be negative and index outside kHex. With
    // it, byte 0xC3 gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (is_kept(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

boost::asio::awaitable<Secret> TeamsAdapter::get_token() {
  // The cached token while more than 300 s are left: without waiting when
  // no writer holds the lock or waits for it.
  if (auto read = token_lock_.try_read()) {
    if (token_ && token_->expires_at - clock().now_steady() > kRenewBefore) co_return token_->token;
  } else {
    auto waited = co_await token_lock_.read();
    if (token_ && token_->expires_at - clock().now_steady() > kRenewBefore) co_return token_->token;
  }
  // The read guard ended with the if statement above, so other readers are not held up by the
  // request, and taking the write lock below does not wait for this call's own read lock.
  http::Request req = teams_request(options_.timings);
  req.url = config_.oauth_endpoint;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = http::form_encode({{"grant_type", "client_credentials"},
                                {"client_id", config_.app_id},
                                {"client_secret", config_.app_secret.expose()},
                                {"scope", std::string(kBotFrameworkOrigin) + "/.default"}});
  ++token_requests_;
  const std::optional<http::BodyCap> cap = http::BodyCap{options_.timings.answer_limit, http::CapMode::KeepCount};
  auto res = co_await client_->fetch(std::move(req), cap);
  if (res.truncated || res.total_body_bytes > options_.timings.answer_limit)
    throw base::Error(std::string(lib::kJsonAnswerTooLarge));
  TokenResponse answer = read_token_response(res.body);
  // The lifetime counts from the moment the answer is in hand, not from when the request was sent.
  const auto expires_at = saturating_expiry(clock().now_steady(), answer.expires_in);
  {
    auto write = co_await token_lock_.write();
    token_ = CachedToken{answer.access_token, expires_at};
  }
  VLOG_INFO(kTarget, "teams OAuth token refreshed");
  co_return answer.access_token;
}

// Returns the new activity's id, or an empty string when the answer is not an object or has no
// string "id". The arguments are taken by value because the coroutine suspends for the token
// before it uses them.
boost::asio::awaitable<std::string> TeamsAdapter::send_activity(std::string service_url, std::string conversation_id,
                                                                std::string text, std::string reply_to) {
  const Secret token = co_await get_token();
  http::Request req = teams_request(options_.timings);
  req.url = ensure_trailing_slash(service_url) + "v3/conversations/" + conversation_segment(conversation_id) +
            "/activities";
  req.headers.push_back({"Authorization", "Bearer " + token.expose()});
  req.headers.push_back({"Content-Type", "application/json"});
  // Keys in name order.
  boost::json::object body;
  body["from"] = boost::json::object{{"id", config_.app_id}};
  if (!reply_to.empty()) body["replyToId"] = reply_to;
  body["text"] = text;
  body["textFormat"] = "markdown";
  body["type"] = "message";
  req.body = base::json::serialize(body);
  const std::optional<http::BodyCap> cap = http::BodyCap{options_.timings.answer_limit, http::CapMode::KeepCount};
  auto res = co_await client_->fetch(std::move(req), cap);
  // Status is checked before size, so an oversized error answer is still reported with its HTTP
  // status.
  if (res.status < 200 || res.status > 299) {
    throw base::Error(fmt::format("Bot Framework API error {}: {}", status_text(res.status), lib::logged_body(res.body)));
  }
  if (res.truncated || res.total_body_bytes > options_.timings.answer_limit)
    throw base::Error(std::string(lib::kJsonAnswerTooLarge));
  const boost::json::value doc = base::json::parse_strict(res.body);
  const auto* obj = doc.if_object();
  const boost::json::value* id = obj ? obj->if_contains("id") : nullptr;
  co_return id && id->is_string() ? std::string(id->get_string()) : std::string();
}

boost::asio::awaitable<void> handle_reply(const schema::GatewayReply& reply, TeamsAdapter& adapter,
                                          lib::TeamsConversations& conversations) {
  static constexpr std::string_view kNotMessages[] = {"add_reaction", "remove_reaction", "edit_message",
                                                      "delete_message", "create_topic"};
  if (reply.command) {
    for (std::string_view c : kNotMessages)
      if (*reply.command == c) co_return;
  }
  const std::string& conversation = reply.channel.id;
  std::optional<std::string> service_url;
  {
    // The inner block releases the table before the network call. The URL is copied out because
    // the entry may change once the lock is gone.
    auto guard = co_await conversations.mu.lock();
    auto it = conversations.entries.find(conversation);
    if (it != conversations.entries.end()) service_url = it->second.first;
  }
  if (!service_url) {
    VLOG_ERROR(kTarget, "teams: no service_url for conversation", log::kv("conversation", conversation));
    co_return;
  }
  VLOG_INFO(kTarget, "gateway → teams", log::kv("conversation", conversation));
  // An unknown activity gives an empty string, and send_activity then leaves out replyToId, so the
  // text is posted without a thread.
  const std::string reply_to = adapter.activity_of(reply.reply_to).value_or("");
  try {
    const std::string id =
        co_await adapter.send_activity(std::move(*service_url), conversation, reply.content.text, reply_to);
    VLOG_DEBUG(kTarget, "teams activity sent", log::kv("activity_id", id));
  } catch (const base::Error& e) {
    VLOG_ERROR(kTarget, "teams send error", log::kv("error", e.message()));
  }
}

}  // namespace velmar::gateway::adapters::teams
