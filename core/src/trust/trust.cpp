/*
 * Decides whether a sender may reach an agent, in two gates: the place, then the person. A lookup
 * by platform name picks the settings, and those settings make the decision; a platform with no
 * entry falls back to the default ones. Deciding changes nothing.
 */
#include "core/src/trust/trust.hpp"

#include "base/text/unicode.hpp"

namespace velmar::core::trust {

std::string_view name_of(Decision d) noexcept {
  switch (d) {
    case Decision::Allow:
      return "Allow";
    case Decision::DenyScope:
      return "DenyScope";
    case Decision::DenyIdentity:
      return "DenyIdentity";
  }
  // Reached only by a value outside the enumerators, which is shown as a refusal.
  return "DenyIdentity";
}

TrustConfig::TrustConfig(std::optional<bool> all_channels, const std::vector<std::string>& channels,
                         std::optional<bool> dm, std::optional<bool> all_users,
                         const std::vector<std::string>& users)
    : allowed_channels(channels.begin(), channels.end()),
      allowed_users(users.begin(), users.end()),
      allow_all_channels(all_channels.value_or(true)),
      allow_dm(dm.value_or(true)),
      allow_all_users(all_users.value_or(false)) {}

Decision TrustConfig::decide(std::string_view channel_id, bool is_dm, std::string_view sender_id) const {
  // The place first: a sender outside every list writing in a closed channel
  // learns only that the place is closed.
  if (is_dm) {
    // The channel list is not consulted for direct messages; this one flag settles the place.
    if (!allow_dm) return Decision::DenyScope;
  } else if (!allow_all_channels) {
    if (!allowed_channels.contains(std::string(channel_id))) return Decision::DenyScope;
  }
  // An empty id names nobody, even when every user is allowed.
  if (sender_id.empty()) return Decision::DenyIdentity;
  if (allow_all_users || allowed_users.contains(std::string(sender_id))) return Decision::Allow;
  return Decision::DenyIdentity;
}

void PlatformTrustConfigs::insert(std::string_view platform, TrustConfig config) {
  // Lower-cased here and in `get`; if only one did so, "Slack" could miss the entry stored for it.
  by_platform_.insert_or_assign(base::text::to_lower(platform), std::move(config));
}

const TrustConfig& PlatformTrustConfigs::get(std::string_view platform) const {
  auto it = by_platform_.find(base::text::to_lower(platform));
  // Either way the result refers into this object, so it is valid only while the object lives.
  return it == by_platform_.end() ? default_ : it->second;
}

Decision PlatformTrustConfigs::decide(std::string_view platform, std::string_view channel_id, bool is_dm,
                                      std::string_view sender_id) const {
  return get(platform).decide(channel_id, is_dm, sender_id);
}

}  // namespace velmar::core::trust
