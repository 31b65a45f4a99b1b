// The agent sign-in from the console: the slot, and the start, events,
// input and cancel routes.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/async/unbounded_queue.hpp"
#include "base/crypto/random.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/time/sleep.hpp"
#include "core/src/acp/protocol.hpp"
#include "gateway/src/adapters/runtime_console/routes.hpp"
#include "gateway/src/adapters/runtime_console_ui/console_ui.hpp"
#include "gateway/src/adapters/runtime_console_ui/log_detail.hpp"
#include "base/json/write.hpp"

namespace velmar::gateway::adapters::runtime_console_ui {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::experimental::awaitable_operators::operator||;
using detail::kTarget;
using runtime_console::ApiError;
using runtime_console::error_response;
using runtime_console::json_answer;

namespace {

constexpr std::string_view kKeptKeys[] = {"type", "url", "verificationUri", "userCode", "reason", "message"};

// The attempt id of an input or cancel body, and its text for input.
struct AttemptBody {
  std::string attempt_id;
  std::string text;
};

std::optional<AttemptBody> read_attempt_body(std::string_view body, bool with_text) {
  json::value v;
  try {
    v = base::json::parse_strict(body);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  const auto* id = o->if_contains("attemptId");
  if (!id || !id->is_string()) return std::nullopt;
  AttemptBody r{std::string(id->get_string()), {}};
  if (with_text) {
    const auto* text = o->if_contains("text");
    if (!text || !text->is_string()) return std::nullopt;
    r.text = std::string(text->get_string());
  }
  return r;
}

// Start, input and cancel: shutting down, the console context, the write guard.
std::optional<ServerResponse> write_refusal(const ContextPtr& context, const ServerRequest& request) {
  if (context && context->stopping()) return runtime_console::shutting_down_response();
  const auto c = runtime_console::ctx(context);
  if (const auto* e = std::get_if<ApiError>(&c)) return error_response(*e);
  const auto guard = runtime_console::authorize_write(*context->console, request.headers);
  if (const auto* e = std::get_if<ApiError>(&guard)) return error_response(*e);
  return std::nullopt;
}

asio::awaitable<void> relay_frames(std::shared_ptr<base::async::UnboundedQueue<std::string>> queue, SigninSlot& slot,
                                   std::string attempt_id) {
  for (;;) {
    auto text = co_await queue->receive();
    if (!text) break;
    slot.record_frame(attempt_id, *text);
  }
}

}  // namespace

json::object recorded_frame(const json::value& frame) {
  json::object out;
  const auto* o = frame.if_object();
  if (!o) return out;
  for (const auto key : kKeptKeys) {
    if (const auto* v = o->if_contains(key); v && v->is_string()) out[key] = *v;
  }
  return out;
}

SigninSlot& SigninSlot::process() {
  // A relay still parked when the program ends is destroyed with its
  // Runtime, before this.
  static SigninSlot slot;
  return slot;
}

void SigninSlot::replace(std::string attempt_id) {
  {
    std::lock_guard lock(mu_);
    slot_ = Signin{std::move(attempt_id), {}, std::nullopt};
  }
  bump();
}

void SigninSlot::fail(std::string_view attempt_id) {
  {
    std::lock_guard lock(mu_);
    if (slot_ && slot_->attempt_id == attempt_id) {
      json::object r;
      r["ok"] = false;
      slot_->result = std::move(r);
    }
  }
  bump();
}

void SigninSlot::record_frame(std::string_view attempt_id, std::string_view text) {
  json::error_code ec;
  const json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return;
  const json::value* found = v.is_object() ? v.get_object().if_contains("params") : nullptr;
  const json::value* frame = found && found->is_object() ? found->get_object().if_contains("frame") : nullptr;
  const json::value null_frame;
  if (!frame) frame = &null_frame;
  {
    std::lock_guard lock(mu_);
    if (slot_ && slot_->attempt_id == attempt_id) {
      const auto* fo = frame->if_object();
      const auto* type = fo ? fo->if_contains("type") : nullptr;
      if (type && type->is_string() && type->get_string() == "exited") {
        const auto* code = fo->if_contains("exitCode");
        const bool ok = code && ((code->is_int64() && code->get_int64() == 0) ||
                                 (code->is_uint64() && code->get_uint64() == 0));
        json::object r;
        r["ok"] = ok;
        slot_->result = std::move(r);
      } else if (slot_->frames.size() < kMaxRecordedFrames) {
        slot_->frames.push_back(recorded_frame(*frame));
      }
    }
  }
  bump();
}

bool SigninSlot::holds(std::string_view attempt_id) const {
  std::lock_guard lock(mu_);
  return slot_ && slot_->attempt_id == attempt_id;
}

std::optional<Signin> SigninSlot::snapshot() const {
  std::lock_guard lock(mu_);
  return slot_;
}

SigninSlot::Next SigninSlot::next(std::string_view attempt_id, std::size_t index) const {
  std::lock_guard lock(mu_);
  if (!slot_ || slot_->attempt_id != attempt_id) return Next{};
  if (index < slot_->frames.size()) return Next{Next::Kind::Frame, base::json::to_sorted_json(slot_->frames[index])};
  if (slot_->result) return Next{Next::Kind::Result, base::json::to_sorted_json(*slot_->result)};
  return Next{Next::Kind::Wait, {}};
}

void SigninSlot::bump() {
  std::lock_guard lock(bump_mu_);
  changed_.send(++counter_);
}

base::async::WatchReceiver<std::uint64_t> SigninSlot::subscribe() { return changed_.subscribe(); }

asio::awaitable<ServerResponse> signin_start(ContextPtr context, SigninSlot& slot, ServerRequest request) {
  if (auto refused = write_refusal(context, request)) co_return std::move(*refused);
  if (!context->login_command) co_return error_response(ApiError{"signin_unsupported", 400});
  std::string attempt = base::crypto::random_hex(16);
  slot.replace(attempt);
  auto queue = std::make_shared<base::async::UnboundedQueue<std::string>>();
  const auto ex = co_await asio::this_coro::executor;
  base::async::spawn(ex, relay_frames(queue, slot, attempt), "runtime console sign-in relay");
  const runtime_login::LoginCommand command = *context->login_command;
  const auto failed = context->sign_ins->start(ex, command, attempt, "console:" + attempt,
                                               runtime_login::queue_sink(queue, true), context->after_signin);
  if (failed) {
    slot.fail(attempt);
    co_return error_response(ApiError{"signin_failed", 500});
  }
  VLOG_INFO(kTarget, "runtime console: provider sign-in started");
  json::object o;
  o["attemptId"] = attempt;
  co_return json_answer(200, o);
}

asio::awaitable<ServerResponse> signin_events(ContextPtr context, SigninSlot& slot, UiTimings timings,
                                              ServerRequest request) {
  if (context && context->stopping()) co_return runtime_console::shutting_down_response();
  const auto attempt = request.query_param("attemptId");
  if (!attempt) co_return ServerResponse::text(400, "missing attemptId");
  const auto c = runtime_console::ctx(context);
  if (const auto* e = std::get_if<ApiError>(&c)) co_return error_response(*e);
  auto console = context->console;
  const auto session = console->session(request.headers);
  if (!session) co_return error_response(ApiError{"login_required", 401});
  if (!slot.holds(*attempt)) co_return error_response(ApiError{"not_found", 404});

  struct Stream {
    std::shared_ptr<runtime_console::RuntimeConsole> console;
    std::string session_id;
    std::string attempt_id;
    base::async::WatchReceiver<std::uint64_t> session_changes;
    base::async::WatchReceiver<std::uint64_t> signin_changes;
  };
  auto stream = std::make_shared<Stream>(Stream{console, session->id, std::string(*attempt),
                                                console->subscribe_sessions_changed(), slot.subscribe()});
  auto body = [stream, &slot, timings](base::http::SseWriter& writer) -> asio::awaitable<void> {
    const auto& clock = stream->console->clock();
    std::size_t index = 0;
    auto last_write = clock.now_steady();
    for (;;) {
      if (!stream->console->session_alive(stream->session_id)) co_return;
      auto step = slot.next(stream->attempt_id, index);
      if (step.kind == SigninSlot::Next::Kind::End) co_return;
      if (step.kind != SigninSlot::Next::Kind::Wait) {
        base::http::SseEvent event;
        event.event = step.kind == SigninSlot::Next::Kind::Frame ? "frame" : "result";
        event.data = std::move(step.data);
        const bool sent = co_await writer.send(std::move(event));
        if (!sent || step.kind == SigninSlot::Next::Kind::Result) co_return;
        ++index;
        last_write = clock.now_steady();
        continue;
      }
      const auto recheck_at = clock.now_steady() + timings.recheck;
      for (;;) {
        const auto keep_alive_at = last_write + timings.keep_alive;
        const auto until = std::min(keep_alive_at, recheck_at);
        auto woke = co_await (stream->signin_changes.changed() || stream->session_changes.changed() ||
                              base::time::sleep_until(clock, until));
        if (woke.index() == 0 && !std::get<0>(woke)) co_return;
        if (woke.index() == 1 && !std::get<1>(woke)) co_return;
        if (woke.index() != 2) break;
        if (clock.now_steady() >= keep_alive_at) {
          const bool alive = co_await writer.comment("");
          if (!alive) co_return;
          last_write = clock.now_steady();
        }
        if (clock.now_steady() >= recheck_at) break;
      }
    }
  };
  std::vector<base::http::Header> headers;
  auto response = ServerResponse::event_stream(std::move(body), std::move(headers));
  security_headers(response);
  co_return response;
}

asio::awaitable<ServerResponse> signin_input(ContextPtr context, SigninSlot& slot, ServerRequest request) {
  if (auto refused = write_refusal(context, request)) co_return std::move(*refused);
  const auto body = read_attempt_body(request.body, true);
  if (!body) co_return error_response(ApiError{"invalid_request", 400});
  if (!slot.holds(body->attempt_id)) co_return error_response(ApiError{"not_running", 404});
  const auto failed = context->sign_ins->send_input(body->attempt_id, base::text::trim(body->text));
  if (failed) {
    if (failed->code == runtime_login::kNotRunning) co_return error_response(ApiError{"not_running", 404});
    co_return error_response(ApiError{"invalid_input", 400});
  }
  json::object o;
  o["delivered"] = true;
  co_return json_answer(200, o);
}

asio::awaitable<ServerResponse> signin_cancel(ContextPtr context, SigninSlot& slot, ServerRequest request) {
  if (auto refused = write_refusal(context, request)) co_return std::move(*refused);
  const auto body = read_attempt_body(request.body, false);
  if (!body) co_return error_response(ApiError{"invalid_request", 400});
  bool cancelled = false;
  if (slot.holds(body->attempt_id)) cancelled = context->sign_ins->cancel(std::string_view(body->attempt_id));
  json::object o;
  o["cancelled"] = cancelled;
  co_return json_answer(200, o);
}

}  // namespace velmar::gateway::adapters::runtime_console_ui
