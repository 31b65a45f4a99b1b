#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/fs/home.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/runtime_terminal/log_detail.hpp"
#include "gateway/src/adapters/runtime_terminal/terminal_detail.hpp"

namespace velmar::gateway::adapters::runtime_terminal {

namespace asio = boost::asio;
namespace json = boost::json;
using base::log::kv;
using detail::kTarget;

namespace {

constexpr std::string_view kStart = "/start";
constexpr std::string_view kClose = "/close";
constexpr std::string_view kAck = "/ack";
constexpr std::string_view kResize = "/resize";
constexpr std::string_view kInput = "/input";

// A start that failed: the client gets "Could not start terminal", the log
// the cause.
struct StartFailure {
  std::string cause;
};

const json::value* member(const json::value& params, std::string_view key) {
  const auto* o = params.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// "homeEpoch": absent or null is 0; else an integer below 10^15.
std::optional<std::uint64_t> home_epoch(const json::value& params) {
  const auto* v = member(params, "homeEpoch");
  if (!v || v->is_null()) return 0;
  const auto n = detail::json_unsigned(v);
  if (!n || *n > kMaxHomeEpoch) return std::nullopt;
  return n;
}

json::value object_with(std::string_view key, bool value) {
  json::object o;
  o[key] = value;
  return o;
}

// Closes its terminal's input queue when it goes: the registry entry.
struct InputHandle {
  std::shared_ptr<detail::InputChannel> channel;
  InputHandle() = default;
  explicit InputHandle(std::shared_ptr<detail::InputChannel> c) : channel(std::move(c)) {}
  InputHandle(InputHandle&&) noexcept = default;
  InputHandle& operator=(InputHandle&& o) noexcept {
    if (this != &o) {
      if (channel) channel->close();
      channel = std::move(o.channel);
    }
    return *this;
  }
  ~InputHandle() {
    if (channel) channel->close();
  }
};

}  // namespace

std::optional<std::uint64_t> Service::Core::enter(std::shared_ptr<detail::InputChannel> input) {
  std::lock_guard lock(mu);
  if (closed) return std::nullopt;
  const std::uint64_t key = next_key++;
  live.emplace(key, std::move(input));
  live_count.send(live.size());
  return key;
}

void Service::Core::leave(std::uint64_t key) {
  std::lock_guard lock(mu);
  live.erase(key);
  live_count.send(live.size());
}

Service::Service(Settings settings, Timings timings, std::size_t capacity)
    : core_(std::make_shared<Core>(std::move(settings), timings, capacity)) {}

Service::~Service() = default;

bool Service::enabled() const { return core_->settings.enabled(); }
const Settings& Service::settings() const noexcept { return core_->settings; }

std::size_t Service::live_approx() const {
  std::lock_guard lock(core_->mu);
  return core_->live.size();
}

asio::awaitable<void> Service::shutdown() {
  auto core = core_;
  std::vector<std::shared_ptr<detail::InputChannel>> inputs;
  {
    std::lock_guard lock(core->mu);
    core->closed = true;
    for (const auto& [key, input] : core->live) inputs.push_back(input);
  }
  // A closed queue ends its terminal the way "/close" does.
  for (const auto& input : inputs) input->close();
  auto rx = core->live_count.subscribe();
  auto drained = [](base::async::WatchReceiver<std::size_t> r) -> asio::awaitable<void> {
    while (r.get() != 0) {
      const bool open = co_await r.changed();
      if (!open) co_return;
    }
  };
  auto wait = drained(std::move(rx));
  try {
    co_await base::async::with_timeout(std::move(wait), core->timings.shutdown);
  } catch (const base::async::TimeoutError&) {
    VLOG_WARN(kTarget, "runtime terminals still ending at shutdown", kv("live", live_approx()));
  }
}

struct Terminals::Registry {
  std::map<std::string, InputHandle, std::less<>> entries;
};

Terminals::Terminals() : registry_(std::make_unique<Registry>()) {}
Terminals::Terminals(Terminals&&) noexcept = default;
Terminals& Terminals::operator=(Terminals&&) noexcept = default;
Terminals::~Terminals() = default;

Terminals Terminals::create(std::shared_ptr<Service> service) {
  Terminals t;
  t.service_ = std::move(service);
  return t;
}

namespace {

// The start's steps after the permit: the session, the home, the shell and
// its task. A failure gives the permit back (the guard goes with it).
asio::awaitable<std::variant<std::shared_ptr<detail::InputChannel>, StartFailure>> start_terminal(
    std::shared_ptr<Service::Core> core, std::string id, json::value params, std::shared_ptr<FrameSink> sink,
    base::async::Semaphore::Guard permit) {
  const auto* session = member(params, "sessionId");
  if (!session || !session->is_string() || !valid_id(session->get_string())) {
    co_return StartFailure{"Invalid session"};
  }
  const std::string session_id(session->get_string());
  const auto epoch = home_epoch(params);
  if (!epoch) co_return StartFailure{"Invalid home epoch"};
  if (!core->settings.cwd) co_return StartFailure{"no working directory"};
  auto prepare = [base_dir = core->settings.base, session_id, e = *epoch] {
    return detail::prepare_session_home(base_dir, session_id, e, base::fs::password_db_home(::getuid()));
  };
  std::filesystem::path home;
  std::exception_ptr failure;
  try {
    home = co_await base::async::run_blocking(std::move(prepare));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return StartFailure{base::error_from(failure).one_line()};
  base::process::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-i"};
  cmd.env = session_environment(core->settings, home, session_id, *epoch);
  cmd.cwd = std::filesystem::path(*core->settings.cwd);
  auto input = std::make_shared<detail::InputChannel>(kInputQueue);
  const auto key = core->enter(input);
  if (!key) co_return StartFailure{"the broker is shutting down"};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<base::process::PtyChild> pty;
  try {
    pty.emplace(base::process::spawn_pty(strand, cmd, detail::window_size(params)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    core->leave(*key);
    co_return StartFailure{base::error_from(failure).one_line()};
  }
  detail::Running running{core, *key, std::move(id), std::move(*pty), input, std::move(permit), std::move(sink)};
  base::async::spawn(strand, detail::run_terminal(std::move(running)), "runtime terminal");
  co_return input;
}

}  // namespace

asio::awaitable<Answer> Terminals::request(std::string method, json::value params, std::shared_ptr<FrameSink> sink) {
  if (!service_ || !service_->enabled()) co_return std::string("Interactive terminal is not enabled on this runtime");
  const auto* id_value = member(params, "terminalId");
  if (!id_value || !id_value->is_string() || !valid_id(id_value->get_string())) {
    co_return std::string("Invalid terminal id");
  }
  const std::string id(id_value->get_string());
  auto& entries = registry_->entries;
  std::erase_if(entries, [](const auto& e) { return !e.second.channel || e.second.channel->is_closed(); });
  const std::string_view name = method;
  if (name.ends_with(kStart)) {
    if (entries.contains(id)) co_return std::string("Terminal already exists");
    std::variant<std::shared_ptr<detail::InputChannel>, StartFailure> started = StartFailure{"Too many terminals"};
    if (auto permit = service_->core_->permits.try_acquire()) {
      started = co_await start_terminal(service_->core_, id, std::move(params), std::move(sink), std::move(*permit));
    }
    if (auto* f = std::get_if<StartFailure>(&started)) {
      VLOG_WARN(kTarget, "runtime terminal could not start", kv("terminal", id), kv("error", f->cause));
      co_return std::string("Could not start terminal");
    }
    entries.insert_or_assign(id, InputHandle(std::move(std::get<0>(started))));
    co_return object_with("started", true);
  }
  if (name.ends_with(kClose)) {
    if (const auto it = entries.find(id); it != entries.end()) entries.erase(it);
    co_return object_with("closed", true);
  }
  const auto it = entries.find(id);
  if (it == entries.end()) co_return std::string("Terminal no longer exists");
  detail::Input in;
  if (name.ends_with(kAck)) {
    in.kind = detail::Input::Kind::Ack;
  } else if (name.ends_with(kResize)) {
    in.kind = detail::Input::Kind::Resize;
  } else if (name.ends_with(kInput)) {
    const auto* data = member(params, "data");
    if (!data || !data->is_string() || data->get_string().size() > kMaxInputBytes) {
      co_return std::string("Invalid terminal input");
    }
  }
  in.params = std::move(params);
  if (it->second.channel->try_send(std::move(in)) != base::async::TrySendResult::Sent) {
    co_return std::string("Terminal input queue is full");
  }
  co_return json::value(json::object());
}

}  // namespace velmar::gateway::adapters::runtime_terminal
