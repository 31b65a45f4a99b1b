// session/prompt: its admission on the connection, the prompt turn, and the
// readers of a prompt's params and of a session's pass-through.
//
// The turn publishes the prompt as a gateway event of the platform "acp",
// drains the chunks the reply writer feeds its sink, writes them to the
// client as session/update notifications and answers the request with the
// stop reason or an error. It runs to its end even when its client has gone
// (its frames are then dropped, its outcome still recorded).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/async/watch.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/acp_schema/records.hpp"
#include "gateway/src/adapters/acp_server/cancel.hpp"
#include "gateway/src/adapters/acp_server/registries.hpp"
#include "gateway/src/adapters/session_operations/session_operations.hpp"

namespace velmar::gateway::lib {
struct AppState;
}

namespace velmar::gateway::adapters::acp_server {

struct Connection;
struct SessionTable;

// ---- readers ----

inline constexpr std::size_t kMaxSessionMetaBytes = 262144;

struct PromptParams {
  std::string session_id;
  std::vector<std::string> texts;  // one per block, in order
};

// The session id and the prompt texts (a resource link as a Markdown
// link), or the refusal text.
std::variant<PromptParams, std::string> extract_prompt_params(const std::optional<json::value>& params);

// The params' "_meta" object when it is one of at most 262,144 bytes of
// compact JSON; a larger one is dropped with a warning.
std::optional<json::object> parse_session_meta(const std::optional<json::value>& params);

// A prompt's "_meta" "velmar-ext/mcpServers" (array) and
// "velmar-ext/sessionMeta" (object) replace the session's pass-through.
void refresh_session_passthrough(AcpSession& session, const std::optional<json::value>& params);

// ---- the turn ----

// What one turn runs with; the continuation prompts of automation build
// their own.
struct PromptTurn {
  std::shared_ptr<const lib::AppState> state;
  std::string session_id;
  acp_schema::RequestId request_id;
  std::shared_ptr<SessionTable> table;
  std::shared_ptr<OutboundQueue> outgoing;
  std::shared_ptr<base::async::Watch<std::uint64_t>> cancel;
  std::string connection_id;
  std::optional<json::value> params;
  std::uint64_t connection_generation = 0;
  // The admission's operation guard, held for the turn's life.
  std::optional<session_operations::PromptGuard> admission;
  std::chrono::milliseconds idle_limit{180000};
  NativeCancelTimings cancel_timings;
};

boost::asio::awaitable<void> handle_session_prompt(PromptTurn turn);

// Clears the session's prompt-in-progress flag and drops its notifier.
boost::asio::awaitable<void> release_prompt(std::shared_ptr<SessionTable> table, std::string session_id);

// The connection's branch for session/prompt: refuses at once, or starts
// the turn as a task of its own and returns.
boost::asio::awaitable<void> admit_session_prompt(Connection& conn, acp_schema::RequestId id,
                                                  std::optional<json::value> params);

}  // namespace velmar::gateway::adapters::acp_server
