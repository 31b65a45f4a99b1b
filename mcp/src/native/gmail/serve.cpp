#include "mcp/src/native/gmail/serve.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/http/server.hpp"
#include "base/log/log.hpp"
#include "mcp/src/auth/auth_file.hpp"
#include "mcp/src/auth/store.hpp"
#include "mcp/src/mcp/facade.hpp"
#include "mcp/src/native/gmail/log_detail.hpp"
#include "mcp/src/protocol/http_service.hpp"

namespace velmar::mcp::native::gmail {

namespace asio = boost::asio;
using detail::kTarget;

asio::awaitable<void> serve_http(std::string listen, ServeOptions options) {
  // The address is judged before the client, so a bad one is named even
  // without a client id.
  const auto address = ::velmar::mcp::mcp::require_loopback(listen);
  const auto app = OauthApp::from_env();
  auto ex = co_await asio::this_coro::executor;
  const auto auth_file = auth::auth_path(options.home);
  auto factory = [app, auth_file, endpoints = options.endpoints, ex]() -> std::shared_ptr<protocol::ServerHandler> {
    auto store = std::make_shared<auth::McpCredentialStore>(auth_file, std::string(kCredentialsKey));
    return std::make_shared<GmailNative>(app, std::move(store), endpoints, ex);
  };
  protocol::McpHttpOptions service_options;
  service_options.listen_host = address.host;
  auto service = std::make_shared<protocol::McpHttpService>(ex, std::move(factory), std::move(service_options));
  base::http::Router router;
  service->mount(router, "/mcp");
  base::http::ServerOptions server_options;
  server_options.accept_filter = protocol::accept_same_user;
  base::http::Server server(ex, std::move(router), std::move(server_options));
  std::optional<base::Error> failed;
  try {
    co_await server.bind(address);
  } catch (const std::exception& e) {
    failed = base::error_from(e).context(fmt::format("bind gmail-native listener on {}", address.to_string()));
  }
  if (failed) throw *failed;
  server.start();
  VLOG_INFO(kTarget,
            "gmail-native adapter listening (Streamable HTTP, loopback-only, no auth \u2014 host boundary is the trust "
            "boundary)",
            base::log::kv("addr", server.local_address()));
  co_await protocol::serve_until_cancelled(server);
}

}  // namespace velmar::mcp::native::gmail
