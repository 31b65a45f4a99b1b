// Connecting a server: the connect lock, the breaker, the concurrency cap,
// the OAuth step, the dial and its handshake, the logging level, and the
// standard error of stdio children.
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/log/redact.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "mcp/src/mcp/client_handler.hpp"
#include "mcp/src/mcp/log_detail.hpp"
#include "mcp/src/mcp/redact.hpp"
#include "mcp/src/mcp/runtime_state.hpp"
#include "mcp/src/protocol/http_transport.hpp"
#include "mcp/src/protocol/stdio_transport.hpp"

namespace velmar::mcp::mcp {

namespace asio = boost::asio;
using detail::kRuntimeTarget;

namespace {

// One stderr line is logged up to this many bytes.
constexpr std::size_t kMaxStderrLine = 8192;

// The first `limit` bytes of `line`, cut before a character that would be split.
std::string_view cut_on_character(std::string_view line, std::size_t limit) {
  if (line.size() <= limit) return line;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back until the first
  // dropped byte starts one. With limit 4, "abcé" has 5 bytes and byte 4 is the second half of é,
  // so end moves to 3 and "abc" is returned.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return line.substr(0, end);
}

void log_stderr_line(const std::string& server, std::string_view raw) {
  // The cut comes first, so the repair and the masking work on at most kMaxStderrLine bytes
  // however long the line was.
  const std::string line = mcp::redact_secrets(base::text::utf8_lossy(cut_on_character(raw, kMaxStderrLine)));
  VLOG_WARN(kRuntimeTarget, fmt::format("mcp stderr: {}", line), base::log::kv("server", server));
}

// Logs every line of a child's standard error until end of file: long lines
// cut, bad UTF-8 replaced, secrets masked. Memory stays bounded by one cut line.
asio::awaitable<void> forward_stderr(std::string server, std::unique_ptr<protocol::PipeReader> pipe) {
  // Holds the unfinished line across reads, since one chunk may end in mid-line or carry many
  // lines. It is at most kMaxStderrLine bytes when a new piece is added, which keeps the
  // subtraction in the append below from wrapping around.
  std::string pending;
  bool skipping = false;  // the rest of an over-long line
  for (;;) {
    std::optional<std::string> chunk;
    try {
      chunk = co_await pipe->read_some();
    } catch (const base::Error& e) {
      VLOG_DEBUG(kRuntimeTarget, "mcp stderr read failed", base::log::kv("server", server),
                 base::log::kv("error", e.message()));
      break;
    }
    // An empty optional is end of file. A read error leaves the loop too, so in both cases the
    // text collected so far is still logged below.
    if (!chunk) break;
    std::string_view rest = *chunk;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view piece = rest.substr(0, nl);
      // One byte past the cut is kept, to know that a line is over-long.
      if (!skipping) pending.append(piece.substr(0, kMaxStderrLine + 1 - pending.size()));
      if (nl == std::string_view::npos) {
        // The line is logged as soon as it is known to be too long, without waiting for its
        // newline. With 8000 bytes pending and a piece of 500, 193 are added; 8193 exceeds 8192,
        // so the cut line goes out and the rest is skipped up to the next newline.
        if (!skipping && pending.size() > kMaxStderrLine) {
          log_stderr_line(server, pending);
          pending.clear();
          skipping = true;
        }
        break;
      }
      // A newline that ends a skipped line logs nothing, because the start of that line is already
      // in the log; it just switches collecting back on.
      if (!skipping) {
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        log_stderr_line(server, pending);
      }
      pending.clear();
      skipping = false;
      rest.remove_prefix(nl + 1);
    }
  }
  // A last line without a newline is logged here, unless it is the tail of an over-long one.
  if (!skipping && !pending.empty()) log_stderr_line(server, pending);
}

std::string in_quotes(std::string_view text) { return base::text::quoted(text); }

// What step 6 of connect takes from the resolved declaration.
struct ConnectPlan {
  Dial dial;
  bool needs_oauth = false;
  // Empty when no level is configured or parse_logging_level yields none; connect then sends no
  // level request.
  std::optional<protocol::LoggingLevel> level;
  std::chrono::milliseconds limit{60'000};
  // Empty means that no health check is started for the connection.
  std::optional<std::chrono::milliseconds> ping_interval;
  std::chrono::milliseconds ping_timeout{5'000};
};

std::chrono::milliseconds seconds_ms(std::uint64_t secs) {
  // The clamp comes before the multiplication, so that a huge configured number cannot overflow
  // when turned into milliseconds.
  return std::chrono::milliseconds(std::min(secs, kMaxConfigSeconds) * 1000);
}

// Copies what the dial needs out of the handle, so that connect can let go of the servers' lock
// before it waits on the network or a child process. The resolved declaration supplies the command
// or URL, the level and the request limit; the ping settings are read from the handle's own
// config.
ConnectPlan plan_for(const ServerHandle& handle, const ServerConfig& resolved) {
  ConnectPlan plan;
  if (const auto& level = resolved.log_level()) plan.level = parse_logging_level(*level);
  plan.limit = seconds_ms(resolved.request_timeout_secs());
  if (const auto* s = resolved.stdio()) {
    plan.dial.variant = Dial::Stdio{s->command, s->args, s->env};
  } else {
    const auto* h = resolved.http();
    plan.dial.variant = Dial::Http{h->url, nullptr};
    plan.needs_oauth = h->oauth.has_value();
  }
  // An interval of 0 counts as unset. This also keeps a zero period away from the ping loop, whose
  // tick arithmetic divides by it.
  if (const auto n = handle.config.ping_interval_secs(); n && *n > 0) plan.ping_interval = seconds_ms(*n);
  if (const auto t = handle.config.ping_timeout_secs()) plan.ping_timeout = seconds_ms(*t);
  return plan;
}

}  // namespace

// Builds a child's environment from four inherited names and the declared variables; other broker
// variables are not copied into this map.
EnvMap stdio_child_env(const std::map<std::string, std::string>& env, const EnvMap& broker) {
  EnvMap out;
  for (const char* name : {"HOME", "PATH", "TERM", "USER"}) {
    // A name the broker lacks, or whose value is not valid UTF-8, is left out without an error.
    auto it = broker.find(name);
    if (it != broker.end() && base::text::is_valid_utf8(it->second)) out.insert_or_assign(name, it->second);
  }
  // Declared variables go in last and so win: a broker PATH of /usr/bin with a declared PATH of
  // /opt/bin gives /opt/bin.
  for (const auto& [k, v] : env) out.insert_or_assign(k, v);
  return out;
}

// Opens the transport for either variant and performs the handshake on it. It is rvalue-qualified
// because a dial is used once. Errors leave with context that names the command or the redacted
// URL, and connect turns them into the server's Failed status.
asio::awaitable<std::shared_ptr<protocol::ClientSession>> Dial::run(std::string name, const McpRuntimeManager& manager,
                                                                    std::chrono::milliseconds limit) && {
  auto st = manager.state();
  std::unique_ptr<protocol::Transport> transport;
  std::string target;
  if (auto* s = std::get_if<Stdio>(&variant)) {
    target = s->command;
    protocol::StdioCommand cmd;
    cmd.program = s->command;
    cmd.args = s->args;
    for (auto& [k, v] : stdio_child_env(s->env, st->environment())) cmd.env.emplace_back(k, v);
    cmd.stop_grace = st->options.stdio_stop_grace;
    protocol::StdioStart started;
    try {
      started = protocol::spawn_stdio(st->options.executor, cmd);
    } catch (const base::Error& e) {
      throw e.context(fmt::format("spawn mcp child process {}", in_quotes(s->command)));
    }
    // The forwarder starts before the handshake, so what a child prints while starting, or while
    // failing to start, reaches the log. It belongs to the background set, which shutdown aborts
    // and joins.
    st->background.spawn(forward_stderr(name, std::move(started.stderr_pipe)), "mcp stderr forwarder");
    transport = std::move(started.transport);
  } else {
    auto& h = std::get<Http>(variant);
    // This masked form is for the error text; the dial itself uses h.url unchanged.
    target = base::log::redact_url(h.url);
    protocol::HttpTransportOptions o;
    o.url = h.url;
    // An authorized client is present when the OAuth step of connect put it there. The cast gives
    // both branches of the conditional the same pointer type.
    o.sender = h.auth ? std::static_pointer_cast<protocol::HttpSender>(h.auth) : protocol::plain_sender(st->http_client());
    o.clock = st->options.clock;
    transport = protocol::make_http_transport(st->options.executor, std::move(o));
  }
  auto handler = std::make_shared<VelmarClientHandler>(name, st->tools_cache, st->roots);
  try {
    co_return co_await protocol::ClientSession::connect(st->options.executor, std::move(transport), handler, limit);
  } catch (const base::Error& e) {
    throw e.context(fmt::format("mcp handshake with {}", in_quotes(target)));
  }
}

// The blocking mutex covers just the map lookup. The caller gets shared ownership of the server's
// lock and waits on it after the mutex is released.
std::shared_ptr<base::async::AsyncMutex> McpRuntimeManager::connect_lock_for(std::string_view name) const {
  std::lock_guard lock(state_->connect_mu);
  auto it = state_->connect_locks.find(name);
  if (it == state_->connect_locks.end())
    it = state_->connect_locks.emplace(std::string(name), std::make_shared<base::async::AsyncMutex>()).first;
  return it->second;
}

// Makes room for one more connected server by evicting the least recently used idle ones. The
// caller must not hold servers_lock, as this takes it for reading and take_down takes it for
// writing.
asio::awaitable<void> McpRuntimeManager::enforce_concurrency_cap(std::string_view name) const {
  auto st = state_;
  const std::uint64_t cap = st->max_concurrent_servers;
  // A cap of 0 means no limit.
  if (cap == 0) co_return;
  for (;;) {
    std::optional<std::string> victim;
    {
      auto lock = co_await st->servers_lock.read();
      std::uint64_t connected = 0;
      const ServerHandle* oldest = nullptr;
      for (const auto& [n, h] : st->servers) {
        if (h.status.kind != ServerStatus::Kind::Connected) continue;
        ++connected;
        // The server being connected and those with calls in flight are counted if connected, but
        // are not candidates for eviction.
        if (n == name || h.in_flight->load() != 0) continue;
        if (oldest == nullptr || h.last_used < oldest->last_used) oldest = &h;
      }
      // Strictly below the cap, so the new server still fits: with a cap of 10, ten connected
      // servers lead to one eviction, and the next pass counts nine and returns.
      if (connected < cap) co_return;
      if (oldest != nullptr) victim = oldest->name;
    }
    // When no connected server can be evicted the connect goes ahead anyway, so the count may
    // exceed the cap while servers are busy.
    if (!victim) co_return;
    bool evicted = false;
    try {
      // The read lock is gone by now, so the victim may have become busy or been removed.
      // take_down then returns false or throws, and the next pass counts and chooses afresh.
      evicted = co_await detail::take_down(*this, *victim, detail::TakeDown::CapEviction, st->options.clock->now_steady());
    } catch (const base::Error&) {
    }
    if (evicted) {
      VLOG_INFO(kRuntimeTarget, "evicting LRU mcp server to honor concurrency cap", base::log::kv("server", *victim));
    }
  }
}

asio::awaitable<void> McpRuntimeManager::connect(std::string_view name_view) const {
  auto st = state_;
  const std::string name(name_view);
  auto connect_lock = connect_lock_for(name);
  // Held until this coroutine ends, so connects to one server run one after another. A caller that
  // waited behind a successful connect finds the server Connected below and returns without
  // dialing.
  auto held = co_await connect_lock->lock();
  ConnectPlan plan;
  {
    auto lock = co_await st->servers_lock.write();
    auto it = st->servers.find(name);
    if (it == st->servers.end()) throw base::Error(fmt::format("no mcp server named {}", in_quotes(name)));
    auto& h = it->second;
    const BreakerDecision decision = st->breaker.check(name);
    if (decision.kind == BreakerDecision::Kind::Open) {
      throw base::Error(fmt::format("mcp server {} circuit-breaker open — retry in {}s", in_quotes(name),
                                    decision.retry_after_secs));
    }
    if (h.status.kind == ServerStatus::Kind::Connected && h.service) {
      // No dial follows for a server that is already up, so the probe the breaker allowed gets its
      // result here.
      if (decision.kind == BreakerDecision::Kind::Probe) st->breaker.record_success(name);
      h.last_used = st->options.clock->now_steady();
      co_return;
    }
    const ServerConfig resolved = h.config.resolved(name, st->environment());
    plan = plan_for(h, resolved);
    h.status = ServerStatus{ServerStatus::Kind::Connecting, {}};
  }
  // Runs after the block above has released servers_lock and before the dial, so a victim is taken
  // down before the new session opens.
  co_await enforce_concurrency_cap(name);
  if (plan.needs_oauth) {
    auto& http = std::get<Dial::Http>(plan.dial.variant);
    // The error is carried out of the handler because C++ forbids co_await inside a catch block,
    // and setting the status has to wait for the lock. The dial and level errors further down are
    // kept in variables for the same reason.
    std::optional<OAuthDialError> refused;
    try {
      HttpDialParts parts = co_await resolve_oauth_dial(name, http.url);
      http.url = std::move(parts.url);
      http.auth = std::move(parts.auth);
    } catch (const OAuthDialError& e) {
      refused = e;
    }
    if (refused) {
      auto lock = co_await st->servers_lock.write();
      auto it = st->servers.find(name);
      if (it != st->servers.end() && it->second.status.kind != ServerStatus::Kind::Connected) {
        // A deferred refusal, such as a busy refresh lock, goes back to Idle because a later try
        // may succeed without the user. Other refusals show that a login is needed.
        it->second.status = ServerStatus{refused->deferred ? ServerStatus::Kind::Idle : ServerStatus::Kind::NeedsAuth, {}};
      }
      throw refused->error;
    }
  }
  std::shared_ptr<protocol::ClientSession> session;
  std::optional<base::Error> failure;
  try {
    session = co_await std::move(plan.dial).run(name, *this, plan.limit);
  } catch (const base::Error& e) {
    failure = e;
  }
  // Asked before the map is locked again: a server that never answers holds only its own connect lock.
  if (session && plan.level) {
    std::optional<std::string> level_error;
    try {
      co_await session->set_logging_level(*plan.level, plan.limit);
    } catch (const base::Error& e) {
      level_error = e.message();
    }
    if (level_error) {
      VLOG_WARN(kRuntimeTarget, fmt::format("logging/setLevel failed: {}", *level_error), base::log::kv("server", name));
    }
  }
  auto lock = co_await st->servers_lock.write();
  // Looked up again because the lock was free during the dial: the entry may have been removed,
  // and the earlier reference must not be used.
  auto it = st->servers.find(name);
  if (it == st->servers.end()) throw base::Error(fmt::format("server {} vanished during connect", in_quotes(name)));
  auto& h = it->second;
  if (h.status.kind == ServerStatus::Kind::Connected && h.service) co_return;
  if (failure) {
    VLOG_WARN(kRuntimeTarget, fmt::format("mcp connect failed: {}", mcp::redact_secrets(failure->one_line())),
              base::log::kv("server", name));
    // The log line above carries the full error with secrets masked; the status and the caller get
    // this shorter text.
    const std::string concise = concise_error_message(*failure);
    h.status = ServerStatus{ServerStatus::Kind::Failed, concise};
    st->breaker.record_failure(name);
    throw base::Error(concise);
  }
  h.status = ServerStatus{ServerStatus::Kind::Connected, {}};
  h.last_used = st->options.clock->now_steady();
  h.service = session;
  st->breaker.record_success(name);
  // Started last, once the session is stored and the breaker has recorded the success, so the
  // health check belongs to an established connection.
  if (plan.ping_interval) spawn_ping_loop(name, session, *plan.ping_interval, plan.ping_timeout);
}

}  // namespace velmar::mcp::mcp
