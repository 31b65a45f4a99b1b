// The runtime's bindings (parties allowed on "/acp" with keys of their own),
// the deployment keys, the session-owners ledger and the revocation notices;
// binding authentication and the principals it yields.
//
// Synchronous and thread-safe: one mutex guards the bindings and every
// write of bindings.json happens under it. It is never held while the
// ledger is locked or a revocation is announced. Keys are never kept in
// clear or logged: only their SHA-256 digests are stored.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/broadcast.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/runtime_credentials/pairing.hpp"
#include "gateway/src/adapters/session_owners/session_owners.hpp"

namespace velmar::gateway::adapters::runtime_credentials {

using session_owners::FileWriter;
using session_owners::SessionOwners;

inline constexpr std::string_view kTransportKeyPrefix = "vrt_";
inline constexpr std::string_view kControlKeyPrefix = "vrc_";
inline constexpr std::string_view kLegacyControlKeyLabel = "velmar-legacy-control-key";
inline constexpr std::string_view kLegacyBindingId = "legacy";
inline constexpr std::chrono::seconds kPendingLifetime{900};
inline constexpr std::chrono::seconds kLastUseFlushInterval{300};

enum class BindingSource { Pairing, LegacyPassword };
enum class BindingState { Pending, Active };

struct BindingClient {
  std::optional<std::string> backend_origin, team_id, team_name, paired_by, runtime_record_id;
  bool operator==(const BindingClient&) const = default;
};

struct Binding {
  std::string id;
  std::string label;
  BindingSource source = BindingSource::Pairing;
  BindingState state = BindingState::Pending;
  base::time::SystemTime created_at;
  std::optional<base::time::SystemTime> activated_at;
  std::optional<base::time::SystemTime> last_used_at;
  std::string transport_key_sha256;
  std::string control_key_sha256;
  BindingClient client;
  bool operator==(const Binding&) const = default;
};

// The keys in clear: returned once, by create_pending.
struct IssuedBinding {
  std::string binding_id;
  std::string transport_key;
  std::string control_key;
  base::time::SystemTime pending_until;
};

struct Principal {
  enum class Kind { Deployment, Binding };
  Kind kind = Kind::Deployment;
  std::string binding_id;  // empty for a deployment principal
  bool control = false;

  static Principal deployment(bool control) { return Principal{Kind::Deployment, {}, control}; }
  static Principal binding(std::string id, bool control) { return Principal{Kind::Binding, std::move(id), control}; }
  // The binding that limits the caller's sessions: none for the deployment
  // keys and for the binding imported from the legacy password.
  std::optional<std::string_view> session_scope() const;
  bool operator==(const Principal&) const = default;
};

// bindings.json: the file's bytes, and its reading (throws base::Error).
std::string write_bindings(const std::vector<Binding>& bindings);
std::vector<Binding> read_bindings(std::string_view text);

// Test seams: the clock (both UTC and monotonic) and the file writes.
struct StoreOptions {
  const base::time::Clock* clock = &base::time::real_clock();
  FileWriter writer;  // empty: write_private_atomic
};

class CredentialStore final {
 public:
  using Revocations = base::async::BroadcastReceiver<std::string>;

  // Only with the console enabled: the store of the state directory, or,
  // when that fails (logged at ERROR), one in memory.
  static std::shared_ptr<CredentialStore> from_env(const std::filesystem::path& home,
                                                   const std::optional<std::string>& auth_key,
                                                   const std::optional<std::string>& control_key);
  // Removes the stale temporaries of bindings.json and instance-id first.
  // Throws base::Error.
  static std::shared_ptr<CredentialStore> open(const std::filesystem::path& dir,
                                               const std::optional<std::filesystem::path>& legacy_file,
                                               std::optional<std::string> auth_key,
                                               std::optional<std::string> control_key, StoreOptions options);
  static std::shared_ptr<CredentialStore> with_bindings(std::optional<std::filesystem::path> dir,
                                                        std::optional<std::string> auth_key,
                                                        std::optional<std::string> control_key,
                                                        std::vector<Binding> bindings, SessionOwners owners,
                                                        StoreOptions options);
  static std::shared_ptr<CredentialStore> in_memory(std::optional<std::string> auth_key,
                                                    std::optional<std::string> control_key, StoreOptions options);

  // Throws base::Error when bindings.json could not be written (nothing of
  // the new binding is kept then).
  IssuedBinding create_pending(std::string label, BindingClient client);
  std::vector<Binding> list();
  std::optional<Binding> get(std::string_view id);
  bool contains(std::string_view id) const;
  // False for an unknown id; throws base::Error when the write failed (the
  // binding is then kept everywhere).
  bool revoke(std::string_view id);

  std::optional<Principal> authenticate(std::string_view key);
  std::optional<Principal> authenticate_at(std::string_view key, base::time::SystemTime now);
  // The same for an event-loop caller: the deployment keys are answered at
  // once, the binding scan (which may write bindings.json) runs on the
  // blocking pool.
  boost::asio::awaitable<std::optional<Principal>> authenticate_async(std::string key);

  Revocations subscribe();
  // Completes when `binding_id` is revoked (a lagging receiver asks
  // contains); never without a receiver or an id, nor once the channel has
  // closed. Cancellable.
  boost::asio::awaitable<void> revoked(std::optional<Revocations>& receiver, std::optional<std::string> binding_id);

  const std::string& instance_id() const noexcept { return instance_id_; }
  SessionOwners& session_owners() noexcept { return owners_; }
  // One-time pairing codes and the exchange limiter (memory only).
  PairingCodes& pairing_codes() noexcept { return pairing_codes_; }
  // Whether the deployment keys exist (the console shows it; never the keys).
  bool has_deployment_auth_key() const noexcept { return auth_key_.has_value(); }
  bool has_deployment_control_key() const noexcept { return control_key_.has_value(); }
  const std::optional<std::filesystem::path>& dir() const noexcept { return dir_; }

  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

 private:
  struct Tag {};

 public:
  CredentialStore(Tag, std::optional<std::filesystem::path> dir, std::optional<std::string> auth_key,
                  std::optional<std::string> control_key, std::vector<Binding> bindings, SessionOwners owners,
                  StoreOptions options);

 private:
  void save_locked() const;         // throws base::Error
  void save_logged_locked();        // logs a failure
  bool prune_locked(base::time::SystemTime now);
  std::optional<Principal> deployment_principal(std::string_view key) const;

  std::optional<std::filesystem::path> dir_;
  std::optional<std::string> auth_key_;
  std::optional<std::string> control_key_;
  StoreOptions options_;
  std::string instance_id_;
  SessionOwners owners_;
  PairingCodes pairing_codes_;
  base::async::BroadcastChannel<std::string> revocations_{64};
  mutable std::mutex mu_;
  std::vector<Binding> bindings_;
  base::time::SteadyTime last_flush_;
};

}  // namespace velmar::gateway::adapters::runtime_credentials
