/*
 * Exercises the admission decision for one message. The place is judged first, by allow_dm for a
 * direct message and by the channel settings otherwise, and then the sender; DenyScope and
 * DenyIdentity tell which step refused. PlatformTrustConfigs adds a lookup by platform name in
 * front of the same decision.
 */
#include "core/src/trust/trust.hpp"

#include <gtest/gtest.h>

namespace velmar::core::trust {
namespace {

constexpr bool kDm = true;
constexpr bool kChannel = false;

TEST(TrustConfig, DefaultsOpenEveryPlaceButNoSender) {
  // The arguments are allow_all_channels, the channels, allow_dm, allow_all_users and the users.
  // With both lists empty, the unset flags become true, true and false.
  const TrustConfig d(std::nullopt, {}, std::nullopt, std::nullopt, {});
  EXPECT_EQ(d, TrustConfig{});
  EXPECT_TRUE(d.allow_all_channels);
  EXPECT_TRUE(d.allow_dm);
  EXPECT_FALSE(d.allow_all_users);
  EXPECT_EQ(d.decide("C1", kChannel, "U1"), Decision::DenyIdentity);
  EXPECT_EQ(d.decide("C1", kDm, ""), Decision::DenyIdentity);
}

TEST(TrustConfig, DuplicateIdsCollapseFromAnySequence) {
  const TrustConfig t(false, {"C1", "C1", "C2"}, true, false, {"U1", "U1"});
  EXPECT_EQ(t.allowed_channels.size(), 2u);
  EXPECT_EQ(t.allowed_users.size(), 1u);
  const std::set<std::string_view> channels{"C1", "C2"};
  // A set of string views and a vector of C strings must build the same config as the initializer
  // lists, so neither the source type nor a repeated id leaves a trace in the comparison.
  const std::vector<const char*> users{"U1", "U1"};
  EXPECT_EQ(TrustConfig(false, channels, true, false, users), t);
}

struct Case {
  const char* what;
  TrustConfig config;
  const char* channel;
  bool dm;
  const char* sender;
  Decision expected;
};

TEST(TrustConfig, PlaceIsJudgedBeforeSender) {
  const TrustConfig closed(false, {}, false, false, {"U1"});
  // Opens C1 and direct messages, to U1 alone. C9 from U1 therefore passes as a direct message,
  // but would give DenyScope as a channel.
  const TrustConfig listed(false, {"C1"}, true, false, {"U1"});
  const TrustConfig everyone(true, {}, true, true, {});
  const Case cases[] = {
      {"empty channel list denies every channel", closed, "C1", kChannel, "U1", Decision::DenyScope},
      {"dm judged by allow_dm alone", closed, "", kDm, "U1", Decision::DenyScope},
      {"dm ignores the channel list", listed, "C9", kDm, "U1", Decision::Allow},
      {"dm then judged by sender", listed, "C9", kDm, "U2", Decision::DenyIdentity},
      {"listed channel, listed user", listed, "C1", kChannel, "U1", Decision::Allow},
      {"unlisted channel and user: scope first", listed, "C2", kChannel, "U2", Decision::DenyScope},
      {"channel ids are case-sensitive", listed, "c1", kChannel, "U1", Decision::DenyScope},
      {"user ids are case-sensitive", listed, "C1", kChannel, "u1", Decision::DenyIdentity},
      {"nothing is trimmed", listed, "C1 ", kChannel, "U1", Decision::DenyScope},
      {"allow_all_users admits any non-empty id", everyone, "C7", kChannel, "anyone", Decision::Allow},
      {"allow_all_users still refuses the empty id", everyone, "C7", kChannel, "", Decision::DenyIdentity},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.config.decide(c.channel, c.dm, c.sender), c.expected) << c.what;
}

TEST(PlatformTrustConfigs, UnknownPlatformGetsDefaults) {
  PlatformTrustConfigs t;
  EXPECT_EQ(t.decide("nowhere", "C1", kChannel, "U1"), Decision::DenyIdentity);
  EXPECT_EQ(t.decide("nowhere", "C1", kDm, ""), Decision::DenyIdentity);
  // Equal addresses show that unknown names share one default object, rather than getting a new
  // one for each lookup.
  EXPECT_EQ(&t.get("a"), &t.get("b"));
}

TEST(PlatformTrustConfigs, NamesAreLowerCasedAndSecondInsertReplaces) {
  PlatformTrustConfigs t;
  t.insert("Telegram", TrustConfig(true, {}, true, false, {"U1"}));
  EXPECT_EQ(t.decide("telegram", "C", kChannel, "U1"), Decision::Allow);
  EXPECT_EQ(t.decide("TELEGRAM", "C", kChannel, "U1"), Decision::Allow);
  // Unicode lower-casing, not ASCII only.
  t.insert("ÉCHO", TrustConfig(true, {}, true, true, {}));
  EXPECT_EQ(t.decide("écho", "C", kChannel, "x"), Decision::Allow);

  // Lower-cased, this is the key that "Telegram" was stored under. The whole config is replaced,
  // not merged: U1 is refused afterwards and only U2 remains.
  t.insert("telegram", TrustConfig(true, {}, true, false, {"U2"}));
  EXPECT_EQ(t.decide("Telegram", "C", kChannel, "U1"), Decision::DenyIdentity);
  EXPECT_EQ(t.decide("Telegram", "C", kChannel, "U2"), Decision::Allow);
  EXPECT_EQ(t.get("telegram").allowed_users, std::set<std::string>{"U2"});
}

TEST(Decision, DebugTextIsTheVariantName) {
  // Needs a fmt formatter for Decision; the exact spelling is what is pinned.
  EXPECT_EQ(fmt::format("{}", Decision::Allow), "Allow");
  EXPECT_EQ(fmt::format("{}", Decision::DenyScope), "DenyScope");
  EXPECT_EQ(fmt::format("{}", Decision::DenyIdentity), "DenyIdentity");
}

}  // namespace
}  // namespace velmar::core::trust
