// What the Google Chat tests share: the fake of Google's services (one per
// test program), adapters pointed at it, tokens minted by jose on the
// fake against a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/googlechat/adapter.hpp"
#include "gateway/tests/adapters/fake_service.hpp"
#include "test/support/eventually.hpp"
#include "test/support/peers.hpp"

namespace velmar::gateway::adapters::googlechat {

using test_fakes::FakeService;
using test_fakes::LogLines;

// A function-local static: the fake is created on the first call and then shared by all tests of
// the program. Scripts and recorded requests would leak from one test into the next without the
// reset in SetUp.
inline FakeService& google_fake() {
  static FakeService fake("googlechat/fake_google.mjs");
  return fake;
}

inline constexpr std::string_view kAudience = "https://bot.example/googlechat";

class GchatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ends this SetUp when the fake is not up. A derived SetUp goes on regardless and has to check
    // for that itself.
    VELMAR_REQUIRE_PEER(google_fake().up(), "the Google fake (node test/peers/googlechat) is not available");
    google_fake().reset();
  }

  FakeService& fake() { return google_fake(); }

  // Whole Unix seconds from the manual clock, the unit of the iat and exp claims.
  std::int64_t now() const {
    return std::chrono::floor<std::chrono::seconds>(clock.now_system().time_since_epoch()).count();
  }

  // Points each endpoint at the fake and lends the fixture's clock by pointer, so an adapter must
  // not use it after the fixture is gone.
  GoogleChatOptions options() {
    GoogleChatOptions o;
    o.clock = &clock;
    o.endpoints.api_origin = fake().base();
    o.endpoints.token_endpoint = fake().base() + "/token";
    o.endpoints.key_set = fake().base() + "/oauth2/v3/certs";
    o.timings.key_fetch_timeout = std::chrono::seconds(2);
    o.timings.request_timeout = std::chrono::seconds(5);
    o.timings.connect_timeout = std::chrono::seconds(5);
    return o;
  }

  // The service-account key the fake's token endpoint knows.
  base::log::Secret sa_key() { return base::log::Secret(boost::json::serialize(fake().call("/__sa_key"))); }

  // Without further arguments the adapter expects kAudience, the same value that claims() puts
  // into aud. A test of another audience changes one side only.
  std::shared_ptr<GoogleChatAdapter> adapter(std::optional<base::log::Secret> key,
                                             std::optional<base::log::Secret> static_token = std::nullopt,
                                             std::optional<std::string> audience = std::string(kAudience)) {
    return GoogleChatAdapter::from_parts(std::move(key), std::nullopt, std::move(static_token), std::move(audience),
                                         rt.executor(), options());
  }

  // Google's claims for a Chat event, changed by `edit`.
  boost::json::object claims(std::int64_t exp_offset = 600) {
    // iat lies 10 s in the past and exp is relative to the same clock: 600 gives ten minutes of
    // validity, and a negative offset gives a token that has already expired.
    return boost::json::object{{"aud", kAudience},
                               {"iss", "https://accounts.google.com"},
                               {"email", "chat@system.gserviceaccount.com"},
                               {"email_verified", true},
                               {"iat", now() - 10},
                               {"exp", now() + exp_offset}};
  }
  // The claims replace any "claims" entry in extra; the other entries of extra go to the fake
  // unchanged.
  std::string mint(boost::json::object claims, boost::json::object extra = {}) {
    extra["claims"] = std::move(claims);
    return fake().mint(extra);
  }

  base::async::Runtime rt{2};
  // Starts at the real time and then moves only when a test advances it.
  base::time::ManualClock clock{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
};

}  // namespace velmar::gateway::adapters::googlechat
