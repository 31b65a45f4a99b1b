#include "mcp/src/protocol/http_transport.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/json/array.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/async/bounded_channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/http/sse.hpp"
#include "base/log/log.hpp"
#include "base/log/redact.hpp"
#include "base/text/unicode.hpp"
#include "base/time/sleep.hpp"
#include "mcp/src/protocol/jsonrpc.hpp"
#include "mcp/src/protocol/log_detail.hpp"
#include "mcp/src/protocol/stdio_transport.hpp"

namespace velmar::mcp::protocol {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace http = base::http;
using detail::kTarget;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kDefaultRetry{1000};
constexpr std::chrono::milliseconds kMaxRetry{60'000};

class PlainSender final : public HttpSender {
 public:
  explicit PlainSender(std::shared_ptr<http::Client> c) : client_(std::move(c)) {}
  asio::awaitable<std::unique_ptr<http::StreamedResponse>> open(http::Request request) override {
    co_return co_await client_->open(std::move(request));
  }

 private:
  std::shared_ptr<http::Client> client_;
};

bool media_type_is(std::optional<std::string_view> header, std::string_view type) {
  if (!header) return false;
  std::string_view v = *header;
  v = v.substr(0, v.find(';'));
  return base::text::ascii_iequals(base::text::trim(v), type);
}

// Everything the transport's stream tasks share.
struct HttpState {
  HttpState(asio::any_io_executor executor, HttpTransportOptions o)
      : ex(executor), options(std::move(o)), inbound(64), streams(executor) {}

  asio::any_io_executor ex;
  HttpTransportOptions options;

  std::mutex mu;
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
  std::set<std::int64_t> awaiting;  // our requests whose answers still count
  bool ended = false;
  std::string reason;

  base::async::BoundedChannel<Incoming> inbound;
  base::async::TaskSet streams;  // last: its tasks hold this state

  void end(std::string why) {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      reason = std::move(why);
    }
    inbound.close();
  }
  bool is_awaiting(std::int64_t id) {
    std::lock_guard lock(mu);
    return awaiting.count(id) != 0;
  }
  void answered(std::int64_t id) {
    std::lock_guard lock(mu);
    awaiting.erase(id);
  }
  std::string redacted_url() const { return base::log::redact_url(options.url); }

  // The headers every request after initialize carries.
  void add_session_headers(http::Request& req) {
    std::lock_guard lock(mu);
    if (session_id) req.headers.push_back({"Mcp-Session-Id", *session_id});
    if (protocol_version) req.headers.push_back({"MCP-Protocol-Version", *protocol_version});
  }
};

RequestError from_transport_error(const http::TransportError& e, std::chrono::milliseconds limit) {
  if (e.kind() == http::TransportError::Kind::Timeout) return RequestError::timeout(limit);
  return RequestError::transport(e.message());
}

// Hands one parsed message to the session, noting an answer to one of ours.
asio::awaitable<bool> deliver(const std::shared_ptr<HttpState>& st, bj::value message) {
  if (const auto* o = message.if_object()) {
    if (const auto* id = o->if_contains("id"); id != nullptr && (o->contains("result") || o->contains("error"))) {
      if (auto n = integer_id(*id)) st->answered(*n);
    }
  }
  Incoming in;
  in.message = std::move(message);
  try {
    co_await st->inbound.send(std::move(in));
  } catch (const base::async::ChannelClosedError&) {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> fail_request(const std::shared_ptr<HttpState>& st, std::int64_t id, RequestError error) {
  if (!st->is_awaiting(id)) co_return;
  st->answered(id);
  Incoming in;
  in.failure.emplace(id, std::move(error));
  try {
    co_await st->inbound.send(std::move(in));
  } catch (const base::async::ChannelClosedError&) {
  }
}

// A JSON body or an event's data: one message, or a batch of them.
asio::awaitable<bool> deliver_text(const std::shared_ptr<HttpState>& st, std::string_view text) {
  bj::value v;
  try {
    v = parse_message(text);
  } catch (const base::Error& e) {
    VLOG_DEBUG(kTarget, "message from the mcp server that is not JSON skipped", base::log::kv("error", e.message()));
    co_return true;
  }
  if (auto* batch = v.if_array()) {
    for (auto& m : *batch) {
      bool open = co_await deliver(st, std::move(m));
      if (!open) co_return false;
    }
    co_return true;
  }
  co_return co_await deliver(st, std::move(v));
}

// How one event stream ended.
struct StreamEnd {
  std::optional<std::string> last_event_id;
  std::optional<std::chrono::milliseconds> retry;
  std::optional<RequestError> failure;  // an event past the cap
};

asio::awaitable<StreamEnd> read_events(std::shared_ptr<HttpState> st, std::unique_ptr<http::StreamedResponse> resp) {
  http::SseReader reader(kMaxMessageBytes);
  StreamEnd end;
  try {
    for (;;) {
      std::optional<std::string> chunk = co_await resp->next_chunk();
      if (!chunk) break;
      reader.feed(*chunk);
      while (auto ev = reader.next()) {
        bool open = co_await deliver_text(st, ev->data);
        if (!open) break;
      }
    }
  } catch (const http::TransportError& e) {
    VLOG_DEBUG(kTarget, "mcp event stream ended", base::log::kv("error", e.message()));
  } catch (const boost::system::system_error&) {
    throw;
  } catch (const base::Error& e) {
    end.failure = RequestError::transport(e.message());
  }
  end.last_event_id = reader.last_event_id();
  end.retry = reader.retry();
  co_return end;
}

http::Request stream_request(const std::shared_ptr<HttpState>& st, const std::optional<std::string>& last_event_id,
                             std::chrono::milliseconds limit) {
  http::Request req;
  req.method = "GET";
  req.url = st->options.url;
  req.headers.push_back({"Accept", "text/event-stream"});
  st->add_session_headers(req);
  if (last_event_id) req.headers.push_back({"Last-Event-ID", *last_event_id});
  req.timeout = limit;
  return req;
}

// Reopens the answer stream of request `id` until its answer arrives, the
// stream cannot be resumed, or its time limit passes.
asio::awaitable<void> resume_answer(std::shared_ptr<HttpState> st, std::int64_t id, StreamEnd last,
                                    base::time::SteadyTime deadline) {
  const auto& clock = *st->options.clock;
  for (;;) {
    if (!last.last_event_id) {
      co_await fail_request(st, id, RequestError::closed("the answer stream ended before the response"));
      co_return;
    }
    co_await base::time::sleep_for(clock, last.retry.value_or(kDefaultRetry));
    if (!st->is_awaiting(id)) co_return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now_steady());
    if (left <= 0ms) co_return;  // the session times the request out
    http::Request req = stream_request(st, last.last_event_id, left);
    std::unique_ptr<http::StreamedResponse> resp;
    try {
      resp = co_await st->options.sender->open(std::move(req));
    } catch (const http::TransportError& e) {
      VLOG_DEBUG(kTarget, "resuming the answer stream failed", base::log::kv("error", e.message()));
      continue;
    }
    if (resp->status() < 200 || resp->status() > 299) {
      co_await fail_request(st, id,
                            RequestError::closed(fmt::format("the answer stream cannot be resumed (HTTP {})", resp->status())));
      co_return;
    }
    StreamEnd now = co_await read_events(st, std::move(resp));
    if (now.failure) {
      co_await fail_request(st, id, std::move(*now.failure));
      co_return;
    }
    if (!st->is_awaiting(id)) co_return;
    if (now.last_event_id) last.last_event_id = now.last_event_id;
    if (now.retry) last.retry = now.retry;
  }
}

// The event stream that answers one POST.
asio::awaitable<void> answer_stream(std::shared_ptr<HttpState> st, std::unique_ptr<http::StreamedResponse> resp,
                                    std::optional<std::int64_t> id, base::time::SteadyTime deadline) {
  StreamEnd end = co_await read_events(st, std::move(resp));
  if (!id) co_return;
  if (end.failure) {
    co_await fail_request(st, *id, std::move(*end.failure));
    co_return;
  }
  if (!st->is_awaiting(*id)) co_return;
  co_await resume_answer(st, *id, std::move(end), deadline);
}

// The server's own stream: opened once after the handshake, reopened after
// each end until the session ends; a 4xx means the server offers none.
asio::awaitable<void> standing_stream(std::shared_ptr<HttpState> st) {
  std::optional<std::string> last_id;
  std::chrono::milliseconds retry = kDefaultRetry;
  for (;;) {
    http::Request req = stream_request(st, last_id, st->options.standing_stream_limit);
    try {
      auto resp = co_await st->options.sender->open(std::move(req));
      const int status = resp->status();
      if (status >= 400 && status <= 499) {
        VLOG_DEBUG(kTarget, "the mcp server offers no stream of its own", base::log::kv("status", status));
        co_return;
      }
      if (status >= 200 && status <= 299) {
        StreamEnd end = co_await read_events(st, std::move(resp));
        if (end.last_event_id) last_id = end.last_event_id;
        if (end.retry) retry = std::min(*end.retry, kMaxRetry);
      }
    } catch (const http::TransportError& e) {
      VLOG_DEBUG(kTarget, "the mcp server's stream failed", base::log::kv("error", e.message()));
    }
    {
      std::lock_guard lock(st->mu);
      if (st->ended) co_return;
    }
    co_await base::time::sleep_for(*st->options.clock, retry);
  }
}

class HttpTransport final : public Transport {
 public:
  HttpTransport(asio::any_io_executor ex, HttpTransportOptions options)
      : st_(std::make_shared<HttpState>(ex, std::move(options))) {}
  ~HttpTransport() override {
    st_->end("session ended");
    st_->streams.abort();
  }

  asio::awaitable<void> send(std::string message, SendInfo info) override;

  asio::awaitable<std::optional<Incoming>> receive() override { co_return co_await st_->inbound.receive(); }

  void set_protocol_version(std::string_view version) override {
    std::lock_guard lock(st_->mu);
    st_->protocol_version = std::string(version);
  }
  void on_initialized() override { st_->streams.spawn(standing_stream(st_), "mcp standing stream"); }
  void request_done(std::int64_t id) noexcept override { st_->answered(id); }

  asio::awaitable<void> close() override;

  std::string closed_reason() const override {
    std::lock_guard lock(st_->mu);
    return st_->reason.empty() ? "session ended" : st_->reason;
  }

 private:
  [[noreturn]] void refuse(const http::StreamedResponse& resp, bool had_session);

  std::shared_ptr<HttpState> st_;
};

asio::awaitable<void> HttpTransport::send(std::string message, SendInfo info) {
  auto st = st_;
  http::Request req;
  req.method = "POST";
  req.url = st->options.url;
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Accept", "application/json, text/event-stream"});
  st->add_session_headers(req);
  bool had_session = false;
  {
    std::lock_guard lock(st->mu);
    if (st->ended) throw RequestError::closed(st->reason);
    had_session = st->session_id.has_value();
    if (info.request_id) st->awaiting.insert(*info.request_id);
  }
  req.body = std::move(message);
  req.timeout = info.timeout;
  const auto deadline = st->options.clock->now_steady() + info.timeout;
  std::unique_ptr<http::StreamedResponse> resp;
  try {
    resp = co_await st->options.sender->open(std::move(req));
  } catch (const http::TransportError& e) {
    throw from_transport_error(e, info.timeout);
  }
  if (auto sid = resp->header("Mcp-Session-Id")) {
    std::lock_guard lock(st->mu);
    if (!st->session_id) st->session_id = std::string(*sid);
  }
  const int status = resp->status();
  if (status < 200 || status > 299) refuse(*resp, had_session);
  if (status == 202) co_return;
  if (media_type_is(resp->header("Content-Type"), "text/event-stream")) {
    st->streams.spawn(answer_stream(st, std::move(resp), info.request_id, deadline), "mcp answer stream");
    co_return;
  }
  if (!media_type_is(resp->header("Content-Type"), "application/json")) co_return;
  std::string body;
  try {
    while (auto chunk = co_await resp->next_chunk()) {
      if (body.size() + chunk->size() > kMaxMessageBytes) throw RequestError::transport("a JSON answer larger than 16 MiB");
      body += *chunk;
    }
  } catch (const http::TransportError& e) {
    throw from_transport_error(e, info.timeout);
  }
  if (!body.empty()) co_await deliver_text(st, body);
}

void HttpTransport::refuse(const http::StreamedResponse& resp, bool had_session) {
  const int status = resp.status();
  if (status == 401) throw RequestError::authorization_required();
  if (status == 403) {
    if (auto challenge = resp.header("WWW-Authenticate")) {
      if (auto scope = insufficient_scope_challenge(*challenge)) throw RequestError::insufficient_scope(*scope);
    }
  }
  if (status == 404 && had_session) {
    st_->end("the server ended the session (HTTP 404)");
    throw RequestError::closed("the server ended the session (HTTP 404)");
  }
  throw RequestError::transport(fmt::format("HTTP {} {} from {}", status, http::reason_phrase(status), st_->redacted_url()));
}

asio::awaitable<void> HttpTransport::close() {
  auto st = st_;
  st->end("session closed");
  st->streams.abort();
  std::optional<std::string> sid;
  {
    std::lock_guard lock(st->mu);
    sid = st->session_id;
  }
  if (!sid) co_return;
  http::Request req;
  req.method = "DELETE";
  req.url = st->options.url;
  st->add_session_headers(req);
  req.timeout = st->options.delete_limit;
  try {
    auto resp = co_await st->options.sender->open(std::move(req));
    (void)resp;
  } catch (const std::exception& e) {
    VLOG_DEBUG(kTarget, "ending the mcp http session failed", base::log::kv("error", e.what()));
  }
}

// "name=value" or name="quoted value" pairs after a scheme, comma-separated.
std::vector<std::pair<std::string, std::string>> auth_params(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '\t')) ++i;
    const std::size_t name_start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ',' && s[i] != ' ') ++i;
    std::string name(s.substr(name_start, i - name_start));
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size() || s[i] != '=') {
      if (name.empty()) ++i;
      continue;
    }
    ++i;
    while (i < s.size() && s[i] == ' ') ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i];
      }
      ++i;
    } else {
      while (i < s.size() && s[i] != ',') value += s[i++];
      value = std::string(base::text::trim(value));
    }
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

std::shared_ptr<HttpSender> plain_sender(std::shared_ptr<http::Client> client) {
  return std::make_shared<PlainSender>(std::move(client));
}

std::unique_ptr<Transport> make_http_transport(asio::any_io_executor ex, HttpTransportOptions options) {
  return std::make_unique<HttpTransport>(ex, std::move(options));
}

std::optional<std::optional<std::string>> insufficient_scope_challenge(std::string_view header) {
  std::string_view v = base::text::trim(header);
  if (v.size() < 6 || !base::text::ascii_iequals(v.substr(0, 6), "bearer")) return std::nullopt;
  if (v.size() > 6 && v[6] != ' ') return std::nullopt;
  bool insufficient = false;
  std::optional<std::string> scope;
  for (auto& [name, value] : auth_params(v.substr(6))) {
    if (name == "error" && value == "insufficient_scope") insufficient = true;
    if (name == "scope" && !value.empty()) scope = value;
  }
  if (!insufficient) return std::nullopt;
  return std::optional<std::optional<std::string>>(std::in_place, std::move(scope));
}

}  // namespace velmar::mcp::protocol
