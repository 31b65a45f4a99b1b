// The Discord gateway client: one shard (0 of 1), JSON encoding, no
// compression. A session takes its URL from Get Gateway Bot, identifies with
// the intents, keeps Discord's heartbeat, and resumes or identifies afresh
// after a drop as Discord's close codes ask. The reader only decodes and
// routes: each of the four events the handler overrides runs in a task of its
// own, so no handler ever holds the connection.
//
// The reader is ended by closing its connection, never by cancelling it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/watch.hpp"
#include "base/error/error.hpp"
#include "base/log/redact.hpp"
#include "base/time/clock.hpp"
#include "core/src/chat/shard_messenger.hpp"
#include "core/src/discord/model.hpp"
#include "core/src/discord/rest_client.hpp"

namespace velmar::core::discord {

// GUILDS, GUILD_MESSAGES, GUILD_MESSAGE_REACTIONS, DIRECT_MESSAGES, MESSAGE_CONTENT.
inline constexpr std::uint64_t kIntents = 38401;

// What the overrides receive with every event.
struct EventContext {
  RestClientPtr rest;
  std::uint64_t bot_id = 0;
  std::string bot_name;
  // The client's presence channel, for the shard messenger cell.
  std::shared_ptr<chat::ShardMessenger> shard;
};

// The four events the handler overrides; the others are ignored.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual Task<void> message(EventContext ctx, Message msg);
  virtual Task<void> reaction_add(EventContext ctx, ReactionEvent reaction);
  virtual Task<void> interaction_create(EventContext ctx, Interaction interaction);
  virtual Task<void> ready(EventContext ctx, ReadyEvent ready);
};

// Discord refused the bot token (close 4004, or 401 from Get Gateway Bot).
class AuthenticationFailed : public base::Error {
 public:
  AuthenticationFailed() : base::Error("Discord rejected the bot token") {}
};
// Discord refused the intents (close 4014).
class DisallowedIntents : public base::Error {
 public:
  DisallowedIntents() : base::Error("Discord rejected the gateway intents") {}
};

struct GatewayTimings {
  std::chrono::milliseconds backoff_first{1000};
  std::chrono::milliseconds backoff_max{60'000};
  std::chrono::milliseconds invalid_session_min{1000};
  std::chrono::milliseconds invalid_session_max{5000};
  std::chrono::milliseconds hello_timeout{30'000};
  std::chrono::milliseconds shutdown_reader{5000};
  int sends_per_minute = 120;
};

struct GatewayOptions {
  std::string extra_ca_file;  // test seam
  GatewayTimings timings;
  const base::time::Clock* clock = nullptr;  // null: the real clock
  std::function<double()> random;            // [0, 1); null: a real source
};

class GatewayClient final : public chat::ShardMessenger, public std::enable_shared_from_this<GatewayClient> {
 public:
  static std::shared_ptr<GatewayClient> create(boost::asio::any_io_executor executor, RestClientPtr rest,
                                               base::log::Secret token, std::shared_ptr<EventHandler> handler,
                                               GatewayOptions options);
  ~GatewayClient() override;

  // Runs until `stop` turns true (returns after a close 1000), or throws
  // AuthenticationFailed, DisallowedIntents or a fatal close.
  Task<void> run(base::async::WatchReceiver<bool> stop);

  // Sent at once when connected, else after the next READY or RESUMED; the
  // last value also goes into every IDENTIFY.
  void set_presence(std::optional<std::string> custom_status) override;

  struct State;

 private:
  GatewayClient() = default;
  std::shared_ptr<State> state_;
};

// One gateway payload as the reader sees it; its views and `data` stay valid
// until the reader's next read.
struct GatewayFrame {
  std::int64_t op = 0;
  std::optional<std::int64_t> seq;  // "s", when an integer
  std::string_view type;            // "t", empty unless a string
  const boost::json::value* data = nullptr;  // "d"; a null value when absent
};

// Parses gateway frames into one arena that is emptied and reused from frame
// to frame, so that a frame costs the reader no allocation once the arena
// has the frames' size. What the events keep is copied out by their decoders.
class FrameReader {
 public:
  FrameReader();
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // nullopt for a text that is not a gateway payload (not an object, or no
  // integer "op"); `parse_error` is then the parser's message, or empty when
  // the text was JSON.
  std::optional<GatewayFrame> read(std::string_view text, std::string& parse_error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The op 3 payload for a custom status ("" or nullopt: no activity).
std::string presence_payload(const std::optional<std::string>& custom_status);

}  // namespace velmar::core::discord
