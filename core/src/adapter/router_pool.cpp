// The pool side of a prompt turn, apart from the turn itself so that code
// which only drives turns on connections it holds does not need the pool.
#include "core/src/acp/pool.hpp"
#include "core/src/adapter/router.hpp"

namespace velmar::core::adapter {

using chat::Task;

Task<void> AdapterRouter::run_prompt(PromptRequest request) const {
  std::string key = request.session_key;
  auto instructions = co_await pool_->take_instructions_update(key);
  auto op = [this, &request, &instructions](acp::AcpConnection& conn) -> Task<void> {
    co_await run_prompt_on(conn, std::move(request), std::move(instructions));
  };
  co_await pool_->with_connection(std::move(key), op);
}

}  // namespace velmar::core::adapter
