// What the LINE WORKS tests share: the fake of the platform's services (one
// per test program) with the broker's key registered, adapters pointed at it
// on a manual clock, a gateway state with an event tap.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/signature.hpp"
#include "base/http/client.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/lineworks/adapter.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/tests/adapters/fake_service.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::lineworks {

using test_fakes::FakeService;
using test_fakes::LogLines;

inline FakeService& lineworks_fake() {
  static FakeService fake("lineworks/fake_lineworks.mjs");
  return fake;
}

// One RSA key per test program: generating one takes a while.
inline const base::crypto::PrivateKey& test_key() {
  static const base::crypto::PrivateKey key = base::crypto::PrivateKey::generate_rsa(2048);
  return key;
}

inline std::string sign_body(std::string_view secret, std::string_view body) {
  return base::crypto::base64_encode(base::crypto::hmac_sha256(secret, body));
}

inline constexpr std::string_view kBotSecret = "bot-secret-value";

class LineWorksFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_PEER(fake().up(), "the LINE WORKS fake (node test/peers/lineworks) is not available");
    fake().reset();
    fake().call("/__key", boost::json::object{{"public_pem", test_key().public_key().to_pem()},
                                              {"client_id", "client-1"},
                                              {"service_account", "sa@example"}});
  }

  FakeService& fake() { return lineworks_fake(); }

  LineWorksConfig config() {
    LineWorksConfig c;
    c.bot_id = "bot-1";
    c.bot_secret = Secret(std::string(kBotSecret));
    c.client_id = "client-1";
    c.client_secret = Secret(std::string("client-secret-value"));
    c.service_account = "sa@example";
    c.private_key = Secret(test_key().to_pem());
    c.api_base = fake().base() + "/v1.0";
    c.auth_base = fake().base();
    return c;
  }

  LineWorksOptions options() {
    LineWorksOptions o;
    o.clock = &clock;
    o.timings.request_timeout = std::chrono::seconds(5);
    o.timings.download_timeout = std::chrono::seconds(5);
    return o;
  }

  std::shared_ptr<LineWorksAdapter> adapter(LineWorksConfig c) {
    return LineWorksAdapter::create(std::move(c), rt.executor(), options());
  }
  std::shared_ptr<LineWorksAdapter> adapter() { return adapter(config()); }

  // A state holding `a`, the shared client, the semaphores and the tap; the
  // gate admits senders whose id begins with "trusted".
  std::shared_ptr<lib::AppState> state(std::shared_ptr<LineWorksAdapter> a) {
    auto s = std::make_shared<lib::AppState>();
    s->lineworks = std::move(a);
    s->event_tx = tap.channel;
    s->http_client = std::make_shared<base::http::Client>(rt.executor());
    s->lineworks_permits = std::make_shared<base::async::Semaphore>(8);
    s->lineworks_ingress = std::make_shared<base::async::Semaphore>(64);
    s->gate_hook = [](std::string_view, std::string_view sender, std::string_view) {
      return sender.starts_with("trusted");
    };
    s->shutting_down = std::make_shared<std::atomic<bool>>(false);
    return s;
  }

  // Requests to the fake that are not control calls, of one method and
  // target prefix.
  std::vector<boost::json::object> requests(std::string_view method, std::string_view prefix) {
    return test_fakes::requests_to(fake().requests(), method, prefix);
  }
  std::size_t token_requests() { return requests("POST", "/oauth2/v2.0/token").size(); }

  base::async::Runtime rt{2};
  base::time::ManualClock clock{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  test_fakes::EventTap tap;
  velmar::test::TempDir inbox;
};

}  // namespace velmar::gateway::adapters::lineworks
