// What the Streamable HTTP transport sends its requests through: the plain
// HTTP client, or an authorized client that puts a bearer token on each.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/http/client.hpp"

namespace velmar::mcp::protocol {

class HttpSender {
 public:
  virtual ~HttpSender() = default;
  // Opens one request (see base::http::Client::open). Throws
  // base::http::TransportError, or RequestError when the request cannot be
  // authorized.
  virtual boost::asio::awaitable<std::unique_ptr<base::http::StreamedResponse>> open(base::http::Request request) = 0;
};

// Requests as they are, through `client`.
std::shared_ptr<HttpSender> plain_sender(std::shared_ptr<base::http::Client> client);

}  // namespace velmar::mcp::protocol
