// A dispatch target that takes every turn and does nothing with it, for the
// benchmarks of the platforms' intake paths up to the dispatcher.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/src/dispatch/dispatcher.hpp"

namespace velmar::bench {

// Each overridden coroutine finishes without awaiting anything, so a caller pays for the coroutine
// itself and its by-value arguments, with no session, agent or stream behind it. The one piece of
// state is the reactions config, set in the constructor and not changed by any method here.
class NoTurns final : public core::dispatch::DispatchTarget {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;

  NoTurns() { reactions_.enabled = false; }
  // Hands out a reference to the member, so this object must outlive whoever keeps the result.
  const core::config::ReactionsConfig& reactions_config() const override { return reactions_; }
  core::config::StringMap workspace_aliases() const override { return {}; }
  std::string bot_home() const override { return "/nonexistent"; }
  Task<bool> ensure_session(std::string, std::optional<std::string>, std::vector<boost::json::value>,
                            std::optional<boost::json::value>) override {
    // Whatever the session key, the answer is false, and nothing is remembered between calls.
    co_return false;
  }
  Task<void> reset_session(std::string) override { co_return; }
  Task<bool> stopped_since(std::string, base::time::SteadyTime) override { co_return false; }
  Task<void> stream_prompt_blocks(core::chat::ChatAdapterPtr, std::string, std::vector<core::acp::ContentBlock>,
                                  core::chat::ChannelRef, std::shared_ptr<core::reactions::StatusReactionController>,
                                  bool, std::optional<core::chat::StreamRecipient>, bool) override {
    // The bare co_return is what makes this body a coroutine; with an empty body the function
    // would return no awaitable at all.
    co_return;
  }

 private:
  core::config::ReactionsConfig reactions_;
};

}  // namespace velmar::bench
