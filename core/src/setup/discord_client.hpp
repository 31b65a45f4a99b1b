// The setup wizard's small, blocking Discord REST client: the bot's own user,
// its servers, and one server's text channels. Each call waits at most 10
// seconds; nothing is retried. No error text holds the token.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.hpp"
#include "base/log/redact.hpp"

namespace velmar::core::setup {

inline constexpr const char* kDiscordApiBase = "https://discord.com/api/v10";
inline constexpr std::chrono::milliseconds kDiscordTimeout{10'000};

// Test seams: a loopback fake's base URL and trust anchor. A deployed
// wizard passes none.
struct DiscordClientOptions {
  std::string api_base = kDiscordApiBase;
  std::string ca_file;
  std::chrono::milliseconds timeout = kDiscordTimeout;
};

struct NamedId {
  std::string id;
  std::string name;
  friend bool operator==(const NamedId&, const NamedId&) = default;
};

class DiscordClient {
 public:
  explicit DiscordClient(base::log::Secret token);
  DiscordClient(base::log::Secret token, DiscordClientOptions options);
  ~DiscordClient();
  DiscordClient(const DiscordClient&) = delete;
  DiscordClient& operator=(const DiscordClient&) = delete;

  // The bot's user name.
  std::string verify_token();
  // The bot's servers, in Discord's order.
  std::vector<NamedId> fetch_guilds();
  // The server's text channels (type 0), in Discord's order. The id must be
  // decimal digits: it goes into the request path.
  std::vector<NamedId> fetch_channels(std::string_view guild_id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmar::core::setup
