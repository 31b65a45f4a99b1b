// Whether a platform message may reach an agent: the place (channel or direct
// message) is judged first, then the sender. Built once at start-up and only
// read afterwards, so many tasks may call `decide` at once without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace velmar::core::trust {

enum class Decision : std::uint8_t {
  Allow,
  // The channel is not allowed, or a direct message where they are off.
  DenyScope,
  // The place is allowed but the sender is not.
  DenyIdentity,
};

// "Allow", "DenyScope", "DenyIdentity": how logs show it.
std::string_view name_of(Decision d) noexcept;

// The settings of one platform. Ids are compared byte for byte; nothing is
// trimmed or case-folded, and an empty list allows nobody.
struct TrustConfig {
  std::set<std::string> allowed_channels;
  std::set<std::string> allowed_users;
  bool allow_all_channels = true;
  bool allow_dm = true;
  bool allow_all_users = false;

  TrustConfig() = default;
  // Absent flags take the defaults above (true, true, false); duplicate ids collapse.
  TrustConfig(std::optional<bool> allow_all_channels, const std::vector<std::string>& allowed_channels,
              std::optional<bool> allow_dm, std::optional<bool> allow_all_users,
              const std::vector<std::string>& allowed_users);
  // The same from any sequences of texts (sets, views, lists of string_view).
  template <std::ranges::input_range Channels, std::ranges::input_range Users>
  TrustConfig(std::optional<bool> all_channels, const Channels& channels, std::optional<bool> dm,
              std::optional<bool> all_users, const Users& users)
      : allow_all_channels(all_channels.value_or(true)), allow_dm(dm.value_or(true)),
        allow_all_users(all_users.value_or(false)) {
    for (const auto& c : channels) allowed_channels.emplace(c);
    for (const auto& u : users) allowed_users.emplace(u);
  }

  Decision decide(std::string_view channel_id, bool is_dm, std::string_view sender_id) const;

  friend bool operator==(const TrustConfig&, const TrustConfig&) = default;
};

// Per-platform settings keyed by the lower-cased platform name, with a
// default (that of TrustConfig{}) for platforms without an entry: every place
// is open, no sender is.
class PlatformTrustConfigs {
 public:
  PlatformTrustConfigs() = default;

  // Replaces whatever was stored under the lower-cased name.
  void insert(std::string_view platform, TrustConfig config);
  // The platform's settings, else the default. Never fails.
  const TrustConfig& get(std::string_view platform) const;
  Decision decide(std::string_view platform, std::string_view channel_id, bool is_dm,
                  std::string_view sender_id) const;

 private:
  std::map<std::string, TrustConfig, std::less<>> by_platform_;
  TrustConfig default_;
};

}  // namespace velmar::core::trust

template <>
struct fmt::formatter<velmar::core::trust::Decision> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(velmar::core::trust::Decision d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(velmar::core::trust::name_of(d), ctx);
  }
};
