// One interactive shell on the remote AgentCore runtime: the signed
// WebSocket, the launch of the ACP agent inside it, its initialize and
// session/new exchanges, and the handle through which the bridge then sends
// lines into the shell and takes the agent's JSON output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/bounded_channel.hpp"
#include "base/async/mutex.hpp"
#include "base/aws/config.hpp"
#include "base/error/error.hpp"
#include "base/http/client.hpp"

namespace velmar::base::aws {
class CredentialsProvider;
}
namespace boost::asio::ssl {
class context;
}

namespace velmar::core::bridge {

// A shell could not be opened; the message is the whole text the client sees
// after "shell init failed: " or "reconnect failed: ".
class ShellError : public base::Error {
 public:
  explicit ShellError(std::string message) : base::Error(std::move(message)) {}
};

// Every limit of the shell connection; tests shorten them.
struct ShellTimeouts {
  std::chrono::milliseconds connect{30'000};  // credentials, then connect + TLS + upgrade, each
  std::chrono::milliseconds send{30'000};     // one frame into the shell
  int initialize_attempts = 5;
  std::chrono::milliseconds initialize_wait{10'000};   // per attempt
  std::chrono::milliseconds initialize_retry{2'000};   // after a failed send
  std::chrono::milliseconds session_new{120'000};
  std::chrono::milliseconds close{2'000};  // waiting for the runtime's close frame
};

// Texts from the shell reader; when full the reader stops reading the
// socket until the bridge takes some, so nothing is dropped.
inline constexpr std::size_t kShellQueueCapacity = 10'000;
using LineQueue = base::async::BoundedChannel<std::string>;

// The sending side of a shell. Frames are sent one at a time under `lock`.
class ShellSink {
 public:
  virtual ~ShellSink() = default;
  base::async::AsyncMutex& lock() noexcept { return lock_; }
  // Sends one stdin frame; the caller holds lock().
  virtual boost::asio::awaitable<void> send_locked(std::string text) = 0;
  // Takes the lock, then sends.
  boost::asio::awaitable<void> send(std::string text);
  // Ends the connection (a close frame for a WebSocket); true when the peer
  // confirmed it, so the reader ends by itself. Never throws.
  virtual boost::asio::awaitable<bool> close() = 0;

 private:
  base::async::AsyncMutex lock_;
};

// An open shell. Dropping it closes the runtime connection, which ends its
// reader task, so a remote agent never outlives the session that used it.
// The reader is never cancelled from outside: it ends with the connection,
// or at its next line once the handle is gone.
class ShellHandle {
 public:
  ShellHandle() = default;
  ShellHandle(boost::asio::any_io_executor ex, std::string runtime_session_id, std::string agent_session_id,
              std::shared_ptr<ShellSink> sink, std::shared_ptr<LineQueue> lines);
  ShellHandle(ShellHandle&&) noexcept = default;
  ShellHandle& operator=(ShellHandle&& other) noexcept;
  ~ShellHandle();

  const std::string& runtime_session_id() const noexcept { return runtime_session_id_; }
  const std::string& agent_session_id() const noexcept { return agent_session_id_; }
  const std::shared_ptr<ShellSink>& sink() const noexcept { return sink_; }
  const std::shared_ptr<LineQueue>& lines() const noexcept { return lines_; }
  void set_agent_session_id(std::string id) { agent_session_id_ = std::move(id); }

  // Closes now and waits (bounded by the sink) for the close to finish; the
  // handle is empty afterwards.
  boost::asio::awaitable<void> close();

 private:
  void release() noexcept;

  boost::asio::any_io_executor ex_;
  std::string runtime_session_id_, agent_session_id_;
  std::shared_ptr<ShellSink> sink_;
  std::shared_ptr<LineQueue> lines_;
};

// Opens a shell for a runtime session id; throws ShellError.
using ShellOpener = std::function<boost::asio::awaitable<ShellHandle>(std::string runtime_session_id)>;

// ----- the connection parameters -----

// Keeps A-Z a-z 0-9 - . _ ~; every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// "vlm-" + the first 8 bytes of SHA-256(runtime session id) in lower-case hex.
std::string shell_id(std::string_view runtime_session_id);
// The data-plane host of a region.
std::string default_runtime_host(std::string_view region);
// A host the TLS layer can name: a DNS name or an IP literal.
bool valid_server_name(std::string_view host);

// The launch line typed into a fresh shell.
std::string launch_line(std::string_view command);
// The two handshake lines (id 0 and id 1), "\n" included.
std::string initialize_line();
std::string session_new_line();

// Where the runtime is reached. Only tests change the host, port and trust.
struct RuntimeEndpoint {
  std::string host;          // empty: default_runtime_host(region)
  std::uint16_t port = 443;
  std::string extra_ca_file;  // test seam: a loopback CA trusted besides the built-in roots
};

// The signed upgrade request (`build_signed_request`).
struct SignedUpgrade {
  std::string host;         // as connected to
  std::string host_header;  // host, plus ":port" when the port is not 443
  std::string url;          // wss://...
  std::vector<base::http::Header> headers;  // in order
};

struct ShellConfig {
  std::string runtime_arn;
  std::string region;
  std::string command;
  RuntimeEndpoint endpoint;
  ShellTimeouts timeouts;
  // The credential chain's environment.
  base::aws::EnvLookup env = base::aws::process_env();
  // Test seam: fixed credentials instead of the chain.
  std::shared_ptr<base::aws::CredentialsProvider> credentials;
};

// The AgentCore shell connection of one bridge: it holds the credential chain
// and the TLS context across the shells it opens.
class RuntimeShells {
 public:
  RuntimeShells(boost::asio::any_io_executor ex, ShellConfig config);
  ~RuntimeShells();

  // `Bridge::open_shell`. Throws ShellError.
  boost::asio::awaitable<ShellHandle> open(std::string runtime_session_id);

  // Credentials, signature and the upgrade request (steps 1 to 4).
  boost::asio::awaitable<SignedUpgrade> build_signed_request(const std::string& runtime_session_id);

  // The TLS context trusting only the built-in roots (plus the test CA).
  static std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::string& extra_ca_file);

 private:
  boost::asio::awaitable<ShellHandle> handshake(std::string runtime_session_id, std::shared_ptr<ShellSink> sink,
                                                std::shared_ptr<LineQueue> lines);

  boost::asio::any_io_executor ex_;
  ShellConfig config_;
  std::shared_ptr<base::http::Client> http_;
  std::shared_ptr<base::aws::CredentialsProvider> chain_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

// The shell reader task: turns the receiving half's stdout frames into JSON
// texts on `lines`, prints stderr chunks, and closes `lines` when it ends.
// `receive` yields the next binary message, or nullopt at the end.
using MessageSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
boost::asio::awaitable<void> shell_reader(MessageSource receive, std::shared_ptr<LineQueue> lines);

}  // namespace velmar::core::bridge
