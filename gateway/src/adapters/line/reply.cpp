#include "gateway/src/adapters/line/reply.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>

#include "base/http/capped_body.hpp"
#include "base/http/client.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "gateway/src/adapters/line/log_detail.hpp"
#include "gateway/src/adapters/line/webhook.hpp"
#include "gateway/src/lib/platform_http.hpp"

namespace velmar::gateway::adapters::line {
namespace {

namespace http = base::http;
namespace json = boost::json;
using base::log::kv;
using detail::kTarget;

// The command's INFO line when LINE cannot carry it out; nullptr for a
// reply whose text goes out as a message.
const char* ignored_command(const std::optional<std::string>& command) {
  if (!command) return nullptr;
  if (*command == "add_reaction" || *command == "remove_reaction" || *command == "create_topic") {
    return "line: ignoring unsupported command";
  }
  if (*command == "edit_message" || *command == "delete_message") {
    return "line: ignoring edit/delete command (LINE cannot edit messages)";
  }
  return nullptr;
}

// The cached token of the event the reply answers, taken out of the cache
// (each token serves at most one reply); nullopt when none is left or it is
// too old.
std::optional<std::string> take_token(lib::LineReplyTokens& tokens, const std::string& reply_to,
                                      std::chrono::steady_clock::time_point now) {
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> entry;
  {
    std::lock_guard lock(tokens.mu);
    auto node = tokens.entries.extract(reply_to);
    if (!node) return std::nullopt;
    entry = std::move(node.mapped());
  }
  if (std::chrono::floor<std::chrono::seconds>(now - entry->second).count() > kReplyTokenMaxAge) {
    VLOG_INFO(kTarget, "LINE replyToken expired, using Push API");
    return std::nullopt;
  }
  return std::move(entry->first);
}

http::Request api_post(const base::log::Secret& access_token, std::string url, json::object body) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.push_back({"Authorization", "Bearer " + access_token.expose()});
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = base::json::serialize(json::value(std::move(body)));
  req.max_redirects = 10;
  return req;
}

json::array messages_of(const std::string& text) {
  return json::array{json::object{{"type", "text"}, {"text", text}}};
}

// A 400 whose body names the token as invalid or expired: the message
// was not delivered, so a push cannot duplicate it.
bool token_unusable(int status, const std::string& body) {
  if (status != 400) return false;
  const std::string lower = base::text::to_lower(body);
  const bool invalid = lower.find("invalid") != std::string::npos && lower.find("reply token") != std::string::npos;
  return invalid || lower.find("expired") != std::string::npos;
}

// An API answer: its status and its body, read up to 1 MiB; a body that
// breaks off counts as empty. Throws the client's TransportError when no
// answer came.
struct ApiAnswer {
  int status = 0;
  std::string body;
};

boost::asio::awaitable<ApiAnswer> call_api(http::Client& client, http::Request req) {
  auto response = co_await client.open(std::move(req));
  ApiAnswer out;
  out.status = response->status();
  if (out.status >= 200 && out.status <= 299) co_return out;
  try {
    auto body = co_await http::read_capped(*response, lib::kJsonAnswerLimit);
    out.body = std::move(body.bytes);
  } catch (const http::TransportError&) {
  }
  co_return out;
}

// The Reply API: whether the reply should go on through the Push API.
boost::asio::awaitable<bool> send_reply(http::Client& client, const base::log::Secret& access_token,
                                        const std::string& api_base, const schema::GatewayReply& reply,
                                        std::string token) {
  VLOG_INFO(kTarget, "gateway \u2192 line (reply API)", kv("to", reply.channel.id));
  json::object body{{"replyToken", std::move(token)}, {"messages", messages_of(reply.content.text)}};
  auto req = api_post(access_token, api_base + "/v2/bot/message/reply", std::move(body));
  ApiAnswer answer;
  try {
    answer = co_await call_api(client, std::move(req));
  } catch (const http::TransportError& e) {
    VLOG_ERROR(kTarget, "LINE Reply API network error, NOT falling back to Push (possible duplicate risk)",
               kv("err", lib::error_without_url(e.message())));
    co_return false;
  }
  if (answer.status >= 200 && answer.status <= 299) co_return false;
  if (token_unusable(answer.status, answer.body)) {
    VLOG_WARN(kTarget, "LINE reply token unusable, falling back to Push", kv("status", answer.status),
              kv("body", lib::logged_body(answer.body)));
    co_return true;
  }
  VLOG_ERROR(kTarget, "LINE Reply API error, NOT falling back to Push (possible duplicate risk)",
             kv("status", answer.status), kv("body", lib::logged_body(answer.body)));
  co_return false;
}

boost::asio::awaitable<void> send_push(http::Client& client, const base::log::Secret& access_token,
                                       const std::string& api_base, const schema::GatewayReply& reply) {
  VLOG_INFO(kTarget, "gateway \u2192 line (push API)", kv("to", reply.channel.id));
  json::object body{{"to", reply.channel.id}, {"messages", messages_of(reply.content.text)}};
  auto req = api_post(access_token, api_base + "/v2/bot/message/push", std::move(body));
  ApiAnswer answer;
  try {
    answer = co_await call_api(client, std::move(req));
  } catch (const http::TransportError& e) {
    VLOG_ERROR(kTarget, "line push error: " + lib::error_without_url(e.message()));
    co_return;
  }
  // A refused push would otherwise lose the reply without a trace.
  if (answer.status < 200 || answer.status > 299) {
    VLOG_ERROR(kTarget, "LINE Push API error", kv("status", answer.status), kv("body", lib::logged_body(answer.body)));
  }
}

}  // namespace

boost::asio::awaitable<void> dispatch_line_reply(std::shared_ptr<http::Client> client,
                                                 std::shared_ptr<lib::LineReplyTokens> tokens,
                                                 base::log::Secret access_token, std::string api_base,
                                                 const schema::GatewayReply& reply, const base::time::Clock& clock) {
  if (const char* line = ignored_command(reply.command)) {
    VLOG_INFO(kTarget, line, kv("command", *reply.command));
    co_return;
  }
  // LINE refuses an empty text; sending it would spend the cached token on
  // a refusal, so it stays for the next reply.
  if (reply.content.text.empty()) co_return;
  std::optional<std::string> token;
  if (tokens) token = take_token(*tokens, reply.reply_to, clock.now_steady());
  if (token) {
    const bool push = co_await send_reply(*client, access_token, api_base, reply, std::move(*token));
    if (!push) co_return;
  }
  co_await send_push(*client, access_token, api_base, reply);
}

}  // namespace velmar::gateway::adapters::line
