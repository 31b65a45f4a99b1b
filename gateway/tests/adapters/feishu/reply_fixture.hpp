// What the reply-side tests share: the fake of the open platform's reply
// side (test/peers/feishu/card_api.mjs, one per test program), an adapter
// pointed at it on a manual clock, and the recorded requests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/feishu/adapter.hpp"
#include "gateway/src/adapters/feishu/config.hpp"
#include "gateway/tests/adapters/fake_service.hpp"
#include "test/support/peers.hpp"

namespace velmar::gateway::adapters::feishu {

using test_fakes::EventTap;
using test_fakes::FakeService;
using test_fakes::LogLines;

// The function-local static is built on the first call and lives until the program ends, so all
// tests of one program share a single fake and whatever it has recorded.
inline FakeService& reply_fake() {
  static FakeService fake("feishu/card_api.mjs");
  return fake;
}

inline boost::json::object fake_answer(int status, boost::json::value body) {
  return boost::json::object{{"status", status}, {"body", std::move(body)}};
}

class ReplyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_PEER(reply_fake().up(), "the Feishu fake (node test/peers/feishu) is not available");
    // The fake outlives the single test, so requests recorded by an earlier one would otherwise
    // show up in this one's counts.
    reply_fake().reset();
  }

  FeishuConfig config() {
    // Only the credentials are set; a test changes just the settings it is about.
    FeishuConfig c;
    c.app_id = "cli_test";
    c.app_secret = Secret("app-secret-value");
    return c;
  }
  std::shared_ptr<FeishuAdapter> make_adapter(FeishuConfig c, std::string api_base) {
    FeishuOptions o;
    o.api_base = std::move(api_base);
    // A plain pointer to the fixture's member: the adapter must not be used after the fixture is
    // gone. Time on this clock moves when a test advances it.
    o.clock = &clock;
    o.timings.request_timeout = std::chrono::seconds(5);
    o.timings.connect_timeout = std::chrono::seconds(5);
    return std::make_shared<FeishuAdapter>(std::move(c), rt.executor(), o);
  }
  std::shared_ptr<FeishuAdapter> make_adapter(FeishuConfig c) { return make_adapter(std::move(c), fake().base()); }
  std::shared_ptr<FeishuAdapter> make_adapter() { return make_adapter(config()); }

  FakeService& fake() { return reply_fake(); }
  // Answers for one route, consumed in order.
  void script(std::string_view route, std::vector<boost::json::object> answers) {
    // script("reaction_list", {x}) sends {"reaction_list":[x]}.
    boost::json::array a;
    for (auto& x : answers) a.push_back(std::move(x));
    fake().script(boost::json::object{{route, std::move(a)}});
  }
  // The recorded requests other than the token's.
  std::vector<boost::json::object> api_requests() {
    std::vector<boost::json::object> out;
    for (const auto& r : fake().requests()) {
      const auto& o = r.as_object();
      // Whether a token is fetched depends on what the adapter already holds, so counting those
      // requests would make exact comparisons of calls() unstable.
      if (!std::string_view(o.at("target").as_string()).starts_with("/open-apis/auth/")) out.push_back(o);
    }
    return out;
  }
  // The target includes the query string, so comparisons cover it as well.
  static std::string method_target(const boost::json::object& r) {
    return std::string(r.at("method").as_string()) + " " + std::string(r.at("target").as_string());
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : api_requests()) out.push_back(method_target(r));
    return out;
  }

  base::time::ManualClock clock;
  // Declared after clock and therefore destroyed before it: work left on the runtime goes away
  // while the clock it may point to still exists.
  base::async::Runtime rt{1};
};

}  // namespace velmar::gateway::adapters::feishu
