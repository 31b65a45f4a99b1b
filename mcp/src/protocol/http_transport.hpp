// The Streamable HTTP client transport: every message a POST, answers as a
// JSON body or an event stream, the server's own stream on a standing GET,
// resumption of a cut answer stream, and DELETE at the end.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/time/clock.hpp"
#include "mcp/src/protocol/http_sender.hpp"
#include "mcp/src/protocol/transport.hpp"

namespace velmar::mcp::protocol {

struct HttpTransportOptions {
  std::string url;
  std::shared_ptr<HttpSender> sender;
  // Waits between reopened streams sleep on it; it must outlive the transport.
  const base::time::Clock* clock = &base::time::real_clock();
  // The standing GET is cut after this and reopened.
  std::chrono::milliseconds standing_stream_limit{300'000};
  std::chrono::milliseconds delete_limit{2'000};
};

std::unique_ptr<Transport> make_http_transport(boost::asio::any_io_executor ex, HttpTransportOptions options);

// The scope of a Bearer challenge that says error="insufficient_scope":
// nullopt when the challenge is not one, an empty optional inside when it
// names no scope.
std::optional<std::optional<std::string>> insufficient_scope_challenge(std::string_view www_authenticate);

}  // namespace velmar::mcp::protocol
