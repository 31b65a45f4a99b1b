// The Gmail server object of one MCP session: its OAuth client, its stored
// login, the bearer token every Gmail request carries (renewed one refresh
// at a time), the Gmail REST requests of the tools, and its answers as the
// MCP server of that session.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/async/mutex.hpp"
#include "base/http/client.hpp"
#include "mcp/src/protocol/credentials.hpp"
#include "mcp/src/protocol/server.hpp"

namespace velmar::mcp::native::gmail {

struct OauthApp {
  std::string client_id;                     // never empty
  std::optional<std::string> client_secret;  // none when unset or empty

  // GMAIL_OAUTH_CLIENT_ID (required) and GMAIL_OAUTH_CLIENT_SECRET; a value
  // that is empty or not UTF-8 counts as unset. Throws base::Error.
  static OauthApp from_env();
};

// Where the server and its login send their requests: the Gmail API base
// (ending in "/gmail/v1/users/me"), Google's token and authorization
// endpoints, and extra trust anchors (empty: the system's).
struct GmailEndpoints {
  std::string api_base;
  std::string token_url;
  std::string authorize_url;
  std::string ca_file;
};
// Google's published addresses; nothing the product reads overrides them.
GmailEndpoints google_endpoints();

// Gmail answers up to this size are read; a larger one fails the call.
inline constexpr std::size_t kGmailAnswerCap = 32u << 20;

class GmailNative final : public protocol::ServerHandler {
 public:
  GmailNative(OauthApp app, std::shared_ptr<protocol::CredentialStore> store, GmailEndpoints endpoints,
              boost::asio::any_io_executor executor);

  // "vlm-gmail-native" 0.1.0, the tools capability alone, read + drafts.
  protocol::ServerInfo get_info() const override;
  // tools/list answers the six tools; tools/call is call_tool.
  boost::asio::awaitable<boost::json::value> handle_request(std::string method, boost::json::value params,
                                                            protocol::RequestContext context) override;

  // The stored access token while it has more than 60 s left, else a renewed
  // one, saved before it is returned. Throws base::Error with the texts the
  // agent sees.
  boost::asio::awaitable<std::string> access_token();

  // GET / POST of "{api_base}/{path}" with the bearer token, reduced by
  // read_api_response; a transport failure reads "gmail GET {path}: ...".
  boost::asio::awaitable<boost::json::value> api_get(std::string path);
  boost::asio::awaitable<boost::json::value> api_post(std::string path, boost::json::value body);

  // The tools/call handler: the tool result (a failure inside the tool is a
  // result with isError, its text redacted); an unknown name throws
  // protocol::RpcError -32602.
  boost::asio::awaitable<boost::json::object> call_tool(std::string name, boost::json::object arguments);

 private:
  boost::asio::awaitable<std::string> refresh_locked();
  boost::asio::awaitable<boost::json::value> run_tool(std::string name, boost::json::object arguments);
  boost::asio::awaitable<boost::json::value> create_draft(boost::json::object arguments);
  boost::asio::awaitable<boost::json::value> send(std::string method, std::string path,
                                                  std::optional<boost::json::value> body);

  OauthApp app_;
  std::shared_ptr<protocol::CredentialStore> store_;
  GmailEndpoints endpoints_;
  std::unique_ptr<base::http::Client> http_;
  base::async::AsyncMutex refresh_lock_;
};

}  // namespace velmar::mcp::native::gmail
