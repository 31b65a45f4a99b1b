// The pool side of a prompt turn, apart from the turn itself so that code
// which only drives turns on connections it holds does not need the pool.
#include "core/src/acp/pool.hpp"
#include "core/src/adapter/router.hpp"

namespace velmar::core::adapter {

using chat::Task;

Task<void> AdapterRouter::run_prompt(PromptRequest request) const {
  std::string key = request.session_key;
  auto instructions = co_await pool_->take_instructions_update(key);
  std::optional<std::string> given = instructions;
  bool accepted = false;
  auto op = [this, &request, &instructions, &accepted](acp::AcpConnection& conn) -> Task<void> {
    co_await run_turn(conn, std::move(request), std::move(instructions), accepted);
  };
  std::exception_ptr failure;
  try {
    co_await pool_->with_connection(key, op);
  } catch (...) {
    failure = std::current_exception();
  }
  // An update the agent never received (no connection, a refused start, a
  // failed write, a lost session) waits for the next turn.
  if (given && (!accepted || (failure && chat::is_session_gone(failure))))
    co_await pool_->return_instructions_update(key, std::move(*given));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmar::core::adapter
