#include "gateway/src/adapters/runtime_credentials/pairing.hpp"

#include <set>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/time/rfc3339.hpp"
#include "gateway/src/lib/client_ip.hpp"

namespace velmar::gateway::adapters::runtime_credentials {
namespace {

using namespace std::chrono_literals;
using base::http::Header;
using lib::client_ip;
using lib::TrustedProxies;

struct PairingClock {
  base::time::ManualClock clock{base::time::parse_rfc3339("2025-03-01T12:00:00Z"), base::time::SteadyTime(1h)};
};

TEST(PairingTtl, ReadsAPositiveSignedNumberElse600) {
  const std::pair<std::optional<std::string_view>, long> cases[] = {
      {std::nullopt, 600}, {"", 600},        {"0", 600},       {"-5", 600},   {"abc", 600}, {"+", 600},
      {"-", 600},          {"1.5", 600},     {" 120 ", 120},   {"+120", 120}, {"\u00a0" "7", 7},
      {"99999999999999999999", 600},  // beyond 64 bits: not a number
      {"9223372036854775807", 3153600000},  // capped at 100 years
  };
  for (const auto& [value, secs] : cases) {
    EXPECT_EQ(pairing_ttl(value).count(), secs) << (value ? std::string(*value) : "unset");
  }
}

TEST(PairingCodes, CodesAreBase32AtMostFiveLiveAndSpentOnce) {
  PairingClock t;
  PairingCodes codes(600s, t.clock);
  std::set<std::string> seen;
  std::vector<std::string> minted;
  for (int i = 0; i < 5; ++i) {
    auto m = codes.mint();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->second, t.clock.now_system() + 600s);
    ASSERT_EQ(m->first.size(), 26u);
    for (const char c : m->first) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << m->first;
    // 128 bits leave 3 bits for the last character, followed by two zeros.
    EXPECT_NE(std::string_view("AEIMQUY4").find(m->first.back()), std::string_view::npos) << m->first;
    EXPECT_TRUE(seen.insert(m->first).second);
    minted.push_back(m->first);
  }
  EXPECT_FALSE(codes.mint()) << "a sixth code while five are active";
  EXPECT_EQ(codes.active(), 5u);

  // Case and surrounding blanks do not matter; inner changes do.
  std::string lower = minted[0];
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(codes.consume(minted[1].substr(0, 4) + "-" + minted[1].substr(4)));
  EXPECT_FALSE(codes.consume("AAAAAAAAAAAAAAAAAAAAAAAAAA")) << "never minted";
  EXPECT_TRUE(codes.consume(" \t" + lower + "\n"));
  EXPECT_FALSE(codes.consume(minted[0])) << "spent twice";
  EXPECT_EQ(codes.active(), 4u);
  EXPECT_TRUE(codes.mint()) << "a slot freed by an exchange";
}

TEST(PairingCodes, ExpiryCountsAtTheMomentAndFreesASlot) {
  PairingClock t;
  PairingCodes codes(120s, t.clock);
  const auto first = codes.mint();
  t.clock.advance(60s);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(codes.mint());
  ASSERT_FALSE(codes.mint());
  t.clock.advance(60s);  // the first code's expiry is now
  EXPECT_EQ(codes.active(), 4u) << "an expired code still counted";
  EXPECT_FALSE(codes.consume(first->first)) << "consumed at its expiry";
  EXPECT_EQ(codes.active(), 4u);
  EXPECT_TRUE(codes.mint()) << "the expired code still holds its slot";
}

TEST(RateLimiter, FixedWindowPerClientRefusesAndTheOverallCountOnlySlows) {
  PairingClock t;
  RateLimiter limiter(60s, 5, 10, t.clock);
  for (int i = 0; i < 5; ++i) {
    const auto a = limiter.admit("a");
    EXPECT_TRUE(a.allowed) << i;
    EXPECT_EQ(a.first, i == 0) << "only the key's first attempt of the window is its first";
    EXPECT_EQ(a.delay, 0ms) << "slowed below the overall count";
  }
  EXPECT_FALSE(limiter.admit("a").allowed) << "a sixth attempt of one client";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.admit("k" + std::to_string(i)).allowed);
  // The eleventh attempt in all, from a client that has not used its own.
  const auto fresh = limiter.admit("fresh");
  EXPECT_TRUE(fresh.allowed) << "a flood of others locked out a fresh client";
  EXPECT_EQ(fresh.delay, RateLimiter::kSlowdown) << "past the overall count an attempt is not slowed";
  t.clock.advance(59s);
  EXPECT_FALSE(limiter.admit("a").allowed) << "the window ended early";
  t.clock.advance(1s);
  const auto next = limiter.admit("a");
  EXPECT_TRUE(next.allowed) << "a new window did not start after 60 s";
  EXPECT_EQ(next.delay, 0ms) << "the overall count carried into the new window";
  using Ended = std::tuple<std::string, std::uint32_t, std::uint32_t>;
  EXPECT_EQ(next.ended, (std::vector<Ended>{{"a", 5, 2}, {"fresh", 1, 0}, {"k0", 1, 0}, {"k1", 1, 0}, {"k2", 1, 0},
                                             {"k3", 1, 0}, {"k4", 1, 0}}))
      << "the window that ended is not reported with each key's counted and refused attempts";
  EXPECT_TRUE(limiter.admit("a").ended.empty()) << "an ended window reported twice";
}

TEST(RateLimiter, AFloodOfNewKeysLocksOutNoFreshKeyAndTheMapStaysWithinItsCap) {
  PairingClock t;
  RateLimiter limiter(60s, 5, 30, t.clock);
  int refused = 0;
  for (std::size_t i = 0; i < RateLimiter::kMaxKeys; ++i) {
    refused += limiter.admit("198.51.100." + std::to_string(i)).allowed ? 0 : 1;
  }
  EXPECT_EQ(refused, 0) << "a key that had not used its own attempts was refused";
  EXPECT_EQ(limiter.keys_approx(), RateLimiter::kMaxKeys);
  // Past the cap the new keys share one count, and the map does not grow.
  int allowed = 0;
  for (int i = 0; i < 10000; ++i) allowed += limiter.admit("203.0.113." + std::to_string(i)).allowed ? 1 : 0;
  EXPECT_EQ(allowed, 5);
  EXPECT_EQ(limiter.keys_approx(), RateLimiter::kMaxKeys + 1) << "a flood of new keys grew the map";
  EXPECT_TRUE(limiter.admit("198.51.100.7").allowed) << "a key already counted lost its own count";
}

TEST(RateLimiter, AForgivenAttemptIsTakenBackOnlyInItsOwnWindow) {
  PairingClock t;
  RateLimiter limiter(60s, 5, 10, t.clock);
  for (int i = 0; i < 8; ++i) {
    const auto a = limiter.admit("a");
    ASSERT_TRUE(a.allowed) << "a forgiven attempt still counted, attempt " << i;
    limiter.forgive("a", a.window);
  }
  EXPECT_EQ(limiter.keys_approx(), 0u) << "a key whose attempts were all taken back stays in the map";
  const auto old = limiter.admit("a");
  t.clock.advance(60s);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.admit("a").allowed);
  limiter.forgive("a", old.window);
  EXPECT_FALSE(limiter.admit("a").allowed) << "an attempt of the last window was taken back from this one";
}

TEST(RateLimiter, WithReportedFailuresAttemptsInFlightWaitAndOnlyFailuresRefuse) {
  PairingClock t;
  RateLimiter limiter(60s, 3, 100, t.clock, RateLimiter::Outcomes::FailuresReported);
  std::vector<RateLimiter::Admission> in_flight;
  for (int i = 0; i < 3; ++i) in_flight.push_back(limiter.admit("a"));
  for (const auto& a : in_flight) ASSERT_TRUE(a.allowed);
  const auto fourth = limiter.admit("a");
  EXPECT_FALSE(fourth.allowed) << "more attempts in flight than the count allows";
  EXPECT_TRUE(fourth.settling) << "an attempt refused only because others are still being checked";
  limiter.forgive("a", in_flight[0].window);
  EXPECT_TRUE(limiter.admit("a").allowed) << "an attempt that succeeded still holds its place";
  // Three failures reported: the count is used up for good in this window.
  for (int i = 1; i < 3; ++i) limiter.fail("a", in_flight[i].window);
  const auto last = limiter.admit("a");
  EXPECT_TRUE(last.settling) << "two failures and one in flight refused as if all three had failed";
  limiter.fail("a", in_flight[0].window);
  const auto refused = limiter.admit("a");
  EXPECT_FALSE(refused.allowed);
  EXPECT_FALSE(refused.settling) << "an address past its failures told to wait";
  // Without reported failures the old rule holds: a full count refuses.
  RateLimiter counted(60s, 1, 100, t.clock);
  ASSERT_TRUE(counted.admit("b").allowed);
  const auto second = counted.admit("b");
  EXPECT_FALSE(second.allowed);
  EXPECT_FALSE(second.settling) << "a limiter whose callers report no failures told them to wait";
}

TEST(ClientIp, PeerAddressUnlessATrustedProxyForwarded) {
  const auto loopback = TrustedProxies::loopback();
  const auto tens = TrustedProxies::parse("127.0.0.0/8, 10.0.0.0/8");
  const auto none = TrustedProxies::parse("");
  struct Case {
    const TrustedProxies* trusted;
    const char* peer;
    std::vector<Header> headers;
    const char* key;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {&loopback, "203.0.113.9", {}, "203.0.113.9", "a direct client not keyed by its address"},
      {&loopback, "203.0.113.9", {{"X-Forwarded-For", "198.51.100.1"}}, "203.0.113.9",
       "an untrusted peer's header believed"},
      {&loopback, "::ffff:203.0.113.9", {}, "203.0.113.9", "a mapped peer not written as IPv4"},
      {&loopback, "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "10.0.0.1",
       "an item left of an untrusted hop used"},
      {&tens, "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "203.0.113.7",
       "a trusted hop not passed over"},
      {&loopback, "127.0.0.1", {{"x-forwarded-for", ",203.0.113.7"}}, "203.0.113.7",
       "a leading comma not read from the right"},
      {&loopback, "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-For", "198.51.100.2"}},
       "198.51.100.2", "a second header not joined"},
      {&loopback, "127.0.0.1", {{"X-Forwarded-For", "[2001:DB8::1]:443"}}, "2001:db8::1",
       "a bracketed address with a port not reduced"},
      {&loopback, "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7:5678"}}, "203.0.113.7", "a port kept"},
      {&loopback, "127.0.0.1", {{"X-Forwarded-For", "unknown"}}, "127.0.0.1", "a name taken as a key"},
      {&loopback, "::1", {{"X-Forwarded-For", "127.0.0.5, ::1"}, {"X-Real-IP", " 198.51.100.3 "}}, "198.51.100.3",
       "x-real-ip not used when every hop is trusted"},
      {&loopback, "127.0.0.1", {{"X-Forwarded-For", "203.0.113.\xC3\xA9"}, {"X-Real-IP", "198.51.100.3"}},
       "198.51.100.3", "a header with other bytes read"},
      {&loopback, "127.0.0.1", {{"X-Real-IP", "not an address"}}, "127.0.0.1", "a bad x-real-ip used"},
      {&none, "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7"}}, "127.0.0.1", "an empty list still trusted loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(client_ip(*c.trusted, c.peer, c.headers), c.key);
  }
}

TEST(TrustedProxies, UnsetMeansLoopbackAndBadItemsAreSkippedWithAWarning) {
  std::vector<std::string> lines;
  base::log::set_capture(&lines);
  const auto parsed = TrustedProxies::parse("10.0.0.0/8, proxy.example, , ::1");
  base::log::set_capture(nullptr);
  EXPECT_EQ(parsed.size(), 2u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("VELMAR_RUNTIME_TRUSTED_PROXIES has an item that is not an IP address or range; it is ignored"),
            std::string::npos);
  EXPECT_NE(lines[0].find("proxy.example"), std::string::npos);
  const auto unset = TrustedProxies::parse(std::nullopt);
  EXPECT_TRUE(unset.trusted(*base::net::parse_ip("127.8.9.10")));
  EXPECT_TRUE(unset.trusted(*base::net::parse_ip("::1")));
  EXPECT_FALSE(unset.trusted(*base::net::parse_ip("10.0.0.1")));
}

}  // namespace
}  // namespace velmar::gateway::adapters::runtime_credentials
