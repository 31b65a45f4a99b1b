#include "gateway/src/adapters/runtime_login/signin.hpp"

#include <csignal>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "base/async/bounded_channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/async/unbounded_queue.hpp"
#include "base/log/log.hpp"
#include "base/process/child.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "core/src/acp/protocol.hpp"
#include "gateway/src/adapters/runtime_login/log_detail.hpp"
#include "base/json/write.hpp"

namespace velmar::gateway::adapters::runtime_login {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::experimental::awaitable_operators::operator||;
using base::log::kv;
using detail::kTarget;

constexpr std::size_t kInputQueue = 4;
constexpr std::size_t kMaxInput = 4096;
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kMaxPending = 131072;
constexpr std::chrono::seconds kRelayGrace{5};

class QueueSink final : public FrameSink {
 public:
  QueueSink(std::shared_ptr<base::async::UnboundedQueue<std::string>> q, bool close_at_end)
      : q_(std::move(q)), close_(close_at_end) {}
  void push(std::string text) override { q_->send(std::move(text)); }
  void close() override {
    if (close_) q_->close();
  }

 private:
  std::shared_ptr<base::async::UnboundedQueue<std::string>> q_;
  bool close_;
};

const LoginError& not_running() {
  static const LoginError e{kNotRunning, "No runtime sign-in with this attemptId is running"};
  return e;
}

// Reads the command's output and relays each JSON object line; `done`
// gets whether relaying ended without failure.
asio::awaitable<void> frame_relay(asio::posix::stream_descriptor out, std::string attempt,
                                  std::shared_ptr<FrameSink> sink, std::shared_ptr<base::async::Oneshot<bool>> done) {
  std::string pending;
  std::array<char, kReadChunk> buf{};
  bool ok = true;
  for (bool reading = true; reading;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ok = ec == asio::error::eof;
      break;
    }
    pending.append(buf.data(), n);
    if (pending.size() > kMaxPending) {
      ok = false;
      break;
    }
    std::size_t start = 0;
    for (std::size_t nl; reading && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(pending.data() + start, nl - start);
      if (!base::text::is_valid_utf8(line)) {
        ok = reading = false;
        break;
      }
      if (base::text::trim(line).empty()) continue;
      json::error_code jec;
      json::parse_options po;
      po.max_depth = 128;
      auto v = json::parse(json::string_view(line.data(), line.size()), jec, {}, po);
      const json::object* frame = jec ? nullptr : v.if_object();
      const json::value* type = frame ? frame->if_contains("type") : nullptr;
      if (!frame || (type && type->is_string() && type->get_string() == "exited")) {
        ok = reading = false;
        break;
      }
      sink->push(frame_notification(attempt, v));
    }
    if (!reading) break;
    pending.erase(0, start);
  }
  done->send(ok);
}

asio::awaitable<void> input_writer(asio::posix::stream_descriptor in,
                                   std::shared_ptr<base::async::BoundedChannel<std::string>> lines) {
  for (;;) {
    auto line = co_await lines->receive();
    if (!line) break;
    auto [ec, n] = co_await asio::async_write(in, asio::buffer(*line), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
  }
  // Later sends are refused: a writer that ended cannot deliver them.
  lines->close();
  boost::system::error_code ignored;
  in.close(ignored);
}

}  // namespace

struct SignIns::Slot {
  struct Running {
    std::string attempt_id;
    std::string connection_id;
    std::shared_ptr<base::process::Child> child;
    std::shared_ptr<base::async::BoundedChannel<std::string>> input;
    std::shared_ptr<base::async::Oneshot<bool>> stop;
  };
  std::mutex mu;
  std::optional<Running> running;

  // Kills the group, tells the supervisor, and closes the input, which ends
  // the writer once the queue is drained.
  static void stop(Running& r) {
    kill_group(r.child);
    r.stop->send(true);
    r.input->close();
  }

  void release(std::string_view attempt_id) {
    std::optional<Running> gone;
    {
      std::lock_guard lock(mu);
      if (!running || running->attempt_id != attempt_id) return;
      gone = std::move(running);
      running.reset();
    }
    gone->input->close();
  }
};

namespace {

asio::awaitable<void> supervise(std::shared_ptr<SignIns::Slot> slot, std::shared_ptr<base::process::Child> child,
                                std::string attempt, std::shared_ptr<FrameSink> sink, SignInHook hook,
                                std::shared_ptr<base::async::Oneshot<bool>> stop,
                                asio::posix::stream_descriptor out) {
  auto ex = co_await asio::this_coro::executor;
  auto relay_done = std::make_shared<base::async::Oneshot<bool>>();
  base::async::TaskSet relay(ex);
  relay.spawn(frame_relay(std::move(out), attempt, sink, relay_done), "runtime sign-in relay");

  enum class End { Exited, WaitFailed, Stopped };
  End end = End::Stopped;
  base::process::ExitStatus status;
  std::string wait_error;
  try {
    auto first = co_await (child->wait() || stop->receive());
    if (first.index() == 0) {
      end = End::Exited;
      status = std::get<0>(first);
    }
  } catch (const std::exception& e) {
    end = End::WaitFailed;
    wait_error = e.what();
  }

  slot->release(attempt);
  // Whatever the command left running in its group goes with it.
  kill_group(child);

  int exit_code = -1;
  if (end == End::Exited) {
    std::optional<bool> relayed;
    try {
      relayed = co_await base::async::with_timeout(relay_done->receive(), kRelayGrace);
    } catch (const base::async::TimeoutError&) {
    }
    if (relayed && *relayed && status.code()) exit_code = *status.code();
    if (!relayed) relay.abort();
  } else if (end == End::WaitFailed) {
    VLOG_WARN(kTarget, "runtime login command did not report an exit status", kv("error", wait_error));
    relay.abort();
  } else {
    child->signal(SIGKILL);
    try {
      co_await base::async::with_timeout(child->wait(), std::chrono::seconds(5));
    } catch (const std::exception&) {
    }
    relay.abort();
  }
  VLOG_INFO(kTarget, "runtime sign-in finished", kv("attempt", attempt), kv("exit_code", exit_code));
  if (exit_code == 0 && hook) hook();
  json::object last;
  last["exitCode"] = exit_code;
  last["type"] = "exited";
  sink->push(frame_notification(attempt, last));
  sink->close();
}

}  // namespace

std::shared_ptr<FrameSink> queue_sink(std::shared_ptr<base::async::UnboundedQueue<std::string>> queue,
                                      bool close_at_end) {
  return std::make_shared<QueueSink>(std::move(queue), close_at_end);
}

std::string frame_notification(std::string_view attempt_id, const json::value& frame) {
  return core::acp::sorted_notification("_velmar/runtime/login/frame", {{"attemptId", attempt_id}, {"frame", frame}});
}

void kill_group(const std::shared_ptr<base::process::Child>& child) {
  if (child) child->signal_group(SIGKILL);
}

SignIns& SignIns::process() {
  static SignIns* slot = new SignIns();  // never destroyed: tasks may still hold it at exit
  return *slot;
}

SignIns::SignIns() : slot_(std::make_shared<Slot>()) {}

SignIns::~SignIns() { cancel(std::nullopt); }

std::optional<LoginError> SignIns::start(const asio::any_io_executor& executor, const LoginCommand& command,
                                         std::string attempt_id, std::string owner, std::shared_ptr<FrameSink> sink,
                                         SignInHook hook) {
  base::process::Command cmd;
  cmd.program = command.program;
  cmd.args = command.args;
  cmd.env = own_environment();
  cmd.in = base::process::Stdio::Pipe;
  cmd.out = base::process::Stdio::Pipe;
  cmd.err = base::process::Stdio::Null;

  std::shared_ptr<base::process::Child> child;
  std::optional<asio::posix::stream_descriptor> in, out;
  auto input = std::make_shared<base::async::BoundedChannel<std::string>>(kInputQueue);
  auto stop = std::make_shared<base::async::Oneshot<bool>>();
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->running) {
      VLOG_INFO(kTarget, "runtime sign-in superseded", kv("attempt", slot_->running->attempt_id));
      Slot::stop(*slot_->running);
      slot_->running.reset();
    }
    try {
      child = std::make_shared<base::process::Child>(base::process::Child::spawn(executor, cmd));
    } catch (const std::exception& e) {
      VLOG_WARN(kTarget, "runtime login command could not start", kv("error", std::string(e.what())));
      if (sink) sink->close();
      return LoginError{kCannotServe, "Runtime login command could not start"};
    }
    in = child->take_stdin();
    out = child->take_stdout();
    slot_->running = Slot::Running{attempt_id, std::move(owner), child, input, stop};
  }
  VLOG_INFO(kTarget, "runtime sign-in started", kv("attempt", attempt_id));
  base::async::spawn(executor, input_writer(std::move(*in), input), "runtime sign-in input");
  base::async::spawn(executor,
                     supervise(slot_, std::move(child), std::move(attempt_id), std::move(sink), std::move(hook),
                               std::move(stop), std::move(*out)),
                     "runtime sign-in");
  return std::nullopt;
}

std::optional<LoginError> SignIns::send_input(std::string_view attempt_id, std::string_view text) {
  if (text.empty() || text.size() > kMaxInput || text.find_first_of("\r\n") != std::string_view::npos) {
    return LoginError{kInvalidParams, "Invalid input"};
  }
  std::lock_guard lock(slot_->mu);
  if (!slot_->running || slot_->running->attempt_id != attempt_id) return not_running();
  std::string line(text);
  line.push_back('\n');
  switch (slot_->running->input->try_send(std::move(line))) {
    case base::async::TrySendResult::Sent:
      return std::nullopt;
    case base::async::TrySendResult::Closed:
      return not_running();
    case base::async::TrySendResult::Full:
      break;
  }
  return LoginError{kCannotServe, "The sign-in command is not reading its input"};
}

bool SignIns::cancel(std::optional<std::string_view> attempt_id) {
  std::optional<Slot::Running> taken;
  {
    std::lock_guard lock(slot_->mu);
    if (!slot_->running) return false;
    if (attempt_id && slot_->running->attempt_id != *attempt_id) return false;
    taken = std::move(slot_->running);
    slot_->running.reset();
  }
  Slot::stop(*taken);
  return true;
}

void SignIns::cancel_for_connection(std::string_view owner) {
  std::optional<Slot::Running> taken;
  {
    std::lock_guard lock(slot_->mu);
    if (!slot_->running || slot_->running->connection_id != owner) return;
    taken = std::move(slot_->running);
    slot_->running.reset();
  }
  Slot::stop(*taken);
}

void SignIns::release(std::string_view attempt_id) { slot_->release(attempt_id); }

std::optional<std::string> SignIns::running() const {
  std::lock_guard lock(slot_->mu);
  if (!slot_->running) return std::nullopt;
  return slot_->running->attempt_id;
}

std::optional<LoginError> start(const asio::any_io_executor& executor, const LoginCommand& command,
                                std::string attempt_id, std::string owner, std::shared_ptr<FrameSink> sink,
                                SignInHook hook) {
  return SignIns::process().start(executor, command, std::move(attempt_id), std::move(owner), std::move(sink),
                                  std::move(hook));
}
std::optional<LoginError> send_input(std::string_view attempt_id, std::string_view text) {
  return SignIns::process().send_input(attempt_id, text);
}
bool cancel(std::optional<std::string_view> attempt_id) { return SignIns::process().cancel(attempt_id); }
void cancel_for_connection(std::string_view owner) { SignIns::process().cancel_for_connection(owner); }
void release(std::string_view attempt_id) { SignIns::process().release(attempt_id); }

}  // namespace velmar::gateway::adapters::runtime_login
