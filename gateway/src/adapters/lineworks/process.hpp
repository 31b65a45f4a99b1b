// One accepted LINE WORKS message between its worker and the event
// broadcast: the mention gate of channel messages, the empty check, the
// trust decision, the optional acknowledgement, the attachment, publishing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/http/client.hpp"
#include "gateway/src/adapters/lineworks/adapter.hpp"
#include "gateway/src/adapters/lineworks/download.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::lineworks {

// The text with every occurrence of `needle` that no alphanumeric character
// follows removed, trimmed of white space; nullopt when there was none.
std::optional<std::string> strip_boundary_mention(std::string_view text, std::string_view needle);

// Whether a channel message names the bot (its mention then removed from
// the text); other messages, and every message while the bot's name is
// unknown, pass unchanged.
boost::asio::awaitable<bool> passes_mention_gate(base::http::Client& client, LineWorksAdapter& adapter,
                                                 schema::GatewayEvent& event);

// Every outcome is logged; nothing is thrown. Store-bound files go under
// `inbound_dir`.
boost::asio::awaitable<void> process_lineworks_event(std::shared_ptr<const lib::AppState> state,
                                                     std::shared_ptr<LineWorksAdapter> adapter,
                                                     schema::GatewayEvent event,
                                                     std::optional<PendingAttachment> pending,
                                                     std::string inbound_dir);

}  // namespace velmar::gateway::adapters::lineworks
