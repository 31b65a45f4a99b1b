// What the LINE tests share: the Node fake of the Messaging API (one per
// test program) with @line/bot-sdk beside it, a gateway state pointed at it,
// the event tap and an inbox for stored media.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/http/client.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/line/webhook.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/tests/adapters/fake_service.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::line {

using test_fakes::FakeService;
using test_fakes::LogLines;

inline constexpr const char* kSecret = "line-channel-secret-0123456789";
inline constexpr const char* kAccessToken = "line-access-token-ABCDEFGHIJ";

// The function-local static starts the fake on the first call and hands the same object to every
// later test, so requests recorded by one test stay visible to the next until reset() runs.
inline FakeService& line_fake() {
  static FakeService fake("line/fake_line.mjs");
  return fake;
}

// The standard Base64 HMAC-SHA256 of `body` keyed with `secret`.
inline std::string sign(std::string_view body, std::string_view secret = kSecret) {
  return base::crypto::base64_encode(base::crypto::hmac_sha256(secret, body));
}

class LineFixture : public ::testing::Test {
 protected:
  // The peer check comes first because reset() talks to the fake. The reset is needed before each
  // test, since the tests count requests exactly.
  void SetUp() override {
    VELMAR_REQUIRE_PEER(line_fake().up(), "the LINE fake (node test/peers/line) is not available");
    line_fake().reset();
  }

  FakeService& fake() { return line_fake(); }

  // Each call builds a new state with its own token cache, permits and shutdown flag, but the HTTP
  // client and the event channel are the fixture's. Events from two states of one test therefore
  // arrive in the same tap.
  std::shared_ptr<lib::AppState> make_state() {
    auto s = std::make_shared<lib::AppState>();
    s->line_channel_secret = base::log::Secret(kSecret);
    s->line_channel_access_token = base::log::Secret(kAccessToken);
    s->http_client = client;
    s->event_tx = tap.channel;
    s->line_reply_tokens = std::make_shared<lib::LineReplyTokens>();
    // The permit test takes exactly eight permits to make the next call wait, so this number and
    // its loop must change together.
    s->line_permits = std::make_shared<base::async::Semaphore>(8);
    s->shutting_down = std::make_shared<std::atomic<bool>>(false);
    return s;
  }

  // The context keeps a raw pointer to the fixture's clock, so it must not be used after the
  // fixture is gone.
  std::shared_ptr<LineContext> context(std::shared_ptr<const lib::AppState> s) {
    auto c = std::make_shared<LineContext>();
    c->state = std::move(s);
    c->content_base = fake().base();
    c->inbound_dir = inbox.path().string();
    c->clock = &clock;
    c->request_timeout = std::chrono::seconds(5);
    return c;
  }

  // With `with_token` false the token stays unset while everything else still points at the fake.
  ContentApi content_api(bool with_token = true) {
    ContentApi api;
    if (with_token) api.token = base::log::Secret(kAccessToken);
    api.content_base = fake().base();
    api.client = client;
    api.inbound_dir = inbox.path().string();
    api.request_timeout = std::chrono::seconds(5);
    return api;
  }

  // The content answer for one message id (see the fake's /__content).
  void serve_content(boost::json::object answer) { fake().call("/__content", answer); }

  // Declared before the client, which is built from its executor. Members are destroyed in reverse
  // order, so the client goes before the runtime.
  base::async::Runtime rt{2};
  std::shared_ptr<base::http::Client> client = std::make_shared<base::http::Client>(rt.executor());
  base::time::ManualClock clock{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  test_fakes::EventTap tap;
  velmar::test::TempDir inbox;
};

inline std::string b64(std::string_view bytes) { return base::crypto::base64_encode(bytes); }

}  // namespace velmar::gateway::adapters::line
