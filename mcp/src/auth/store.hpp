// The credential store of one login in auth.json: what the OAuth support
// of the MCP library loads and saves a server's login through.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/time/clock.hpp"
#include "mcp/src/auth/auth_file.hpp"
#include "mcp/src/protocol/credentials.hpp"

namespace velmar::mcp::auth {

struct StoreOptions {
  // How long save and clear wait for the global lock.
  std::chrono::milliseconds lock_wait{20'000};
  // For the quarantine's name and the pending logins' age; it must outlive the store.
  const base::time::Clock* clock = &base::time::real_clock();
};

// Reads the file afresh on every call; keeps nothing in memory. The file
// work runs on the blocking pool, the lock wait on a timer.
class McpCredentialStore final : public protocol::CredentialStore {
 public:
  McpCredentialStore(std::filesystem::path path, std::string key, StoreOptions options = {});

  // The login under the key, or none: also for a missing, unreadable or
  // corrupt file (which stays where it is) and for entries of other forms.
  boost::asio::awaitable<std::optional<StoredOAuthCredentials>> load() override;
  // Under the global lock: reads the file (a corrupt one is quarantined, an
  // unreadable one fails the save and is left as it is), keeps a stored
  // refresh token that the new login does not replace, drops stale pending
  // logins and writes the whole map back.
  boost::asio::awaitable<void> save(StoredOAuthCredentials credentials) override;
  // Under the global lock: removes the key; the file goes with its last entry.
  boost::asio::awaitable<void> clear() override;

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::string& key() const noexcept { return key_; }

 private:
  // The global lock, as CredentialStoreError when it cannot be had.
  boost::asio::awaitable<AuthFileLock> lock_for_update() const;
  std::filesystem::path path_;
  std::string key_;
  StoreOptions options_;
};

}  // namespace velmar::mcp::auth
