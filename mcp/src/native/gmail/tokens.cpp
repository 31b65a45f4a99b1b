/*
 * Converts between the loose values of a token answer and the stored credentials record.
 * build_gmail_credentials assembles the record as JSON and lets StoredOAuthCredentials::from_json
 * turn it into the typed form; the two extract functions read tokens back and throw instead of
 * returning an empty one. The functions share no state, and the overload that takes `now` makes
 * the result depend on its arguments alone.
 */
#include "mcp/src/native/gmail/tokens.hpp"

#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"

namespace velmar::mcp::native::gmail {

namespace bj = boost::json;

protocol::StoredOAuthCredentials build_gmail_credentials(std::string_view client_id, std::string_view access_token,
                                                         const std::optional<std::string>& refresh_token,
                                                         std::optional<std::uint64_t> expires_in,
                                                         const std::optional<std::string>& scope,
                                                         base::time::SystemTime now) {
  bj::object token{{"access_token", access_token}, {"token_type", "bearer"}};
  if (refresh_token && !refresh_token->empty()) token["refresh_token"] = *refresh_token;
  if (expires_in) token["expires_in"] = *expires_in;
  // Unlike the refresh token, an empty scope text is kept, and the loop below then yields one
  // empty piece for it.
  if (scope) token["scope"] = *scope;
  bj::array scopes;
  if (scope) {
    std::string_view rest = *scope;
    // Without a further space, find gives npos, substr takes the whole rest and the loop ends
    // after that piece. "a  b" gives "a", "" and "b"; a trailing space gives a final "".
    for (;;) {
      const auto space = rest.find(' ');
      scopes.emplace_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  // The clamp to 0 must come before the unsigned cast: -1 would otherwise turn into a huge time of
  // receipt.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const bj::object record{{"client_id", client_id},
                          {"token_response", std::move(token)},
                          {"granted_scopes", std::move(scopes)},
                          {"token_received_at", static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds)}};
  // Going through from_json means that a record it refuses is not returned; its error leaves with
  // the context that names this step.
  try {
    return protocol::StoredOAuthCredentials::from_json(record);
  } catch (const base::Error& e) {
    throw e.context("build gmail-native StoredCredentials");
  }
}

protocol::StoredOAuthCredentials build_gmail_credentials(std::string_view client_id, std::string_view access_token,
                                                         const std::optional<std::string>& refresh_token,
                                                         std::optional<std::uint64_t> expires_in,
                                                         const std::optional<std::string>& scope) {
  return build_gmail_credentials(client_id, access_token, refresh_token, expires_in, scope,
                                 std::chrono::system_clock::now());
}

std::string extract_access_token(const protocol::StoredOAuthCredentials& creds) {
  // The order matters: token_response is optional and must be known to be present before it is
  // dereferenced.
  if (!creds.token_response || creds.token_response->access_token.empty())
    throw base::Error("stored gmail-native credentials have no access_token");
  return creds.token_response->access_token;
}

std::string extract_refresh_token(const protocol::StoredOAuthCredentials& creds) {
  if (!creds.token_response || !creds.token_response->refresh_token || creds.token_response->refresh_token->empty())
    throw base::Error("stored gmail-native credentials have no refresh_token");
  return *creds.token_response->refresh_token;
}

std::string random_urlsafe(std::size_t n) {
  const auto bytes = base::crypto::random_bytes(n);
  // Three bytes become four characters and no padding is added, so n = 32 gives a text of 43
  // characters.
  return base::crypto::base64_encode(bytes, base::crypto::Base64Variant::UrlSafeNoPad);
}

}  // namespace velmar::mcp::native::gmail
