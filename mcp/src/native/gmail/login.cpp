#include "mcp/src/native/gmail/serve.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/text/unicode.hpp"
#include "base/text/uri.hpp"
#include "mcp/src/auth/auth_file.hpp"
#include "mcp/src/auth/store.hpp"
#include "mcp/src/mcp/runtime.hpp"
#include "mcp/src/native/gmail/token_endpoint.hpp"
#include "mcp/src/native/gmail/tokens.hpp"

namespace velmar::mcp::native::gmail {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReadonlyScope = "https://www.googleapis.com/auth/gmail.readonly";
constexpr std::string_view kComposeScope = "https://www.googleapis.com/auth/gmail.compose";
// Where the user removes an app's access to the account.
constexpr std::string_view kAccountPermissionsPage = "https://myaccount.google.com/permissions";

// The dialogue is read by a person at once: every piece goes out whole.
void say(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view scope, std::string_view state, std::string_view challenge) {
  using base::text::uri_encode;
  return fmt::format(
      "{}?response_type=code&client_id={}&redirect_uri={}&scope={}&state={}&code_challenge={}"
      "&code_challenge_method=S256&access_type=offline&prompt=consent",
      endpoint, uri_encode(client_id, false), uri_encode(redirect_uri, false), uri_encode(scope, false),
      uri_encode(state, false), uri_encode(challenge, false));
}

std::string code_challenge(std::string_view verifier) {
  return base::crypto::base64_encode(base::crypto::sha256(verifier), base::crypto::Base64Variant::UrlSafeNoPad);
}

std::string read_redirect_line(std::FILE* in, std::size_t cap) {
  std::string line;
  for (;;) {
    const int c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in)) throw base::Error("read redirect URL", {std::strerror(errno)});
      return line;
    }
    if (c == '\n') return line;
    if (line.size() == cap) throw base::Error("read redirect URL", {"line too long"});
    line.push_back(static_cast<char>(c));
  }
}

asio::awaitable<void> login(std::string redirect_uri, LoginOptions options) {
  const auto app = OauthApp::from_env();
  const auto verifier = random_urlsafe(32);
  const auto state = random_urlsafe(16);
  const std::string scope = fmt::format("{} {}", kReadonlyScope, kComposeScope);
  const auto url =
      authorization_url(options.endpoints.authorize_url, app.client_id, redirect_uri, scope, state, code_challenge(verifier));
  say(options.out, fmt::format("Open this URL in a browser to authorize (Gmail read + drafts):\n\n    {}\n\n"
                               "After approving, the browser lands on {} (a dead page \u2014 expected).\n",
                               url, redirect_uri));
  say(options.out, "Paste the FULL redirect URL: ");

  auto read = [in = options.in] { return read_redirect_line(in, kRedirectLineCap); };
  const auto line = co_await base::async::run_blocking(std::move(read));
  const auto pasted = ::velmar::mcp::mcp::parse_redirect_params(base::text::trim(line));
  if (pasted.state != state)
    throw base::Error("state mismatch \u2014 possible CSRF or stale login attempt; retry the login");

  std::vector<std::pair<std::string_view, std::string_view>> fields{{"grant_type", "authorization_code"},
                                                                    {"code", pasted.code},
                                                                    {"redirect_uri", redirect_uri},
                                                                    {"client_id", app.client_id},
                                                                    {"code_verifier", verifier}};
  if (app.client_secret) fields.emplace_back("client_secret", *app.client_secret);
  auto ex = co_await asio::this_coro::executor;
  base::http::Client http(ex, base::http::Client::Options{.ca_file = options.endpoints.ca_file});
  static constexpr TokenRequestTexts kExchangeTexts{"token exchange", "token exchange response", "token exchange failed",
                                                    ""};
  auto form = form_body(fields);
  const auto answer = co_await post_token_form(http, options.endpoints.token_url, std::move(form), kExchangeTexts);
  const auto got = read_token_fields(answer);
  if (!got.access_token) throw base::Error("token response missing access_token");
  if (!got.refresh_token)
    say(options.err, fmt::format("\u26a0 Google returned no refresh token \u2014 headless refresh will not work. This "
                                 "usually means a prior grant exists; revoke the app at {} and log in again.\n",
                                 kAccountPermissionsPage));

  auto creds = build_gmail_credentials(app.client_id, *got.access_token, got.refresh_token, got.expires_in, got.scope);
  auth::McpCredentialStore store(auth::auth_path(options.home), std::string(kCredentialsKey));
  std::optional<base::Error> not_saved;
  try {
    co_await store.save(std::move(creds));
  } catch (const base::Error& e) {
    not_saved = base::Error("persist gmail-native credentials: " + e.one_line());
  }
  if (not_saved) throw *not_saved;
  say(options.out, fmt::format("\u25cf logged in: {} (refresh token: {})\n", kCredentialsKey,
                               got.refresh_token ? "yes" : "NO \u2014 see warning above"));
}

}  // namespace velmar::mcp::native::gmail
