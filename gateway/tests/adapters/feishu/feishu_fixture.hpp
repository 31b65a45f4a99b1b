// What the Feishu tests share: the fake of the open platform (one per test
// program, with the official SDK as decryption oracle), adapters pointed at
// it on a manual clock, envelopes and signed requests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/feishu/adapter.hpp"
#include "gateway/tests/adapters/fake_service.hpp"
#include "test/support/peers.hpp"

namespace velmar::gateway::adapters::feishu {

using test_fakes::FakeService;
using test_fakes::LogLines;

inline FakeService& feishu_fake() {
  static FakeService fake("feishu/fake_feishu.mjs");
  return fake;
}

inline FeishuConfig test_config() {
  FeishuConfig c;
  c.app_id = "cli_test";
  c.app_secret = Secret("app-secret-value");
  return c;
}

class FeishuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_PEER(feishu_fake().up(), "the Feishu fake (node test/peers/feishu) is not available");
    feishu_fake().reset();
    feishu_fake().call("/__restart_tokens", boost::json::object{});
  }


 public:
  FakeService& fake() { return feishu_fake(); }

  FeishuOptions options() {
    FeishuOptions o;
    o.api_base = fake().base();
    o.clock = &clock;
    o.timings.request_timeout = std::chrono::seconds(5);
    o.timings.connect_timeout = std::chrono::seconds(5);
    return o;
  }

  std::shared_ptr<FeishuAdapter> adapter(FeishuConfig config = test_config()) {
    return std::make_shared<FeishuAdapter>(std::move(config), rt.executor(), options());
  }

  std::string encrypt(std::string_view key, std::string_view plain) {
    return std::string(
        fake().call("/__encrypt", boost::json::object{{"key", key}, {"plain", plain}}).at("encrypt").as_string());
  }

  base::async::Runtime rt{2};
  base::time::ManualClock clock{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
};

}  // namespace velmar::gateway::adapters::feishu
