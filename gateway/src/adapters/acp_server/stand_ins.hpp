// What the endpoint calls of runtime terminals, which this build does not
// contain yet. Each keeps the signature of the real operation and does
// nothing, so the connection already calls it at the right places.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

namespace velmar::gateway::adapters::acp_server {

class OutboundQueue;

namespace runtime_terminal {
// Whether runtime terminals are enabled: never in this build.
inline bool enabled() noexcept { return false; }
}  // namespace runtime_terminal

// One connection's terminals, by terminal id; released with the connection.
// Empty in this build.
class Terminals final {
 public:
  static Terminals create() { return Terminals(); }
  // A terminal method with its params (null when absent): its result, or
  // the text the endpoint answers with -32006. A runtime without terminals
  // refuses every one.
  std::variant<boost::json::value, std::string> request(std::string_view /*method*/, const boost::json::value& /*params*/,
                                                       const std::shared_ptr<OutboundQueue>& /*outgoing*/) {
    return std::string("Interactive terminal is not enabled on this runtime");
  }
};

}  // namespace velmar::gateway::adapters::acp_server
