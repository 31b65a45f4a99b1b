/*
 * Puts the adapter router and its session pool behind the interface the dispatcher calls. Settings
 * come from the router, session operations and the clock from its pool, and a turn goes to
 * run_prompt. The turn holds the only real logic: if the first run fails because the session is
 * gone, the session is suspended, brought up again and the same prompt is sent once more. The
 * object holds nothing but the shared router, so no state passes from one call to the next.
 */
#include "core/src/dispatch/router_target.hpp"

#include "core/src/acp/errors.hpp"
#include "core/src/acp/pool.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/dispatch/dispatch_util.hpp"
#include "core/src/reactions/status_reactions.hpp"

namespace velmar::core::dispatch {
namespace {

class RouterTarget final : public DispatchTarget {
 public:
  explicit RouterTarget(std::shared_ptr<const adapter::AdapterRouter> router) : router_(std::move(router)) {}

  const config::ReactionsConfig& reactions_config() const override { return router_->reactions(); }
  config::StringMap workspace_aliases() const override { return router_->workspace_aliases(); }
  std::string bot_home() const override { return router_->bot_home(); }
  // Uses the pool's own clock, so the arrival instants later handed to stopped_since are on the
  // same time base as the pool's stop times.
  const base::time::Clock& clock() const override { return router_->pool()->clock(); }

  Task<bool> ensure_session(std::string key, std::optional<std::string> working_dir,
                            std::vector<boost::json::value> mcp_servers,
                            std::optional<boost::json::value> meta) override {
    co_return co_await router_->pool()->get_or_create(std::move(key), std::move(working_dir), std::move(mcp_servers),
                                                      std::move(meta));
  }

  Task<void> reset_session(std::string key) override {
    // A key without a session has nothing to reset: its failure is dropped.
    co_await detail::attempt(router_->pool()->reset_session(std::move(key)));
  }

  Task<bool> stopped_since(std::string key, base::time::SteadyTime since) override {
    co_return co_await router_->pool()->stopped_since(std::move(key), since);
  }

  Task<void> stream_prompt_blocks(chat::ChatAdapterPtr adapter, std::string key, std::vector<acp::ContentBlock> blocks,
                                  chat::ChannelRef reply, std::shared_ptr<reactions::StatusReactionController> reactions,
                                  bool other_bot_present, std::optional<chat::StreamRecipient> recipient,
                                  bool marker_suppressed) override {
    // The first request gets copies, because the originals are needed again if the turn has to be
    // repeated; only the second request moves them.
    adapter::PromptRequest first;
    first.adapter = adapter;
    first.session_key = key;
    first.channel = reply;
    first.blocks = blocks;
    first.reactions = reactions;
    first.recipient = recipient;
    first.other_bot_present = other_bot_present;
    first.first_attempt = true;
    first.marker_suppressed = marker_suppressed;
    // A catch handler cannot contain co_await, so the exception is carried out of it and the
    // recovery runs below.
    std::exception_ptr failure;
    try {
      co_await router_->run_prompt(std::move(first));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    // Only a gone session is retried. Any other failure reaches the caller unchanged, with the
    // session left as it is.
    if (!chat::is_session_gone(failure)) std::rethrow_exception(failure);
    failure = nullptr;
    // Nothing was shown: restore the session and run the turn once more. The
    // second attempt never hands back SessionGone.
    auto pool = router_->pool();
    co_await pool->suspend_session(key);
    {
      // This method receives no directory, servers or metadata, so the session is brought up by
      // its key alone. A failure here ends the turn and goes to the caller.
      std::optional<std::string> no_dir;
      std::vector<boost::json::value> no_servers;
      std::optional<boost::json::value> no_meta;
      co_await pool->get_or_create(key, no_dir, no_servers, no_meta);
    }
    adapter::PromptRequest second;
    second.adapter = std::move(adapter);
    second.session_key = key;
    second.channel = std::move(reply);
    second.blocks = std::move(blocks);
    second.reactions = std::move(reactions);
    second.recipient = std::move(recipient);
    second.other_bot_present = other_bot_present;
    second.first_attempt = false;
    second.marker_suppressed = marker_suppressed;
    co_await router_->run_prompt(std::move(second));
  }

 private:
  std::shared_ptr<const adapter::AdapterRouter> router_;
};

}  // namespace

std::shared_ptr<DispatchTarget> router_target(std::shared_ptr<const adapter::AdapterRouter> router) {
  return std::make_shared<RouterTarget>(std::move(router));
}

}  // namespace velmar::core::dispatch
