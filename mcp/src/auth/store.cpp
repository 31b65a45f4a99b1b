/*
 * Loads, saves and clears one login inside the shared auth.json, with the file work done as jobs
 * on the blocking pool. Loading takes no lock and treats a file it cannot read or parse as holding
 * no login. Saving and clearing first wait for the global lock, then read, change and write the
 * whole map in a single job, so the logins of other programs that honour the lock survive.
 */
#include "mcp/src/auth/store.hpp"

#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"

namespace velmar::mcp::auth {

namespace {

std::uint64_t now_seconds(const base::time::Clock& clock) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now_system().time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// The map a writer starts from, under the global lock: empty for a missing
// file, empty after quarantining a corrupt one. An unreadable file fails.
AuthMap read_for_update(const std::filesystem::path& path, const base::time::Clock& clock, bool fail_unreadable,
                        bool& readable) {
  // Stays true only when the map really came from the file. This lets clear tell an absent or
  // rejected file from one that was read.
  readable = true;
  try {
    return read_auth_file(path);
  } catch (const AuthReadError& e) {
    switch (e.kind()) {
      case AuthReadError::Kind::Missing:
        readable = false;
        return {};
      case AuthReadError::Kind::Corrupt:
        quarantine_corrupt_auth(path, e.message(), clock);
        readable = false;
        return {};
      case AuthReadError::Kind::Unreadable:
        // Saving passes true, because writing a nearly empty map over an unreadable file would
        // lose the logins in it. Clearing passes false and then leaves the file alone.
        if (fail_unreadable) throw protocol::CredentialStoreError(e.message());
        readable = false;
        return {};
    }
  }
  return {};
}

// Keeps the stored refresh token when the new token response brings none.
void carry_refresh_token(StoredOAuthCredentials& next, const AuthMap& map, const std::string& key) {
  if (!next.token_response) return;
  // An empty refresh token counts as none, so it does not displace a stored one.
  if (next.token_response->refresh_token && !next.token_response->refresh_token->empty()) return;
  const auto it = map.find(key);
  if (it == map.end()) return;
  // Only an entry of the same form can supply the token; an older TokenStore under this key is not
  // consulted.
  const auto* old = std::get_if<StoredOAuthCredentials>(&it->second);
  if (old == nullptr || !old->token_response || !old->token_response->refresh_token) return;
  next.token_response->refresh_token = old->token_response->refresh_token;
}

}  // namespace

McpCredentialStore::McpCredentialStore(std::filesystem::path path, std::string key, StoreOptions options)
    : path_(std::move(path)), key_(std::move(key)), options_(options) {}

boost::asio::awaitable<std::optional<StoredOAuthCredentials>> McpCredentialStore::load() {
  auto path = path_;
  auto key = key_;
  // The job holds its own copies of the path and key, so it does not touch the store object from
  // the pool thread.
  auto job = [path, key]() -> std::optional<StoredOAuthCredentials> {
    try {
      auto map = read_auth_file(path);
      const auto it = map.find(key);
      if (it == map.end()) return std::nullopt;
      // An entry of another form under the key falls through to nullopt.
      if (auto* login = std::get_if<StoredOAuthCredentials>(&it->second)) return std::move(*login);
    } catch (const AuthReadError&) {
    }
    return std::nullopt;
  };
  co_return co_await base::async::run_blocking(std::move(job));
}

boost::asio::awaitable<AuthFileLock> McpCredentialStore::lock_for_update() const {
  try {
    co_return co_await lock_global(path_, options_.lock_wait);
  } catch (const base::Error& e) {
    throw protocol::CredentialStoreError(e.message());
  }
}

boost::asio::awaitable<void> McpCredentialStore::save(StoredOAuthCredentials credentials) {
  // The lock lives in the coroutine frame until the job awaited at the end has finished. Letting
  // go of it earlier would allow another process to write between this read and this write.
  auto lock = co_await lock_for_update();
  auto path = path_;
  auto key = key_;
  const auto* clock = options_.clock;
  auto job = [path, key, clock, creds = std::move(credentials)]() mutable {
    bool readable = false;
    AuthMap map = read_for_update(path, *clock, true, readable);
    // Must come before the insert, which overwrites the old entry holding the refresh token and
    // moves the new credentials away.
    carry_refresh_token(creds, map, key);
    map.insert_or_assign(key, std::move(creds));
    gc_stale_pending(map, now_seconds(*clock));
    try {
      write_auth_file(path, map);
    } catch (const base::Error& e) {
      throw protocol::CredentialStoreError(e.message());
    }
  };
  co_await base::async::run_blocking(std::move(job));
}

boost::asio::awaitable<void> McpCredentialStore::clear() {
  auto lock = co_await lock_for_update();
  auto path = path_;
  auto key = key_;
  const auto* clock = options_.clock;
  auto job = [path, key, clock] {
    bool readable = false;
    AuthMap map = read_for_update(path, *clock, false, readable);
    // When the key is not there, nothing is written and the file stays exactly as it was.
    if (!readable || map.erase(key) == 0) return;
    try {
      if (map.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      } else {
        write_auth_file(path, map);
      }
    } catch (const base::Error& e) {
      throw protocol::CredentialStoreError(e.message());
    }
  };
  co_await base::async::run_blocking(std::move(job));
}

}  // namespace velmar::mcp::auth
