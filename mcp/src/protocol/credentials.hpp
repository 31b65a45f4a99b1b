// A stored OAuth login of one MCP server, its JSON form, the rule that
// judges it, and the interface of the store that keeps it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error/error.hpp"
#include "base/time/clock.hpp"

namespace velmar::mcp::protocol {

// The token endpoint's answer (RFC 6749 5.1), with the members it sent
// beyond the standard ones kept as they were.
struct StoredTokenResponse {
  std::string access_token;
  std::string token_type;  // a bearer type, in any case, is kept as "bearer"
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;  // space-separated
  boost::json::object extra;

  // Members in the order above, then the others.
  boost::json::object to_json() const;
  // Throws base::Error naming the member at fault.
  static StoredTokenResponse from_json(const boost::json::value& v);
};

struct StoredOAuthCredentials {
  std::string client_id;
  std::optional<StoredTokenResponse> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::uint64_t> token_received_at;  // Unix seconds

  // Every member, null or empty when unset, in this order.
  boost::json::object to_json() const;
  // Absent optional members read as unset; other members are ignored.
  // Throws base::Error naming the member at fault.
  static StoredOAuthCredentials from_json(const boost::json::value& v);
};

// What a stored login is good for.
struct StoredCredsClass {
  bool has_access_token = false;
  bool has_refresh_token = false;
  bool expiring = false;
  bool usable() const noexcept { return has_access_token && !expiring; }
};

// The one rule for a stored login, read from its JSON form: a token is
// expiring when it has a lifetime and a receive time, and at most 60 s of
// the lifetime are left at `now`.
StoredCredsClass classify_stored_creds(const StoredOAuthCredentials& creds, base::time::SystemTime now);
StoredCredsClass classify_stored_creds(const StoredOAuthCredentials& creds);

// A failure of a credential store, shown as "Internal error: {message}".
class CredentialStoreError : public base::Error {
 public:
  explicit CredentialStoreError(const std::string& message) : base::Error("Internal error: " + message) {}
};

// Where the OAuth support keeps one server's login. Shared by the tasks of
// one session; safe from several at once.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The login, or none (also when it cannot be read).
  virtual boost::asio::awaitable<std::optional<StoredOAuthCredentials>> load() = 0;
  // Throws CredentialStoreError.
  virtual boost::asio::awaitable<void> save(StoredOAuthCredentials credentials) = 0;
  // Throws CredentialStoreError.
  virtual boost::asio::awaitable<void> clear() = 0;
};

}  // namespace velmar::mcp::protocol
