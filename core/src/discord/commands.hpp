// Slash commands: the registered set, the interaction replier, the menus, and
// the pure builders the commands use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/async/mutex.hpp"
#include "core/src/acp/payload.hpp"
#include "core/src/cron/remind.hpp"
#include "core/src/discord/handler.hpp"
#include "core/src/discord/rest_client.hpp"

namespace velmar::core::discord {

// The MENTION_EVERYONE permission bit: its holder may mention any role.
inline constexpr std::uint64_t kMentionEveryone = 1ULL << 17;

// The menu rows for one category, or nothing when no menu can be shown.
std::optional<boost::json::array> build_config_components(const std::vector<acp::ConfigOption>& options,
                                                          std::string_view category, std::optional<std::uint64_t> page);

// The reply to /models or /agents (no `page`) or to a page of their menu: the
// failure to read the options (logged at ERROR), the menu, or that there is
// none. A page's reply always has components, to replace the old menu.
boost::json::object config_menu_reply(const std::vector<acp::ConfigOption>& options,
                                      const std::optional<std::string>& failure, std::string_view category,
                                      std::optional<std::uint64_t> page);

struct UsageReply {
  std::string text;
  boost::json::object embed;
};
UsageReply build_usage_reply(const acp::UsageReport& report);

// The words of a /remind `targets` text that are mentions: "<@", an optional
// "!" or "&", 1 to 20 digits of a value from 1 to 2^64 - 1, ">".
std::vector<std::string> collect_targets(std::string_view text);

// Posts reminders through the REST client; the mentions it allows are the
// reminder's sender, its user targets and its role targets.
class RestPoster final : public cron::MessagePoster {
 public:
  explicit RestPoster(RestClientPtr rest) : rest_(std::move(rest)) {}
  boost::asio::awaitable<void> post_message(const cron::Reminder& reminder, std::string content) override;

 private:
  RestClientPtr rest_;
};
// {"parse":[],"users":[...],"roles":[...]} for a reminder.
boost::json::object reminder_mentions(const cron::Reminder& reminder);

// The first answer of one interaction. Armed when the event is read: when the
// handler has not answered within the deadline, it defers (type 5 for a
// command, 6 for a component) and the handler's answer becomes an edit of the
// original response.
class Replier final : public std::enable_shared_from_this<Replier> {
 public:
  static std::shared_ptr<Replier> arm(boost::asio::any_io_executor ex, RestClientPtr rest, const Interaction& interaction,
                                      std::chrono::milliseconds deadline, const base::time::Clock& clock);
  // The answer: type 4 (ephemeral) or 7, or an edit of @original after a
  // deferral. Throws RestError when Discord refuses it; after a failed
  // deferral it does nothing.
  Task<void> answer(boost::json::object data);
  // The handler's own deferral (type 5, ephemeral); nothing when the replier
  // has already deferred. Throws RestError.
  Task<void> defer();
  // An ephemeral follow-up.
  Task<void> followup(boost::json::object data);
  Task<void> followup_with_file(boost::json::object data, std::string filename, std::string content);

  enum class State { Pending, Answered, Deferred, DeferFailed };

 private:
  Replier() = default;
  Task<void> deadline_task(std::chrono::milliseconds deadline);

  RestClientPtr rest_;
  std::uint64_t id_ = 0;
  std::uint64_t application_id_ = 0;
  std::string token_;
  bool component_ = false;
  std::string label_;
  const base::time::Clock* clock_ = nullptr;
  base::async::AsyncMutex mu_;
  State state_ = State::Pending;
};

struct Handler::Commands {};

}  // namespace velmar::core::discord
