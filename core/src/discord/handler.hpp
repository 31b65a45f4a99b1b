// The Discord event handler: the message gates, the reaction intake, the
// slash commands and READY. Built once by start-up; the overrides only read
// its settings and lock its small caches. Lock order: `bot_turns_` before any
// other; no two of the others are held together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/async/mutex.hpp"
#include "base/time/clock.hpp"
#include "core/src/adapter/sender_context.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "core/src/chat/shard_messenger.hpp"
#include "core/src/chat/thread_registry.hpp"
#include "core/src/config/config.hpp"
#include "core/src/config/platforms.hpp"
#include "core/src/cron/remind.hpp"
#include "core/src/discord/gateway.hpp"
#include "core/src/media/media_ops.hpp"
#include "core/src/trust/bot_turns.hpp"
#include "core/src/trust/multibot_cache.hpp"

namespace velmar::core::adapter {
class AdapterRouter;
}
namespace velmar::core::filestore {
class Filestore;
}
namespace velmar::core::dispatch {
class Dispatcher;
class DispatchTarget;
class AmbientDispatcher;
}  // namespace velmar::core::dispatch

namespace velmar::core::discord {

class Replier;

// True while a /auth sign-in runs; one at a time in the process.
extern std::atomic<bool> AUTH_IN_PROGRESS;

struct HandlerSettings {
  config::SttConfig stt;
  std::chrono::seconds session_ttl{4 * 3600};
  std::set<std::uint64_t> allowed_channels;
  std::set<std::uint64_t> allowed_users;
  std::set<std::uint64_t> trusted_bot_ids;
  std::set<std::uint64_t> allowed_role_ids;
  std::uint32_t max_bot_turns = 100;
  bool allow_all_channels = true;
  bool allow_all_users = true;
  bool allow_dm = false;
  config::AllowBots allow_bot_messages = config::AllowBots::Off;
  config::AllowUsers allow_user_messages = config::AllowUsers::MultibotMentions;
  // [ambient.discord] allow_bot_messages.
  bool ambient_allow_bots = true;
};

// Test seams; the defaults are the product's values.
struct HandlerTimings {
  std::chrono::milliseconds interaction_deadline{2000};
  // /auth: the URL-collection window, the grace after the first URL line,
  // the wait for the sign-in to finish, and the wait for the output readers
  // once the command has ended.
  std::chrono::milliseconds auth_url_window{30'000};
  std::chrono::milliseconds auth_url_grace{500};
  std::chrono::milliseconds auth_wait{840'000};
  std::chrono::milliseconds auth_reader_bound{5'000};
};

struct HandlerInputs {
  HandlerSettings settings;
  std::shared_ptr<trust::MultibotCache> multibot;
  std::optional<cron::ReminderStore> reminders;
  std::shared_ptr<adapter::AdapterRouter> router;
  std::shared_ptr<dispatch::DispatchTarget> target;  // the router as dispatch target
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  std::shared_ptr<dispatch::AmbientDispatcher> ambient;  // null unless ambient mode follows Discord channels
  std::shared_ptr<chat::ThreadRegistry> threads;
  std::shared_ptr<chat::ShardMessengerCell> messenger_cell;
  // The adapter start-up built over the process's REST client; null: the
  // handler builds one on the first event.
  chat::ChatAdapterPtr adapter;
  // The attachment operations; null: the real ones on the shared media client.
  media::MediaOpsPtr media;
  // The file store; null without [filestore].
  std::shared_ptr<const filestore::Filestore> filestore;
  const base::time::Clock* clock = nullptr;
  HandlerTimings timings;
};

// The result of the participation check.
struct Participation {
  bool participated = false;
  bool multibot = false;
  friend bool operator==(const Participation&, const Participation&) = default;
};

adapter::SenderContext build_sender_context(std::string sender_id, std::string sender_name, std::string display_name,
                                            std::string channel_id, std::optional<std::string> parent_channel_id,
                                            bool is_bot, std::string timestamp, std::string message_id,
                                            std::string receiver_id);

// The nickname in the guild, else the global name, else the user name.
std::string display_name_of(const Message& message);

// Where the answer to `message` goes: its thread, a new thread started from
// it, or the thread a sibling bot started from it a moment earlier.
Task<chat::ChannelRef> get_or_create_thread(const EventContext& ctx, chat::ChatAdapter& adapter,
                                            const Message& message, std::string prompt_text);

// The nine global commands.
boost::json::array command_set();

class Handler final : public EventHandler, public std::enable_shared_from_this<Handler> {
 public:
  explicit Handler(HandlerInputs inputs);
  ~Handler() override;

  Task<void> message(EventContext ctx, Message msg) override;
  Task<void> reaction_add(EventContext ctx, ReactionEvent reaction) override;
  Task<void> interaction_create(EventContext ctx, Interaction interaction) override;
  Task<void> ready(EventContext ctx, ReadyEvent ready) override;

  Task<Participation> bot_participated_in_thread(RestClient& rest, std::uint64_t thread_id, std::uint64_t bot_id);

  const HandlerSettings& settings() const noexcept { return in_.settings; }
  // Entries of the participation cache (tests).
  std::size_t participation_size();

  struct Commands;

 private:
  chat::ChatAdapterPtr adapter_for(const EventContext& ctx);
  std::shared_ptr<cron::MessagePoster> poster_for(const EventContext& ctx);
  Task<void> handle_export_thread_command(const EventContext& ctx, const Interaction& it, Replier& replier);
  Task<void> handle_auth_command(const Interaction& it, std::shared_ptr<Replier> replier);
  // The slash commands and menu components, one handler each (commands.cpp).
  struct CommandCall;
  Task<void> handle_config_menu_command(const CommandCall& call, std::string category);
  Task<void> handle_config_page(const CommandCall& call);
  Task<void> handle_config_select(const CommandCall& call);
  Task<void> handle_cancel_command(const CommandCall& call);
  Task<void> handle_cancel_all_command(const CommandCall& call);
  Task<void> handle_reset_command(const CommandCall& call);
  Task<void> handle_usage_command(const CommandCall& call);
  Task<void> handle_remind_command(const CommandCall& call);
  Task<std::optional<std::string>> role_refusal(const CommandCall& call, const std::vector<std::string>& targets);
  const base::time::Clock& clock() const;
  Task<void> post_limit_notice(const EventContext& ctx, const Message& msg, const std::string& text);
  Task<void> buffer_ambient(const EventContext& ctx, const Message& msg, chat::ChatAdapterPtr adapter);
  // The gates of message(), in their order (handler.cpp); a false answer
  // ends the message there.
  struct MessageCall;
  Task<void> note_other_bots(const MessageCall& m);
  Task<bool> count_bot_turn(const MessageCall& m);
  void read_mentions(MessageCall& m) const;
  Task<void> look_up_channel(MessageCall& m);
  Task<bool> admit_bot_author(const MessageCall& m);
  bool admit_channel(const MessageCall& m) const;
  Task<bool> route_ambient(const MessageCall& m);
  Task<bool> admit_unmentioned(MessageCall& m);
  Task<bool> admit_person(const MessageCall& m);
  Task<std::optional<chat::ChannelRef>> reply_channel(const MessageCall& m, const std::string& prompt);
  Task<void> warn_failed_images(const MessageCall& m, const chat::ChannelRef& reply,
                                const std::vector<std::string>& failed_images);
  Task<bool> other_bot_present(const MessageCall& m);

  HandlerInputs in_;
  std::mutex adapter_mu_;
  chat::ChatAdapterPtr adapter_;
  base::async::AsyncMutex participation_mu_;
  std::map<std::string, base::time::SteadyTime> participation_;
  base::async::AsyncMutex bot_seen_mu_;
  std::map<std::string, base::time::SteadyTime> bot_seen_at_;
  base::async::AsyncMutex bot_turns_mu_;
  trust::BotTurnTracker bot_turns_;
  base::async::AsyncMutex scheduled_mu_;
  std::set<std::string> scheduled_reminders_;
  base::async::AsyncMutex remind_mu_;
  std::shared_ptr<cron::MessagePoster> poster_;
  std::unique_ptr<Commands> commands_;
};

}  // namespace velmar::core::discord
