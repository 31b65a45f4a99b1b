#include "mcp/src/protocol/server.hpp"

#include <mutex>

#include <boost/json/string.hpp>

#include "mcp/src/protocol/client.hpp"

namespace velmar::mcp::protocol {

namespace asio = boost::asio;
namespace bj = boost::json;

std::string_view negotiate_protocol_version(std::string_view requested) noexcept {
  if (server_supports_protocol_version(requested)) return requested;
  return kLatestProtocolVersion;
}

bool server_supports_protocol_version(std::string_view version) noexcept {
  return version == "2025-11-25" || version == "2025-06-18" || version == "2025-03-26";
}

namespace {

// Why a tools/call cannot go to the handler, if it cannot.
std::optional<std::string> call_params_refusal(const bj::value& params) {
  const auto* o = params.if_object();
  if (o == nullptr) return "tools/call params must be an object";
  const auto* name = o->if_contains("name");
  if (name == nullptr || !name->is_string()) return "tools/call requires a string \"name\"";
  const auto* args = o->if_contains("arguments");
  if (args != nullptr && !args->is_object()) return "tools/call \"arguments\" must be an object";
  return std::nullopt;
}

}  // namespace

struct ServerSession::Dispatch final : RequestHandler {
  explicit Dispatch(std::shared_ptr<ServerHandler> h) : handler(std::move(h)) {}

  asio::awaitable<bj::value> handle_request(std::string method, bj::value params, RequestContext context) override {
    if (method == "initialize") co_return initialize(params);
    if (method == "ping") co_return bj::value(bj::object{});
    if (method == "tools/call") {
      if (auto refusal = call_params_refusal(params)) throw RpcError(RpcError::kInvalidParams, *refusal);
    } else if (method != "tools/list") {
      throw RpcError(RpcError::kMethodNotFound, "Method not found");
    }
    co_return co_await handler->handle_request(std::move(method), std::move(params), std::move(context));
  }

  void handle_notification(std::string, bj::value) override {}

  bj::value initialize(const bj::value& params) {
    std::string_view requested;
    bj::value client;
    if (const auto* o = params.if_object()) {
      if (const auto* v = o->if_contains("protocolVersion"); v != nullptr && v->is_string()) requested = v->get_string();
      if (const auto* c = o->if_contains("clientInfo")) client = *c;
    }
    {
      std::lock_guard lock(mu);
      client_info = std::move(client);
    }
    const ServerInfo info = handler->get_info();
    // Keys in byte order, as the servers built on this write every object.
    bj::object result;
    result["capabilities"] = info.capabilities;
    if (info.instructions) result["instructions"] = *info.instructions;
    result["protocolVersion"] = negotiate_protocol_version(requested);
    result["serverInfo"] = bj::object{{"name", info.name}, {"version", info.version}};
    return result;
  }

  std::shared_ptr<ServerHandler> handler;
  mutable std::mutex mu;
  bj::value client_info;
};

std::shared_ptr<ServerSession> ServerSession::start(asio::any_io_executor ex, std::unique_ptr<Transport> transport,
                                                    std::shared_ptr<ServerHandler> handler) {
  std::shared_ptr<ServerSession> out(new ServerSession());
  out->dispatch_ = std::make_shared<Dispatch>(std::move(handler));
  out->session_ = Session::start(std::move(ex), std::move(transport), out->dispatch_);
  return out;
}

ServerSession::~ServerSession() {
  if (session_) session_->abort();
}

bj::value ServerSession::client_info() const {
  std::lock_guard lock(dispatch_->mu);
  return dispatch_->client_info;
}

}  // namespace velmar::mcp::protocol
