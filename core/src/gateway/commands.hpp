// The gateway's control vocabulary: the ACP cancel event and the chat
// commands "/cancel", "/reset", "/model(s)" and "/agent(s)", plus the
// fire-and-forget reply the remote client answers commands with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/src/chat/chat_adapter.hpp"
#include "core/src/gateway/connection.hpp"
#include "core/src/gateway/timings.hpp"
#include "core/src/gateway/wire.hpp"

namespace velmar::core::adapter {
class AdapterRouter;
}
namespace velmar::core::dispatch {
class Dispatcher;
}

namespace velmar::core::gateway {

// platform ":" (thread id, else channel id).
std::string conversation_key(const GatewayEvent& event);

// True when the event is the ACP cancel event ("acp", "session_cancel"): a
// detached task on `ex` then cancels the conversation's turn, retrying while
// the session is not there yet. False for every other event.
bool route_gateway_control_event(const boost::asio::any_io_executor& ex,
                                 const std::shared_ptr<const adapter::AdapterRouter>& router, const GatewayEvent& event,
                                 const GatewayTimings& timings);

// "/cancel": one cancel_session; the reply text.
boost::asio::awaitable<std::string> run_cancel_command(std::shared_ptr<const adapter::AdapterRouter> router,
                                                       std::string key);
// "/reset": drops the conversation's queue, then resets the session; the reply text.
boost::asio::awaitable<std::string> run_reset_command(std::shared_ptr<const adapter::AdapterRouter> router,
                                                      std::shared_ptr<dispatch::Dispatcher> dispatcher,
                                                      std::string platform, std::string conversation_id,
                                                      std::string key);

// The reply to a "/model" or "/agent" command; nullopt when `text` is none.
boost::asio::awaitable<std::optional<std::string>> handle_config_command(std::string text, std::string key,
                                                                         std::shared_ptr<const adapter::AdapterRouter> router);

// A plain reply (no command, no request id) on the connection's writer.
boost::asio::awaitable<void> send_fire_and_forget(WriterPtr writer, chat::ChannelRef channel, std::string text);

}  // namespace velmar::core::gateway
