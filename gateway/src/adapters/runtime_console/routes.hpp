// The console API under "/_velmar/console/": its router and handlers, and
// the JSON pieces other routes share (the binding view, the deep link).
//
// Every handler answers 503 "shutting down" first once the server stops,
// then 404 "not_found" without a console context. Bodies are read as JSON
// whatever their content type; answers are compact JSON with their keys in
// ascending order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/http/server.hpp"
#include "gateway/src/adapters/runtime_console/context.hpp"

namespace velmar::gateway::adapters::runtime_console {

using base::http::ServerRequest;
using base::http::ServerResponse;

// The eight routes, a body limit of 16384 bytes each, and `no_store` over
// every answer on their paths (the server's 405 and 413 included).
base::http::Router routes(ContextPtr context);

boost::asio::awaitable<ServerResponse> state_handler(ContextPtr context, ServerRequest request);
boost::asio::awaitable<ServerResponse> setup_handler(ContextPtr context, ServerRequest request);
boost::asio::awaitable<ServerResponse> login_handler(ContextPtr context, ServerRequest request);
boost::asio::awaitable<ServerResponse> logout_handler(ContextPtr context, ServerRequest request);
boost::asio::awaitable<ServerResponse> password_handler(ContextPtr context, ServerRequest request);
boost::asio::awaitable<ServerResponse> public_url_handler(ContextPtr context, ServerRequest request);
boost::asio::awaitable<ServerResponse> pairing_code_handler(ContextPtr context, ServerRequest request);
// The binding id is the request's "id" path parameter.
boost::asio::awaitable<ServerResponse> revoke_handler(ContextPtr context, ServerRequest request);

// One binding as the state view lists it; never its key digests.
boost::json::value binding_view(const runtime_credentials::Binding& binding);

// The template with "{url}" and "{code}" percent-encoded and "{exp}" as
// whole seconds since 1970.
std::string deep_link(std::string_view url_template, std::string_view public_url, std::string_view code,
                      SystemTime expiry);

// The compact JSON answer with sorted keys.
ServerResponse json_answer(int status, const boost::json::value& value);

// The client key of the request for the attempt limiters.
std::string client_key(const ConsoleContext& context, const ServerRequest& request);

}  // namespace velmar::gateway::adapters::runtime_console
