// One prompt turn: send the prompt, follow the agent's stream until it
// answers, then deliver the answer. The turn runs in its caller's task with
// the connection held exclusively from the prompt until delivery is done.
#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "base/time/rfc3339.hpp"
#include "base/time/sleep.hpp"
#include "core/src/acp/connection.hpp"
#include "core/src/acp/pool.hpp"
#include "core/src/acp/redact.hpp"
#include "core/src/adapter/attempt.hpp"
#include "core/src/adapter/error_display.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/format/render.hpp"
#include "core/src/format/split.hpp"
#include "core/src/format/tables.hpp"
#include "core/src/reactions/idle_pump.hpp"
#include "core/src/reactions/permission_relay.hpp"
#include "core/src/reactions/status_reactions.hpp"
#include "core/src/reactions/stream_edit.hpp"

namespace velmar::core::adapter {

namespace asio = boost::asio;
namespace json = boost::json;
namespace log = base::log;
using chat::Task;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kThinking = "Thinking\u2026";
constexpr std::string_view kEllipsis = "\u2026";
// Message id of a placeholder that was not posted because the adapter shows none. The delivery
// compares with it so that it neither edits nor deletes such a message.
constexpr std::string_view kDraftId = "draft";
constexpr std::string_view kDeliveryFailed = "streaming finalization had delivery failures; user view is incomplete";
// Lower case because render lowers the trimmed answer before it compares, so the marker matches in
// any mix of case.
constexpr std::string_view kNoReplyMarker = "[no_reply]";
constexpr std::chrono::milliseconds kPreviewEvery{50};
// Ending the edit task is an abort; this only bounds a task that ignores it.
constexpr std::chrono::seconds kEditTaskJoinLimit{10};

// The settings fixed at the entry of a turn.
struct Settings {
  std::size_t message_limit = 0;
  bool streaming = false;
  bool narration_shown = false;
  bool native_streaming = false;
  bool assistant_status = false;
  config::TableMode table_mode = config::TableMode::Code;
  config::ToolDisplay tool_display = config::ToolDisplay::Full;
  bool is_acp = false;
  bool acp_streaming = false;
};

// Worked out once per turn, so that start, loop and delivery agree on how the answer travels even
// if the adapter would reply differently later on.
Settings turn_settings(const AdapterRouter& router, const chat::ChatAdapter& adapter, const chat::ChannelRef& channel,
                       bool other_bot_present) {
  Settings s;
  s.is_acp = channel.platform == "acp";
  // An acp channel has no size limit for a message, so the split is given the largest size_t, a
  // length no text reaches.
  s.message_limit = s.is_acp ? std::numeric_limits<std::size_t>::max() : adapter.message_limit();
  s.streaming = s.is_acp ? base::text::env_exact_on("VELMAR_ACP_STREAMING") : adapter.use_streaming(other_bot_present);
  s.narration_shown = s.streaming || router.reactions().narration_display;
  s.native_streaming = adapter.uses_native_streaming(other_bot_present);
  s.assistant_status = adapter.uses_assistant_status();
  // An adapter that renders tables itself gets Off in place of the configured mode, which leaves
  // the conversion in render with that setting.
  s.table_mode = adapter.renders_native_tables(channel.platform) ? config::TableMode::Off : router.table_mode();
  s.tool_display = router.reactions().tool_display;
  s.acp_streaming = s.is_acp && s.streaming;
  return s;
}

std::string error_text(const std::exception_ptr& e) { return base::error_from(e).one_line(); }

// The agent updates an "acp" turn forwards as they come, besides its
// text: tools, thoughts, option changes, usage, and the starts and states
// of asynchronous tasks (which the endpoint's automation follows).
bool is_forwarded_update(const acp::JsonRpcMessage& m) {
  // Each level is checked before it is read, so absent params, params that are no object or an
  // update of another shape give false. on_notification relies on this when it takes the update
  // with at().
  if (!m.params) return false;
  const auto* p = m.params->if_object();
  if (!p) return false;
  const auto* u = p->if_contains("update");
  if (!u || !u->is_object()) return false;
  const auto* kind = u->get_object().if_contains("sessionUpdate");
  if (!kind || !kind->is_string()) return false;
  const auto& k = kind->get_string();
  return k == "tool_call" || k == "tool_call_update" || k == "agent_thought_chunk" || k == "config_option_update" ||
         k == "usage_update" || k == "async_task_spawned" || k == "async_task_state_update";
}

// The turn record: everything the start, the loop and the delivery share.
struct Turn {
  // The references point to the router, to run_turn's own request and to the caller's connection,
  // so a Turn must not outlive run_turn.
  const AdapterRouter& router;
  PromptRequest& req;
  Settings s;
  acp::AcpConnection& conn;
  std::optional<reactions::AgentInput> input;
  std::string session_id;
  std::uint64_t request_id = 0;
  // Empty until start has sent the prompt. finish moves the receiver into the idle pump when it
  // starts one, and nothing in the turn may read it after that.
  std::optional<acp::NotifyReceiver> prompt_rx;
  // The channel for what the agent sends once the turn is over. finish gives the sender to the
  // connection and the receiver to the idle pump, or drops the sender when no pump is started.
  acp::NotifySender idle_tx;
  std::optional<acp::NotifyReceiver> idle_rx;

  // The agent's text of this turn, after the fresh-session notice if there is one. The loop only
  // appends to it, so an offset into it such as answer_start stays valid.
  std::string text;
  std::vector<format::ToolEntry> tools;
  // Byte offset in text just after what had been said when the latest tool ended. It stays 0 in a
  // turn without tools, so the whole text is then the answer.
  std::size_t answer_start = 0;
  std::optional<chat::MessageRef> stream_message;
  // Set when the native stream could not be opened, and stops further tries in this turn. Text is
  // still collected, and deliver sends it as ordinary messages.
  bool stream_begin_failed = false;
  // Text received but not yet appended to the native stream; deliver sends what is left here
  // before it finishes the stream.
  std::string pending_stream;
  SteadyClock::time_point last_flush;
  // Present only while the edit task takes previews. Without it the loop neither marks nor renders
  // any.
  std::optional<reactions::EditTextSender> edit_tx;
  // The message the edits go to, or a reference with kDraftId when none was posted. On the paths
  // without native or acp delivery, an empty value means the answer is sent in one go at the end,
  // also after a failed placeholder send.
  std::optional<chat::MessageRef> placeholder;
  std::unique_ptr<base::async::TaskSet> edit_task;
  bool preview_dirty = false;
  SteadyClock::time_point last_preview;

  // Why the turn went wrong, in words for the user. It does not cancel the delivery: the text that
  // did arrive is still shown along with this reason.
  std::optional<std::string> failure;
  // The error's data as JSON, which only the acp path passes on, through fail_agent_turn.
  std::optional<json::value> relay_data;
  acp::TurnResult result;
  std::optional<json::value> usage, quota, stop_reason;

  SteadyClock::time_point last_activity;
  // Null until start takes it from the connection, and tested before each dereference since it may
  // still be null then.
  std::shared_ptr<acp::SessionActivity> activity;
  std::optional<std::string> last_stall_phase;
  std::uint64_t stall_ticks = 0;
  bool fresh = false, relay = false, session_lost = false, delivery_failed = false, over_limit = false;

  Turn(const AdapterRouter& r, PromptRequest& q, Settings st, acp::AcpConnection& c, acp::NotifySender itx,
       acp::NotifyReceiver irx)
      : router(r), req(q), s(st), conn(c), idle_tx(std::move(itx)), idle_rx(std::move(irx)) {}

  const chat::ChannelRef& channel() const { return req.channel; }
  chat::ChatAdapter& adapter() const { return *req.adapter; }
  const TurnTimings& timings() const { return router.turn_timings(); }

  // Restarts the silence that tick measures and touches the activity record shared with the
  // connection, so both see the same progress.
  void note_activity() {
    last_activity = SteadyClock::now();
    if (activity) activity->touch();
  }

  std::string preview() const { return format::display_for(s.is_acp, tools, text, true, s.tool_display); }

  // Rendering a preview copies the whole answer, and the edit task reads only
  // the newest one once per interval: while a burst of updates is queued the
  // preview is rendered at most every kPreviewEvery, and once more when the
  // queue runs dry.
  void publish_preview(bool caught_up) {
    if (!preview_dirty || !edit_tx) return;
    auto now = SteadyClock::now();
    // The dirty flag stays set on this return, so the change is not lost. Updates 10 ms and 30 ms
    // after a preview are held back, and the next call from 50 ms on, or with an empty queue,
    // renders both at once.
    if (!caught_up && now - last_preview < kPreviewEvery) return;
    edit_tx->send(preview());
    preview_dirty = false;
    last_preview = now;
  }

  // The text is copied into this coroutine's frame so that it lives until the adapter's call is
  // done. The error from attempt is dropped, because a status that cannot be shown is no reason to
  // end the turn.
  Task<void> show_status(std::string_view status) {
    std::string owned(status);
    co_await attempt(adapter().set_status(channel(), owned));
  }
  // Uses the status line where the adapter has one and the reactions otherwise; with neither, the
  // phase is simply not shown.
  Task<void> show_thinking() {
    if (s.assistant_status) {
      co_await show_status(kThinking);
    } else if (req.reactions) {
      co_await req.reactions->set_thinking();
    }
  }
  Task<void> forward(json::object update) {
    json::value v(std::move(update));
    co_await attempt(adapter().forward_agent_update(channel(), std::move(v)));
  }

  // ----- start -----
  Task<void> start(std::optional<std::string> instructions_update, bool& accepted);
  Task<void> start_edit_streaming(const std::string& placeholder_text);
  // ----- loop -----
  Task<void> loop();
  Task<bool> tick();
  Task<void> on_notification(const acp::JsonRpcMessage& m);
  void on_response(acp::JsonRpcMessage m);
  // ----- delivery -----
  Task<void> finish();
  Task<void> stop_edit_task();
  Task<bool> render(std::string& converted, std::vector<std::string>& chunks, std::optional<std::string>& reply_target,
                    bool posted_placeholder);
  Task<void> deliver(const std::vector<std::string>& chunks, const std::string& converted,
                     const std::optional<std::string>& reply_target);
  void mark_failed(std::string_view message, const std::exception_ptr& e, bool with_message_id,
                   const std::string& message_id, bool marks = true, log::Level level = log::Level::Warn);
};

// ---------------------------------------------------------------- start

Task<void> Turn::start(std::optional<std::string> instructions_update, bool& accepted) {
  // Read and cleared in one step, so the next turn on this connection does not repeat the notice
  // about the lost session.
  fresh = std::exchange(conn.session_expired, false);
  input.emplace(conn);

  // Settled before the loop, which passes it along with each permission request; finish hands the
  // same value to the idle pump.
  relay = co_await adapter().agent_permission_relay_required(channel());

  // Nothing has been sent yet, so the throw leaves accepted false and run_prompt keeps the
  // instructions update for the next turn.
  if (!conn.session_id()) throw base::Error("no session");
  session_id = *conn.session_id();

  auto prompt = co_await conn.session_prompt(req.blocks, std::move(instructions_update));
  request_id = prompt.id;
  prompt_rx.emplace(std::move(prompt.notifications));
  // Set only after session_prompt has returned. From here on the agent has the prompt, and
  // run_prompt takes the instructions back only if the session turns out to be lost.
  accepted = true;

  if (s.is_acp && !conn.config_options().empty()) {
    json::object u;
    u["configOptions"] = acp::config_options_to_json(conn.config_options());
    u["sessionUpdate"] = "config_option_update";
    co_await forward(std::move(u));
  }

  // An ACP client hears that its conversation was lost as text of its own,
  // before the answer, so what it was sent is what it has.
  if (s.is_acp && fresh) co_await forward(acp::fresh_session_chunk());

  co_await show_thinking();

  // The notice is part of the text from the start. A fresh turn therefore does not count as having
  // shown nothing in finish, and is not handed back for another attempt if the session is lost
  // again.
  text = fresh ? std::string(format::kFreshSessionNotice) : std::string();
  last_flush = SteadyClock::now();

  // Editing is for chats that stream by rewriting one message. Native streams append instead, and
  // acp streaming forwards each chunk as it comes.
  if (s.streaming && !s.native_streaming && !s.acp_streaming) {
    std::string placeholder_text = text + std::string(kEllipsis);
    co_await start_edit_streaming(placeholder_text);
  }

  // Taken after the awaits above, so the time spent on showing the status and posting the
  // placeholder does not count as silence of the agent.
  last_activity = SteadyClock::now();
  activity = conn.activity();
  last_stall_phase.reset();
  stall_ticks = 0;
}

// Posts the placeholder and starts the task that edits it. If the post fails, placeholder, edit_tx
// and edit_task all stay empty, which turns off the previews and leads deliver to its send-once
// path.
Task<void> Turn::start_edit_streaming(const std::string& placeholder_text) {
  if (adapter().show_streaming_placeholder()) {
    auto [ref, err] = co_await attempt_value(adapter().send_message(channel(), placeholder_text));
    if (!ref) {
      // The prompt is with the agent already: rather than leaving it running
      // unobserved, this turn delivers once at the end.
      VLOG_WARN(kLogTarget, "streaming placeholder send failed; delivering once at the end",
                log::kv("error", error_text(err)), log::kv("platform", channel().platform));
      co_return;
    }
    placeholder = std::move(*ref);
  } else {
    placeholder = chat::MessageRef{channel(), std::string(kDraftId)};
  }
  // Previews go from publish_preview through this channel to the edit task, which runs beside the
  // loop so that a slow edit does not hold up reading from the agent.
  auto [tx, rx] = reactions::edit_channel();
  edit_tx.emplace(std::move(tx));
  auto ex = co_await asio::this_coro::executor;
  edit_task = std::make_unique<base::async::TaskSet>(ex);
  edit_task->spawn(reactions::run_stream_edits(*placeholder, std::move(rx), req.adapter, s.message_limit),
                   "stream edits");
}

// ---------------------------------------------------------------- loop

Task<void> Turn::loop() {
  auto& rx = *prompt_rx;
  // The liveness ticks keep a fixed period whatever the agent sends, so an
  // agent that chatters without making progress is still checked.
  auto next_tick = SteadyClock::now() + timings().liveness_check;
  for (;;) {
    // Three outcomes: empty means the liveness tick is due, a value holding nothing means the
    // channel has closed, and a value holding a message means there is one to handle.
    std::optional<std::optional<acp::JsonRpcMessage>> got;
    auto now = SteadyClock::now();
    if (now < next_tick) {
      // A queued message is taken at once. Only with an empty queue does the round wait, and no
      // longer than to the next tick: with a period of 30 s of which 12 s are gone, up to 18 s. A
      // timeout leaves got empty, which leads to the tick below.
      if (auto m = rx.try_receive()) {
        got.emplace(std::move(m));
        publish_preview(false);
      } else {
        publish_preview(true);
        try {
          got.emplace(co_await base::async::with_timeout(rx.receive(), next_tick - now));
        } catch (const base::async::TimeoutError&) {
        }
      }
    }
    if (!got) {
      // Counted from now and not from the time the tick was due, so a round that was held up for
      // long is followed by one tick and not by a burst of them.
      next_tick = SteadyClock::now() + timings().liveness_check;
      if (co_await tick()) co_return;
      continue;
    }
    if (!*got) {
      // The channel closed before the response came. finish still delivers the text received so
      // far, together with this reason.
      if (!failure) failure = "Agent process exited unexpectedly";
      co_return;
    }
    auto& m = **got;

    // Only what belongs to this prompt restarts the silence clock. Other messages are still
    // handled below, but they cannot keep a stuck turn alive.
    if (reactions::is_current_prompt_activity(m, request_id, session_id)) note_activity();

    if (m.method && *m.method == reactions::kPermissionMethod) {
      if (!reactions::is_permission_for_session(m, session_id)) {
        VLOG_WARN(kLogTarget, "ignoring permission request not scoped to the active session");
        continue;
      }
      if (activity) activity->begin_prompt_permission_wait();
      bool handled = false;
      // The exception is held back so that the permission wait is closed on both paths, and is
      // thrown on only after that. Otherwise the activity record would keep showing a wait that is
      // over.
      std::exception_ptr err;
      try {
        handled = co_await reactions::handle_permission_request(req.adapter, channel(), *input, m, relay);
      } catch (...) {
        err = std::current_exception();
      }
      if (activity) activity->end_prompt_permission_wait();
      if (err) std::rethrow_exception(err);
      (void)handled;
      // The user may take minutes to decide while this loop stands still. Without the reset the
      // next tick would count that time as the agent's silence and could kill it.
      note_activity();
      continue;
    }

    if (m.is_notification()) {
      co_await on_notification(m);
      if (over_limit) {
        // The agent is told to stop; what it still sends is not kept.
        co_await conn.abandon_request(request_id);
        co_return;
      }
      continue;
    }

    // A response ends the turn only when it answers this prompt: an agent
    // request that carries the same id (the two sides count independently)
    // is something else.
    if (m.is_response() && m.numeric_id() == request_id) {
      on_response(std::move(m));
      co_return;
    }
  }
}

// The liveness check: true ends the loop with failure set, false lets the turn go on. A dead
// process is looked for first, then silence over the hard limit, then a stall that is only logged.
Task<bool> Turn::tick() {
  if (!conn.alive()) {
    failure = "Agent process died";
    co_await conn.abandon_request(request_id);
    co_return true;
  }
  auto silent = SteadyClock::now() - last_activity;
  // Silence runs from the last activity and not from the start of the turn, so a long turn with
  // steady progress is not cut off. With the default limit of 1800 s, an agent silent for exactly
  // that long gets one more tick.
  if (silent > timings().prompt_hard_timeout) {
    failure = fmt::format("Agent exceeded inactivity timeout ({}s)",
                          std::chrono::duration_cast<std::chrono::seconds>(timings().prompt_hard_timeout).count());
    conn.kill_agent();
    // The process gets time to go: by default a look every 20 ms for up to 2 s, about 100 looks.
    // Only if it is still there afterwards is the connection retired.
    auto deadline = SteadyClock::now() + timings().kill_wait;
    while (conn.alive() && SteadyClock::now() < deadline)
      co_await base::time::sleep_for(base::time::real_clock(), timings().kill_poll);
    if (conn.alive()) {
      VLOG_WARN(kLogTarget, "killed agent still reported alive after 2s; retiring the connection",
                log::kv("thread_id", acp::redact_session_ids(req.session_key)));
      conn.retire();
    }
    co_return true;
  }
  if (silent >= timings().stall_threshold) {
    ++stall_ticks;
    std::string phase = "unknown";
    std::uint64_t phase_ms = 0;
    if (activity) {
      auto wp = activity->wait_phase();
      if (const auto* p = wp.if_contains("phase"); p && p->is_string()) phase = std::string(p->get_string());
      // A JSON integer may be held as signed or unsigned, so both are read. A negative number or
      // another type leaves the elapsed time at 0.
      if (const auto* e = wp.if_contains("phaseElapsedMs")) {
        if (e->is_uint64()) phase_ms = e->get_uint64();
        else if (e->is_int64() && e->get_int64() >= 0) phase_ms = std::uint64_t(e->get_int64());
      }
    }
    // Logs the first stalled tick, each change of phase and every fifth stalled tick. With ticks
    // of 30 s and a threshold of 60 s, one long wait in a single phase is logged at about 60 s,
    // 180 s and 330 s. The count runs over the whole turn.
    if (!last_stall_phase || *last_stall_phase != phase || stall_ticks % 5 == 0) {
      VLOG_WARN(kLogTarget, "prompt turn still waiting past the stall threshold", log::kv("platform", channel().platform),
                log::kv("elapsed_secs", std::chrono::duration_cast<std::chrono::seconds>(silent).count()),
                log::kv("phase", phase), log::kv("phase_elapsed_ms", phase_ms));
      last_stall_phase = phase;
    }
  }
  // Sent on each tick that does not end the turn, so an acp client sees a sign of life even while
  // the agent is silent.
  if (s.is_acp) {
    json::object u;
    u["sessionUpdate"] = "session_info_update";
    u["updatedAt"] = base::time::format_rfc3339_millis(std::chrono::system_clock::now());
    co_await forward(std::move(u));
  }
  co_return false;
}

Task<void> Turn::on_notification(const acp::JsonRpcMessage& m) {
  if (s.is_acp && is_forwarded_update(m)) {
    // A copy, because classify_notification still needs the message below. A forwarded tool call
    // is thus also entered in the tool list.
    json::value upd = m.params->get_object().at("update");
    co_await attempt(adapter().forward_agent_update(channel(), std::move(upd)));
  }
  auto ev = acp::classify_notification(m);
  if (!ev) co_return;

  if (auto* t = std::get_if<acp::event::Text>(&*ev)) {
    // Checked before the append, so a chunk that would cross the bound is dropped whole. At the
    // default of 33,554,432 bytes with 33,554,000 held, a chunk of 432 bytes still fits and one of
    // 433 ends the turn. The loop sees over_limit and cancels the request.
    if (text.size() + t->text.size() > timings().max_turn_text_bytes) {
      failure = fmt::format("Agent answer exceeded the {} MiB one turn may hold; the turn was cancelled",
                            timings().max_turn_text_bytes >> 20);
      over_limit = true;
      co_return;
    }
    text += t->text;
    // At most one live path takes the chunk: forwarded at once, gathered for the native stream, or
    // marked for the next preview. With none of them it waits in text for the delivery.
    if (s.acp_streaming) {
      json::object content;
      content["text"] = t->text;
      content["type"] = "text";
      json::object u;
      u["content"] = std::move(content);
      u["sessionUpdate"] = "agent_message_chunk";
      co_await forward(std::move(u));
    } else if (s.native_streaming) {
      // The stream is opened by the first text and not by start, so a turn that brings no text
      // opens none.
      if (!stream_message && !stream_begin_failed) {
        auto recipient = req.recipient;
        auto [ref, err] = co_await attempt_value(adapter().stream_begin(channel(), std::move(recipient)));
        if (ref) {
          stream_message = std::move(*ref);
        } else {
          VLOG_ERROR(kLogTarget, "stream_begin failed on first text; will not retry this turn",
                     log::kv("error", error_text(err)));
          stream_begin_failed = true;
        }
      }
      if (stream_message) {
        pending_stream += t->text;
        auto now = SteadyClock::now();
        // There is no timer: an append goes out with the first chunk that comes at least
        // native_flush after the last one. At 400 ms, chunks arriving 100, 250 and 450 ms after an
        // append leave together at 450 ms. Whatever follows the last append waits for deliver.
        if (now - last_flush >= timings().native_flush && !pending_stream.empty()) {
          std::string chunk = std::exchange(pending_stream, std::string());
          co_await attempt(adapter().stream_append(*stream_message, chunk));
          last_flush = SteadyClock::now();
        }
      }
    } else if (edit_tx) {
      preview_dirty = true;
    }
  } else if (std::holds_alternative<acp::event::Thinking>(*ev)) {
    co_await show_thinking();
  } else if (auto* st = std::get_if<acp::event::ToolStart>(&*ev)) {
    // A start without a title adds no tool line; the tool is listed only if its end brings a
    // title.
    if (st->title.empty()) co_return;
    if (s.assistant_status) {
      std::string using_text = fmt::format("Using {}\u2026", st->title);
      co_await show_status(using_text);
    } else if (req.reactions) {
      co_await req.reactions->set_tool(st->title);
    }
    auto title = format::sanitize_title(st->title);
    // A known id updates its entry, so a tool announced twice has one line and keeps its place in
    // the list.
    auto it = std::find_if(tools.begin(), tools.end(), [&](const format::ToolEntry& e) { return e.id == st->id; });
    if (it != tools.end()) {
      it->title = std::move(title);
      it->state = format::ToolState::Running;
    } else {
      tools.push_back(format::ToolEntry{st->id, std::move(title), format::ToolState::Running});
    }
    if (edit_tx) preview_dirty = true;
  } else if (auto* done = std::get_if<acp::event::ToolDone>(&*ev)) {
    // What was said up to here is narration. If the text holds 120 bytes when the tool ends, the
    // answer starts at 120, and each later tool end moves the offset on.
    answer_start = text.size();
    co_await show_thinking();
    // Any status other than "completed" counts as failed, including one this code does not know.
    auto state = done->status == "completed" ? format::ToolState::Completed : format::ToolState::Failed;
    auto it = std::find_if(tools.begin(), tools.end(), [&](const format::ToolEntry& e) { return e.id == done->id; });
    if (it != tools.end()) {
      if (!done->title.empty()) it->title = format::sanitize_title(done->title);
      it->state = state;
    } else if (!done->title.empty()) {
      tools.push_back(format::ToolEntry{done->id, format::sanitize_title(done->title), state});
    }
    if (edit_tx) preview_dirty = true;
  } else if (auto* opts = std::get_if<acp::event::ConfigUpdate>(&*ev)) {
    // Kept on the connection, where the start of a later acp turn reads the options and reports
    // them to the client.
    conn.set_config_options(std::move(opts->options));
  }
}

void Turn::on_response(acp::JsonRpcMessage m) {
  // Done first, so that the failure text and the relay data below are built from the message this
  // call returns.
  if (activity) m = acp::with_recent_stderr(std::move(m), *activity);
  if (m.error) {
    // Only a note at this point: finish decides whether the lost session leads to a second attempt
    // or is shown as a failure.
    session_lost = acp::session_lost(*m.error);
    failure = format_coded_error(m.error->code, m.error->message, m.error->data_message());
    relay_data = json::value(m.error->relay_data());
  }
  if (m.result) {
    result = acp::parse_turn_result(*m.result);
    // The parsed result serves this turn's own decisions. These parts are also kept as raw JSON,
    // so that deliver can pass them on unchanged.
    if (const auto* o = m.result->if_object()) {
      if (const auto* u = o->if_contains("usage")) usage = *u;
      if (const auto* r = o->if_contains("stopReason")) stop_reason = *r;
    }
    if (const auto* q = acp::find_pointer(*m.result, "/_meta/quota")) quota = *q;
  }
}

// ---------------------------------------------------------------- delivery

void Turn::mark_failed(std::string_view message, const std::exception_ptr& e, bool with_message_id,
                       const std::string& message_id, bool marks, log::Level level) {
  // Set before the level check, so a muted log does not hide a failed delivery from finish.
  // Callers pass marks as false where the answer can still be complete, as with a placeholder that
  // could not be deleted.
  if (marks) delivery_failed = true;
  if (!log::enabled(level, kLogTarget)) return;
  if (with_message_id)
    log::emit(level, kLogTarget, message,
              {log::kv("error", error_text(e)), log::kv("platform", channel().platform), log::kv("message_id", message_id)});
  else
    log::emit(level, kLogTarget, message, {log::kv("error", error_text(e)), log::kv("platform", channel().platform)});
}

// Has to be done before the placeholder is edited for the last time or deleted, since an edit
// still under way could put an old preview over the final answer. Without a running task it only
// drops the sender.
Task<void> Turn::stop_edit_task() {
  edit_tx.reset();
  if (!edit_task) co_return;
  edit_task->abort();
  try {
    co_await base::async::with_timeout(edit_task->join(), kEditTaskJoinLimit);
  } catch (const base::async::TimeoutError&) {
    VLOG_WARN(kLogTarget, "stream edit task did not end after its abort", log::kv("platform", channel().platform));
  }
  edit_task.reset();
}

// Closes the prompt on the connection, stops the edits, then renders and delivers. It throws
// SessionGone when the turn should be tried again, and base::Error at the end when part of the
// delivery failed.
Task<void> Turn::finish() {
  const bool posted_placeholder = placeholder && placeholder->message_id != kDraftId;

  // Nothing the user could read was shown (a placeholder still at its
  // initial text counts as nothing): hand the lost session back for a
  // restore and a second attempt.
  if (session_lost && req.first_attempt && text.empty() && tools.empty() && !stream_message) {
    // A single tool line or an open native stream is enough to miss this branch, because a second
    // run would then show things twice. The edits stop first, so that none of them reaches a
    // deleted placeholder.
    co_await stop_edit_task();
    if (posted_placeholder) {
      if (auto err = co_await attempt(adapter().delete_message(*placeholder)))
        mark_failed("delete placeholder failed; placeholder will remain visible", err, true, placeholder->message_id,
                    false);
    }
    // Needed here as well, because the throw skips the prompt_done calls below and the connection
    // would still count the prompt as running.
    conn.prompt_done(std::nullopt);
    throw chat::SessionGone();
  }

  const bool pump = s.is_acp && !failure;
  if (pump) {
    // The connection gets the idle sender before the pump starts, so messages that arrive in
    // between wait in the channel. The pump also takes over the prompt's receiver and whatever is
    // still queued there.
    conn.prompt_done(idle_tx);
    reactions::IdlePump p{session_id,           channel(),  std::move(*prompt_rx), std::move(*idle_rx),
                          activity,             req.adapter, *input,               relay};
    auto ex = co_await asio::this_coro::executor;
    reactions::start_idle_pump(ex, std::move(p));
  } else {
    conn.prompt_done(std::nullopt);
  }
  // The pump holds the only sender it needs now (through the connection).
  { acp::NotifySender drop = std::move(idle_tx); }

  co_await stop_edit_task();

  // An ACP client gets the agent's text as it came, so the chat rendering
  // (split, tool lines, tables, chunks: a copy of the answer each) is made
  // only when something of it is sent.
  const bool acp_as_is = s.is_acp && !text.empty() && !req.marker_suppressed && !result.is_silent_failure();
  std::string converted;
  std::vector<std::string> chunks;
  std::optional<std::string> reply_target;
  // Skipping render leaves chunks and converted empty, and deliver then sends the text itself. A
  // false result means the no-reply marker was taken back, so the turn ends here without an error.
  if (!acp_as_is && !co_await render(converted, chunks, reply_target, posted_placeholder)) co_return;

  // The empty status replaces the last "Thinking" or "Using" line before the answer is sent.
  if (s.assistant_status) co_await show_status("");

  if (s.is_acp && failure) {
    // An acp failure has a terminal call of its own, with the text so far and the reason as
    // separate values. On a chat platform the failure goes through deliver, because render has
    // already put the reason above the text.
    std::optional<json::value> relay_copy = relay_data;
    std::string reason = *failure;
    const std::string_view shown = s.is_acp ? std::string_view(text) : std::string_view();
    if (auto err = co_await attempt(adapter().fail_agent_turn(channel(), shown, reason, std::move(relay_copy)))) {
      delivery_failed = true;
      VLOG_WARN(kLogTarget, "acp terminal error send failed", log::kv("error", error_text(err)));
    }
  } else {
    co_await deliver(chunks, converted, reply_target);
  }
  // Thrown last, after each chunk has had its try, so one failed send does not keep the rest of
  // the answer from the user.
  if (delivery_failed) throw base::Error(std::string(kDeliveryFailed));
}

// The answer as a chat platform shows it: false when it is only the
// no-reply marker of an ambient turn, which is then taken back.
Task<bool> Turn::render(std::string& converted, std::vector<std::string>& chunks,
                        std::optional<std::string>& reply_target, bool posted_placeholder) {
  auto split = format::split_delivery(text, answer_start, s.narration_shown);
  reply_target = std::move(split.reply_target);
  std::string body = format::finalize_body(fresh, s.narration_shown, answer_start, std::move(split.body));

  // The fresh-session notice is the broker's, not the agent's answer.
  std::string_view answer_only = body;
  if (fresh && answer_only.starts_with(format::kFreshSessionNotice))
    answer_only.remove_prefix(format::kFreshSessionNotice.size());
  // The whole trimmed answer has to be the marker: " [No_Reply] " is suppressed, while "[NO_REPLY]
  // for now" is posted. The fresh-session notice is left out of the comparison only and stays in
  // body.
  if (req.marker_suppressed && base::text::to_lower(base::text::trim(answer_only)) == kNoReplyMarker) {
    if (s.assistant_status) co_await show_status("");
    if (posted_placeholder) co_await attempt(adapter().delete_message(*placeholder));
    co_return false;
  }

  std::string display = format::display_for(s.is_acp, tools, body, false, s.tool_display);
  // Frees one copy of a possibly long answer before the next ones are made. answer_only points
  // into the old body and must not be read after this.
  body = std::string();
  std::string final_text;
  if (!display.empty()) {
    // A failed turn keeps its partial answer: the warning with the reason comes first, then a
    // blank line, then the text and tool lines.
    final_text = failure ? fmt::format("\u26a0\ufe0f {}\n\n{}", *failure, display) : std::move(display);
  } else {
    if (result.is_silent_failure()) {
      auto opt = [](const std::optional<std::uint64_t>& v) { return v ? fmt::format("{}", *v) : std::string("none"); };
      VLOG_WARN(kLogTarget, "agent returned empty turn (0 output tokens) \u2014 likely provider/model/auth failure",
                log::kv("stop_reason", result.stop_reason.value_or("none")), log::kv("input_tokens", opt(result.input_tokens)),
                log::kv("output_tokens", opt(result.output_tokens)), log::kv("total_tokens", opt(result.total_tokens)));
    }
    // With nothing to show, the wording comes from the failure if there is one and otherwise from
    // the turn's result.
    std::optional<std::string_view> reason;
    if (failure) reason = *failure;
    final_text = format::classify_empty_turn(reason, result);
  }

  converted = format::convert_tables(final_text, s.table_mode);
  // A table that renders as nothing must not turn a real answer into an
  // empty message.
  if (base::text::trim(converted).empty()) converted = final_text;

  if (adapter().platform() == "discord") {
    auto mentions = format::extract_mentions(converted);
    std::size_t reserve = mentions.size();
    for (const auto& m : mentions) reserve += m.size();
    // The reserve is the length of the mentions plus one byte for each. With a limit of 2000 and
    // two mentions of 21 bytes it is 44, so the text is split at 1956 and the mentions still fit
    // into each chunk. A reserve above 500 would go to the plain split.
    if (reserve > s.message_limit / 4) {
      // So many mentions that repeating them would shred the answer.
      chunks = format::split_message(converted, s.message_limit);
    } else {
      chunks = format::split_message(converted, s.message_limit - reserve);
      chunks = format::propagate_mentions_to_chunks(std::move(chunks), mentions, s.message_limit);
    }
  } else {
    chunks = format::split_message(converted, s.message_limit);
  }
  co_return true;
}

// Takes one branch according to the settings and the placeholder: native stream, acp, send once,
// or replacing the placeholder. A failed send is noted through mark_failed and the next chunk is
// still tried; finish throws afterwards.
Task<void> Turn::deliver(const std::vector<std::string>& chunks, const std::string& converted,
                         const std::optional<std::string>& reply_target) {
  auto& a = adapter();
  const auto& ch = channel();

  if (s.native_streaming) {
    // Either no text came or the stream could not be opened, so the chunks go out as ordinary
    // messages.
    if (!stream_message) {
      for (const auto& c : chunks)
        if (auto [ref, err] = co_await attempt_value(a.send_message(ch, c)); !ref)
          mark_failed("native fallback chunk send failed", err, false, {});
      co_return;
    }
    const auto& sm = *stream_message;
    if (!pending_stream.empty()) {
      std::string rest = std::exchange(pending_stream, std::string());
      if (auto err = co_await attempt(a.stream_append(sm, rest)))
        mark_failed("native finalize stream_append failed", err, true, sm.message_id);
    }
    // stream_finish gets the complete first chunk, not only the part that was not appended yet.
    // Further chunks follow as messages of their own.
    if (!chunks.empty()) {
      if (auto err = co_await attempt(a.stream_finish(sm, chunks.front())))
        mark_failed("native stream_finish failed", err, true, sm.message_id);
      for (std::size_t i = 1; i < chunks.size(); ++i)
        if (auto [ref, err] = co_await attempt_value(a.send_message(ch, chunks[i])); !ref)
          mark_failed("native overflow chunk send failed", err, true, sm.message_id);
    } else if (auto err = co_await attempt(a.stream_finish(sm, converted))) {
      mark_failed("native stream_finish (no chunks) failed", err, true, sm.message_id);
    }
    co_return;
  }

  if (s.is_acp) {
    // Usage goes out ahead of the terminal message. Failing to send it does not fail the turn,
    // since the answer is complete without it.
    if (usage) {
      json::object u;
      if (quota) u["quota"] = *quota;
      u["sessionUpdate"] = "turn_usage";
      if (stop_reason) u["stopReason"] = *stop_reason;
      u["usage"] = *usage;
      json::value v(std::move(u));
      if (auto err = co_await attempt(a.forward_agent_update(ch, std::move(v))))
        mark_failed("acp turn usage send failed", err, false, {}, false);
    }
    // converted is used only when the agent sent no text, and in that case render has filled it,
    // because the shortcut in finish requires text.
    const std::string& out = text.empty() ? converted : text;
    auto stop = result.stop_reason;
    if (auto [ref, err] = co_await attempt_value(a.send_terminal_message(ch, out, std::move(stop))); !ref)
      mark_failed("acp terminal send failed", err, false, {});
    co_return;
  }

  // No placeholder exists, so each chunk is a new message. Only the first one is tied to the reply
  // target; the rest follow in order.
  if (!placeholder) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i == 0 && reply_target) {
        if (auto [ref, err] = co_await attempt_value(a.send_message_with_reply(ch, chunks[0], *reply_target)); !ref)
          mark_failed("send-once reply_to first chunk failed", err, false, {});
      } else if (i == 0) {
        if (auto [ref, err] = co_await attempt_value(a.send_message(ch, chunks[0])); !ref)
          mark_failed("send-once first chunk failed", err, false, {});
      } else if (auto [ref, err] = co_await attempt_value(a.send_message(ch, chunks[i])); !ref) {
        mark_failed("send-once subsequent chunk failed", err, false, {});
      }
    }
    co_return;
  }

  const auto& ph = *placeholder;
  // With a reply target the answer is posted anew as a reply and not edited into the placeholder.
  if (reply_target) {
    bool first_sent = false;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i == 0) {
        auto [ref, err] = co_await attempt_value(a.send_message_with_reply(ch, chunks[0], *reply_target));
        first_sent = ref.has_value();
        if (!ref) mark_failed("reply_to send failed; preserving placeholder", err, true, ph.message_id);
      } else if (auto [ref, err] = co_await attempt_value(a.send_message(ch, chunks[i])); !ref) {
        mark_failed("reply_to overflow chunk send failed", err, true, ph.message_id);
      }
    }
    // The placeholder goes only after the first chunk has arrived. If that send failed, the last
    // preview stays and the user still has something to read.
    if (first_sent && ph.message_id != kDraftId)
      if (auto err = co_await attempt(a.delete_message(ph)))
        mark_failed("delete placeholder failed; placeholder will remain visible", err, true, ph.message_id, false);
    co_return;
  }

  // On Discord a mention added by an edit does not notify anyone, so an answer that mentions a bot
  // is sent as new messages and the placeholder is removed afterwards.
  if (a.platform() == "discord" && format::contains_bot_mention(converted)) {
    bool first_sent = false;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      auto [ref, err] = co_await attempt_value(a.send_message(ch, chunks[i]));
      if (i == 0) first_sent = ref.has_value();
      if (!ref)
        mark_failed(i == 0 ? "discord bot-mention first chunk send failed" : "streaming overflow chunk send failed", err,
                    true, ph.message_id);
    }
    if (first_sent && ph.message_id != kDraftId) co_await attempt(a.delete_message(ph));
    co_return;
  }

  // No placeholder was posted, so there is nothing to edit and each chunk is sent as a message.
  if (ph.message_id == kDraftId) {
    for (const auto& c : chunks)
      if (auto [ref, err] = co_await attempt_value(a.send_message(ch, c)); !ref)
        mark_failed("draft placeholder fallback chunk send failed", err, true, ph.message_id);
    co_return;
  }

  // The final edit needs a first chunk; with none, the placeholder keeps its last preview.
  if (chunks.empty()) co_return;
  // The usual end of edit streaming: the placeholder becomes the first chunk. A failed edit is not
  // yet counted as a failed delivery, because a fresh message may still bring the answer; only if
  // that send fails too is the turn marked. When the delete fails but the send works, the old
  // preview and the answer both stay visible.
  if (auto err = co_await attempt(a.edit_message(ph, chunks.front()))) {
    mark_failed("final streaming edit failed; deleting placeholder and sending fresh", err, true, ph.message_id, false);
    if (auto derr = co_await attempt(a.delete_message(ph)))
      mark_failed("delete placeholder failed; user will see overlap", derr, true, ph.message_id, false);
    if (auto [ref, serr] = co_await attempt_value(a.send_message(ch, chunks.front())); !ref)
      mark_failed("fallback send_message also failed", serr, true, ph.message_id, true, log::Level::Error);
  }
  for (std::size_t i = 1; i < chunks.size(); ++i)
    if (auto [ref, err] = co_await attempt_value(a.send_message(ch, chunks[i])); !ref)
      mark_failed("streaming overflow chunk send failed", err, true, ph.message_id);
}

}  // namespace

Task<void> AdapterRouter::run_prompt_on(acp::AcpConnection& conn, PromptRequest request,
                                        std::optional<std::string> instructions_update) const {
  // The flag is needed by run_turn but not reported to this caller, so an instructions update the
  // agent did not take is not put back here.
  bool accepted = false;
  co_await run_turn(conn, std::move(request), std::move(instructions_update), accepted);
}

Task<void> AdapterRouter::run_turn(acp::AcpConnection& conn, PromptRequest request,
                                   std::optional<std::string> instructions_update, bool& accepted) const {
  auto settings = turn_settings(*this, *request.adapter, request.channel, request.other_bot_present);
  auto [idle_tx, idle_rx] = acp::make_turn_channel();
  // The turn refers to the request in this frame, which is why all its steps are awaited here and
  // none is detached.
  Turn turn(*this, request, settings, conn, std::move(idle_tx), std::move(idle_rx));
  co_await turn.start(std::move(instructions_update), accepted);
  try {
    co_await turn.loop();
  } catch (...) {
    // The loop only fails when the turn itself is cancelled: the edit task
    // must not outlive it.
    turn.edit_tx.reset();
    if (turn.edit_task) turn.edit_task->abort();
    throw;
  }
  // Outside the try block, because finish stops the edit task itself and what it throws is the
  // outcome of the turn for the caller.
  co_await turn.finish();
}

}  // namespace velmar::core::adapter
