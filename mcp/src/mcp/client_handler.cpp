/*
 * Answers what an MCP server sends to this client: requests, log messages and notices that its
 * tool list changed. Requests are matched by method name, and the refused ones end in a thrown
 * RpcError. Log messages go to the program's own log as metadata, and a changed tool list drops
 * this server's entry from the shared cache. One handler serves one server, whose name is the
 * cache key.
 */
#include "mcp/src/mcp/client_handler.hpp"

#include <boost/json/array.hpp>

#include "base/log/log.hpp"
#include "mcp/src/mcp/log_detail.hpp"

#ifndef VELMAR_VERSION
// Used only when the build does not define a version; the value is sent to servers in clientInfo.
#define VELMAR_VERSION "0"
#endif

namespace velmar::mcp::mcp {

namespace bj = boost::json;
using protocol::LoggingLevel;
using protocol::RpcError;

namespace {

// Names the JSON type for the log. The default covers the three number kinds: int64, uint64 and
// double.
std::string_view json_kind(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

// The cache and the roots are shared with their other holders and are dereferenced without a
// check, so neither pointer may be null.
VelmarClientHandler::VelmarClientHandler(std::string name, std::shared_ptr<ToolsCache> tools_cache,
                                         std::shared_ptr<const std::vector<Root>> roots)
    : name_(std::move(name)), tools_cache_(std::move(tools_cache)), roots_(std::move(roots)) {}

// Declares roots as the only capability. This has to agree with handle_request, which answers
// roots/list but refuses sampling and elicitation.
bj::object VelmarClientHandler::get_info() {
  return bj::object{{"protocolVersion", protocol::kLatestProtocolVersion},
                    {"capabilities", bj::object{{"roots", bj::object{}}}},
                    {"clientInfo", bj::object{{"name", "velmar"}, {"version", VELMAR_VERSION}}}};
}

boost::asio::awaitable<bj::value> VelmarClientHandler::handle_request(std::string method, bj::value,
                                                                      protocol::PeerContext) {
  if (method == "ping") co_return bj::value(bj::object{});
  if (method == "roots/list") {
    bj::array roots;
    for (const auto& r : *roots_) roots.emplace_back(bj::object{{"uri", r.uri}, {"name", r.name}});
    co_return bj::value(bj::object{{"roots", std::move(roots)}});
  }
  // Sampling and elicitation are known methods that were not declared, so they get "invalid
  // params" with a reason instead of the "method not found" that unknown names get below.
  if (method == "sampling/createMessage") throw RpcError(RpcError::kInvalidParams, "sampling capability not declared");
  if (method == "elicitation/create") throw RpcError(RpcError::kInvalidParams, "elicitation capability not declared");
  throw RpcError(RpcError::kMethodNotFound, method);
}

void VelmarClientHandler::on_logging_message(const protocol::LoggingMessage& message,
                                             const protocol::PeerContext& peer) {
  const std::string server = peer.server_name.empty() ? std::string("<unknown>") : peer.server_name;
  // Only strings are measured, in bytes and not characters: "é" in UTF-8 counts 2. Any other kind
  // is logged with 0.
  const auto data_bytes = message.data.is_string() ? message.data.get_string().size() : 0;
  const LoggingLevel level = message.level.value_or(LoggingLevel::Info);
  // The preset Error stays for the four gravest levels, whose cases set only the text. Critical
  // and Alert thus share a log level but can still be told apart by the "level" field.
  base::log::Level event = base::log::Level::Error;
  std::string_view level_text;
  switch (level) {
    case LoggingLevel::Debug:
      event = base::log::Level::Debug;
      level_text = "debug";
      break;
    case LoggingLevel::Info:
    // Notice has no log level of its own here and is recorded as "info", in the text as well.
    case LoggingLevel::Notice:
      event = base::log::Level::Info;
      level_text = "info";
      break;
    case LoggingLevel::Warning:
      event = base::log::Level::Warn;
      level_text = "warning";
      break;
    case LoggingLevel::Error:
      level_text = "Error";
      break;
    case LoggingLevel::Critical:
      level_text = "Critical";
      break;
    case LoggingLevel::Alert:
      level_text = "Alert";
      break;
    case LoggingLevel::Emergency:
      level_text = "Emergency";
      break;
  }
  // The data itself never reaches the log: only its kind and size.
  VLOG(event, detail::kServerLogTarget, "mcp server log message", base::log::kv("server", server),
       base::log::kv("logger", message.logger.value_or("")), base::log::kv("level", level_text),
       base::log::kv("data_kind", json_kind(message.data)), base::log::kv("data_bytes", data_bytes));
}

void VelmarClientHandler::on_tool_list_changed(const protocol::PeerContext&) {
  {
    // The inner block releases the mutex before the log call, so other users of the cache do not
    // wait on logging.
    std::lock_guard lock(tools_cache_->mu);
    // Looks up the handler's own name, not the peer's. When nothing is cached under it the notice
    // changes nothing, so repeated notices do no harm.
    auto it = tools_cache_->lists.find(name_);
    if (it != tools_cache_->lists.end()) tools_cache_->lists.erase(it);
  }
  VLOG_DEBUG(detail::kCacheTarget, "tools/list_changed: invalidated tools cache", base::log::kv("server", name_));
}

}  // namespace velmar::mcp::mcp
