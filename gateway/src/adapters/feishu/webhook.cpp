/*
 * Turns one POST into an HTTP status and, for an accepted event, a run of process_message_event.
 * check_sender, decrypt_body and verify_token share a convention: a filled optional is the
 * finished response and ends the request, nullopt passes it on. The order matters, since the
 * signature covers the body as received, and decrypt_body then swaps the parsed value in place so
 * that the token check and the envelope reader see plaintext. The rate limiter, the de-duplication
 * and the configuration belong to the adapter held by the app state.
 */
#include "gateway/src/adapters/feishu/webhook.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "gateway/src/adapters/feishu/adapter.hpp"
#include "gateway/src/adapters/feishu/event_types.hpp"
#include "gateway/src/adapters/feishu/guards.hpp"
#include "gateway/src/adapters/feishu/log_detail.hpp"
#include "gateway/src/adapters/feishu/process.hpp"

namespace velmar::gateway::adapters::feishu {
namespace http = base::http;
namespace {

std::optional<boost::json::value> parse_json(std::string_view text, std::string& err) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // Nesting deeper than 64 levels fails through `ec` like a syntax error, so callers answer it
  // with the same 400.
  opts.max_depth = 64;
  auto v = boost::json::parse(text, ec, {}, opts);
  if (ec) {
    err = ec.message();
    return std::nullopt;
  }
  return v;
}

// The first value of the header when it is readable as text.
std::optional<std::string_view> text_header(const http::ServerRequest& req, std::string_view name) {
  auto v = req.header(name);
  // An absent header and an unreadable one look the same to the caller; check_sender answers 401
  // to both.
  if (!v || !is_header_text(*v)) return std::nullopt;
  return v;
}

// A null pointer (field absent) or a non-string such as 5 is a mismatch; get_string() is reached
// only once is_string() holds.
bool token_matches(const boost::json::value* token, const Secret& expected) {
  return token && token->is_string() && constant_time_eq(token->get_string(), expected.expose());
}

// Steps 4 and 5: something must verify the sender; with an encrypt key, the
// signature over the raw body. nullopt: go on.
std::optional<http::ServerResponse> check_sender(const FeishuConfig& config, const http::ServerRequest& req) {
  if (!config.verification_token && !config.encrypt_key) {
    VLOG_DEBUG(detail::kTarget, "feishu webhook rejected: nothing is configured to verify the sender");
    return http::ServerResponse::empty(401);
  }
  // With only a verification token set, the request passes here and verify_token decides after
  // parsing. With both set, both checks must succeed.
  if (!config.encrypt_key) {
    VLOG_DEBUG(detail::kTarget, "FEISHU_ENCRYPT_KEY not configured — webhook signature verification is SKIPPED");
    return std::nullopt;
  }
  const auto ts = text_header(req, "x-lark-request-timestamp");
  const auto nonce = text_header(req, "x-lark-request-nonce");
  const auto sig = text_header(req, "x-lark-signature");
  if (!ts || !nonce || !sig) {
    VLOG_WARN(detail::kTarget, "feishu webhook rejected: missing signature headers");
    return http::ServerResponse::empty(401);
  }
  // Must see the bytes as they arrived: JSON parsed and written again may differ in spacing, and
  // the signature would no longer match.
  if (!verify_signature(*ts, *nonce, config.encrypt_key->expose(), req.body, *sig)) {
    VLOG_WARN(detail::kTarget, "feishu webhook rejected: invalid signature");
    return http::ServerResponse::empty(401);
  }
  return std::nullopt;
}

// An encrypted callback: an object whose "encrypt" is a string is replaced by
// its plaintext before anything reads it.
std::optional<http::ServerResponse> decrypt_body(const FeishuConfig& config, boost::json::value& value) {
  const auto* obj = value.if_object();
  const auto* enc = obj ? obj->if_contains("encrypt") : nullptr;
  // A plain event passes through untouched, and so does a value that is not an object.
  if (!enc || !enc->is_string()) return std::nullopt;
  if (!config.encrypt_key) {
    VLOG_WARN(detail::kTarget, "feishu webhook: encrypted event but no FEISHU_ENCRYPT_KEY configured");
    return http::ServerResponse::empty(400);
  }
  auto plain = decrypt_event(config.encrypt_key->expose(), enc->get_string());
  if (auto* e = std::get_if<DecryptError>(&plain)) {
    VLOG_WARN(detail::kTarget, "feishu webhook: decrypt failed", base::log::kv("err", e->text));
    return http::ServerResponse::empty(400);
  }
  std::string err;
  auto inner = parse_json(std::get<std::string>(plain), err);
  if (!inner) {
    VLOG_WARN(detail::kTarget, "feishu webhook: decrypted event parse error", base::log::kv("err", err));
    return http::ServerResponse::empty(400);
  }
  // Frees the tree that `obj` and `enc` point into, so neither may be used after this. `inner` was
  // parsed from separate text, and it is not searched for a further "encrypt".
  value = std::move(*inner);
  return std::nullopt;
}

// Steps 8 and 9: the handshake's answer, or a refused token; nullopt: go on.
std::optional<http::ServerResponse> verify_token(const FeishuConfig& config, const boost::json::value& value) {
  const auto* obj = value.if_object();
  if (obj && obj->contains("challenge")) {
    // The handshake carries its token at the top level, so "/header/token" is not consulted here.
    if (config.verification_token && !token_matches(obj->if_contains("token"), *config.verification_token)) {
      VLOG_WARN(detail::kTarget, "feishu webhook: URL verification token mismatch");
      return http::ServerResponse::empty(401);
    }
    const auto& c = obj->at("challenge");
    boost::json::object answer;
    // {"challenge":"abc"} is echoed as it came, while {"challenge":7} is answered with
    // {"challenge":""}.
    answer["challenge"] = c.is_string() ? c.get_string() : boost::json::string();
    return http::ServerResponse::json(200, boost::json::serialize(answer));
  }
  // check_sender has refused a configuration with neither secret, so here an encrypt key is set
  // and the signature has already matched.
  if (!config.verification_token) return std::nullopt;
  boost::system::error_code ec;
  // Two event layouts are accepted: {"header":{"token":"t"}} first, then {"token":"t"}. The
  // fallback applies only when the first is absent; a wrong header token is not rescued by a right
  // one at the top. `ec` can be ignored because a failed lookup returns null.
  const auto* token = value.find_pointer("/header/token", ec);
  if (!token && obj) token = obj->if_contains("token");
  if (!token_matches(token, *config.verification_token)) {
    VLOG_WARN(detail::kTarget, "feishu webhook rejected: invalid verification token");
    return http::ServerResponse::empty(401);
  }
  return std::nullopt;
}

}  // namespace

// An awaitable starts running only when awaited, so `in` and `req` must outlive the whole
// coroutine, not just the call.
boost::asio::awaitable<http::ServerResponse> webhook(const WebhookInputs& in, const http::ServerRequest& req) {
  if (!in.state || !in.state->feishu) co_return http::ServerResponse::empty(503);
  // This copy keeps the adapter, and the `config` reference taken from it below, alive while the
  // message is processed.
  const std::shared_ptr<const FeishuAdapter> adapter = in.state->feishu;
  if (req.body.size() > kWebhookBodyLimit) {
    VLOG_WARN(detail::kTarget, "feishu webhook body too large", base::log::kv("size", req.body.size()));
    co_return http::ServerResponse::empty(413);
  }
  // Runs before the signature check, so requests with a bad signature are counted against their
  // client too.
  if (adapter->rate_limiter().check(lib::client_ip(in.trusted_proxies, req.peer_address, req.headers)))
    co_return http::ServerResponse::text(429, "rate limit exceeded");
  const auto& config = adapter->config();
  if (auto refused = check_sender(config, req)) co_return std::move(*refused);
  std::string err;
  auto value = parse_json(req.body, err);
  if (!value) {
    VLOG_WARN(detail::kTarget, "feishu webhook parse error", base::log::kv("err", err));
    co_return http::ServerResponse::empty(400);
  }
  if (auto refused = decrypt_body(config, *value)) co_return std::move(*refused);
  if (auto answer = verify_token(config, *value)) co_return std::move(*answer);
  FeishuEventEnvelope envelope;
  try {
    envelope = read_envelope_value(*value);
  } catch (const std::exception& e) {
    VLOG_WARN(detail::kTarget, "feishu webhook: event envelope parse error", base::log::kv("err", e.what()));
    // Broken JSON gets 400, but a verified event whose envelope cannot be read is acknowledged
    // with 200 and dropped.
    co_return http::ServerResponse::empty(200);
  }
  // Asked only after the sender checks, so a refused request never touches the de-duplication
  // state. An event without a header or an id skips this test and is processed each time it
  // arrives.
  if (envelope.header && envelope.header->event_id && adapter->dedupe().is_duplicate(*envelope.header->event_id))
    co_return http::ServerResponse::empty(200);
  ProcessInputs p{adapter, in.state->event_tx, in.inbound_dir, IntakePath::Webhook};
  co_await process_message_event(std::move(p), std::move(envelope));
  co_return http::ServerResponse::empty(200);
}

void mount_webhook(http::Router& router, WebhookInputs in) {
  if (!in.state || !in.state->feishu) return;
  // Copied out first because the next statement moves `in` into the handler, which would leave
  // `in.state` empty.
  const std::string path = in.state->feishu->config().webhook_path;
  router.post(path, [in = std::move(in)](http::ServerRequest req) -> boost::asio::awaitable<http::ServerResponse> {
    // Tested for each request, since the route stays mounted while the state shuts down.
    if (in.state->is_shutting_down()) co_return http::ServerResponse::text(503, "shutting down");
    co_return co_await webhook(in, req);
  });
}

}  // namespace velmar::gateway::adapters::feishu
