// The OAuth step of connecting: a stored login turned into an authorized
// HTTP dial, the per-server refresh lock shared with other processes, and
// the redirect parameters of a pasted login URL.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "base/time/sleep.hpp"
#include "mcp/src/auth/store.hpp"
#include "mcp/src/mcp/log_detail.hpp"
#include "mcp/src/mcp/runtime_state.hpp"

namespace velmar::mcp::mcp {

namespace asio = boost::asio;
using detail::kRuntimeTarget;

namespace {

// The pause between two tries for the refresh lock.
constexpr std::chrono::milliseconds kRefreshPoll{100};
// Handed to each OAuth session as its request limit; it is separate from the server's configured
// request timeout.
constexpr std::chrono::milliseconds kOAuthRequestLimit{8'000};

std::string needs_login(std::string_view name) {
  return fmt::format("mcp server {} needs oauth login — run `mcp login {}`", base::text::quoted(name), name);
}
std::string lock_unavailable(std::string_view name) {
  return fmt::format("mcp server {} oauth refresh lock unavailable; retry after fixing the lock directory",
                     base::text::quoted(name));
}
std::string lock_busy(std::string_view name) {
  return fmt::format("mcp server {} oauth refresh busy (lock contended); retry shortly", base::text::quoted(name));
}
std::string refresh_failed(std::string_view name, std::string_view why) {
  return fmt::format("mcp server {} oauth refresh failed: {} — run `mcp login {}`", base::text::quoted(name), why,
                     name);
}

// `deferred` decides the status connect sets: true for lock trouble, which leaves the server Idle,
// false for what a login has to solve, which marks it NeedsAuth.
OAuthDialError dial_error(bool deferred, std::string text) { return OAuthDialError{deferred, base::Error(std::move(text))}; }

auth::StoreOptions store_options(const McpRuntimeManager::State& st) {
  auth::StoreOptions o;
  o.lock_wait = st.options.global_lock_wait;
  o.clock = st.options.clock;
  return o;
}

bool has_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

// Polls for a server's refresh lock file until `wait` has passed. Contention gives an empty
// result, while a lock that cannot be used at all throws; callers turn the two into different
// messages. The path and the clock are references and must outlive the coroutine.
asio::awaitable<std::optional<base::fs::FileLock>> lock_tenant_refresh_until(const std::filesystem::path& auth_path,
                                                                             std::string tenant,
                                                                             std::chrono::milliseconds wait,
                                                                             const base::time::Clock& clock) {
  std::filesystem::path path;
  try {
    path = auth::lock_path_for(auth_path, "refresh." + tenant);
    // Opened once up front, so an unusable lock directory is reported at once and not taken for a
    // busy lock.
    auth::open_lock_file(path);
  } catch (const base::Error& e) {
    VLOG_WARN(kRuntimeTarget, "refresh lock unavailable; failing closed", base::log::kv("tenant", tenant),
              base::log::kv("error", e.message()));
    throw;
  }
  const auto deadline = clock.now_steady() + wait;
  for (;;) {
    std::optional<base::fs::FileLock> lock;
    try {
      lock = base::fs::FileLock::try_lock(path);
    } catch (const base::Error& e) {
      VLOG_WARN(kRuntimeTarget, "refresh lock unavailable; failing closed", base::log::kv("tenant", tenant),
                base::log::kv("error", e.message()));
      throw;
    }
    if (lock) co_return lock;
    // Checked after the try, so even a wait of zero makes one attempt. With 250 ms and quick
    // tries, attempts come at about 0, 100, 200 and 300 ms, and the last one gives up.
    if (clock.now_steady() >= deadline) {
      VLOG_ERROR(kRuntimeTarget, "timed out waiting for refresh lock; failing closed (refresh deferred)",
                 base::log::kv("tenant", tenant));
      co_return std::nullopt;
    }
    co_await base::time::sleep_for(clock, kRefreshPoll);
  }
}

asio::awaitable<std::shared_ptr<protocol::AuthorizedClient>> McpRuntimeManager::get_or_init_auth_client(
    std::string name, std::string url) const {
  auto st = state_;
  // Held from lookup to insertion, so two callers cannot build two clients, and with them two
  // sessions, for one server.
  auto guard = co_await st->auth_mu.lock();
  // The cache is keyed by name alone, so `url` matters just until a client has been stored. A
  // failure below stores nothing, and the next call starts over.
  if (auto it = st->auth_clients.find(name); it != st->auth_clients.end()) co_return it->second;
  std::shared_ptr<base::http::Client> http;
  try {
    http = st->http_client();
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("mcp server {} oauth http client build failed: {}", base::text::quoted(name), e.what()));
  }
  std::shared_ptr<protocol::OAuthSession> session;
  try {
    protocol::OAuthOptions o;
    o.http = http;
    o.clock = st->options.clock;
    o.limit = kOAuthRequestLimit;
    session = protocol::OAuthSession::create(url, std::move(o));
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("mcp server {} oauth init failed: {}", base::text::quoted(name), e.message()));
  }
  session->bind_store(std::make_shared<auth::McpCredentialStore>(auth_path_, name, store_options(*st)));
  // A refresh during the connection orders itself against other processes
  // under the same lock as the dial's.
  const auto path = auth_path_;
  const auto wait = st->options.refresh_lock_wait;
  const auto* clock = st->options.clock;
  // The captures live in the function object, not in the coroutine's frame, and are read after the
  // wait. The object must therefore outlive every call it has started.
  protocol::RefreshLock refresh_lock = [path, name, wait, clock]() -> asio::awaitable<std::shared_ptr<void>> {
    std::optional<base::fs::FileLock> lock;
    try {
      lock = co_await lock_tenant_refresh_until(path, name, wait, *clock);
    } catch (const base::Error&) {
      throw base::Error(lock_unavailable(name));
    }
    if (!lock) throw base::Error(lock_busy(name));
    // The shared pointer hides the lock's type but still destroys it properly, so the lock lasts
    // as long as the holder keeps the pointer.
    co_return std::make_shared<base::fs::FileLock>(std::move(*lock));
  };
  auto client = std::make_shared<protocol::AuthorizedClient>(http, session, std::move(refresh_lock));
  st->auth_clients.emplace(name, client);
  co_return client;
}

// Turns a stored login into dial parts. A login that is not about to expire is used without taking
// the refresh lock; an expiring one is refreshed first. Refusals leave as OAuthDialError, the type
// connect handles at this step.
asio::awaitable<HttpDialParts> McpRuntimeManager::resolve_oauth_dial(std::string name, std::string url) const {
  auto st = state_;
  auth::McpCredentialStore store(auth_path_, name, store_options(*st));
  auto login = co_await store.load();
  if (!login) throw dial_error(false, needs_login(name));
  const auto verdict = classify_stored_creds(*login, st->options.clock->now_system());
  if (!verdict.has_access_token) throw dial_error(false, needs_login(name));
  std::shared_ptr<protocol::AuthorizedClient> client;
  try {
    client = co_await get_or_init_auth_client(name, url);
  } catch (const base::Error& e) {
    throw OAuthDialError{false, e};
  }
  HttpDialParts parts{url, client};
  if (!verdict.expiring) co_return parts;
  // An expiring login without a refresh token cannot be renewed here, so the user is asked to log
  // in before any lock is taken.
  if (!verdict.has_refresh_token) throw dial_error(false, needs_login(name));
  std::optional<base::fs::FileLock> lock;
  try {
    // Stays held until this coroutine ends, so the reload and the refresh below form one step
    // towards other processes.
    lock = co_await lock_tenant_refresh_until(auth_path_, name, st->options.refresh_lock_wait, *st->options.clock);
  } catch (const base::Error&) {
    throw dial_error(true, lock_unavailable(name));
  }
  // Lock trouble says nothing about the login itself, so these two refusals are the deferred ones.
  if (!lock) throw dial_error(true, lock_busy(name));
  std::optional<std::string> failed;
  try {
    // Guards the reload against other users of the same session in this process. It is released at
    // the end of the try block, before access_token is called.
    auto held = co_await client->session()->mutex().lock();
    co_await client->session()->reload();
  } catch (const base::Error& e) {
    failed = e.message();
  }
  if (!failed) {
    try {
      // Read again under the lock: a login another process refreshed meanwhile is used as it is.
      co_await client->access_token(true);
    } catch (const base::Error& e) {
      failed = e.message();
    }
  }
  if (failed) throw dial_error(false, refresh_failed(name, *failed));
  co_return parts;
}

// Extracts the code and state from a pasted redirect URL, or throws with the reason. The scheme is
// checked first, so that a bare path or query gets its own message.
RedirectParams parse_redirect_params(std::string_view input) {
  if (!has_scheme(input)) throw base::Error("invalid redirect URL: relative URL without a base");
  auto parsed = boost::urls::parse_uri(input);
  if (!parsed) throw base::Error("invalid redirect URL: " + parsed.error().message());
  std::optional<std::string> code, state, error;
  boost::urls::encoding_opts opts;
  // Query values are decoded as form data, where a plus stands for a space: "error=access+denied"
  // reads as "access denied".
  opts.space_as_plus = true;
  // Unknown parameters are ignored, and a repeated one keeps its last value.
  for (const auto& p : parsed->params(opts)) {
    const std::string value = base::text::utf8_lossy(p.value);
    if (p.key == "code") {
      code = value;
    } else if (p.key == "state") {
      state = value;
    } else if (p.key == "error") {
      error = value;
    }
  }
  // Comes before the checks for missing values, since a refusal usually carries no code and
  // "callback missing code" would hide the real cause.
  if (error) throw base::Error("authorize endpoint returned error: " + *error);
  // Tests presence, not content: "code=" counts as given, with an empty value.
  if (!code) throw base::Error("callback missing code");
  if (!state) throw base::Error("callback missing state");
  return RedirectParams{*code, *state};
}

}  // namespace velmar::mcp::mcp
