// The facade's session tokens: each agent session that may use
// session-bound capabilities presents its own bearer token, which stands for
// the session id it was minted for. Tokens live in memory only, until they
// are revoked.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "mcp/src/protocol/request_head.hpp"

namespace velmar::mcp::mcp {

// What a valid token stands for. A plain value; lookups hand out copies.
struct SessionCtx {
  std::string session_id;

  friend bool operator==(const SessionCtx&, const SessionCtx&) = default;
};

// A shared handle: copies share one table. Thread-safe; the lock is a
// blocking one held for one scan, insertion or removal, never across a wait.
class SessionTokens final {
 public:
  // An empty table.
  SessionTokens();

  // A new token for the session: 32 bytes of the operating system's random
  // source as unpadded URL-safe Base64 (43 characters). Earlier tokens of the
  // session stay valid. Throws base::Error when the random source fails: no
  // token is issued without its 32 random bytes.
  std::string mint(std::string_view session_id) const;
  // The token is refused from now on; an unknown token is ignored.
  void revoke_token(std::string_view token) const;
  // The session the token was minted for. Every entry is compared in full,
  // so the time taken does not tell how much of a guess was right.
  std::optional<SessionCtx> resolve(std::string_view token) const;

 private:
  struct Table {
    mutable std::shared_mutex mu;
    std::map<std::string, SessionCtx, std::less<>> entries;
  };
  std::shared_ptr<Table> table_;
};

// The session of a facade request from its first Authorization header
// (nullopt when the request has none): exactly "Bearer " and the token, the
// value only tab and visible ASCII; anything else gives none, without a log.
std::optional<SessionCtx> session_ctx_from_authorization(std::optional<std::string_view> first_authorization,
                                                         const SessionTokens& tokens);

// The session of a facade request from the request head its transport
// attached: none without a head, else session_ctx_from_authorization of
// the head's first Authorization header.
std::optional<SessionCtx> session_ctx_from_extensions(const protocol::RequestHead* head, const SessionTokens& tokens);

}  // namespace velmar::mcp::mcp
