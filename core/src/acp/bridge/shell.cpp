#include "core/src/acp/bridge/shell.hpp"

#include <cstdio>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/async/runtime.hpp"
#include "base/aws/credentials.hpp"
#include "base/aws/sigv4.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/http/websocket.hpp"
#include "base/log/log.hpp"
#include "base/text/uri.hpp"
#include "base/time/clock.hpp"
#include "base/time/sleep.hpp"
#include "core/src/acp/bridge/frames.hpp"
#include "core/src/acp/bridge/json_line.hpp"
#include "core/src/acp/bridge/root_certs.hpp"
#include "core/src/acp/protocol.hpp"
#include "core/src/acp/bridge/log_detail.hpp"

namespace velmar::core::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
namespace log = base::log;
namespace http = base::http;
namespace aws = base::aws;
namespace async = base::async;

namespace {

using detail::kTarget;
constexpr std::string_view kSessionHeader = "x-amzn-bedrock-agentcore-runtime-session-id";

// The sending half of a runtime WebSocket.
class WsShellSink final : public ShellSink {
 public:
  WsShellSink(http::WsSender tx, const ShellTimeouts& t) : tx_(std::move(tx)), send_limit_(t.send), close_limit_(t.close) {}

  asio::awaitable<void> send_locked(std::string text) override {
    try {
      co_await async::with_timeout(tx_.send_binary(stdin_frame(text)), send_limit_);
    } catch (const async::TimeoutError&) {
      throw base::Error("timed out sending to the shell");
    }
  }

  asio::awaitable<bool> close() override {
    try {
      co_await async::with_timeout(tx_.close(), close_limit_);
      co_return true;
    } catch (...) {
      // The connection is gone either way once the handle lets go of it.
      co_return false;
    }
  }

 private:
  http::WsSender tx_;
  std::chrono::milliseconds send_limit_, close_limit_;
};

asio::awaitable<void> close_shell(std::shared_ptr<ShellSink> sink) {
  const bool closed = co_await sink->close();
  if (!closed) VLOG_DEBUG(kTarget, "the runtime did not confirm the close of a shell");
}

asio::awaitable<std::optional<std::string>> next_binary(http::WsReceiver rx) {
  for (;;) {
    auto m = co_await rx.receive();
    if (!m) co_return std::nullopt;
    if (m->is_text()) continue;
    co_return std::move(m->data);
  }
}

void print_stderr_chunk(const std::string& text) {
  const std::string line = "[agentcore] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool is_integer(const json::value* v, std::int64_t n) {
  if (!v) return false;
  if (v->is_int64()) return v->get_int64() == n;
  if (v->is_uint64()) return n >= 0 && v->get_uint64() == static_cast<std::uint64_t>(n);
  return false;
}

enum class Next { Text, Closed, Timeout };

// The next text of the queue before `deadline`.
asio::awaitable<Next> next_text(LineQueue& lines, std::chrono::steady_clock::time_point deadline, std::string& out) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    if (auto v = lines.try_receive()) {
      out = std::move(*v);
      co_return Next::Text;
    }
    co_return lines.is_closed() ? Next::Closed : Next::Timeout;
  }
  try {
    auto v = co_await async::with_timeout(lines.receive(), left);
    if (!v) co_return Next::Closed;
    out = std::move(*v);
    co_return Next::Text;
  } catch (const async::TimeoutError&) {
    co_return Next::Timeout;
  }
}

std::string shell_error_text(const http::WebSocketError& e, const std::string& host, std::uint16_t port) {
  using Kind = http::WebSocketError::Kind;
  const std::string& m = e.message();
  const bool tcp = e.kind() == Kind::Connect ||
                   (e.kind() == Kind::Timeout && (m.starts_with("timed out resolving") || m.starts_with("timed out connecting")));
  if (tcp) return fmt::format("TCP connect to {}:{} failed: {}", host, port, e.one_line());
  if (e.kind() == Kind::Tls || (e.kind() == Kind::Timeout && m.starts_with("timed out in the TLS"))) {
    return "TLS failed: " + e.one_line();
  }
  return "WebSocket upgrade failed: " + e.one_line();
}

}  // namespace

// ----- sink and handle -----

asio::awaitable<void> ShellSink::send(std::string text) {
  auto guard = co_await lock_.lock();
  co_await send_locked(std::move(text));
}

ShellHandle::ShellHandle(asio::any_io_executor ex, std::string runtime_session_id, std::string agent_session_id,
                         std::shared_ptr<ShellSink> sink, std::shared_ptr<LineQueue> lines)
    : ex_(std::move(ex)),
      runtime_session_id_(std::move(runtime_session_id)),
      agent_session_id_(std::move(agent_session_id)),
      sink_(std::move(sink)),
      lines_(std::move(lines)) {}

ShellHandle& ShellHandle::operator=(ShellHandle&& other) noexcept {
  if (this != &other) {
    release();
    ex_ = std::move(other.ex_);
    runtime_session_id_ = std::move(other.runtime_session_id_);
    agent_session_id_ = std::move(other.agent_session_id_);
    sink_ = std::move(other.sink_);
    lines_ = std::move(other.lines_);
  }
  return *this;
}

ShellHandle::~ShellHandle() { release(); }

void ShellHandle::release() noexcept {
  // A reader waiting for room in the queue ends now.
  if (lines_) lines_->close();
  lines_.reset();
  if (sink_) {
    try {
      // A destructor cannot wait: the close frame goes out from a task of its own.
      async::spawn(ex_, close_shell(std::move(sink_)), "agentcore shell close");
    } catch (...) {
    }
  }
  sink_.reset();
}

asio::awaitable<void> ShellHandle::close() {
  if (lines_) lines_->close();
  lines_.reset();
  auto sink = std::move(sink_);
  if (sink) co_await close_shell(std::move(sink));
}

// ----- connection parameters -----

std::string percent_encode(std::string_view text) { return base::text::uri_encode(text, false); }

std::string shell_id(std::string_view runtime_session_id) {
  const auto digest = base::crypto::sha256(runtime_session_id);
  return "vlm-" + base::crypto::hex_encode(base::crypto::ByteView(digest.data(), 8));
}

std::string default_runtime_host(std::string_view region) {
  return fmt::format("bedrock-agentcore.{}.amazonaws.com", region);
}

bool valid_server_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  std::string_view rest = host;
  if (rest.back() == '.') rest.remove_suffix(1);
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    if (rest.empty()) return false;
  }
  return true;
}

std::string launch_line(std::string_view command) {
  return fmt::format(
      "stty -echo 2>/dev/null; mkdir -p /tmp/kiro-cli && cp -n /mnt/agent/.local/share/kiro-cli/data.sqlite3 "
      "/tmp/kiro-cli/ 2>/dev/null; export XDG_DATA_HOME=/tmp; exec {}\n",
      command);
}

std::string initialize_line() {
  json::object client_info{{"name", "velmar-agentcore-bridge"}, {"version", "0.8.5"}};
  json::object params{{"capabilities", json::object()}, {"clientInfo", std::move(client_info)}, {"protocolVersion", 1}};
  json::object msg{{"id", 0}, {"jsonrpc", "2.0"}, {"method", "initialize"}, {"params", std::move(params)}};
  return json_line(msg);
}

std::string session_new_line() {
  json::object params{{"cwd", "/home/agent"}, {"mcpServers", json::array()}};
  json::object msg{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "session/new"}, {"params", std::move(params)}};
  return json_line(msg);
}

// ----- the reader task -----

asio::awaitable<void> shell_reader(MessageSource receive, std::shared_ptr<LineQueue> lines) {
  // However the task ends, the bridge learns it through the closed queue.
  struct CloseOnExit {
    LineQueue& q;
    ~CloseOnExit() { q.close(); }
  } close_on_exit{*lines};
  ShellStreamDecoder decoder;
  for (;;) {
    std::optional<std::string> message;
    try {
      message = co_await receive();
    } catch (const std::exception&) {
      co_return;
    }
    if (!message) co_return;
    auto out = decoder.feed(*message);
    if (!out.stderr_text.empty()) print_stderr_chunk(out.stderr_text);
    for (auto& object : out.objects) {
      try {
        co_await lines->send(std::move(object));
      } catch (const std::exception&) {
        co_return;  // the handle is gone
      }
    }
  }
}

// ----- opening a shell -----

RuntimeShells::RuntimeShells(asio::any_io_executor ex, ShellConfig config) : ex_(std::move(ex)), config_(std::move(config)) {}

RuntimeShells::~RuntimeShells() = default;

std::shared_ptr<asio::ssl::context> RuntimeShells::make_tls_context(const std::string& extra_ca_file) {
  ERR_clear_error();
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) throw base::Error("cannot set the minimum TLS version");
  // Only the built-in roots: never the host's trust store.
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  const std::string_view pem = root_certs_pem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) throw base::Error("cannot read the built-in root certificates");
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the bundle reads as "no start line"
  if (!extra_ca_file.empty() && SSL_CTX_load_verify_locations(native, extra_ca_file.c_str(), nullptr) != 1) {
    throw base::Error(fmt::format("cannot load the CA file {}", extra_ca_file));
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

asio::awaitable<SignedUpgrade> RuntimeShells::build_signed_request(const std::string& runtime_session_id) {
  // The credentials: the configured ones, else the default chain (built once).
  if (!config_.credentials && !chain_) {
    if (!http_) http_ = std::make_shared<http::Client>(ex_);
    aws::ChainOptions options;
    options.env = config_.env;
    chain_ = aws::default_chain(ex_, http_, std::move(options));
  }
  auto provider = config_.credentials ? config_.credentials : chain_;
  aws::Credentials creds;
  try {
    creds = co_await async::with_timeout(provider->credentials(), config_.timeouts.connect);
  } catch (const aws::NoCredentialsError&) {
    throw ShellError("No AWS credentials found");
  } catch (const async::TimeoutError&) {
    throw ShellError("Failed to get credentials: timed out");
  } catch (const std::exception& e) {
    throw ShellError("Failed to get credentials: " + base::error_from(e).one_line());
  }

  // The address: the runtime's host (bracketed when IPv6), its port when not
  // 443, and the shell's path.
  SignedUpgrade up;
  up.host = config_.endpoint.host.empty() ? default_runtime_host(config_.region) : config_.endpoint.host;
  const bool v6 = up.host.find(':') != std::string::npos;
  const std::string host_text = v6 ? "[" + up.host + "]" : up.host;
  up.host_header = config_.endpoint.port == 443 ? host_text : fmt::format("{}:{}", host_text, config_.endpoint.port);
  const std::string path_and_query = fmt::format("/runtimes/{}/ws/shells?qualifier=DEFAULT&shellId={}",
                                                 percent_encode(config_.runtime_arn), shell_id(runtime_session_id));
  up.url = "wss://" + up.host_header + path_and_query;

  // The signature, over the https form of the same address.
  std::vector<http::Header> signed_headers{{"host", up.host_header}, {std::string(kSessionHeader), runtime_session_id}};
  aws::SigningParams params;
  params.service = "bedrock-agentcore";
  params.region = config_.region;
  params.time = std::chrono::system_clock::now();
  std::vector<http::Header> signature;
  try {
    signature = aws::sign_headers("GET", "https://" + up.host_header + path_and_query, signed_headers, "", creds, params);
  } catch (const std::exception& e) {
    throw ShellError(base::error_from(e).one_line());
  }

  // The upgrade request's headers; the WebSocket client writes host and the protocol headers itself.
  up.headers.push_back({std::string(kSessionHeader), runtime_session_id});
  for (auto& h : signature) up.headers.push_back(std::move(h));
  co_return up;
}

asio::awaitable<ShellHandle> RuntimeShells::open(std::string runtime_session_id) {
  SignedUpgrade up = co_await build_signed_request(runtime_session_id);
  if (!valid_server_name(up.host)) throw ShellError(fmt::format("bad DNS: invalid DNS name {}", up.host));
  if (!tls_) {
    try {
      tls_ = make_tls_context(config_.endpoint.extra_ca_file);
    } catch (const std::exception& e) {
      throw ShellError("TLS failed: " + base::error_from(e).one_line());
    }
  }
  http::WebSocketClientOptions options;
  options.tls = tls_;
  options.connect_timeout = config_.timeouts.connect;
  options.handshake_timeout = config_.timeouts.connect;
  // No keep-alive of our own: an idle shell between turns may stay open for
  // hours, and the runtime decides when it has been idle too long.
  options.websocket.idle_timeout = std::chrono::milliseconds(0);
  http::UpgradeRequest request{up.url, up.headers};
  http::WebSocket ws;
  try {
    ws = co_await http::connect_websocket(ex_, std::move(request), std::move(options));
  } catch (const http::WebSocketError& e) {
    throw ShellError(shell_error_text(e, up.host, config_.endpoint.port));
  } catch (const std::exception& e) {
    throw ShellError("WebSocket upgrade failed: " + base::error_from(e).one_line());
  }
  VLOG_INFO(kTarget, "AgentCore shell connected", log::kv("session_id", runtime_session_id));

  auto [tx, rx] = ws.split();
  std::shared_ptr<ShellSink> sink = std::make_shared<WsShellSink>(std::move(tx), config_.timeouts);
  auto lines = std::make_shared<LineQueue>(kShellQueueCapacity);
  MessageSource source = [rx = std::move(rx)]() { return next_binary(rx); };
  async::spawn(ex_, shell_reader(std::move(source), lines), "agentcore shell reader");
  co_return co_await handshake(std::move(runtime_session_id), std::move(sink), std::move(lines));
}

asio::awaitable<ShellHandle> RuntimeShells::handshake(std::string runtime_session_id, std::shared_ptr<ShellSink> sink,
                                                      std::shared_ptr<LineQueue> lines) {
  const ShellTimeouts& t = config_.timeouts;
  // Owning everything from here on, the handle closes the connection if the
  // opening fails below.
  ShellHandle handle(ex_, runtime_session_id, "default", sink, lines);

  std::optional<std::string> failure;
  try {
    co_await sink->send(launch_line(config_.command));
  } catch (const std::exception& e) {
    failure = "failed to send launch cmd: " + base::error_from(e).one_line();
  }
  if (failure) throw ShellError(*failure);

  // Initialize, with the same id 0 each time: a late answer to an earlier
  // attempt completes a later one.
  bool initialized = false;
  for (int attempt = 0; attempt < t.initialize_attempts && !initialized; ++attempt) {
    auto guard = co_await sink->lock().lock();
    std::optional<std::string> send_error;
    try {
      co_await sink->send_locked(initialize_line());
    } catch (const std::exception& e) {
      send_error = base::error_from(e).one_line();
    }
    if (send_error) {
      if (attempt + 1 == t.initialize_attempts) throw ShellError("failed to send initialize: " + *send_error);
      co_await base::time::sleep_for(base::time::real_clock(), t.initialize_retry);
      continue;
    }
    guard.unlock();
    const auto deadline = std::chrono::steady_clock::now() + t.initialize_wait;
    for (;;) {
      std::string text;
      const Next next = co_await next_text(*lines, deadline, text);
      if (next == Next::Closed) throw ShellError("agent closed before initialize response");
      if (next == Next::Timeout) {
        VLOG_INFO(kTarget, "no initialize response, retrying...", log::kv("attempt", attempt));
        break;
      }
      auto v = parse_json(text);
      const json::object* o = v ? v->if_object() : nullptr;
      if (!o || !is_integer(o->if_contains("id"), 0) || !o->contains("result")) continue;
      VLOG_INFO(kTarget, "agent initialized", log::kv("attempt", attempt));
      initialized = true;
      break;
    }
  }
  if (!initialized) {
    throw ShellError(fmt::format("agent failed to respond to initialize after {} attempts", t.initialize_attempts));
  }

  try {
    co_await sink->send(session_new_line());
  } catch (const std::exception& e) {
    failure = base::error_from(e).one_line();
  }
  if (failure) throw ShellError(*failure);
  std::string agent_session_id = "default";
  const auto deadline = std::chrono::steady_clock::now() + t.session_new;
  for (;;) {
    std::string text;
    const Next next = co_await next_text(*lines, deadline, text);
    if (next == Next::Closed) throw ShellError("agent closed before session/new response");
    if (next == Next::Timeout) {
      VLOG_INFO(kTarget, "session/new timed out, using default session");
      break;
    }
    auto v = parse_json(text);
    const json::object* o = v ? v->if_object() : nullptr;
    if (!o || !is_integer(o->if_contains("id"), 1)) continue;
    const json::value* sid = acp::find_pointer(*v, "/result/sessionId");
    if (sid && sid->is_string()) agent_session_id = std::string(sid->get_string());
    VLOG_INFO(kTarget, "agent session created", log::kv("kiro_session_id", agent_session_id));
    break;
  }
  handle.set_agent_session_id(std::move(agent_session_id));
  co_return std::move(handle);
}

}  // namespace velmar::core::bridge
