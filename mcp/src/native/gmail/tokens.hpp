// The Gmail server's stored login: the record it writes after a login or a
// refresh, the tokens read back from it, and the random texts of the login.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/clock.hpp"
#include "mcp/src/protocol/credentials.hpp"

namespace velmar::mcp::native::gmail {

// The record of a fresh token: token_type "bearer", refresh_token only when
// non-empty, granted_scopes `scope` split at every space (empty pieces kept;
// none without a scope), token_received_at `now` in whole seconds (0 before
// the epoch). Throws base::Error "build gmail-native StoredCredentials: ...".
protocol::StoredOAuthCredentials build_gmail_credentials(std::string_view client_id, std::string_view access_token,
                                                         const std::optional<std::string>& refresh_token,
                                                         std::optional<std::uint64_t> expires_in,
                                                         const std::optional<std::string>& scope,
                                                         base::time::SystemTime now);
// The same at the system clock's now.
protocol::StoredOAuthCredentials build_gmail_credentials(std::string_view client_id, std::string_view access_token,
                                                         const std::optional<std::string>& refresh_token,
                                                         std::optional<std::uint64_t> expires_in,
                                                         const std::optional<std::string>& scope);

// The stored non-empty token; throws base::Error "stored gmail-native
// credentials have no access_token" (refresh_token).
std::string extract_access_token(const protocol::StoredOAuthCredentials& creds);
std::string extract_refresh_token(const protocol::StoredOAuthCredentials& creds);

// Unpadded URL-safe base64 of `n` random bytes of the system's source.
std::string random_urlsafe(std::size_t n);

}  // namespace velmar::mcp::native::gmail
