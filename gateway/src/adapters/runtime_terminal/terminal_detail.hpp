// What the files of the terminals module share: the service's core, the
// input messages, the session home and the pseudo-terminal operations.
// Nothing outside the module includes it (its tests do).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/value.hpp>

#include "base/async/bounded_channel.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/watch.hpp"
#include "base/process/pty.hpp"
#include "gateway/src/adapters/runtime_terminal/terminals.hpp"

namespace velmar::gateway::adapters::runtime_terminal {

namespace detail {

// One message of a terminal's input queue: the method's kind and its params.
struct Input {
  enum class Kind { Ack, Resize, Data };
  Kind kind = Kind::Data;
  boost::json::value params;
};
using InputChannel = base::async::BoundedChannel<Input>;

// A JSON integer that is not negative; none for anything else.
inline std::optional<std::uint64_t> json_unsigned(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (const auto* u = v->if_uint64()) return *u;
  if (const auto* i = v->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

}  // namespace detail

struct Service::Core {
  Core(Settings s, Timings t, std::size_t capacity) : settings(std::move(s)), timings(t), permits(capacity) {}

  const Settings settings;
  const Timings timings;
  base::async::Semaphore permits;
  // The live terminals' input queues, which the shutdown closes.
  std::mutex mu;
  bool closed = false;
  std::uint64_t next_key = 0;
  std::map<std::uint64_t, std::shared_ptr<detail::InputChannel>> live;
  base::async::Watch<std::size_t> live_count{0};

  // A key for a new terminal, or nullopt after the shutdown.
  std::optional<std::uint64_t> enter(std::shared_ptr<detail::InputChannel> input);
  void leave(std::uint64_t key);
};

namespace detail {

// The window size of "rows" and "cols": each a JSON integer of 0 or more,
// clamped to 2..500; otherwise 24 rows, 80 columns.
base::process::WindowSize window_size(const boost::json::value& params);
// Sets the master's window size from the params (resize).
void resize(boost::asio::posix::stream_descriptor& master, const boost::json::value& params);
// Writes all of `bytes` within `limit`; throws when the write fails, times
// out or accepts no bytes ("Terminal closed"). Nothing to write is no write.
boost::asio::awaitable<void> write_input(boost::asio::posix::stream_descriptor& master, std::string_view bytes,
                                         std::chrono::milliseconds limit);

// Makes `.tarkel/session-homes` under the base and the session's home in it
// (mode 0700 each, neither a symbolic link), and the Keychains link into
// `keychain_home` when given. Blocking. Throws base::Error with the cause.
std::filesystem::path prepare_session_home(const std::filesystem::path& base_dir, std::string_view session_id,
                                           std::uint64_t epoch, const std::optional<std::string>& keychain_home);

// One started terminal: runs until an end condition, then ends its shell
// and its session, closes its queue, gives its permit back and sends the
// exit frame.
struct Running {
  std::shared_ptr<Service::Core> core;
  std::uint64_t key = 0;
  std::string id;
  base::process::PtyChild pty;
  std::shared_ptr<InputChannel> input;
  base::async::Semaphore::Guard permit;
  std::shared_ptr<FrameSink> sink;
};
boost::asio::awaitable<void> run_terminal(Running terminal);

}  // namespace detail

}  // namespace velmar::gateway::adapters::runtime_terminal
