/*
 * Turns a gateway reply into one or more POST requests to the bot API. The dispatch picks the form
 * of the message, send_body adds the single retry after a 401, and send_once makes one request
 * with a token from the adapter's cache. Errors come back as results, not exceptions: a failed
 * Flex message leads to plain text, and a failed text chunk ends the reply.
 */
#include "gateway/src/adapters/lineworks/reply.hpp"

#include <array>

#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "gateway/src/adapters/lineworks/log_detail.hpp"
#include "gateway/src/adapters/lineworks_flex/flex.hpp"
#include "gateway/src/lib/platform_http.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

namespace http = base::http;
using base::log::kv;
using detail::kTarget;

// Commands outside this list are not filtered: such a reply goes on and its text is sent.
constexpr std::array<std::string_view, 5> kIgnoredCommands{"add_reaction", "remove_reaction", "edit_message",
                                                           "delete_message", "create_topic"};

// Counts code points, the unit split_text uses too, so the Flex limit and the chunk size agree;
// "é" in UTF-8 is two bytes but counts as one.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) (void)base::text::next_code_point(text, pos);
  return n;
}

std::string text_body(std::string_view chunk) {
  boost::json::object content{{"text", chunk}, {"type", "text"}};
  return base::json::serialize(boost::json::object{{"content", std::move(content)}});
}

// The message is taken by value so that its bubble can be moved into the body, not copied.
std::string flex_body(lineworks_flex::FlexMessage flex) {
  boost::json::object content{{"altText", flex.alt_text}, {"contents", std::move(flex.bubble)}, {"type", "flex"}};
  return base::json::serialize(boost::json::object{{"content", std::move(content)}});
}

// Unauthorized asks for another try with a new token, so it is kept apart from Failed, which is
// final.
enum class Attempt { Delivered, Unauthorized, Failed };

// `used_token` is set before the request, so the caller knows which token a 401 refused. `last`
// turns a 401 into an ordinary failure that is logged.
boost::asio::awaitable<Attempt> send_once(http::Client& client, LineWorksAdapter& adapter, const std::string& endpoint,
                                          const std::string& json, bool last, std::string& used_token) {
  Secret token;
  try {
    token = co_await adapter.token_cache().get_token(client, adapter.config(), adapter.shared_limits());
  } catch (const base::Error& e) {
    VLOG_ERROR(kTarget, "lineworks: cannot obtain access token", kv("err", e.message()));
    // A missing token counts as Failed, not Unauthorized, so send_body does not retry it.
    co_return Attempt::Failed;
  }
  used_token = token.expose();
  const CallLimits limits = adapter.shared_limits();
  http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.timeout = limits.timeout;
  req.max_redirects = limits.max_redirects;
  req.headers.push_back({"Authorization", "Bearer " + token.expose()});
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = json;
  lib::JsonAnswer answer;
  try {
    answer = co_await lib::fetch_json_answer(client, std::move(req));
  } catch (const http::TransportError& e) {
    // The URL is cut from the message because it would put the bot and the recipient in the log.
    VLOG_ERROR(kTarget, "lineworks send network error", kv("err", lib::error_without_url(e.message())));
    co_return Attempt::Failed;
  }
  if (answer.status >= 200 && answer.status <= 299) co_return Attempt::Delivered;
  if (answer.status == 401 && !last) co_return Attempt::Unauthorized;
  VLOG_ERROR(kTarget, "lineworks send error", kv("status", answer.status),
             kv("body", lib::logged_body(base::text::utf8_lossy(answer.body))));
  co_return Attempt::Failed;
}

}  // namespace

// The "user:" prefix is the one classify_event puts on direct messages, so the target "user:u1"
// ends in "/users/u1/messages" and "c1" in "/channels/c1/messages".
std::string send_endpoint(std::string_view api_base, std::string_view bot_id, std::string_view target) {
  constexpr std::string_view kUser = "user:";
  std::string out(api_base);
  out += "/bots/";
  out += bot_id;
  if (target.starts_with(kUser)) {
    out += "/users/";
    out += target.substr(kUser.size());
  } else {
    out += "/channels/";
    out += target;
  }
  out += "/messages";
  return out;
}

// With limit 2, "abcde" gives "ab", "cd" and "e". A limit of 0 turns splitting off and gives the
// whole text as one chunk.
std::vector<std::string> split_text(std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  std::size_t start = 0;
  std::size_t pos = 0;
  std::size_t held = 0;
  while (pos < text.size()) {
    // Tested before the next character is read, so a text that ends exactly at the limit leaves no
    // empty chunk behind.
    if (held == limit && limit > 0) {
      out.emplace_back(text.substr(start, pos - start));
      start = pos;
      held = 0;
    }
    (void)base::text::next_code_point(text, pos);
    ++held;
  }
  if (pos > start) out.emplace_back(text.substr(start, pos - start));
  return out;
}

boost::asio::awaitable<bool> send_body(http::Client& client, LineWorksAdapter& adapter, std::string endpoint,
                                       std::string json) {
  std::string used;
  const Attempt first = co_await send_once(client, adapter, endpoint, json, false, used);
  if (first != Attempt::Unauthorized) co_return first == Attempt::Delivered;
  VLOG_WARN(kTarget, "lineworks send got 401, refreshing token and retrying");
  // The refused token has to leave the cache before the second try, which would otherwise be
  // handed it again. `used` is moved from here and filled anew by that try.
  co_await adapter.token_cache().invalidate_if(std::move(used));
  const Attempt second = co_await send_once(client, adapter, endpoint, json, true, used);
  co_return second == Attempt::Delivered;
}

boost::asio::awaitable<bool> dispatch_lineworks_reply(http::Client& client, LineWorksAdapter& adapter,
                                                      const schema::GatewayReply& reply) {
  if (reply.command) {
    for (auto ignored : kIgnoredCommands) {
      if (*reply.command == ignored) {
        VLOG_INFO(kTarget, "lineworks: ignoring unsupported command", kv("command", *reply.command));
        co_return false;
      }
    }
  }
  const std::string& text = reply.content.text;
  if (base::text::trim(text).empty()) co_return false;
  const auto& config = adapter.config();
  const std::string endpoint = send_endpoint(config.api_base, config.bot_id, reply.channel.id);
  // A longer text skips Flex altogether and goes out in chunks: 25,000 characters make messages of
  // 10,000, 10,000 and 5,000.
  if (config.rich_messages && char_count(text) <= kMessageChars) {
    if (auto flex = lineworks_flex::markdown_to_flex(text)) {
      std::string body = flex_body(std::move(*flex));
      const bool sent = co_await send_body(client, adapter, endpoint, std::move(body));
      if (sent) {
        VLOG_INFO(kTarget, "gateway \u2192 lineworks", kv("to", reply.channel.id), kv("kind", "flex"));
        co_return true;
      }
      VLOG_WARN(kTarget, "lineworks flex send failed, falling back to text", kv("to", reply.channel.id));
    }
  }
  for (const auto& chunk : split_text(text, kMessageChars)) {
    std::string body = text_body(chunk);
    const bool sent = co_await send_body(client, adapter, endpoint, std::move(body));
    // Stopping here avoids a gap in the middle of the text; chunks already sent stay delivered
    // although the result is false.
    if (!sent) co_return false;
  }
  VLOG_INFO(kTarget, "gateway \u2192 lineworks", kv("to", reply.channel.id));
  co_return true;
}

}  // namespace velmar::gateway::adapters::lineworks
