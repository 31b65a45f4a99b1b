// The hosted product's side of pairing: a one-time code exchanged for a
// pending binding and its two keys, "who am I" for a key, and giving a
// binding up with its control key. Every answer carries
// "cache-control: no-store"; errors are {"error": code}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/http/server.hpp"
#include "gateway/src/adapters/runtime_console/context.hpp"

namespace velmar::gateway::adapters::runtime_pairing {

using base::http::ServerRequest;
using base::http::ServerResponse;
using runtime_console::ContextPtr;

// POST "/_velmar/pairing/exchange", GET "/_velmar/bindings/self", POST
// "/_velmar/bindings/self/revoke"; bodies up to 16384 bytes.
base::http::Router routes(ContextPtr context);

boost::asio::awaitable<ServerResponse> exchange(ContextPtr context, ServerRequest request);
boost::asio::awaitable<ServerResponse> binding_self(ContextPtr context, ServerRequest request);
boost::asio::awaitable<ServerResponse> revoke_self(ContextPtr context, ServerRequest request);

ServerResponse error(int status, std::string_view code);

// Control characters removed, the first 200 characters kept, then trimmed;
// nullopt when nothing is left.
std::optional<std::string> clean(const std::optional<std::string>& value);
// The team name, else the host of the backend origin, else "Tarkel".
std::string binding_label(const runtime_credentials::BindingClient& client);
// From VELMAR_ADAPTER_VERSION: "claude-code", "dever" or nullopt.
std::optional<std::string> provider();

}  // namespace velmar::gateway::adapters::runtime_pairing
