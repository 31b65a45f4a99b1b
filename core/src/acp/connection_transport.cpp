// The transport of an agent connection: the turn channel, the standard-input
// writer, the reader and its dispatch, the standard-error reader, and the
// process-wide registry of groups being stopped.
#include "core/src/acp/connection_transport.hpp"

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/process/child.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "core/src/acp/stderr_filter.hpp"
#include "core/src/acp/log_detail.hpp"
#include "base/json/write.hpp"

namespace velmar::core::acp {

namespace asio = boost::asio;
namespace log = base::log;

namespace {
using detail::kTarget;
// Refusals of unknown agent requests in flight at once; a flood beyond it is
// not answered rather than growing without bound.
constexpr int kMaxOutstandingRefusals = 64;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxStderrLine = 64 * 1024;
// Lines of one agent's standard error the log takes per window.
constexpr std::size_t kStderrLogLines = 100;
constexpr std::chrono::seconds kStderrLogWindow{60};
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

std::size_t StdinWriter::write_now(std::string_view line) {
  // The pipe usually has room for a whole line: written at once, it needs
  // no deadline timer and no completion handed to another thread. The
  // descriptor's own non-blocking mode makes a full pipe answer at once.
  boost::system::error_code ec;
  if (!sd_.non_blocking()) sd_.non_blocking(true, ec);
  if (ec) return 0;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(line.data(), line.size()), asio::buffer("\n", 1)};
  const std::size_t n = sd_.write_some(bufs, ec);
  return ec ? 0 : n;
}

asio::awaitable<void> StdinWriter::write_line(std::string_view line, std::chrono::milliseconds limit) {
  if (poisoned_.load()) throw detail::WriteError("stdin writer poisoned by a partial write", false);
  auto progress = std::make_shared<std::size_t>(0);
  std::optional<base::async::AsyncMutex::Guard> held = mu_.try_lock();
  if (held) {
    *progress = write_now(line);
    if (*progress == line.size() + 1) co_return;
    // The rest (or all of it, when the pipe was full or failed) takes the
    // waiting path under the lock already held, which reports the error.
  }
  try {
    co_await base::async::with_timeout(write_locked(line, progress, std::move(held)), limit);
  } catch (const base::async::TimeoutError&) {
    // Part of a line on the pipe would glue the next writer's line to it.
    if (*progress > 0 && *progress < line.size() + 1) poisoned_.store(true);
    throw detail::WriteError("stdin write timeout", false);
  }
}

asio::awaitable<void> StdinWriter::write_locked(std::string_view line, std::shared_ptr<std::size_t> progress,
                                                std::optional<base::async::AsyncMutex::Guard> held) {
  if (!held) {
    auto guard = co_await mu_.lock();
    held.emplace(std::move(guard));
  }
  if (poisoned_.load()) throw detail::WriteError("stdin writer poisoned by a partial write", false);
  // What the first try wrote already is not written again.
  const std::size_t done = *progress;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(line.data(), line.size()), asio::buffer("\n", 1)};
  if (done >= line.size()) {
    bufs[0] = asio::const_buffer();
    bufs[1] = asio::buffer("\n", 1) + (done - line.size());
  } else {
    bufs[0] = asio::buffer(line.data(), line.size()) + done;
  }
  auto [ec, n] = co_await asio::async_write(sd_, bufs, asio::as_tuple(asio::use_awaitable));
  *progress = done + n;
  if (!ec) co_return;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec == asio::error::broken_pipe) throw detail::WriteError(ec.message(), true);
  throw detail::WriteError(ec.message(), false);
}

// ---------------------------------------------------------------- reader

namespace detail {

namespace {
std::string compact_or_null(const json::value* v) { return v ? json::serialize(*v) : std::string("null"); }
}  // namespace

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

namespace {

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
    base::async::spawn(sh->ex, refuse_request(sh, base::json::to_sorted_json(reply)), "acp refuse request");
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

}  // namespace

asio::awaitable<void> reader_loop(std::shared_ptr<ConnShared> sh, asio::posix::stream_descriptor out) {
  DoneMark done{sh->reader_done};
  std::vector<char> chunk(kReadChunk);
  std::string line;
  bool discarding = false;
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;  // dropped: no end-of-stream steps
    if (ec) {
      if (ec != asio::error::eof) VLOG_ERROR(kTarget, "reader error", log::kv("error", ec.message()));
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

namespace {

// The log's share of one agent's standard error: a flood must cost the
// operator a few lines and the agent nothing, so past the budget lines are
// only counted, and one line a window says how many were left out.
class StderrLogBudget {
 public:
  explicit StderrLogBudget(const std::string& agent) : agent_(agent), window_start_(std::chrono::steady_clock::now()) {}
  // A task that is dropped still says what it left out.
  ~StderrLogBudget() {
    try {
      report_skipped();
    } catch (...) {
    }
  }
  StderrLogBudget(const StderrLogBudget&) = delete;
  StderrLogBudget& operator=(const StderrLogBudget&) = delete;

  // Whether the next line may be logged; rolls the window over first.
  bool admit() {
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= kStderrLogWindow) {
      report_skipped();
      window_start_ = now;
      logged_ = 0;
    }
    if (logged_ < kStderrLogLines) {
      ++logged_;
      return true;
    }
    ++skipped_;
    return false;
  }

  // The count of the lines left out since the last report, if any.
  void report_skipped() {
    if (skipped_ == 0) return;
    VLOG_WARN(kTarget, "agent standard error: lines not logged over the limit", log::kv("agent", agent_),
              log::kv("skipped", skipped_), log::kv("limit_per_minute", kStderrLogLines));
    skipped_ = 0;
  }

 private:
  const std::string& agent_;
  std::chrono::steady_clock::time_point window_start_;
  std::size_t logged_ = 0;
  std::uint64_t skipped_ = 0;
};

// Cleans one line, logs it within the budget and queues it for the tail.
void take_stderr_line(std::string_view raw, const std::string& agent, StderrLogBudget& budget,
                      std::vector<std::string>& batch) {
  std::string cleaned = clean_stderr_line(lossy_utf8(raw));
  if (cleaned.empty()) return;
  if (log::enabled(log::Level::Warn, kTarget) && budget.admit()) {
    std::string shown = credential_like(cleaned) ? std::string(kWithheldNotice) : redact_opaque_runs(cleaned);
    log::emit(log::Level::Warn, kTarget, shown, {log::kv("agent", agent)});
  }
  batch.push_back(std::move(cleaned));
}

}  // namespace

asio::awaitable<void> stderr_loop(std::shared_ptr<SessionActivity> act, asio::posix::stream_descriptor err,
                                  std::string agent) {
  std::vector<char> chunk(kReadChunk);
  std::string line;
  StderrLogBudget budget(agent);
  // The lines of one read, noted together: the tail examines only the
  // newest of a burst, so a flood is drained as fast as it is written.
  std::vector<std::string> batch;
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
          take_stderr_line(line, agent, budget, batch);
          line.clear();
        }
        break;
      }
      data.remove_prefix(nl + 1);
      take_stderr_line(line, agent, budget, batch);
      line.clear();
    }
    act->note_stderr_lines(batch);
    batch.clear();
  }
  if (!line.empty()) take_stderr_line(line, agent, budget, batch);
  act->note_stderr_lines(batch);
  budget.report_skipped();
  act->signal_stderr_closed();
}

namespace {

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

void stop_group_in_background(std::shared_ptr<base::process::Child> child, Timeouts t) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  Stopper stopper;
  stopper.done = done;
  try {
    stopper.thread = std::thread([child = std::move(child), t, done] {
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

}  // namespace detail

void wait_for_stopping_agents() {
  auto& reg = detail::stopping();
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

}  // namespace velmar::core::acp
