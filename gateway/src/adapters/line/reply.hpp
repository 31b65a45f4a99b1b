// A reply to a LINE chat: through the Reply API with the token cached for
// the event it answers while that token is young enough, else through the
// Push API. After an answer that may have delivered the message anyway it
// does not push, since a second send could show the user a duplicate.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/log/redact.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::base::http {
class Client;
}

namespace velmar::gateway::adapters::line {

// Every outcome is logged here, none reported back. `clock` is the
// monotonic clock the intake stamped the tokens with (a test seam).
boost::asio::awaitable<void> dispatch_line_reply(std::shared_ptr<base::http::Client> client,
                                                 std::shared_ptr<lib::LineReplyTokens> tokens,
                                                 base::log::Secret access_token, std::string api_base,
                                                 const schema::GatewayReply& reply, const base::time::Clock& clock);

}  // namespace velmar::gateway::adapters::line
