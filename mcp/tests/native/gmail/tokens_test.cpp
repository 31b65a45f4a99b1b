// The Gmail server's stored login: the record a login or a refresh writes,
// read back by the credentials' own JSON form and expiry rule, and the
// tokens and random texts taken from it.
#include "mcp/src/native/gmail/tokens.hpp"

#include <gtest/gtest.h>

#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "mcp/tests/native/gmail/support.hpp"

namespace velmar::mcp::native::gmail {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using support::error_of;

// A fixed instant in whole seconds, so the expected JSON can spell out token_received_at as
// 1800000000 and the expiry checks can count seconds from a known start.
const base::time::SystemTime kNow{std::chrono::seconds(1'800'000'000)};

TEST(GmailTokens, TheRecordHoldsWhatTheTokenEndpointGave) {
  // `fault` words the failure the row guards against, so the trace of a failed row says what went
  // wrong. The optionals keep "not given" apart from an empty string or a zero.
  struct Row {
    const char* fault;
    std::optional<std::string> refresh;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> scope;
    base::time::SystemTime now;
    const char* json;  // the stored form
  };
  // An empty refresh token leaves its member out just as an absent one does, while expires_in 0 is
  // still written. The scope is stored as given and also split at every single space: "a  b "
  // gives "a", "", "b", "". No scope gives an empty list, but an empty scope gives one empty
  // piece. An instant 5 ms before the epoch is stored as 0, not as a negative or wrapped number.
  const Row rows[] = {
      {"a member left out or out of order", "r1", 3599, "s1 s2", kNow,
       R"({"client_id":"cid","token_response":{"access_token":"at","token_type":"bearer","expires_in":3599,)"
       R"("refresh_token":"r1","scope":"s1 s2"},"granted_scopes":["s1","s2"],"token_received_at":1800000000})"},
      {"an empty refresh token stored, or no scope not an empty list", "", std::nullopt, std::nullopt, kNow,
       R"({"client_id":"cid","token_response":{"access_token":"at","token_type":"bearer"},)"
       R"("granted_scopes":[],"token_received_at":1800000000})"},
      {"empty scope pieces dropped", std::nullopt, 0, "a  b ", kNow,
       R"({"client_id":"cid","token_response":{"access_token":"at","token_type":"bearer","expires_in":0,)"
       R"("scope":"a  b "},"granted_scopes":["a","","b",""],"token_received_at":1800000000})"},
      {"an empty scope given no piece", std::nullopt, std::nullopt, "",
       base::time::SystemTime{std::chrono::milliseconds(-5)},
       R"({"client_id":"cid","token_response":{"access_token":"at","token_type":"bearer",)"
       R"("scope":""},"granted_scopes":[""],"token_received_at":0})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    const auto creds = build_gmail_credentials("cid", "at", row.refresh, row.expires_in, row.scope, row.now);
    // The whole text is compared, so the order of the members counts as well as their values.
    EXPECT_EQ(bj::serialize(creds.to_json()), row.json);
  }
  // Without a clock of its own the record is stamped now.
  const auto before = std::chrono::system_clock::now();
  const auto fresh = build_gmail_credentials("cid", "at", std::nullopt, std::nullopt, std::nullopt);
  // This must stop the test on failure, because the next check dereferences the optional.
  ASSERT_TRUE(fresh.token_received_at);
  // One second of slack: if `before` falls at 100.9 s it counts as 100, so a stamp of 99 still
  // passes and 98 fails.
  EXPECT_GE(*fresh.token_received_at + 1,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count()));
}

// The end is 3600 s after receipt and the margin 60 s, so the record turns stale at 3600 - 60 =
// 3540 s. It is usable at 3539 and no longer at exactly 3540.
TEST(GmailTokens, ARecordOfAnHourIsRenewedSixtySecondsBeforeItsEnd) {
  const auto creds = build_gmail_credentials("cid", "at", "rt", 3600, std::nullopt, kNow);
  EXPECT_TRUE(protocol::classify_stored_creds(creds, kNow + 3539s).usable());
  EXPECT_FALSE(protocol::classify_stored_creds(creds, kNow + 3540s).usable());
  // Without expires_in there is no end to count back from, so the record stays usable even 3650
  // days on.
  const auto forever = build_gmail_credentials("cid", "at", "rt", std::nullopt, std::nullopt, kNow);
  EXPECT_TRUE(protocol::classify_stored_creds(forever, kNow + std::chrono::hours(24 * 3650)).usable());
}

TEST(GmailTokens, StoredTokensAreReadOnlyWhenPresentAndNotEmpty) {
  struct Row {
    const char* fault;
    const char* json;
    const char* access;   // the token or the error
    const char* refresh;  // the token or the error
  };
  const char* no_access = "stored gmail-native credentials have no access_token";
  const char* no_refresh = "stored gmail-native credentials have no refresh_token";
  // The third row gives a token to one reader and an error to the other, so a missing refresh
  // token must not spoil the access token. The last row has no token_response at all, which
  // from_json must accept for the readers to report it.
  const Row rows[] = {
      {"a stored token not returned", R"({"client_id":"c","token_response":{"access_token":"a","token_type":"bearer","refresh_token":"r"}})",
       "a", "r"},
      {"an empty token returned", R"({"client_id":"c","token_response":{"access_token":"","token_type":"bearer","refresh_token":""}})",
       no_access, no_refresh},
      {"a missing refresh token read as empty", R"({"client_id":"c","token_response":{"access_token":"a","token_type":"bearer"}})",
       "a", no_refresh},
      {"no token response read", R"({"client_id":"c"})", no_access, no_refresh},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    const auto creds = protocol::StoredOAuthCredentials::from_json(bj::parse(row.json));
    // Both start empty and stay so when a reader throws, since the assignment is then never
    // reached.
    std::string access, refresh;
    // Each reader runs in its own error_of, so an error from the first does not keep the second
    // from being checked.
    const auto access_error = error_of([&] { access = extract_access_token(creds); });
    const auto refresh_error = error_of([&] { refresh = extract_refresh_token(creds); });
    // A reader that returned an empty token instead of throwing would leave "(no error)" here,
    // which matches no row.
    EXPECT_EQ(access.empty() ? access_error : access, row.access);
    EXPECT_EQ(refresh.empty() ? refresh_error : refresh, row.refresh);
  }
}

// Base64 carries 6 bits a character: 32 bytes are 256 bits and need 43 characters without padding,
// 16 bytes are 128 bits and need 22.
TEST(GmailTokens, RandomTextsAreUnpaddedUrlSafeAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto verifier = random_urlsafe(32);
    ASSERT_EQ(verifier.size(), 43u) << "padded, or not 32 bytes";
    // The cast is needed because isalnum is undefined for a negative char. '-' and '_' are the two
    // signs the URL-safe alphabet has in place of '+' and '/'.
    for (const char c : verifier) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << verifier;
    seen.insert(verifier);
  }
  // The set drops duplicates, so it reaches 64 only if no two texts were equal.
  EXPECT_EQ(seen.size(), 64u) << "the source repeats itself";
  EXPECT_EQ(random_urlsafe(16).size(), 22u);
}

}  // namespace
}  // namespace velmar::mcp::native::gmail
