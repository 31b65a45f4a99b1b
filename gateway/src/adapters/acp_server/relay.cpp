/*
 * Puts an agent's permission question to the channel's client and turns what comes back into a
 * lib::PermissionOutcome. request_permission races a retry loop, relay_until_answered, against the
 * session's cancellation; the loop runs relay_permission once per attempt, and each attempt looks
 * the sink up afresh. A failure travels between these layers as plain text in the answer's second
 * alternative, and that text alone decides whether another attempt follows. The registry lock
 * covers only the lookup, never the wait for the client.
 */
#include "gateway/src/adapters/acp_server/relay.hpp"

#include <optional>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/time/sleep.hpp"
#include "gateway/src/adapters/acp_schema/records.hpp"
#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/reply_sink.hpp"
#include "gateway/src/adapters/session_operations/session_operations.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace asio = boost::asio;
using RelayAnswer = std::variant<json::value, std::string>;

namespace {

constexpr std::string_view kNoLongerAvailable = "ACP permission relay required at turn start but is no longer available";
// Matched whole by retryable, so a change to either closing text turns a retried failure into a
// final one.
constexpr std::string_view kClosed = "connection closed";
constexpr std::string_view kClosedBeforeResponse = "connection closed before response";

// Index 1 means failure. An answer that is itself a JSON string still sits at index 0, so the two
// cannot be confused.
RelayAnswer failure(std::string text) { return RelayAnswer(std::in_place_index<1>, std::move(text)); }

// Owns copies of the ids, because the params they come from are moved away before the check.
// Missing or malformed options give an empty set, against which every string optionId counts as
// unknown.
std::set<std::string> offered_option_ids(const json::object& params) {
  std::set<std::string> ids;
  const auto* options = params.if_contains("options");
  if (!options || !options->is_array()) return ids;
  for (const auto& option : options->get_array()) {
    const auto* o = option.if_object();
    const auto* id = o ? o->if_contains("optionId") : nullptr;
    if (id && id->is_string()) ids.emplace(id->get_string());
  }
  return ids;
}

bool retryable(const std::string& text) {
  return text == kClosed || text == kClosedBeforeResponse || text == lib::kSinkUnavailable;
}

template <class V>
lib::PermissionOutcome outcome_of(V got) {
  if (std::holds_alternative<std::monostate>(got)) return lib::PermissionCancelled{};
  if (auto* text = std::get_if<std::string>(&got)) return lib::PermissionFailure{std::move(*text)};
  return std::move(std::get<json::value>(got));
}

// RelayAnswer has no monostate, so the template above would not compile for it; overload
// resolution prefers this plain function.
lib::PermissionOutcome outcome_of(RelayAnswer got) {
  if (auto* text = std::get_if<std::string>(&got)) return lib::PermissionFailure{std::move(*text)};
  return std::move(std::get<json::value>(got));
}

}  // namespace

asio::awaitable<RelayAnswer> relay_permission(const ReplyRegistry& registry, const std::string& channel_id,
                                              json::value params, std::chrono::milliseconds answer) {
  std::string session_id;
  std::optional<ClientRequestHandle> client;
  {
    // The session id and handle are copied out so that the lock ends with this block, before the
    // coroutine can suspend.
    std::lock_guard lock(registry.mutex);
    const auto it = registry.sinks.find(channel_id);
    if (it == registry.sinks.end()) co_return failure(std::string(lib::kSinkUnavailable));
    session_id = it->second.session_id;
    client = it->second.client;
  }
  if (!client) co_return failure(std::string(kNoLongerAvailable));
  auto* object = params.if_object();
  if (!object) co_return failure("session/request_permission params must be an object");
  (*object)["sessionId"] = session_id;
  // Must run before params is moved into the request, since object points into it.
  const auto offered = offered_option_ids(*object);

  // A cancelled wait takes its entry out and tells the client, which then
  // closes its dialog.
  std::string method(kPermissionMethod);
  std::string cancel(kPermissionCancelMethod);
  RequestOutcome outcome = co_await client->send_request_within(std::move(method), std::move(params), answer,
                                                                std::move(cancel), CancelNotice::WhenAbandoned);
  if (auto* text = std::get_if<std::string>(&outcome)) co_return failure(std::move(*text));
  // Two failures are told apart here: the request itself failing, above, and a reply frame that
  // yields a text instead of a result.
  auto split = frame_result(std::move(std::get<json::value>(outcome)));
  if (auto* text = std::get_if<std::string>(&split)) co_return failure(std::move(*text));
  json::value result = std::move(std::get<json::value>(split));
  acp_schema::RequestPermissionResponse read;
  try {
    read = acp_schema::read_request_permission_response(result);
  } catch (const acp_schema::RecordError& e) {
    co_return failure("malformed session/request_permission response: " + e.message());
  }
  if (read.outcome.outcome == "selected") {
    // The "selected" branch with a string optionId: only an offered one passes.
    const auto& chosen = result.at("outcome").as_object();
    const auto* id = chosen.if_contains("optionId");
    if (id && id->is_string() && !offered.contains(std::string(id->get_string()))) {
      co_return failure("session/request_permission selected unknown option " + std::string(id->get_string()));
    }
  }
  // The record in read serves only the checks; the client's own value goes back, not one rebuilt
  // from the record.
  co_return RelayAnswer(std::in_place_index<0>, std::move(result));
}

asio::awaitable<RelayAnswer> relay_until_answered(std::shared_ptr<ReplyRegistry> registry, std::string channel_id,
                                                  json::value params, RelayTimings timings) {
  std::optional<base::time::SteadyTime> deadline;
  for (;;) {
    // params is copied for each attempt, because relay_permission consumes its argument.
    RelayAnswer got = co_await relay_permission(*registry, channel_id, params, timings.answer);
    auto* text = std::get_if<std::string>(&got);
    if (!text || !retryable(*text)) co_return got;
    // The first retryable failure opens the window, and a connection lost while the question was
    // pending opens it anew. With a 30 s window, a missing sink at 0 s sets the deadline to 30 s;
    // a question cut off at 12 s moves it to 42 s.
    if (!deadline || *text == kClosedBeforeResponse) deadline = timings.clock->now_steady() + timings.retry_window;
    // Tested before the pause, so one last attempt can start just past the deadline: a failure at
    // 29.9 s still sleeps 250 ms and tries again at 30.15 s.
    if (timings.clock->now_steady() >= *deadline) co_return got;
    co_await base::time::sleep_for(*timings.clock, timings.retry_interval);
  }
}

asio::awaitable<lib::PermissionOutcome> request_permission(std::shared_ptr<ReplyRegistry> registry,
                                                           std::shared_ptr<lib::SessionOperations> operations,
                                                           std::string channel_id, json::value params,
                                                           RelayTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  // The retry loop dereferences the registry, so a null one has to end here.
  if (!registry) co_return lib::PermissionFailure{std::string(lib::kSinkUnavailable)};
  const RelayGuard guard(registry, channel_id);
  // Creating the awaitable starts nothing; it runs once awaited below. There, whichever side
  // finishes first cancels the other, and a cancelled relay abandons its pending request.
  auto relay = relay_until_answered(registry, channel_id, std::move(params), timings);
  if (!operations) co_return outcome_of(co_await std::move(relay));
  // The operators flatten the relay's variant: answer, failure text, or the
  // cancel watch's monostate.
  auto raced = co_await (std::move(relay) || operations->cancelled(channel_id));
  co_return outcome_of(std::move(raced));
}

}  // namespace velmar::gateway::adapters::acp_server
