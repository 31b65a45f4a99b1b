// What the Socket Mode task is given and what it hands to the routing and to
// every message task.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/async/mutex.hpp"
#include "base/async/watch.hpp"
#include "base/log/redact.hpp"
#include "core/src/config/config.hpp"
#include "core/src/config/platforms.hpp"
#include "core/src/trust/bot_turns.hpp"

namespace velmar::core::adapter {
class AdapterRouter;
}
namespace velmar::core::dispatch {
class Dispatcher;
}
namespace velmar::core::chat {
class ThreadRegistry;
}
namespace velmar::core::media {
class MediaOps;
}
namespace velmar::core::filestore {
class Filestore;
}

namespace velmar::core::slack {

class SlackAdapter;

// The [slack] rules, resolved once at start; read-only afterwards.
struct SlackSettings {
  std::set<std::string> allowed_channels;
  std::set<std::string> allowed_users;
  std::set<std::string> trusted_bot_ids;
  bool allow_all_channels = true;
  bool allow_all_users = true;
  config::AllowBots allow_bot_messages = config::AllowBots::Off;
  config::AllowUsers allow_user_messages = config::AllowUsers::MultibotMentions;
  std::uint32_t max_bot_turns = 100;
  config::SttConfig stt;
};

// The services every event and message task shares.
struct SlackServices {
  std::shared_ptr<SlackAdapter> adapter;
  std::shared_ptr<adapter::AdapterRouter> router;
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  // Where dispatched threads are recorded for the control socket; may be null.
  std::shared_ptr<chat::ThreadRegistry> thread_registry;
  std::shared_ptr<const SlackSettings> settings;
  // The downloads, transcripts and uploads of message files; null: files
  // are skipped.
  std::shared_ptr<media::MediaOps> media;
  // The shared file store; null without [filestore].
  std::shared_ptr<const filestore::Filestore> filestore;
};

// Lives as long as the Socket Mode task, across reconnects.
struct SlackRoutingContext {
  explicit SlackRoutingContext(SlackServices s);
  SlackRoutingContext(const SlackRoutingContext&) = delete;
  SlackRoutingContext& operator=(const SlackRoutingContext&) = delete;

  SlackServices services;
  // The adapter's bot token, copied once for the file downloads.
  base::log::Secret bot_token;
  base::async::AsyncMutex turns_mu;
  trust::BotTurnTracker turns;
};

}  // namespace velmar::core::slack
