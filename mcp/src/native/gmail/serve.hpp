// The two commands of the Gmail MCP server: serving it on a loopback address
// and the one-time paste-back OAuth login that stores its credentials.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp/src/native/gmail/native.hpp"

namespace velmar::mcp::native::gmail {

// The credentials key of the server and its login.
inline constexpr std::string_view kCredentialsKey = "gmail-native";

struct ServeOptions {
  // The home whose .velmar/agent/auth.json holds the login.
  std::filesystem::path home;
  GmailEndpoints endpoints = google_endpoints();
};

// Serves MCP at "/mcp" on the numeric loopback `listen` address, one
// GmailNative per MCP session, for connections of this user only, until the
// task is cancelled (the cancellation then goes on). Throws base::Error when
// it cannot start: the address, the OAuth client, the bind.
boost::asio::awaitable<void> serve_http(std::string listen, ServeOptions options);

struct LoginOptions {
  std::filesystem::path home;
  GmailEndpoints endpoints = google_endpoints();
  // Where the dialogue is read and written.
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The paste-back login: prints the authorization URL, reads the redirect
// URL the browser landed on, exchanges its code (PKCE) and saves the
// credentials under "gmail-native". Nothing is written on failure. Throws
// base::Error.
boost::asio::awaitable<void> login(std::string redirect_uri, LoginOptions options);

// The longest line the login reads.
inline constexpr std::size_t kRedirectLineCap = 64 * 1024;

// The authorization URL: `endpoint`, then response_type, client_id,
// redirect_uri, scope, state, code_challenge, code_challenge_method S256,
// access_type offline and prompt consent, each value percent-encoded.
std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view scope, std::string_view state, std::string_view challenge);
// Unpadded URL-safe base64 of SHA-256 over the verifier's characters.
std::string code_challenge(std::string_view verifier);
// One line of `in` without its line end (the end of input ends it too),
// read on the calling thread. Throws base::Error "read redirect URL" with the
// cause, "line too long" past `cap` bytes.
std::string read_redirect_line(std::FILE* in, std::size_t cap);

}  // namespace velmar::mcp::native::gmail
