/*
 * Checks get_ws_endpoint against a local HTTP server: how answers turn into an address or an
 * error, what the request looks like, and what a failed connection reports. EndpointRig starts the
 * server and an adapter on one loop, and the handler replies with whatever EndpointFake currently
 * holds while keeping the requests it saw. fetch stores the reply, makes the call and folds
 * address or exception into one string, so a test can compare either outcome with plain text.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "gateway/src/adapters/feishu/adapter.hpp"
#include "gateway/tests/adapters/feishu/ws_test_support.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

using namespace testing;

// Written by the test body and read by the handler on the loop, hence the mutex. The handler holds
// its own shared_ptr to it.
struct EndpointFake {
  std::mutex mu;
  int status = 200;
  std::string body;
  std::vector<http::ServerRequest> seen;
};

// The member order matters: destruction runs backwards, so the adapter and the server go before
// the loop they were built on.
struct EndpointRig {
  test::http::Loop loop{3};
  std::shared_ptr<EndpointFake> fake = std::make_shared<EndpointFake>();
  test::http::RunningServer server;
  std::unique_ptr<FeishuAdapter> adapter;

  EndpointRig() {
    http::Router router;
    router.post("/callback/ws/endpoint", [f = fake](http::ServerRequest req) -> asio::awaitable<http::ServerResponse> {
      std::lock_guard lock(f->mu);
      f->seen.push_back(req);
      co_return http::ServerResponse::json(f->status, f->body);
    });
    server = test::http::start_server(loop, std::move(router), http::ServerOptions{});
    FeishuConfig config;
    config.app_id = "cli_a1";
    config.app_secret = Secret("app-secret-xyz");
    FeishuOptions options;
    // base() reads the server's port, so the server has to be started before this point.
    options.api_base = base();
    adapter = std::make_unique<FeishuAdapter>(config, loop.executor(), options);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port); }
  // The address, or the error's text.
  std::string fetch(int status, std::string body) {
    {
      // The inner scope gives the lock back before the request starts. Held any longer, it would
      // block the handler while run waits for the handler's answer.
      std::lock_guard lock(fake->mu);
      fake->status = status;
      fake->body = std::move(body);
    }
    return loop.run([&]() -> asio::awaitable<std::string> {
      // Catching inside the coroutine gives run a string in both cases, and the prefix keeps an
      // address apart from an error text.
      try {
        co_return "URL " + co_await get_ws_endpoint(*adapter, base(), "cli_a1", Secret("app-secret-xyz"));
      } catch (const std::exception& e) {
        co_return std::string("ERR ") + e.what();
      }
    }());
  }
};

TEST(WsEndpoint, AnswersAndTheirOutcomes) {
  struct Case {
    const char* fault;
    int status;
    std::string body;
    std::string want;
  };
  // The code is judged before the address: a row with a URL but no usable code still fails. A code
  // that is missing, a string, a fraction or too large is reported as -1, and a msg that is
  // missing or not a string as "unknown". The HTTP status has no say, as a 500 with code 0 still
  // yields its address.
  const std::vector<Case> cases = {
      {"the address not read from data.URL", 200, R"({"code":0,"msg":"ok","data":{"URL":"wss://h/ws?k=1","ClientConfig":{}}})",
       "URL wss://h/ws?k=1"},
      {"the status looked at", 500, R"({"code":0,"data":{"URL":"wss://h/ws"}})", "URL wss://h/ws"},
      {"a missing URL accepted", 200, R"({"code":0,"data":{}})", "ERR feishu ws endpoint: missing URL"},
      {"a URL that is not a string accepted", 200, R"({"code":0,"data":{"URL":5}})",
       "ERR feishu ws endpoint: missing URL"},
      {"a missing code taken for 0", 200, R"({"data":{"URL":"u"}})",
       "ERR feishu ws endpoint error: code=-1 msg=unknown"},
      {"a code given as a string read", 200, R"({"code":"0","msg":"m","data":{"URL":"u"}})",
       "ERR feishu ws endpoint error: code=-1 msg=m"},
      {"a code as a fraction read", 200, R"({"code":0.0,"data":{"URL":"u"}})",
       "ERR feishu ws endpoint error: code=-1 msg=unknown"},
      {"a code past the signed 64-bit range wrapped", 200, R"({"code":18446744073709551615,"msg":"big"})",
       "ERR feishu ws endpoint error: code=-1 msg=big"},
      {"a negative code or its msg misprinted", 200, R"({"code":-5,"msg":3})",
       "ERR feishu ws endpoint error: code=-5 msg=unknown"},
      {"the platform's code lost", 200, R"({"code":1000040345,"msg":"system busy"})",
       "ERR feishu ws endpoint error: code=1000040345 msg=system busy"},
      {"a document that is not an object read", 200, R"([1,2])", "ERR feishu ws endpoint error: code=-1 msg=unknown"},
  };
  EndpointRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(rig.fetch(c.status, c.body), c.want);
  }
  const std::string not_json = rig.fetch(200, "<html>");
  // rfind with position 0 tests the prefix only, which leaves the rest of the text open.
  EXPECT_EQ(not_json.rfind("ERR feishu ws endpoint: response is not JSON", 0), 0U) << not_json;
  // The body has 1,048,579 bytes, three more than the limit. Leading blanks are valid JSON, so the
  // size is the only reason to refuse it.
  const std::string huge = rig.fetch(200, std::string(1'048'577, ' ') + "{}");
  EXPECT_EQ(huge, "ERR response body larger than 1048576 bytes");
}

TEST(WsEndpoint, TheRequest) {
  EndpointRig rig;
  rig.fetch(200, R"({"code":0,"data":{"URL":"u"}})");
  std::lock_guard lock(rig.fake->mu);
  // One call must make exactly one request; this also guards the access to the first element.
  ASSERT_EQ(rig.fake->seen.size(), 1U);
  const auto& req = rig.fake->seen[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/callback/ws/endpoint") << "an /open-apis prefix or a query added";
  // Compared as text, so the order of the keys and the absence of blanks count too.
  EXPECT_EQ(req.body, R"({"AppID":"cli_a1","AppSecret":"app-secret-xyz"})");
  EXPECT_EQ(req.header("content-type"), std::optional<std::string_view>("application/json; charset=utf-8"));
  EXPECT_FALSE(req.header("authorization")) << "the address request carries an authorization";
}

TEST(WsEndpoint, AnUnreachableServiceFailsWithTheClientsText) {
  EndpointRig rig;
  test::http::RunningServer gone = std::move(rig.server);
  // The port is copied before the server is destroyed, so the call goes to a port where the rig no
  // longer listens.
  const auto port = gone.port;
  gone.server.reset();
  const std::string got = rig.loop.run([&]() -> asio::awaitable<std::string> {
    try {
      co_await get_ws_endpoint(*rig.adapter, "http://127.0.0.1:" + std::to_string(port), "cli_a1", Secret("app-secret-xyz"));
      co_return std::string("connected");
    } catch (const std::exception& e) {
      co_return base::error_from(e).one_line();
    }
  }());
  EXPECT_NE(got, "connected");
  // The wording of the failure is left open. The secret is part of the request body and must not
  // find its way from there into the text.
  EXPECT_EQ(got.find("app-secret-xyz"), std::string::npos) << "the secret reached the error text: " << got;
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu
