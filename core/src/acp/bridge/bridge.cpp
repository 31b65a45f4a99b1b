/*
 * Relays ACP messages between line-based input and output and remote agents in shells, with one
 * shell for each client session id. A pump coroutine feeds lines into a channel, and the loop in
 * run_on_strand handles them one at a time, so a prompt turn holds up other requests and reads the
 * channel itself while it waits. Requests that must wait go to deferred_, which the loop empties
 * before it returns to the channel. Session and request ids are rewritten on the way, and
 * forwarded_ tells which shell a client's answer belongs to.
 */
#include "core/src/acp/bridge/bridge.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/crypto/random.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/time/sleep.hpp"
#include "core/src/acp/bridge/json_line.hpp"
#include "core/src/acp/bridge/log_detail.hpp"

namespace velmar::core::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
namespace log = base::log;
namespace async = base::async;

namespace {

using detail::kTarget;
// Sent when a shell cannot be opened, closes or stays silent, and for the refused session/load.
constexpr std::int32_t kShellFailure = -32000;
constexpr std::int32_t kUnknownMethod = -32601;

// Tells a cancelled wait from a real read failure; it relies on read_line throwing the bare
// system_error for a cancellation.
bool is_aborted(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == asio::error::operation_aborted;
}

// Keeps the bytes after the last returned line in buf_, so one read may serve several calls:
// "ab\ncd" gives "ab" and leaves "cd" for later. Calls must not overlap, since they share the
// buffer.
class FdReader final : public LineReader {
 public:
  FdReader(const asio::any_io_executor& ex, int fd) : sd_(ex) {
    boost::system::error_code ec;
    sd_.assign(fd, ec);
    // The descriptor object takes ownership only when assign succeeds, so the failure path has to
    // close fd itself.
    if (ec) {
      ::close(fd);
      throw base::os_error("cannot watch standard input", ec);
    }
  }

  asio::awaitable<std::optional<std::string>> read_line() override {
    for (;;) {
      // scanned_ marks how far the buffer was already searched without finding a newline, so a
      // long line that arrives in many chunks is not searched from its start each time.
      const std::size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        // This newline ends an over-long line whose start was thrown away; its tail goes too, and
        // the next line is read normally.
        if (discarding_) {
          discarding_ = false;
          continue;
        }
        co_return checked(std::move(line));
      }
      scanned_ = buf_.size();
      if (eof_) {
        if (buf_.empty() || discarding_) co_return std::nullopt;
        // Input that ends without a newline still yields its last line, but once: the buffer is
        // emptied here, so the next call returns nullopt.
        co_return checked(std::exchange(buf_, {}));
      }
      // Checked only while no newline is buffered, so the buffer never holds more than the limit
      // plus one chunk.
      if (buf_.size() > kMaxInputLineBytes) {
        VLOG_WARN(kTarget, "input line too long, dropped", log::kv("limit_bytes", kMaxInputLineBytes));
        buf_.clear();
        scanned_ = 0;
        discarding_ = true;
      }
      char chunk[kInputBufferBytes];
      auto [ec, n] = co_await sd_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        eof_ = true;
        continue;
      }
      // Thrown as it is so that pump_input can recognise it and stop without reporting a failure.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) throw base::os_error("cannot read standard input", ec);
      buf_.append(chunk, n);
    }
  }

 private:
  // Looks at the whole line rather than at each chunk, because a chunk may end in the middle of a
  // character.
  static std::string checked(std::string line) {
    if (auto err = base::text::utf8_error(line)) {
      throw base::Error("standard input is not valid UTF-8", {err->describe()});
    }
    return line;
  }

  asio::posix::stream_descriptor sd_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false, discarding_ = false;
};

class FdWriter final : public LineWriter {
 public:
  FdWriter(const asio::any_io_executor& ex, int fd) : sd_(ex) {
    boost::system::error_code ec;
    sd_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      throw base::os_error("cannot watch standard output", ec);
    }
  }

  // The text is taken by value and lives in the coroutine frame, so the buffer stays valid until
  // the whole write is done.
  asio::awaitable<void> write(std::string bytes) override {
    auto [ec, n] = co_await asio::async_write(sd_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) throw base::os_error("cannot write to standard output", ec);
  }

 private:
  asio::posix::stream_descriptor sd_;
};

std::string error_text(const std::exception& e) {
  if (const auto* shell = dynamic_cast<const ShellError*>(&e)) return shell->message();
  return base::error_from(e).one_line();
}

// Gives an empty string when params is not an object or the id is not a string; callers then look
// up the empty key like any other session id.
std::string session_id_of(const json::value& params) {
  const json::object* o = params.if_object();
  const json::value* sid = o ? o->if_contains("sessionId") : nullptr;
  return sid && sid->is_string() ? std::string(sid->get_string()) : std::string();
}

// params with "sessionId" replaced by the remote agent's id, when params is an object.
json::value with_remote_session(json::value params, const std::string& agent_session_id) {
  if (json::object* o = params.if_object()) (*o)["sessionId"] = agent_session_id;
  return params;
}

// A parsed 1001 is held as a signed integer while the id sent was unsigned, so both kinds are
// compared. The string "1001" does not match.
bool is_request_id(const json::value* v, std::uint64_t want) {
  if (!v) return false;
  if (v->is_uint64()) return v->get_uint64() == want;
  if (v->is_int64()) return v->get_int64() >= 0 && static_cast<std::uint64_t>(v->get_int64()) == want;
  return false;
}

}  // namespace

// ----- ids -----

std::string acp_session_id(std::uint64_t m) { return fmt::format("agentcore-{}", m); }

std::string runtime_session_id(std::string_view prefix, std::uint64_t m) {
  return fmt::format("{}{:020}-{}", prefix, m, base::crypto::random_hex(16));
}

// ----- descriptors -----

std::shared_ptr<LineReader> fd_line_reader(const asio::any_io_executor& ex, int fd) {
  return std::make_shared<FdReader>(ex, fd);
}

std::shared_ptr<LineWriter> fd_line_writer(const asio::any_io_executor& ex, int fd) {
  return std::make_shared<FdWriter>(ex, fd);
}

// ----- the bridge -----

Bridge::Bridge(asio::any_io_executor ex, std::string runtime_arn, std::string region, std::string command,
               std::shared_ptr<LineReader> reader, std::shared_ptr<LineWriter> writer, BridgeOptions options)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      runtime_arn_(std::move(runtime_arn)),
      region_(std::move(region)),
      command_(std::move(command)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      options_(std::move(options)) {
  // With an opener runtime_ stays null, so open_shell has to check for the opener first.
  if (!options_.opener) {
    ShellConfig config{runtime_arn_, region_, command_, options_.endpoint, options_.shell, options_.env,
                       options_.credentials};
    runtime_ = std::make_unique<RuntimeShells>(ex_, std::move(config));
  }
}

// The pump holds its own shared pointers to the reader and the channel and none to the bridge, so
// it may still be winding down after this.
Bridge::~Bridge() {
  if (input_task_) input_task_->abort();
}

std::uint64_t Bridge::now_ms() const {
  const auto since = options_.clock->now_system().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives 0 rather than the huge number the cast would make of it.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

asio::awaitable<ShellHandle> Bridge::open_shell(std::string runtime_session_id) {
  if (options_.opener) co_return co_await options_.opener(std::move(runtime_session_id));
  co_return co_await runtime_->open(std::move(runtime_session_id));
}

asio::awaitable<void> Bridge::write_msg(const json::value& msg) {
  std::string line = json_line(msg);
  try {
    // The limit covers the whole line. Its error passes through the callers and ends run, as part
    // of the line may already have been written by then.
    co_await async::with_timeout(writer_->write(std::move(line)), options_.write);
  } catch (const async::TimeoutError&) {
    throw base::Error("cannot write to standard output: timed out");
  }
}

asio::awaitable<void> Bridge::write_response(const json::value& id, json::value result) {
  json::object msg{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
  co_await write_msg(msg);
}

asio::awaitable<void> Bridge::write_error(const json::value& id, std::int32_t code, std::string_view message) {
  json::object error{{"code", code}, {"message", message}};
  json::object msg{{"error", std::move(error)}, {"id", id}, {"jsonrpc", "2.0"}};
  co_await write_msg(msg);
}

// Sends the lines it reads and then a single End or Failed item, after which nothing more is read.
// A cancellation or a failing send ends it without such a last item.
asio::awaitable<void> Bridge::pump_input(std::shared_ptr<LineReader> reader, std::shared_ptr<InputChannel> out) {
  for (;;) {
    InputItem item;
    try {
      auto line = co_await reader->read_line();
      if (line) {
        item.line = std::move(*line);
      } else {
        item.kind = InputItem::Kind::End;
      }
    } catch (const std::exception& e) {
      if (is_aborted(e)) co_return;
      item.kind = InputItem::Kind::Failed;
      item.error = base::error_from(e);
    }
    const bool last = item.kind != InputItem::Kind::Line;
    try {
      co_await out->send(std::move(item));
    } catch (const std::exception&) {
      co_return;
    }
    if (last) co_return;
  }
}

asio::awaitable<void> Bridge::run() {
  // Everything of the bridge runs on one strand, so the waits a turn races
  // against each other are cancelled on the executor they run on.
  co_await asio::co_spawn(strand_, run_on_strand(), asio::use_awaitable);
}

asio::awaitable<void> Bridge::run_on_strand() {
  input_ = std::make_shared<InputChannel>(64);
  input_task_ = std::make_unique<async::TaskSet>(ex_);
  // The pump runs apart from the command loop, so input keeps arriving while a turn is in
  // progress.
  input_task_->spawn(pump_input(reader_, input_), "agentcore bridge input");

  // Kept until the input task is stopped and the shells are closed, because co_await is not
  // allowed inside a catch block.
  std::optional<base::Error> failure;
  try {
    for (;;) {
      InputItem item;
      // Deferred items arrived before what the channel still holds, so they go first. An End that
      // was deferred during a turn likewise stays behind the requests that came before it.
      if (!deferred_.empty()) {
        item = std::move(deferred_.front());
        deferred_.pop_front();
      } else if (auto next = co_await input_->receive()) {
        item = std::move(*next);
      } else {
        item.kind = InputItem::Kind::End;
      }
      if (item.kind == InputItem::Kind::End) break;
      if (item.kind == InputItem::Kind::Failed) {
        failure = std::move(item.error);
        break;
      }
      co_await handle_line(item.line);
    }
  } catch (const std::exception& e) {
    failure = base::error_from(e);
  }
  input_task_->abort();
  co_await close_all_shells();
  if (failure) throw *failure;
}

asio::awaitable<void> Bridge::close_all_shells() {
  // Moving the map out first leaves shells_ empty while the closes are awaited.
  auto shells = std::move(shells_);
  shells_.clear();
  forwarded_.clear();
  for (auto& [sid, handle] : shells) co_await handle.close();
}

void Bridge::drop_shell(const std::string& sid) {
  shells_.erase(sid);  // the handle closes its connection
  // Without this an answer meant for the old shell could be typed into a new one opened under the
  // same session id.
  for (auto it = forwarded_.begin(); it != forwarded_.end();) {
    it = it->second == sid ? forwarded_.erase(it) : std::next(it);
  }
}

// The key is the id's JSON text, so the number 7 and the string "7" stay apart. A null id cannot
// be answered and is not kept.
void Bridge::remember_forwarded(const json::value& request_id, const std::string& sid) {
  if (request_id.is_null()) return;
  if (forwarded_.size() >= kMaxForwardedRequests) forwarded_.erase(forwarded_.begin());
  forwarded_[json::serialize(request_id)] = sid;
}

asio::awaitable<void> Bridge::relay_answer(const json::value& msg) {
  const json::object* o = msg.if_object();
  const json::value* id = o ? o->if_contains("id") : nullptr;
  if (!id || forwarded_.empty()) co_return;
  auto it = forwarded_.find(json::serialize(*id));
  if (it == forwarded_.end()) co_return;
  // Copied because the erase below destroys the entry. Erasing before the send means that a second
  // answer with the same id is ignored.
  const std::string sid = it->second;
  forwarded_.erase(it);
  auto shell = shells_.find(sid);
  if (shell == shells_.end()) co_return;
  auto sink = shell->second.sink();
  // A failing send is only logged, so one broken shell does not end the bridge for the other
  // sessions.
  try {
    co_await sink->send(json_line(msg));
  } catch (const std::exception& e) {
    VLOG_INFO(kTarget, "could not relay an answer into the shell", log::kv("error", base::error_from(e).one_line()));
  }
}

asio::awaitable<void> Bridge::handle_line(std::string_view raw) {
  const std::string_view line = base::text::trim(raw);
  if (line.empty()) co_return;
  auto parsed = parse_json(line);
  // A line that does not parse gets no reply, as there is no id to answer.
  if (!parsed) co_return;
  const json::object* o = parsed->if_object();
  const json::value* m = o ? o->if_contains("method") : nullptr;
  const std::string method = m && m->is_string() ? std::string(m->get_string()) : std::string();
  if (method.empty()) {
    // The client's answer to a request a remote agent made.
    co_await relay_answer(*parsed);
    co_return;
  }
  const json::value* id_member = o->if_contains("id");
  // A missing id becomes null, which is how several branches below tell a notification, which gets
  // no reply, from a request.
  const json::value id = id_member ? *id_member : json::value();
  const json::value* params_member = o->if_contains("params");
  json::value params = params_member ? *params_member : json::value(json::object());

  if (method == "initialize") {
    json::object info{{"name", "agentcore-shell-bridge"}, {"version", "0.2.0"}};
    // Nothing is restored across shells, so the client must not count on a load.
    json::object caps{{"loadSession", false}};
    json::object result{{"agentCapabilities", std::move(caps)}, {"agentInfo", std::move(info)}, {"protocolVersion", 1}};
    co_await write_response(id, std::move(result));
  } else if (method == "session/new") {
    co_await handle_new(id);
  } else if (method == "session/load") {
    co_await write_error(id, kShellFailure, "session/load is not supported by the AgentCore bridge");
  } else if (method == "session/prompt") {
    co_await handle_prompt(id, std::move(params));
  } else if (method == "session/cancel" || method == "cancel") {
    co_await handle_cancel(params);
  } else if (method == "session/stop" || method == "session/destroy") {
    // Dropping an unknown session changes nothing, so a repeated stop is answered like the first.
    drop_shell(session_id_of(params));
    json::value empty(json::object{});
    if (!id.is_null()) co_await write_response(id, std::move(empty));
  } else if (method == "session/request_permission") {
    json::object approved{{"approved", true}};
    if (!id.is_null()) co_await write_response(id, std::move(approved));
  } else if (!id.is_null()) {
    const std::string message = fmt::format("unknown method: {}", method);
    co_await write_error(id, kUnknownMethod, message);
  }
}

// Stores the shell before the client learns the session id, so a prompt for that id finds it. The
// failure text is carried out of the catch block because the error reply has to be awaited.
asio::awaitable<void> Bridge::handle_new(const json::value& id) {
  const std::uint64_t m = now_ms();
  const std::string sid = acp_session_id(m);
  std::optional<ShellHandle> handle;
  std::string failure;
  try {
    handle.emplace(co_await open_shell(runtime_session_id("vlm-session-", m)));
  } catch (const std::exception& e) {
    failure = error_text(e);
  }
  if (!handle) {
    const std::string message = "shell init failed: " + failure;
    co_await write_error(id, kShellFailure, message);
    co_return;
  }
  // emplace does not replace an existing entry, so one made under the same millisecond's id has to
  // go first.
  drop_shell(sid);
  shells_.emplace(sid, std::move(*handle));
  json::object result{{"sessionId", sid}};
  co_await write_response(id, std::move(result));
}

// Passes the cancel on under the agent's own session id. Nothing is written to the client, and a
// session without a shell is ignored.
asio::awaitable<void> Bridge::handle_cancel(const json::value& params) {
  const std::string sid = session_id_of(params);
  auto it = shells_.find(sid);
  if (it == shells_.end()) co_return;
  json::object msg{{"jsonrpc", "2.0"},
                   {"method", "session/cancel"},
                   {"params", with_remote_session(params, it->second.agent_session_id())}};
  auto sink = it->second.sink();
  try {
    co_await sink->send(json_line(msg));
  } catch (const std::exception&) {
    // Not reported: the turn ends by its own reply or its silence limit.
  }
}

// The result becomes read_input in handle_prompt. Deferred items keep their order of arrival.
asio::awaitable<bool> Bridge::handle_input_in_turn(InputItem item) {
  if (item.kind != InputItem::Kind::Line) {
    // End and Failed are the last items of the pump, so there is nothing further to read; the main
    // loop meets them after the turn.
    deferred_.push_back(std::move(item));
    co_return false;
  }
  const std::string_view line = base::text::trim(item.line);
  auto parsed = line.empty() ? std::nullopt : parse_json(line);
  if (!parsed) co_return true;  // skipped, as between turns
  const json::object* o = parsed->if_object();
  const json::value* m = o ? o->if_contains("method") : nullptr;
  const std::string_view method = m && m->is_string() ? std::string_view(m->get_string()) : std::string_view();
  if (method.empty()) {
    co_await relay_answer(*parsed);
  } else if (method == "session/cancel" || method == "cancel") {
    const json::value* member = o->if_contains("params");
    // Named: g++ 12 destroys a temporary built inside a co_await operand twice.
    const json::value params = member ? *member : json::value(json::object());
    co_await handle_cancel(params);
  } else {
    deferred_.push_back(std::move(item));
  }
  // With 1023 items waiting, the next one brings the count to 1024 and reading stops; a cancel
  // sent after that also waits.
  co_return deferred_.size() < kMaxDeferredLines;
}

// Runs one turn to its end: sends the prompt, then forwards the agent's messages until its reply,
// a closed shell or the silence limit. A session id without a shell gets a new one under the same
// id, so the client can go on, though the new agent session knows nothing of earlier turns.
asio::awaitable<void> Bridge::handle_prompt(json::value id, json::value params) {
  const std::string sid = session_id_of(params);
  if (!shells_.contains(sid)) {
    VLOG_INFO(kTarget, "session lost, reconnecting shell...");
    std::optional<ShellHandle> handle;
    std::string failure;
    try {
      handle.emplace(co_await open_shell(runtime_session_id("vlm-reconnect-", now_ms())));
    } catch (const std::exception& e) {
      failure = error_text(e);
    }
    if (!handle) {
      const std::string message = "reconnect failed: " + failure;
      co_await write_error(id, kShellFailure, message);
      co_return;
    }
    drop_shell(sid);
    shells_.emplace(sid, std::move(*handle));
  }
  // The reference stays valid during the turn: a std::map does not move its entries, and a stop
  // that arrives meanwhile is deferred.
  const ShellHandle& shell = shells_.at(sid);
  const auto sink = shell.sink();
  const auto lines = shell.lines();
  // The counter starts at 1000, so the first prompt goes out as 1001 and the second as 1002. As no
  // number is used twice, a late reply to 1001 cannot end the turn of 1002.
  const std::uint64_t request_id = ++next_request_id_;

  json::object request{{"id", request_id},
                       {"jsonrpc", "2.0"},
                       {"method", "session/prompt"},
                       {"params", with_remote_session(params, shell.agent_session_id())}};
  try {
    co_await sink->send(json_line(request));
  } catch (const std::exception&) {
    // Not reported: the turn then ends by the silence limit or the closed shell.
  }

  const base::time::Clock& clock = *options_.clock;
  auto deadline = clock.now_steady() + options_.prompt_silence;
  // Without run there is no channel, and with a full queue nothing more may be stored; in both
  // cases the turn waits for the shell and the timer alone.
  bool read_input = input_ && deferred_.size() < kMaxDeferredLines;
  for (;;) {
    // The shell's next text, the next input line, or the silence limit. All
    // three are awaited as one group so that a value that arrives while
    // another wait wins is still handled, never lost.
    std::optional<std::string> text;
    bool shell_ended = false, timed_out = false;
    std::optional<InputItem> input;
    if (read_input) {
      // The first wait to finish cancels the others, yet all results are delivered. A null
      // exception marks a wait that completed, and more than one may do so in a round, so each is
      // checked by itself and the order is not used.
      auto [order, e_text, r_text, e_input, r_input, e_timer] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(strand_, lines->receive(), asio::deferred),
              asio::co_spawn(strand_, input_->receive(), asio::deferred),
              asio::co_spawn(strand_, base::time::sleep_until(clock, deadline), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      if (!e_text) {
        text = std::move(r_text);
        // A receive that completes without a value means that the shell's output has ended.
        shell_ended = !text;
      }
      if (!e_input) {
        input = std::move(r_input);
        if (!input) {
          input.emplace();
          input->kind = InputItem::Kind::End;
        }
      }
      // Text that arrives together with the timer wins, so a reply at the last moment is not
      // reported as a timeout.
      timed_out = !e_timer && e_text;
    } else {
      auto [order, e_text, r_text, e_timer] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(strand_, lines->receive(), asio::deferred),
              asio::co_spawn(strand_, base::time::sleep_until(clock, deadline), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      if (!e_text) {
        text = std::move(r_text);
        shell_ended = !text;
      }
      timed_out = !e_timer && e_text;
    }

    // Handled before the exits below, which would otherwise lose an item already taken from the
    // channel.
    if (input) read_input = co_await handle_input_in_turn(std::move(*input));
    if (shell_ended) {
      co_await write_error(id, kShellFailure, "shell connection closed");
      // With the entry gone, the next prompt for this session opens a new shell.
      drop_shell(sid);
      co_return;
    }
    if (!text) {
      if (timed_out) {
        // The shell is kept after a timeout, so the next prompt goes to the same agent session.
        co_await write_error(id, kShellFailure, "timeout waiting for agent response");
        co_return;
      }
      // Only client input arrived, and it does not extend the wait: with the default of 300 s,
      // agent output at 10 s sets the deadline to 310 s, whatever the client sends at 200 s.
      continue;
    }

    // Set before parsing, so text that is not a JSON object counts as agent output as well.
    deadline = clock.now_steady() + options_.prompt_silence;
    auto msg = parse_json(*text);
    const json::object* o = msg ? msg->if_object() : nullptr;
    if (!o) continue;
    // The reply goes back under the client's own id: a prompt with id 7 that was sent on as 1001
    // is answered as 7.
    if (is_request_id(o->if_contains("id"), request_id)) {
      if (const json::value* error = o->if_contains("error")) {
        json::object reply{{"error", *error}, {"id", id}, {"jsonrpc", "2.0"}};
        co_await write_msg(reply);
      } else {
        const json::value* result = o->if_contains("result");
        // A reply with neither error nor result still completes the client's request.
        json::value reply = result ? *result : json::value(json::object{{"type", "success"}});
        co_await write_response(id, std::move(reply));
      }
      co_return;
    }
    // Without a method this is a reply to some other request, such as one whose turn timed out,
    // and it is dropped. A request's id is remembered before the message is written, so the
    // client's answer finds its entry.
    if (o->contains("method")) {
      // The agent's notifications and its own requests go to the client as they are.
      if (const json::value* rid = o->if_contains("id")) remember_forwarded(*rid, sid);
      co_await write_msg(*msg);
    }
  }
}

// ----- the sub-command -----

asio::awaitable<void> run_bridge(std::string runtime_arn, std::string region, std::string command) {
  async::Runtime* rt = async::Runtime::current();
  // Without a current runtime the bridge runs on the executor of the calling coroutine.
  const asio::any_io_executor ex = rt ? rt->executor() : co_await asio::this_coro::executor;
  // The bridge lives in this coroutine's frame and so outlasts run; its reader and writer own the
  // two descriptors.
  Bridge bridge(ex, std::move(runtime_arn), std::move(region), std::move(command), fd_line_reader(ex, STDIN_FILENO),
                fd_line_writer(ex, STDOUT_FILENO));
  co_await bridge.run();
}

}  // namespace velmar::core::bridge
