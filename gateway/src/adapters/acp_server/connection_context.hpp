// What one "/acp" connection holds while it runs, as its method handlers
// see it. The connection task owns it and alone runs the handlers, one
// message at a time; what a request or prompt task keeps beyond a message
// it copies out (the shared pointers below), never the context itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/mutex.hpp"
#include "base/async/task_set.hpp"
#include "base/async/watch.hpp"
#include "gateway/src/adapters/acp_schema/records.hpp"
#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/connection.hpp"
#include "gateway/src/adapters/acp_server/records.hpp"
#include "gateway/src/adapters/acp_server/registries.hpp"
#include "gateway/src/adapters/runtime_terminal/terminals.hpp"

namespace velmar::gateway::adapters::acp_server {

// The connection's session table: session id → record, behind an
// asynchronous mutex held only for a lookup, an insert or a removal.
struct SessionTable {
  base::async::AsyncMutex mutex;
  std::map<std::string, AcpSession> sessions;
};

// At most this many request tasks (prompt turns, configuration tasks, job
// runs) per connection, finished ones not counted.
inline constexpr std::size_t kMaxRequestTasks = 32;

// At most this many sessions open on one connection: a client cannot make
// the broker hold records without end.
inline constexpr std::size_t kMaxConnectionSessions = 1024;
inline constexpr std::string_view kTooManySessions = "Too many sessions on this connection (max 1024)";

struct Connection {
  Connection(std::shared_ptr<AcpEndpoint> state_in, runtime_credentials::Principal principal_in,
             std::shared_ptr<CredentialStore> store_in, SessionScope scope_in, boost::asio::any_io_executor ex)
      : state(std::move(state_in)),
        principal(std::move(principal_in)),
        store(std::move(store_in)),
        scope(std::move(scope_in)),
        config_tasks(ex),
        job_runs(ex),
        tunnel_tasks(ex) {}

  std::shared_ptr<AcpEndpoint> state;
  runtime_credentials::Principal principal;
  std::shared_ptr<CredentialStore> store;
  SessionScope scope;
  std::string id;
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  bool initialized = false;
  bool trace = false;
  bool mcp_servers = false;
  // Whether the client asked for session snapshots (set by initialize);
  // the snapshot task sleeps on it while it is false.
  std::shared_ptr<base::async::Watch<bool>> snapshots = std::make_shared<base::async::Watch<bool>>(false);
  std::shared_ptr<SessionTable> table = std::make_shared<SessionTable>();
  ClientRequestHandle client;
  // The relay handles of the last session/new and session/resume: present
  // when that request asked for the permission relay.
  std::optional<ClientRequestHandle> new_relay;
  std::optional<ClientRequestHandle> resume_relay;
  // Made at set-up from the endpoint's terminal service; dropping it ends
  // the connection's terminals.
  runtime_terminal::Terminals terminals;
  // Prompt turns run to their end even after the connection has gone; the
  // configuration tasks, job runs and tunnel tasks end with it.
  std::shared_ptr<std::atomic<std::size_t>> prompt_tasks = std::make_shared<std::atomic<std::size_t>>(0);
  base::async::TaskSet config_tasks;
  base::async::TaskSet job_runs;
  base::async::TaskSet tunnel_tasks;

  bool is_operator() const noexcept { return principal.control; }
  // The request tasks the limit counts (tunnel tasks are not among them).
  std::size_t running_requests() const {
    return prompt_tasks->load() + config_tasks.size_approx() + job_runs.size_approx();
  }
  void push(std::string text) const { (void)client.outgoing->push(std::move(text)); }
  void answer(acp_schema::RequestId id, boost::json::value result) const {
    push(JsonRpcResponse::success(std::move(id), std::move(result)).to_text());
  }
  void answer_error(acp_schema::RequestId id, std::int32_t code, std::string message) const {
    push(JsonRpcResponse::error(std::move(id), code, std::move(message)).to_text());
  }
};

}  // namespace velmar::gateway::adapters::acp_server
