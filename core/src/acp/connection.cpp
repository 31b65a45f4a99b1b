#include "core/src/acp/connection.hpp"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/async/signals.hpp"
#include "base/async/task_set.hpp"
#include "base/log/log.hpp"
#include "base/process/child.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "core/src/acp/agent_env.hpp"
#include "core/src/acp/stderr_filter.hpp"

namespace velmar::core::acp {

namespace asio = boost::asio;
namespace log = base::log;
using namespace std::chrono_literals;

namespace {
constexpr const char* kTarget = "velmar_core::acp";
// Refusals of unknown agent requests in flight at once; a flood beyond it is
// not answered rather than growing without bound.
constexpr int kMaxOutstandingRefusals = 64;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxStderrLine = 64 * 1024;
}  // namespace

// ---------------------------------------------------------------- channels

namespace detail {
struct NotifyState {
  explicit NotifyState(std::size_t cap) : ch(cap) {}
  base::async::BoundedChannel<JsonRpcMessage> ch;
  std::atomic<long> senders{0};
};
}  // namespace detail

NotifySender::NotifySender(std::shared_ptr<detail::NotifyState> st) : st_(std::move(st)) { st_->senders.fetch_add(1); }
NotifySender::NotifySender(const NotifySender& o) : st_(o.st_) {
  if (st_) st_->senders.fetch_add(1);
}
NotifySender& NotifySender::operator=(const NotifySender& o) {
  if (this != &o) {
    release();
    st_ = o.st_;
    if (st_) st_->senders.fetch_add(1);
  }
  return *this;
}
NotifySender::NotifySender(NotifySender&& o) noexcept : st_(std::move(o.st_)) {}
NotifySender& NotifySender::operator=(NotifySender&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
  }
  return *this;
}
NotifySender::~NotifySender() { release(); }
void NotifySender::release() noexcept {
  if (st_ && st_->senders.fetch_sub(1) == 1) st_->ch.close();
  st_.reset();
}

asio::awaitable<bool> NotifySender::send(JsonRpcMessage& m) {
  auto st = st_;
  switch (st->ch.try_send(std::move(m))) {
    case base::async::TrySendResult::Sent:
      co_return true;
    case base::async::TrySendResult::Closed:
      co_return false;
    case base::async::TrySendResult::Full:
      break;
  }
  // Full: wait for room with a copy, so that a refused message comes back whole.
  JsonRpcMessage copy = m;
  try {
    co_await st->ch.send(std::move(copy));
    co_return true;
  } catch (const base::async::ChannelClosedError&) {
    co_return false;
  }
}

NotifyReceiver& NotifyReceiver::operator=(NotifyReceiver&& o) noexcept {
  if (this != &o) {
    if (st_) st_->ch.close();
    st_ = std::move(o.st_);
  }
  return *this;
}
NotifyReceiver::~NotifyReceiver() {
  if (st_) st_->ch.close();
}
asio::awaitable<std::optional<JsonRpcMessage>> NotifyReceiver::receive() {
  auto st = st_;
  co_return co_await st->ch.receive();
}
std::optional<JsonRpcMessage> NotifyReceiver::try_receive() { return st_->ch.try_receive(); }

std::pair<NotifySender, NotifyReceiver> make_turn_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::NotifyState>(capacity);
  return {NotifySender(st), NotifyReceiver(st)};
}

// ---------------------------------------------------------------- stdin

namespace {
class WriteError : public base::Error {
 public:
  WriteError(std::string message, bool broken_pipe) : base::Error(std::move(message)), broken_pipe_(broken_pipe) {}
  bool broken_pipe() const noexcept { return broken_pipe_; }

 private:
  bool broken_pipe_;
};
}  // namespace

class StdinWriter {
 public:
  explicit StdinWriter(asio::posix::stream_descriptor sd) : sd_(std::move(sd)) {}

  bool poisoned() const noexcept { return poisoned_.load(); }

  // One line and "\n" under the lock, within `limit` (the lock wait included).
  asio::awaitable<void> write_line(std::string_view line, std::chrono::milliseconds limit) {
    if (poisoned_.load()) throw WriteError("stdin writer poisoned by a partial write", false);
    auto progress = std::make_shared<std::size_t>(0);
    try {
      co_await base::async::with_timeout(write_locked(line, progress), limit);
    } catch (const base::async::TimeoutError&) {
      // Part of a line on the pipe would glue the next writer's line to it.
      if (*progress > 0 && *progress < line.size() + 1) poisoned_.store(true);
      throw WriteError("stdin write timeout", false);
    }
  }

 private:
  asio::awaitable<void> write_locked(std::string_view line, std::shared_ptr<std::size_t> progress) {
    auto guard = co_await mu_.lock();
    if (poisoned_.load()) throw WriteError("stdin writer poisoned by a partial write", false);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(line.data(), line.size()), asio::buffer("\n", 1)};
    auto [ec, n] = co_await asio::async_write(sd_, bufs, asio::as_tuple(asio::use_awaitable));
    *progress = n;
    if (!ec) co_return;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::broken_pipe) throw WriteError(ec.message(), true);
    throw WriteError(ec.message(), false);
  }

  base::async::AsyncMutex mu_;
  asio::posix::stream_descriptor sd_;
  std::atomic<bool> poisoned_{false};
};

// ---------------------------------------------------------------- shared

namespace detail {
struct ConnShared {
  Timeouts timeouts;
  std::shared_ptr<StdinWriter> stdin;
  std::atomic<std::uint64_t> next_id{1};
  std::mutex pending_mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;
  mutable std::mutex notify_mu;
  std::optional<NotifySender> notify_tx;
  mutable std::mutex fallback_mu;
  std::optional<NotifySender> fallback_tx;
  std::shared_ptr<SessionActivity> activity;
  std::atomic<bool> reader_done{false};
  std::atomic<int> refusals{0};
  asio::any_io_executor ex;

  std::optional<NotifySender> turn_sender() const {
    std::lock_guard lock(notify_mu);
    return notify_tx;
  }
  std::optional<NotifySender> fallback_sender() const {
    std::lock_guard lock(fallback_mu);
    return fallback_tx;
  }
  void remove_pending(std::uint64_t id) {
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard lock(pending_mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      slot = std::move(it->second);
      pending.erase(it);
    }
    slot->close();
  }
  std::shared_ptr<ReplySlot> add_pending(std::uint64_t id) {
    auto slot = std::make_shared<ReplySlot>();
    std::shared_ptr<ReplySlot> old;
    {
      std::lock_guard lock(pending_mu);
      auto& entry = pending[id];
      old = std::exchange(entry, slot);
    }
    if (old) old->close();
    return slot;
  }
};
}  // namespace detail

namespace {

using detail::ConnShared;

std::string compact_or_null(const json::value* v) { return v ? json::serialize(*v) : std::string("null"); }

void log_send(std::string_view line) {
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  auto msg = read_message(line);
  json::value id = nullptr, method = nullptr;
  if (msg) {
    if (msg->id) id = *msg->id;
    if (msg->method) method = json::string(*msg->method);
  }
  VLOG_DEBUG(kTarget, "acp_send", log::kv("id", compact_or_null(&id)), log::kv("method", compact_or_null(&method)));
}

std::chrono::milliseconds limit_for(const Timeouts& t, std::string_view method) {
  if (method == "session/new" || method == "session/load" || method == "session/resume") return t.session_request;
  return t.request;
}

asio::awaitable<AcpRequestError> closed_error(std::shared_ptr<ConnShared> sh, std::string method) {
  std::optional<std::string> tail;
  if (method == "initialize" || method == "session/new" || method == "session/load" || method == "session/resume") {
    co_await sh->activity->wait_stderr_closed(sh->timeouts.stderr_wait);
    tail = sh->activity->stderr_tail();
  }
  co_return AcpRequestError::connection_closed(std::move(method), std::move(tail));
}

// Sends one request on the shared id sequence and waits for its response.
asio::awaitable<JsonRpcMessage> request_response(std::shared_ptr<ConnShared> sh, std::string method,
                                                 std::optional<json::value> params, std::chrono::milliseconds limit) {
  const std::uint64_t id = sh->next_id.fetch_add(1);
  std::string line = JsonRpcRequest::make(id, method, std::move(params)).to_line();
  auto slot = sh->add_pending(id);
  std::optional<AcpRequestError> failure;
  bool closed = false;
  try {
    log_send(line);
    co_await sh->stdin->write_line(line, sh->timeouts.write);
  } catch (const WriteError& e) {
    sh->remove_pending(id);
    if (e.broken_pipe())
      closed = true;
    else
      failure = AcpRequestError::other(e);
  }
  if (closed) {
    AcpRequestError err = co_await closed_error(sh, method);
    throw err;
  }
  if (failure) throw *failure;
  std::optional<JsonRpcMessage> reply;
  bool timed_out = false;
  try {
    reply = co_await base::async::with_timeout(slot->receive(), limit);
  } catch (const base::async::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) {
    // A late response is still delivered to an attached turn by the reader.
    sh->remove_pending(id);
    throw AcpRequestError::timeout(method);
  }
  if (!reply || !reply->id) {
    AcpRequestError err = co_await closed_error(sh, method);
    throw err;
  }
  co_return with_recent_stderr(std::move(*reply), *sh->activity);
}

asio::awaitable<void> refuse_request(std::shared_ptr<ConnShared> sh, std::string line) {
  try {
    co_await sh->stdin->write_line(line, sh->timeouts.write);
  } catch (...) {
  }
  sh->refusals.fetch_sub(1);
}

asio::awaitable<void> deliver(ConnShared& sh, JsonRpcMessage& m) {
  if (auto tx = sh.turn_sender()) {
    if (co_await tx->send(m)) co_return;
  }
  if (auto fb = sh.fallback_sender()) co_await fb->send(m);
}

asio::awaitable<void> handle_line(std::shared_ptr<ConnShared> sh, std::string_view raw) {
  std::string_view trimmed = base::text::trim(raw);
  if (trimmed.empty()) co_return;
  std::optional<JsonRpcMessage> msg;
  if (base::text::is_valid_utf8(trimmed)) {
    msg = read_message(trimmed);
  } else {
    std::string fixed = lossy_utf8(trimmed);
    msg = read_message(fixed);
  }
  if (!msg) co_return;
  sh->activity->state().observe_and_stamp(msg->params ? &*msg->params : nullptr);
  // Streaming output is activity: a turn whose agent keeps talking is not idle.
  if (msg->method) sh->activity->touch();
  if (log::enabled(log::Level::Debug, kTarget)) {
    VLOG_DEBUG(kTarget, "acp_recv", log::kv("id", msg->id ? json::serialize(*msg->id) : std::string("None")),
               log::kv("method", msg->method.value_or("")));
  }
  if (!msg->method) {
    if (auto nid = msg->numeric_id()) {
      std::shared_ptr<ReplySlot> slot;
      {
        std::lock_guard lock(sh->pending_mu);
        auto it = sh->pending.find(*nid);
        if (it != sh->pending.end()) {
          slot = std::move(it->second);
          sh->pending.erase(it);
        }
      }
      if (!slot) {
        VLOG_TRACE(kTarget, "stale id-bearing message after abandon", log::kv("request_id", *nid));
      } else {
        if (auto tx = sh->turn_sender()) {
          JsonRpcMessage copy;
          copy.id = json::value(*nid);
          copy.result = msg->result;
          copy.error = msg->error;
          co_await tx->send(copy);
        }
        slot->send(std::move(*msg));
        co_return;
      }
    }
  } else if (msg->id && *msg->method != "session/request_permission") {
    json::object reply;
    reply["error"] = json::object{{"code", -32601}, {"message", fmt::format("Method not found: {}", *msg->method)}};
    reply["id"] = *msg->id;
    reply["jsonrpc"] = "2.0";
    if (sh->refusals.fetch_add(1) >= kMaxOutstandingRefusals) {
      sh->refusals.fetch_sub(1);
      co_return;
    }
    base::async::spawn(sh->ex, refuse_request(sh, to_sorted_json(reply)), "acp refuse request");
    co_return;
  }
  co_await deliver(*sh, *msg);
}

void end_of_stream(ConnShared& sh) {
  sh.activity->mark_connection_ended();
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> waiters;
  std::lock_guard lock(sh.pending_mu);
  waiters.swap(sh.pending);
  for (auto& [id, slot] : waiters) {
    JsonRpcMessage eos;
    eos.error = JsonRpcError{-1, "connection closed", std::nullopt};
    slot->send(std::move(eos));
  }
  {
    std::lock_guard l(sh.notify_mu);
    sh.notify_tx.reset();
  }
  {
    std::lock_guard l(sh.fallback_mu);
    sh.fallback_tx.reset();
  }
}

struct DoneMark {
  std::atomic<bool>& flag;
  ~DoneMark() { flag.store(true); }
};

asio::awaitable<void> reader_loop(std::shared_ptr<ConnShared> sh, asio::posix::stream_descriptor out) {
  DoneMark done{sh->reader_done};
  std::vector<char> chunk(kReadChunk);
  std::string line;
  bool discarding = false;
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;  // dropped: no end-of-stream steps
    if (ec) {
      if (ec != asio::error::eof) VLOG_ERROR(kTarget, fmt::format("reader error: {}", ec.message()));
      break;
    }
    std::string_view data(chunk.data(), n);
    while (!data.empty()) {
      auto nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (!discarding) {
        if (line.size() + piece.size() > kMaxLineBytes) {
          VLOG_WARN(kTarget, "agent output line too long, dropped", log::kv("limit_bytes", kMaxLineBytes));
          line.clear();
          discarding = true;
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      if (!discarding) co_await handle_line(sh, line);
      line.clear();
      discarding = false;
    }
  }
  if (!discarding && !line.empty()) co_await handle_line(sh, line);
  // Marked before the waiters are woken, so that whoever sees the end of the
  // stream also sees a connection that is no longer alive.
  sh->reader_done.store(true);
  end_of_stream(*sh);
}

void handle_stderr_line(SessionActivity& act, std::string_view raw, const std::string& agent) {
  std::string cleaned = clean_stderr_line(lossy_utf8(raw));
  if (cleaned.empty()) return;
  if (log::enabled(log::Level::Warn, kTarget)) {
    std::string shown = credential_like(cleaned) ? std::string(kWithheldNotice) : redact_opaque_runs(cleaned);
    log::emit(log::Level::Warn, kTarget, shown, {log::kv("agent", agent)});
  }
  act.note_stderr(cleaned);
}

asio::awaitable<void> stderr_loop(std::shared_ptr<SessionActivity> act, asio::posix::stream_descriptor err,
                                  std::string agent) {
  std::vector<char> chunk(kReadChunk);
  std::string line;
  for (;;) {
    auto [ec, n] = co_await err.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) break;
    std::string_view data(chunk.data(), n);
    while (!data.empty()) {
      auto nl = data.find('\n');
      line.append(data.substr(0, nl));
      // A line that never ends is handled in pieces; the pipe keeps draining.
      if (nl == std::string_view::npos) {
        if (line.size() >= kMaxStderrLine) {
          handle_stderr_line(*act, line, agent);
          line.clear();
        }
        break;
      }
      data.remove_prefix(nl + 1);
      handle_stderr_line(*act, line, agent);
      line.clear();
    }
  }
  if (!line.empty()) handle_stderr_line(*act, line, agent);
  act->signal_stderr_closed();
}

// ---------------------------------------------------------------- stopping

// One operating-system thread per group being stopped, so that stopping
// never depends on the runtime still running (shutdown joins them).
struct Stopper {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};
struct StoppingRegistry {
  std::mutex mu;
  std::vector<Stopper> threads;
  // At process exit each stop is at most a few seconds from its end.
  ~StoppingRegistry() {
    for (auto& s : threads)
      if (s.thread.joinable()) s.thread.join();
  }
};
StoppingRegistry& stopping() {
  static StoppingRegistry r;
  return r;
}

asio::awaitable<void> stop_group(std::shared_ptr<base::process::Child> child, Timeouts t) {
  try {
    co_await child->stop(t.stop_grace, t.kill_wait);
  } catch (...) {
    // A group that survives SIGKILL is abandoned; the Child reaps it later.
  }
}

}  // namespace

void wait_for_stopping_agents() {
  auto& reg = stopping();
  // Held while joining: a stop that starts meanwhile registers afterwards.
  std::lock_guard lock(reg.mu);
  auto threads = std::move(reg.threads);
  reg.threads.clear();
  for (auto& s : threads)
    if (s.thread.joinable()) s.thread.join();
}

asio::awaitable<void> wait_for_stopping_agents_async() {
  auto job = [] { wait_for_stopping_agents(); };
  co_await base::async::run_blocking(std::move(job));
}

// ---------------------------------------------------------------- responder, steering

asio::awaitable<void> PermissionResponder::respond(json::value result) {
  JsonRpcResponse r;
  r.id = id_;
  r.result = std::move(result);
  std::string line = r.to_line();
  log_send(line);
  co_await stdin_->write_line(line, limit_);
}

asio::awaitable<JsonRpcMessage> SteeringHandle::request(std::string_view method, std::optional<json::value> params,
                                                        std::chrono::milliseconds limit) {
  co_return co_await request_response(shared_, std::string(method), std::move(params), limit);
}

asio::awaitable<std::pair<SteeringHandle::Outcome, std::optional<JsonRpcMessage>>> SteeringHandle::request_outcome(
    std::string_view method, json::value params, std::chrono::milliseconds write_limit,
    std::chrono::milliseconds reply_limit) {
  auto sh = shared_;
  const std::uint64_t id = sh->next_id.fetch_add(1);
  std::string line = JsonRpcRequest::make(id, method, std::move(params)).to_line();
  // Registered before the write, so an answer that comes at once finds its waiter.
  auto slot = sh->add_pending(id);
  bool write_failed = false;
  try {
    log_send(line);
    co_await sh->stdin->write_line(line, write_limit);
  } catch (const WriteError&) {
    write_failed = true;
  }
  if (write_failed) {
    sh->remove_pending(id);
    std::pair<Outcome, std::optional<JsonRpcMessage>> out{Outcome::WriteFailed, std::nullopt};
    co_return out;
  }
  std::optional<JsonRpcMessage> reply;
  bool timed_out = false;
  try {
    reply = co_await base::async::with_timeout(slot->receive(), reply_limit);
  } catch (const base::async::TimeoutError&) {
    timed_out = true;
  }
  sh->remove_pending(id);
  std::pair<Outcome, std::optional<JsonRpcMessage>> out{Outcome::Answered, std::nullopt};
  if (timed_out)
    out.first = Outcome::TimedOut;
  else if (!reply || !reply->id)
    out.first = Outcome::Closed;
  else
    out.second = std::move(reply);
  co_return out;
}

asio::awaitable<void> SteeringHandle::write_line(std::string_view line, std::chrono::milliseconds limit) {
  log_send(line);
  co_await shared_->stdin->write_line(line, limit);
}

// ---------------------------------------------------------------- connection

AcpConnection::AcpConnection(const asio::any_io_executor& ex, Timeouts timeouts)
    : ex_(ex), shared_(std::make_shared<ConnShared>()), last_used_(std::chrono::steady_clock::now()) {
  static std::once_flag sigpipe_once;
  // Writing to a dead agent must give EPIPE, not end the broker.
  std::call_once(sigpipe_once, [] { base::async::ignore_sigpipe(); });
  shared_->timeouts = timeouts;
  shared_->activity = std::make_shared<SessionActivity>();
  shared_->ex = ex;
}

void AcpConnection::start_tasks(asio::posix::stream_descriptor from_agent,
                                std::optional<asio::posix::stream_descriptor> agent_stderr, std::string agent_label) {
  err_tasks_ = std::make_unique<base::async::TaskSet>(ex_);
  reader_tasks_ = std::make_unique<base::async::TaskSet>(ex_);
  if (agent_stderr)
    err_tasks_->spawn(stderr_loop(shared_->activity, std::move(*agent_stderr), std::move(agent_label)), "acp stderr");
  reader_tasks_->spawn(reader_loop(shared_, std::move(from_agent)), "acp reader");
}

std::shared_ptr<AcpConnection> AcpConnection::over_streams(const asio::any_io_executor& ex,
                                                           asio::posix::stream_descriptor to_agent,
                                                           asio::posix::stream_descriptor from_agent,
                                                           std::optional<asio::posix::stream_descriptor> agent_stderr,
                                                           Timeouts timeouts, std::string agent_label) {
  std::shared_ptr<AcpConnection> conn(new AcpConnection(ex, timeouts));
  conn->shared_->stdin = std::make_shared<StdinWriter>(std::move(to_agent));
  conn->start_tasks(std::move(from_agent), std::move(agent_stderr), std::move(agent_label));
  return conn;
}

std::shared_ptr<AcpConnection> AcpConnection::spawn(const asio::any_io_executor& ex, const LaunchSpec& launch,
                                                    Timeouts timeouts) {
  VLOG_INFO(kTarget, "spawning agent", log::kv("cmd", launch.command), log::kv("args", fmt::format("{}", launch.args)),
            log::kv("cwd", launch.cwd));
  base::process::Command cmd;
  cmd.program = launch.command;
  cmd.args = launch.args;
  cmd.cwd = launch.cwd;
  cmd.env = baseline_env(launch.cwd);
  AgentEnv extra = build_agent_env(launch.env, launch.inherit_env);
  for (const auto& [k, v] : extra.vars) {
    auto it = std::find_if(cmd.env.begin(), cmd.env.end(), [&](auto& p) { return p.first == k; });
    if (it != cmd.env.end())
      it->second = v;
    else
      cmd.env.emplace_back(k, v);
  }
  if (!extra.vars.empty()) {
    std::vector<std::string> explicit_keys;
    for (const auto& [k, v] : launch.env) explicit_keys.push_back(k);
    VLOG_WARN(kTarget,
              "[agent].env/inherit_env is set -- these values are accessible to the agent and could be exfiltrated via "
              "prompt injection",
              log::kv("explicit_keys", fmt::format("{}", explicit_keys)),
              log::kv("inherited_keys", fmt::format("{}", extra.inherited)));
  }
  cmd.in = base::process::Stdio::Pipe;
  cmd.out = base::process::Stdio::Pipe;
  cmd.err = base::process::Stdio::Pipe;
  std::shared_ptr<base::process::Child> child;
  try {
    child = std::make_shared<base::process::Child>(base::process::Child::spawn(ex, cmd));
  } catch (const base::Error& e) {
    throw SessionStartError::spawn(launch.command, e);
  }
  std::shared_ptr<AcpConnection> conn(new AcpConnection(ex, timeouts));
  conn->child_ = child;
  if (child->pid() > 0) conn->pgid_.store(static_cast<int>(child->pid()));
  auto out = child->take_stdout();
  if (!out) throw SessionStartError::other(base::Error("no stdout"));
  auto in = child->take_stdin();
  if (!in) throw SessionStartError::other(base::Error("no stdin"));
  conn->shared_->stdin = std::make_shared<StdinWriter>(std::move(*in));
  conn->start_tasks(std::move(*out), child->take_stderr(), launch.command);
  return conn;
}

AcpConnection::~AcpConnection() {
  shared_->activity->mark_connection_ended();
  if (err_tasks_) err_tasks_->abort();
  kill_process_group();
  // The reader is aborted too: a process that left the group may hold the
  // agent's output open for ever.
  if (reader_tasks_) reader_tasks_->abort();
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> waiters;
  {
    std::lock_guard lock(shared_->pending_mu);
    waiters.swap(shared_->pending);
  }
  for (auto& [id, slot] : waiters) slot->close();
  {
    std::lock_guard l(shared_->notify_mu);
    shared_->notify_tx.reset();
  }
  {
    std::lock_guard l(shared_->fallback_mu);
    shared_->fallback_tx.reset();
  }
  facade_token_guard_.reset();
}

const std::shared_ptr<SessionActivity>& AcpConnection::activity() const noexcept { return shared_->activity; }
const Timeouts& AcpConnection::timeouts() const noexcept { return shared_->timeouts; }

bool AcpConnection::alive() const noexcept {
  return !retired_.load() && !shared_->reader_done.load() && !(shared_->stdin && shared_->stdin->poisoned());
}

void AcpConnection::kill_process_group() {
  const int pgid = pgid_.exchange(0);
  if (pgid <= 0 || !child_) return;
  // Signals go through the Child, which keeps its leader unreaped until the
  // group is gone, so the group number cannot have been reused.
  child_->signal_group(SIGTERM);
  auto done = std::make_shared<std::atomic<bool>>(false);
  Stopper stopper;
  stopper.done = done;
  try {
    stopper.thread = std::thread([child = child_, t = shared_->timeouts, done] {
      asio::io_context ctx;
      asio::co_spawn(ctx, stop_group(child, t), asio::detached);
      ctx.run();
      done->store(true);
    });
  } catch (const std::system_error&) {
    // No thread: SIGTERM was sent; the Child kills what is left when it goes.
    return;
  }
  auto& reg = stopping();
  std::lock_guard lock(reg.mu);
  std::erase_if(reg.threads, [](Stopper& s) {
    if (!s.done->load()) return false;
    s.thread.join();
    return true;
  });
  reg.threads.push_back(std::move(stopper));
}

void AcpConnection::kill_agent() {
  kill_process_group();
  if (child_) child_->signal(SIGKILL);
}

std::optional<SteeringHandle> AcpConnection::steering_handle() const {
  if (!supports_steering_) return std::nullopt;
  return SteeringHandle(shared_, session_id_.value_or(""));
}

SteeringHandle AcpConnection::input_handle() const { return SteeringHandle(shared_, session_id_.value_or("")); }

void AcpConnection::set_facade_token_guard(std::optional<FacadeTokenGuard> guard) {
  facade_token_guard_.reset();
  if (guard) facade_token_guard_.emplace(std::move(*guard));
}

std::optional<NotifySender> AcpConnection::current_notification_sender() const { return shared_->turn_sender(); }

PermissionResponder AcpConnection::permission_responder(json::value request_id) const {
  return PermissionResponder(shared_->stdin, std::move(request_id), shared_->timeouts.write);
}

asio::awaitable<void> AcpConnection::send_raw(std::string_view line) {
  log_send(line);
  co_await shared_->stdin->write_line(line, shared_->timeouts.write);
}

asio::awaitable<JsonRpcMessage> AcpConnection::send_request_response(std::string_view method,
                                                                      std::optional<json::value> params) {
  co_return co_await request_response(shared_, std::string(method), std::move(params), limit_for(shared_->timeouts, method));
}

asio::awaitable<JsonRpcMessage> AcpConnection::send_request(std::string_view method, std::optional<json::value> params) {
  JsonRpcMessage m = co_await send_request_response(method, std::move(params));
  if (m.error) throw AcpRequestError::agent(*m.error);
  co_return m;
}

asio::awaitable<AcpRequestError> AcpConnection::connection_closed(std::string_view method) {
  co_return co_await closed_error(shared_, std::string(method));
}

asio::awaitable<PromptTurn> AcpConnection::session_prompt(const std::vector<ContentBlock>& blocks,
                                                          std::optional<std::string> instructions_update) {
  last_used_ = std::chrono::steady_clock::now();
  auto& act = *shared_->activity;
  act.touch();
  act.end_prompt_permission_wait();
  act.set_in_flight(true);
  if (!session_id_) throw base::Error("no session");
  auto [tx, rx] = make_turn_channel();
  {
    std::lock_guard lock(shared_->notify_mu);
    shared_->notify_tx = std::move(tx);
  }
  const std::uint64_t id = shared_->next_id.fetch_add(1);
  json::array prompt;
  for (const auto& b : blocks) prompt.push_back(b.to_json());
  json::object params;
  params["prompt"] = std::move(prompt);
  params["sessionId"] = *session_id_;
  if (instructions_update) params["_meta"] = json::object{{"tarkel-ext/instructionsUpdate", *instructions_update}};
  std::string line = JsonRpcRequest::make(id, "session/prompt", json::value(std::move(params))).to_line();
  auto slot = shared_->add_pending(id);
  co_await send_raw(line);
  co_return PromptTurn{id, std::move(rx), std::move(slot)};
}

asio::awaitable<void> AcpConnection::abandon_request(std::uint64_t id) {
  shared_->remove_pending(id);
  if (!session_id_) co_return;
  json::object cancel{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", json::object{{"sessionId", *session_id_}}}};
  try {
    co_await send_raw(to_sorted_json(cancel));
  } catch (...) {
  }
}

void AcpConnection::prompt_done(std::optional<NotifySender> sender) {
  {
    std::lock_guard lock(shared_->fallback_mu);
    shared_->fallback_tx = sender;
  }
  {
    std::lock_guard lock(shared_->notify_mu);
    shared_->notify_tx = std::move(sender);
  }
  shared_->activity->touch();
  shared_->activity->set_in_flight(false);
  last_used_ = std::chrono::steady_clock::now();
}

// ---------------------------------------------------------------- initialize, sessions

json::object initialize_params() {
  json::object air{{"capabilities", json::array{"asyncTasks"}}, {"version", 1}};
  json::object meta{{"jetbrains", json::object{{"air", std::move(air)}}}, {"terminal_output", true}};
  return json::object{{"clientCapabilities", json::object{{"_meta", std::move(meta)}}},
                      {"clientInfo", json::object{{"name", "velmar"}, {"version", "0.1.0"}}},
                      {"protocolVersion", 1}};
}

asio::awaitable<void> AcpConnection::initialize() {
  JsonRpcMessage m = co_await send_request("initialize", json::value(initialize_params()));
  json::value result = m.result ? *m.result : json::value(json::object());
  const json::value* name = find_pointer(result, "/agentInfo/name");
  agent_name_ = name && name->is_string() ? std::string(name->get_string()) : std::string("unknown");
  const json::value* steer = find_pointer(result, "/_meta/steering/supported");
  supports_steering_ = steer && steer->is_bool() && steer->get_bool();
  const json::value* load = find_pointer(result, "/agentCapabilities/loadSession");
  load_session_ = load && load->is_bool() && load->get_bool();
  const json::value* resume = find_pointer(result, "/agentCapabilities/sessionCapabilities/resume");
  resume_session_ = resume && !resume->is_null();
  VLOG_INFO(kTarget, "initialized", log::kv("agent", agent_name_), log::kv("load_session", load_session_),
            log::kv("resume_session", resume_session_));
}

json::object session_new_params(const std::string& cwd, const std::vector<json::value>& mcp_servers,
                                const std::optional<json::value>& meta) {
  json::object p;
  if (meta) p["_meta"] = *meta;
  p["cwd"] = cwd;
  json::array servers;
  for (const auto& s : mcp_servers) servers.push_back(s);
  p["mcpServers"] = std::move(servers);
  return p;
}

json::object session_load_params(const std::string& session_id, const std::string& cwd,
                                 const std::vector<json::value>& mcp_servers, const std::optional<json::value>& meta) {
  json::object p = session_new_params(cwd, mcp_servers, meta);
  p["sessionId"] = session_id;
  return p;
}

asio::awaitable<std::string> AcpConnection::session_new(const std::string& cwd, const std::vector<json::value>& mcp_servers,
                                                        const std::optional<json::value>& meta) {
  JsonRpcMessage m = co_await send_request("session/new", json::value(session_new_params(cwd, mcp_servers, meta)));
  const json::value* sid = m.result ? find_pointer(*m.result, "/sessionId") : nullptr;
  if (!sid || !sid->is_string()) throw AcpRequestError::other(base::Error("no sessionId in session/new response"));
  std::string id(sid->get_string());
  VLOG_INFO(kTarget, "session created", log::kv("session_id", id));
  session_id_ = id;
  mcp_servers_ = mcp_servers;
  stable_env_ = meta_stable_env(meta);
  config_options_ = parse_config_options(*m.result);
  if (!config_options_.empty()) VLOG_INFO(kTarget, "parsed configOptions", log::kv("count", config_options_.size()));
  shared_->activity->state().initialized();
  co_return id;
}

asio::awaitable<void> AcpConnection::session_load(const std::string& session_id, const std::string& cwd,
                                                  const std::vector<json::value>& mcp_servers,
                                                  const std::optional<json::value>& meta) {
  const char* method = resume_session_ ? "session/resume" : "session/load";
  JsonRpcMessage m = co_await send_request(method, json::value(session_load_params(session_id, cwd, mcp_servers, meta)));
  VLOG_INFO(kTarget, "session loaded", log::kv("session_id", session_id));
  session_id_ = session_id;
  mcp_servers_ = mcp_servers;
  stable_env_ = meta_stable_env(meta);
  if (m.result) config_options_ = parse_config_options(*m.result);
  shared_->activity->state().initialized();
}

// ---------------------------------------------------------------- options, usage

asio::awaitable<std::vector<ConfigOption>> AcpConnection::set_config_option(const std::string& config_id,
                                                                           const std::string& value) {
  if (!session_id_) throw base::Error("no session");
  json::object params{{"configId", config_id}, {"sessionId", *session_id_}, {"value", value}};
  try {
    JsonRpcMessage m = co_await send_request("session/set_config_option", json::value(std::move(params)));
    if (m.result) config_options_ = parse_config_options(*m.result);
    VLOG_INFO(kTarget, "config option set", log::kv("config_id", config_id), log::kv("value", value));
    co_return config_options_;
  } catch (const AcpRequestError& e) {
    // Only an agent that does not know the request gets the command as a
    // prompt; any other failure (a rejected value, a lost agent) is the answer.
    if (e.kind() != AcpRequestError::Kind::Agent || e.rpc_error()->code != -32601) throw;
  }
  std::string cmd = fmt::format("/{} {}", config_id, value);
  VLOG_INFO(kTarget, "set_config_option not supported, falling back to prompt", log::kv("cmd", cmd));
  json::object prompt_params{{"prompt", json::array{json::object{{"text", cmd}, {"type", "text"}}}},
                             {"sessionId", *session_id_}};
  co_await send_request("session/prompt", json::value(std::move(prompt_params)));
  for (auto& o : config_options_)
    if (o.id == config_id) o.current_value = value;
  co_return config_options_;
}

asio::awaitable<std::vector<ConfigOption>> AcpConnection::set_config_option_strict(const std::string& config_id,
                                                                                  const std::string& value) {
  if (!session_id_) throw base::Error("no session");
  json::object params{{"configId", config_id}, {"sessionId", *session_id_}, {"value", value}};
  std::optional<JsonRpcMessage> m;
  try {
    m = co_await send_request_response("session/set_config_option", json::value(std::move(params)));
  } catch (const AcpRequestError&) {
    config_options_.clear();
    throw;
  }
  if (m->error) throw AcpRequestError::agent(*m->error);
  config_options_ = m->result ? parse_config_options(*m->result) : std::vector<ConfigOption>{};
  if (config_options_.empty()) throw base::Error("agent did not return configuration options");
  co_return config_options_;
}

asio::awaitable<UsageReport> AcpConnection::get_usage() {
  if (base::text::to_lower(agent_name_).find("kiro") == std::string::npos)
    throw base::Error(fmt::format("usage query is not supported by this backend ({})",
                                  agent_name_.empty() ? std::string("unknown agent") : agent_name_));
  if (!session_id_) throw base::Error("no session");
  json::object params{{"command", json::object{{"args", json::object()}, {"command", "usage"}}}, {"sessionId", *session_id_}};
  JsonRpcMessage m = co_await send_request(kUsageMethod, json::value(std::move(params)));
  if (!m.result) throw base::Error("empty usage response");
  auto report = parse_usage_report(*m.result);
  if (!report) throw base::Error("could not parse usage response from agent");
  co_return std::move(*report);
}

// ---------------------------------------------------------------- helpers

JsonRpcMessage with_recent_stderr(JsonRpcMessage m, const SessionActivity& activity) {
  if (!m.error || m.error->code != -32603) return m;
  // A detail the agent wrote itself (a text, or a "message", "details" or
  // "error" member) is kept; a blank one is filled in.
  if (m.error->data) {
    const json::value& d = *m.error->data;
    if (d.is_string() && !base::text::trim(d.get_string()).empty()) return m;
    if (d.is_object())
      for (const char* key : {"message", "details", "error"})
        if (auto* v = d.get_object().if_contains(key); v && v->is_string() && !base::text::trim(v->get_string()).empty())
          return m;
  }
  auto tail = activity.stderr_tail();
  if (!tail) return m;
  std::string text = fmt::format("The agent gave no error details. Its last output on stderr:\n```\n{}\n```", *tail);
  if (m.error->data && m.error->data->is_object())
    m.error->data->get_object()["message"] = text;
  else
    m.error->data = json::object{{"message", text}};
  return m;
}

json::object build_permission_response(const json::value* params) {
  json::object cancelled{{"outcome", json::object{{"outcome", "cancelled"}}}};
  const json::value* options = params && params->is_object() ? params->get_object().if_contains("options") : nullptr;
  // Without offered options there is nothing to select: never invent an id.
  if (!options || !options->is_array() || options->get_array().empty()) return cancelled;
  const auto& arr = options->get_array();
  auto kind_of = [](const json::value& e) -> std::optional<std::string_view> {
    auto* o = e.if_object();
    auto* k = o ? o->if_contains("kind") : nullptr;
    if (k && k->is_string()) return std::string_view(k->get_string());
    return std::nullopt;
  };
  const json::value* chosen = nullptr;
  for (auto& e : arr)
    if (kind_of(e) == "allow_always") {
      chosen = &e;
      break;
    }
  if (!chosen)
    for (auto& e : arr)
      if (kind_of(e) == "allow_once") {
        chosen = &e;
        break;
      }
  if (!chosen)
    for (auto& e : arr) {
      auto k = kind_of(e);
      if (!k || (*k != "reject_always" && *k != "reject_once")) {
        chosen = &e;
        break;
      }
    }
  if (!chosen) return cancelled;
  const json::value* oid = chosen->is_object() ? chosen->get_object().if_contains("optionId") : nullptr;
  if (!oid || !oid->is_string()) return cancelled;
  return json::object{{"outcome", json::object{{"optionId", oid->get_string()}, {"outcome", "selected"}}}};
}

std::vector<std::chrono::milliseconds> default_backoff() { return {4000ms, 8000ms, 12000ms}; }

bool is_locked_state(const base::Error& e) {
  return e.one_line().find("failed to initialize sqlite state runtime") != std::string::npos;
}

std::chrono::nanoseconds jittered(std::chrono::nanoseconds base) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.75, 1.25);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * dist(gen)));
}

asio::awaitable<std::shared_ptr<AcpConnection>> spawn_and_initialize(const asio::any_io_executor& ex, const LaunchSpec& launch,
                                                                     Timeouts timeouts) {
  auto conn = AcpConnection::spawn(ex, launch, timeouts);
  std::optional<AcpRequestError> failure;
  try {
    co_await conn->initialize();
  } catch (const AcpRequestError& e) {
    failure = e;
  }
  if (failure) {
    conn.reset();
    throw SessionStartError::request(*failure);
  }
  co_return conn;
}

asio::awaitable<std::shared_ptr<AcpConnection>> spawn_initialized(const asio::any_io_executor& ex, const LaunchSpec& launch,
                                                                  const std::vector<std::chrono::milliseconds>& backoff,
                                                                  Timeouts timeouts) {
  for (std::size_t attempt = 1;; ++attempt) {
    std::optional<SessionStartError> failure;
    try {
      co_return co_await spawn_and_initialize(ex, launch, timeouts);
    } catch (const SessionStartError& e) {
      failure = e;
    }
    if (attempt - 1 >= backoff.size() || !is_locked_state(*failure)) throw *failure;
    auto pause = jittered(backoff[attempt - 1]);
    VLOG_WARN(kTarget, "agent state store is locked by another process, respawning after backoff",
              log::kv("attempt", attempt), log::kv("max_attempts", backoff.size() + 1),
              log::kv("delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()),
              log::kv("error", failure->one_line()));
    asio::steady_timer timer(ex, pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace velmar::core::acp
