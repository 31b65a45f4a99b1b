/*
 * Serves the control socket's requests by comparing the key with a fixed set of names. Thread keys
 * first go through resolve, which pairs the thread id with an adapter, while the status key goes
 * to the messenger in a shared cell. Refusals are returned as failure responses, and an exception
 * from a rename becomes one too.
 */
#include "src/runtime_handler.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace velmar::app {

using ctl::Response;

namespace {
constexpr std::string_view kUnknownThread = "unknown thread (use --thread or register via message dispatch)";
}

RuntimeHandler::RuntimeHandler(std::map<std::string, core::chat::ChatAdapterPtr> adapters,
                               std::shared_ptr<core::chat::ThreadRegistry> registry,
                               std::shared_ptr<ShardMessengerCell> messenger)
    : adapters_(std::move(adapters)), registry_(std::move(registry)), messenger_(std::move(messenger)) {}

std::optional<std::pair<core::chat::ChatAdapterPtr, std::string>> RuntimeHandler::resolve(
    const std::optional<std::string>& thread_id) const {
  if (!thread_id) return std::nullopt;
  const core::chat::ChatAdapterPtr* chosen = nullptr;
  // A null registry counts as an unregistered thread, so the single-adapter fallback below still
  // applies.
  if (auto platform = registry_ ? registry_->platform_of(*thread_id) : std::nullopt) {
    if (auto it = adapters_.find(*platform); it != adapters_.end()) chosen = &it->second;
  }
  // With one adapter, an unregistered thread "42" goes to it; with two the choice would be a
  // guess, so the caller gets nothing.
  if (!chosen && adapters_.size() == 1) chosen = &adapters_.begin()->second;
  if (!chosen) return std::nullopt;
  return std::make_pair(*chosen, *thread_id);
}

boost::asio::awaitable<Response> RuntimeHandler::handle_set(std::string key, std::string value,
                                                            std::optional<std::string> thread_id) {
  if (key == "thread.name") {
    auto target = resolve(thread_id);
    if (!target) co_return Response::failure(std::string(kUnknownThread));
    auto& [adapter, thread] = *target;
    if (!adapter->supports_thread_rename()) {
      co_return Response::failure(
          fmt::format("rename failed: thread rename is not supported on {}", adapter->platform()));
    }
    core::chat::ChannelRef channel;
    channel.channel_id = thread;
    std::string applied;
    std::optional<std::string> failure;
    // Catching everything makes a failed rename an answer to this request instead of an exception
    // leaving the coroutine.
    try {
      applied = co_await adapter->rename_thread(channel, value);
    } catch (...) {
      failure = base::error_from(std::current_exception()).message();
    }
    if (failure) co_return Response::failure(fmt::format("rename failed: {}", *failure));
    // Reports the name the adapter returned, which may differ from the one requested.
    co_return Response::success(fmt::format("thread renamed to: {}", applied));
  }
  if (key == "thread.archived") {
    if (!resolve(thread_id)) co_return Response::failure(std::string(kUnknownThread));
    // The match is exact and case-sensitive: "yes" passes on to the unsupported answer, while
    // "Yes" or an empty value is reported as invalid.
    static constexpr std::array<std::string_view, 6> kWords = {"true", "false", "yes", "no", "1", "0"};
    bool valid = false;
    for (auto w : kWords) valid = valid || value == w;
    if (!valid) co_return Response::failure(fmt::format("invalid value: {} (expected true/false)", value));
    co_return Response::failure("archive_thread not supported in workspace mode");
  }
  if (key == "agent.status") {
    // The cell is read on each request, so a messenger put there after construction is found; no
    // cell and an empty cell get the same refusal.
    auto messenger = messenger_ ? messenger_->get() : nullptr;
    if (!messenger) co_return Response::failure("agent.status only supported on Discord");
    // An empty value removes the presence rather than setting a blank one.
    if (value.empty()) {
      messenger->set_presence(std::nullopt);
      co_return Response::success("status cleared");
    }
    messenger->set_presence(value);
    co_return Response::success(fmt::format("status set to: {}", value));
  }
  co_return Response::failure(fmt::format("unknown key: {}", key));
}

boost::asio::awaitable<Response> RuntimeHandler::handle_get(std::string key, std::optional<std::string>) {
  // Keys that can be set get their own message, which tells them apart from a mistyped key.
  if (key == "thread.name" || key == "thread.archived" || key == "agent.status") {
    co_return Response::failure(fmt::format("{} get not yet supported", key));
  }
  co_return Response::failure(fmt::format("unknown key: {}", key));
}

}  // namespace velmar::app
