/*
 * Carries out gateway replies against the Chat REST API. handle_reply chooses by command between
 * doing nothing, editing a message and sending new ones. Both working paths get a token from the
 * adapter, convert the text with markdown_to_gchat, build the request in chat_request and fetch it
 * under the JSON answer cap. A send reports its result on the event channel, while an edit leaves
 * only log lines.
 */
#include "gateway/src/adapters/googlechat/reply.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "base/text/uri.hpp"
#include "gateway/src/adapters/googlechat/adapter.hpp"
#include "gateway/src/adapters/googlechat/log_detail.hpp"
#include "gateway/src/adapters/googlechat/text.hpp"
#include "gateway/src/lib/platform_http.hpp"
#include "gateway/src/lib/split_text.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

namespace http = base::http;
namespace log = base::log;
using detail::kTarget;

// Applied to the text before conversion: split_text runs first, then send_message converts each
// part.
constexpr std::size_t kMessageLimit = 4096;

// The returned request carries the token in clear text in its headers, so it must not be logged
// whole.
http::Request chat_request(const GoogleChatAdapter& adapter, std::string method, std::string url,
                           const base::log::Secret& token, std::string body) {
  const auto& t = adapter.options().timings;
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.push_back({"Authorization", "Bearer " + token.expose()});
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  req.timeout = t.request_timeout;
  req.connect_timeout = t.connect_timeout;
  req.max_redirects = t.max_redirects;
  return req;
}

// For example, 404 becomes "404 Not Found".
std::string status_text(int status) { return fmt::format("{} {}", status, http::reason_phrase(status)); }

// The message name of a 2xx answer, when it has one.
std::optional<std::string> name_of(const http::Response& res) {
  // A cut or oversized body is not parsed at all; send_message then reports a missing name even
  // though the status was 2xx.
  if (res.truncated || res.total_body_bytes > lib::kJsonAnswerLimit) return std::nullopt;
  try {
    const boost::json::value doc = base::json::parse_strict(res.body);
    // The pointer lookups give null instead of throwing, so an array or {"name":5} falls through
    // to nullopt, as malformed JSON does through the catch.
    const auto* obj = doc.if_object();
    const boost::json::value* name = obj ? obj->if_contains("name") : nullptr;
    if (name && name->is_string()) return std::string(name->get_string());
  } catch (const base::Error&) {
  }
  return std::nullopt;
}

// A run of ASCII letters, digits, "-", "_" and "." other than "." and "..".
bool is_name_segment(std::string_view s) {
  // edit_message puts the name into the URL unencoded, where "." and ".." would act as path steps.
  if (s.empty() || s == "." || s == "..") return false;
  for (const char c : s) {
    // Explicit ranges keep the test independent of the locale, and bytes of non-ASCII characters
    // match none of them.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void publish_response(const EventSender& event_tx, const schema::GatewayReply& reply, bool success,
                      std::optional<std::string> message_id, std::optional<std::string> error) {
  // Without a request id nobody is waiting for an answer, so nothing is published.
  if (!reply.request_id || !event_tx) return;
  schema::GatewayResponse r;
  r.request_id = *reply.request_id;
  r.success = success;
  r.message_id = std::move(message_id);
  r.error = std::move(error);
  try {
    event_tx->send(schema::write_response(r));
  } catch (const std::exception&) {
    // A response that cannot be written is dropped, as one nobody receives.
  }
}

// Keeps a missing thread distinguishable from an empty one in the log.
std::string debug_option(const std::optional<std::string>& v) {
  return v ? "Some(" + base::text::quoted(*v) + ")" : std::string("None");
}

// The send path: each part in order, the first name and the first error kept.
boost::asio::awaitable<void> send_reply(GoogleChatAdapter& adapter, const schema::GatewayReply& reply,
                                        const EventSender& event_tx) {
  const std::string& space = reply.channel.id;
  VLOG_INFO(kTarget, "gateway → googlechat", log::kv("space", space),
            log::kv("thread_id", debug_option(reply.channel.thread_id)));
  // Fetched once and used for all parts of the reply.
  const std::optional<base::log::Secret> token = co_await adapter.get_token();
  if (!token) {
    VLOG_INFO(kTarget, "googlechat reply (dry-run, no credentials configured)", log::kv("text", reply.content.text));
    publish_response(event_tx, reply, false, std::nullopt, "no credentials configured");
    co_return;
  }
  const auto parts = lib::split_text(reply.content.text, kMessageLimit);
  // Nothing is posted in this case, but a requester still gets its answer.
  if (parts.empty()) {
    publish_response(event_tx, reply, false, std::nullopt, "empty message");
    co_return;
  }
  std::optional<std::string> first_name, first_error;
  bool sent = false;
  // Awaiting each part before the next keeps them in reading order. A failed part does not stop
  // the later ones.
  for (const std::string_view part : parts) {
    SendOutcome out = co_await send_message(adapter, *token, space, reply.channel.thread_id, part);
    if (out.name) {
      sent = true;
      if (!first_name) first_name = std::move(out.name);
    } else if (!first_error) {
      first_error = std::move(out.error);
    }
  }
  // If the second of three parts fails, parts one and three are still posted; the response then
  // has success false, the name of part one and the error of part two.
  const bool success = sent && !first_error;
  publish_response(event_tx, reply, success, std::move(first_name), std::move(first_error));
}

}  // namespace

// For "spaces/A/messages/b.c" the prefix is dropped, the separator is found at index 1, and "A"
// and "b.c" are checked. The first separator is taken, so a second "/messages/" ends up in the
// last segment and fails on its slash.
bool is_message_name(std::string_view name) {
  constexpr std::string_view kSpaces = "spaces/";
  constexpr std::string_view kMessages = "/messages/";
  if (!name.starts_with(kSpaces)) return false;
  name.remove_prefix(kSpaces.size());
  const auto mid = name.find(kMessages);
  if (mid == std::string_view::npos) return false;
  return is_name_segment(name.substr(0, mid)) && is_name_segment(name.substr(mid + kMessages.size()));
}

// The space and text are views and the adapter and token are references, so the caller keeps them
// alive until the await completes.
boost::asio::awaitable<SendOutcome> send_message(GoogleChatAdapter& adapter, const base::log::Secret& token,
                                                 std::string_view space, std::optional<std::string> thread,
                                                 std::string_view text) {
  std::string url = adapter.api_base() + "/" + base::text::uri_encode(space, true) + "/messages";
  boost::json::object body;
  body["text"] = markdown_to_gchat(text);
  // The fallback option lets Chat start a new thread when the reply cannot go into the named one.
  if (thread) {
    url += "?messageReplyOption=REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD";
    body["thread"] = boost::json::object{{"name", *thread}};
  }
  http::Request req = chat_request(adapter, "POST", std::move(url), token, base::json::serialize(body));
  const std::optional<http::BodyCap> cap = lib::json_answer_cap();
  http::Response res;
  // An HTTP error status is not an exception; it comes back as a response and is handled below.
  try {
    res = co_await adapter.client().fetch(std::move(req), cap);
  } catch (const http::TransportError& e) {
    VLOG_ERROR(kTarget, "googlechat send error: " + e.message());
    co_return SendOutcome{std::nullopt, "request error: " + e.message()};
  }
  if (res.status >= 200 && res.status <= 299) {
    // An outcome carries either a name or an error. send_reply relies on this, counting a part as
    // sent only when the name is set.
    auto name = name_of(res);
    if (name) co_return SendOutcome{std::move(name), {}};
    co_return SendOutcome{std::nullopt, "missing message name in response"};
  }
  const std::string status = status_text(res.status);
  // The same shortened body goes into the log and into the error handed to the requester.
  const std::string logged = lib::logged_body(res.body);
  VLOG_ERROR(kTarget, "googlechat send error", log::kv("status", status), log::kv("body", logged));
  co_return SendOutcome{std::nullopt, fmt::format("send failed: {} {}", status, logged)};
}

boost::asio::awaitable<void> edit_message(GoogleChatAdapter& adapter, const schema::GatewayReply& reply) {
  // Checked before the token is fetched, since the name goes into the URL as it stands.
  if (!is_message_name(reply.reply_to)) {
    VLOG_DEBUG(kTarget, "googlechat edit_message: target is not a message name, skipped",
               log::kv("message_name", reply.reply_to));
    co_return;
  }
  const std::optional<base::log::Secret> token = co_await adapter.get_token();
  if (!token) {
    VLOG_WARN(kTarget, "googlechat edit_message: no token available");
    co_return;
  }
  boost::json::object body;
  body["text"] = markdown_to_gchat(reply.content.text);
  // The update mask limits the change to the message's text field.
  http::Request req = chat_request(adapter, "PATCH", adapter.api_base() + "/" + reply.reply_to + "?updateMask=text",
                                   *token, base::json::serialize(body));
  const std::optional<http::BodyCap> cap = lib::json_answer_cap();
  http::Response res;
  try {
    res = co_await adapter.client().fetch(std::move(req), cap);
  } catch (const http::TransportError& e) {
    VLOG_ERROR(kTarget, "googlechat edit_message request failed", log::kv("err", e.message()));
    co_return;
  }
  if (res.status >= 200 && res.status <= 299) {
    VLOG_TRACE(kTarget, "googlechat message edited", log::kv("message_name", reply.reply_to));
    co_return;
  }
  VLOG_ERROR(kTarget, "googlechat edit_message failed", log::kv("status", status_text(res.status)),
             log::kv("body", lib::logged_body(res.body)));
}

// The channel is taken by value so that it outlives the suspensions; adapter and reply must be
// kept alive by the caller.
boost::asio::awaitable<void> handle_reply(GoogleChatAdapter& adapter, const schema::GatewayReply& reply,
                                          EventSender event_tx) {
  if (reply.command) {
    const std::string& c = *reply.command;
    // These end before any token is fetched and without a response. A command not named here falls
    // through and is sent as an ordinary message.
    if (c == "add_reaction" || c == "remove_reaction" || c == "create_topic") co_return;
    if (c == "edit_message") {
      co_await edit_message(adapter, reply);
      co_return;
    }
  }
  co_await send_reply(adapter, reply, event_tx);
}

}  // namespace velmar::gateway::adapters::googlechat
