// Facade session tokens: their form, the table's life cycle, the comparison
// that must not accept near misses, and the Authorization header rules.
#include "mcp/src/mcp/session_tokens.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace velmar::mcp::mcp {
namespace {

// Mints tokens into a fresh table in each test, then checks that resolve gives back the session
// for an exact token and nullopt for anything else. Copies of a handle reach one table, so a
// revocation made through one shows through the other. The header test puts
// session_ctx_from_authorization in front of the same lookup, and the last test runs mint, resolve
// and revoke from four threads at once.
TEST(SessionTokens, MintedTokensAreUrlSafeAndResolveUntilRevoked) {
  SessionTokens tokens;
  const std::string a = tokens.mint("acp_1");
  const std::string b = tokens.mint("acp_1");
  ASSERT_EQ(a.size(), 43u);
  // The cast is needed because std::isalnum is undefined for a negative char.
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << a;
  EXPECT_NE(a, b);

  // Both tokens of one session stand for it; a copy of the handle shares the table.
  SessionTokens copy = tokens;
  EXPECT_EQ(copy.resolve(a), SessionCtx{"acp_1"});
  EXPECT_EQ(tokens.resolve(b), SessionCtx{"acp_1"});
  copy.revoke_token(a);
  EXPECT_EQ(tokens.resolve(a), std::nullopt);
  EXPECT_EQ(tokens.resolve(b), SessionCtx{"acp_1"});
  // Revoking an unknown or an already revoked token must change nothing, so b still resolves.
  tokens.revoke_token("never minted");
  tokens.revoke_token(a);
  EXPECT_EQ(tokens.resolve(b), SessionCtx{"acp_1"});
}

TEST(SessionTokens, NearMissesResolveToNothing) {
  SessionTokens tokens;
  const std::string t = tokens.mint("acp_2");
  tokens.mint("acp_3");
  std::string changed = t;
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  std::string changed_last = t;
  // Read as base64, 43 characters hold 258 bits, two more than 32 bytes need, so a lenient decoder
  // could take a changed last character as equal.
  changed_last.back() = changed_last.back() == 'A' ? 'B' : 'A';
  const std::vector<std::string> misses{changed, changed_last, t.substr(0, 42), t + "A", "", " " + t};
  for (const auto& m : misses) EXPECT_EQ(tokens.resolve(m), std::nullopt) << m;
}

TEST(SessionTokens, AuthorizationHeaderRules) {
  SessionTokens tokens;
  const std::string t = tokens.mint("acp_4");
  struct Case {
    std::optional<std::string> header;
    bool resolves;
  };
  const std::vector<Case> cases{
      {"Bearer " + t, true},
      {std::nullopt, false},
      {"bearer " + t, false},           // the scheme's capitalisation is fixed
      {"BEARER " + t, false},
      {"Bearer  " + t, false},          // no trimming: the token would start with a blank
      {"Bearer\t" + t, false},
      {"Bearer " + t + " ", false},
      {"Token " + t, false},
      {"Bearer ", false},
      {"Bearer " + t + "\xc3\xa9", false},  // non-ASCII refuses the whole value
      {"Bearer " + t + "\x01", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    auto got = session_ctx_from_authorization(h, tokens);
    EXPECT_EQ(got.has_value(), c.resolves) << c.header.value_or("<none>");
    if (c.resolves && got) {
      EXPECT_EQ(got->session_id, "acp_4");
    }
  }
}

TEST(SessionTokens, ConcurrentMintResolveAndRevoke) {
  SessionTokens tokens;
  const std::string stable = tokens.mint("stable");
  // Workers only count mismatches: with three checks in each of 4 x 500 rounds, a broken table
  // gives one failure here instead of up to 6000.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 500; ++k) {
        const std::string id = "s" + std::to_string(i) + "_" + std::to_string(k);
        const std::string t = tokens.mint(id);
        if (tokens.resolve(t) != SessionCtx{id}) ++failures;
        if (tokens.resolve(stable) != SessionCtx{"stable"}) ++failures;
        tokens.revoke_token(t);
        if (tokens.resolve(t)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace velmar::mcp::mcp
