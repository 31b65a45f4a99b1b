// What the card module's request tests share: the fake of the open
// platform's reply side (one per test program), a client on a runtime of the
// test's own, and the recorded requests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "gateway/src/adapters/feishu_card/cardkit.hpp"
#include "gateway/tests/adapters/fake_service.hpp"
#include "test/support/peers.hpp"

namespace velmar::gateway::adapters::feishu_card {

using test_fakes::FakeService;
using test_fakes::LogLines;

inline FakeService& card_fake() {
  static FakeService fake("feishu/card_api.mjs");
  return fake;
}

// One scripted answer of the fake.
inline boost::json::object answer(int status, boost::json::value body) {
  return boost::json::object{{"status", status}, {"body", std::move(body)}};
}

class CardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_PEER(card_fake().up(), "the Feishu fake (node test/peers/feishu) is not available");
    card_fake().reset();
    api.api_base = card_fake().base();
    api.limits.timeout = std::chrono::seconds(5);
    api.limits.connect_timeout = std::chrono::seconds(5);
  }

  FakeService& fake() { return card_fake(); }
  void script(std::string_view route, boost::json::object one) {
    fake().script(boost::json::object{{route, boost::json::array{std::move(one)}}});
  }
  // The only request recorded, as an object.
  boost::json::object only_request() {
    const auto all = fake().requests();
    EXPECT_EQ(all.size(), 1u) << boost::json::serialize(all);
    return all.empty() ? boost::json::object{} : all.at(0).as_object();
  }

  base::async::Runtime rt{1};
  base::http::Client client{rt.executor()};
  OpenApi api{&client, {}, {}};
  // Where nothing listens: every request fails in transport.
  OpenApi unreachable{&client, "http://127.0.0.1:1", {}};
  base::log::Secret token{"t-secret-token"};
};

inline std::string header_of(const boost::json::object& request, std::string_view name) {
  const auto* v = request.at("headers").as_object().if_contains(name);
  return v ? std::string(v->as_string()) : std::string();
}

}  // namespace velmar::gateway::adapters::feishu_card
