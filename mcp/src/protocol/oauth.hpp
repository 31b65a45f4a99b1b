// The OAuth support of the MCP client: one server's OAuth state (its
// authorization server found by discovery, the client id of its stored
// login, the store), the refresh-token grant, and the HTTP sender that puts
// the current access token on every request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/time/clock.hpp"
#include "mcp/src/protocol/credentials.hpp"
#include "mcp/src/protocol/http_sender.hpp"

namespace velmar::mcp::protocol {

struct AuthorizationServerMetadata {
  std::string issuer;
  std::string token_endpoint;
};

struct OAuthOptions {
  // For discovery and token requests.
  std::shared_ptr<base::http::Client> http;
  const base::time::Clock* clock = &base::time::real_clock();
  // Each discovery and token request, whole; answers are capped at 1 MiB.
  std::chrono::milliseconds limit{8'000};
};

// Throws base::Error "insecure endpoint {url}: https is required" unless
// `url` is https, or http to a loopback host.
void require_secure_endpoint(std::string_view url);

class OAuthSession final {
 public:
  // Throws base::Error when `server_url` is not an absolute http(s) URL.
  static std::shared_ptr<OAuthSession> create(std::string server_url, OAuthOptions options);
  ~OAuthSession();
  OAuthSession(const OAuthSession&) = delete;
  OAuthSession& operator=(const OAuthSession&) = delete;

  // Before the session is shared: where the login is loaded and saved.
  void bind_store(std::shared_ptr<CredentialStore> store);
  CredentialStore& store() const;

  // Held around reload() and refresh().
  base::async::AsyncMutex& mutex() noexcept;
  // Reads the stored login; when it holds a token, discovers the
  // authorization server if not yet known and adopts the login's client id.
  // Whether a login was found. Throws base::Error.
  boost::asio::awaitable<bool> reload();
  // The refresh grant for `login`: the new token response is saved through
  // the store (with `token_received_at` now) and its access token returned.
  // Throws base::Error.
  boost::asio::awaitable<std::string> refresh(StoredOAuthCredentials login);

  const std::string& server_url() const noexcept;
  const base::time::Clock& clock() const noexcept;
  std::optional<AuthorizationServerMetadata> metadata() const;
  std::optional<std::string> client_id() const;

  struct State;

 private:
  explicit OAuthSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Takes the refresh lock that orders this login's refreshes against every
// other process sharing the store; the lock is held while the returned
// handle lives. Throws base::Error with the text the request then fails with.
using RefreshLock = std::function<boost::asio::awaitable<std::shared_ptr<void>>()>;

// What the transport of an OAuth server sends through. Copies share the
// session; each request keeps its own time limit.
class AuthorizedClient final : public HttpSender {
 public:
  AuthorizedClient(std::shared_ptr<base::http::Client> http, std::shared_ptr<OAuthSession> session,
                   RefreshLock refresh_lock);

  // Adds "Authorization: Bearer {token}". A token that cannot be had fails
  // the request as a transport failure with its text.
  boost::asio::awaitable<std::unique_ptr<base::http::StreamedResponse>> open(base::http::Request request) override;

  // The access token of the stored login, refreshed when it is expiring:
  // under the refresh lock (taken here unless the caller already holds it),
  // with the login read again there, so one refreshed by another process is
  // used as it is. Throws base::Error.
  boost::asio::awaitable<std::string> access_token(bool caller_holds_refresh_lock);

  const std::shared_ptr<OAuthSession>& session() const noexcept { return session_; }

 private:
  std::shared_ptr<base::http::Client> http_;
  std::shared_ptr<OAuthSession> session_;
  RefreshLock refresh_lock_;
};

}  // namespace velmar::mcp::protocol
