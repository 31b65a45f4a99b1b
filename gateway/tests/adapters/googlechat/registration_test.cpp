#include "gateway/src/adapters/googlechat/registration.hpp"

#include <gtest/gtest.h>

#include "base/http/server.hpp"
#include "base/net/address.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/tests/adapters/googlechat/googlechat_fixture.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

TEST(GchatRegistration, TheAdapterFromItsPartsAndTheAuthenticationRow) {
  base::async::Runtime rt{1};
  const auto reg = googlechat_registration();
  lib::AppState s;
  lib::GoogleChatParts parts;
  parts.access_token = base::log::Secret("static");
  reg.from_parts(s, rt.executor(), parts);
  ASSERT_TRUE(s.google_chat);
  EXPECT_EQ(s.google_chat->access_token()->expose(), "static");
  EXPECT_FALSE(reg.l1_authenticated(s)) << "authenticated without an audience";
  parts.audience = "aud";
  reg.from_parts(s, rt.executor(), parts);
  EXPECT_TRUE(reg.l1_authenticated(s));
  s.google_chat.reset();
  EXPECT_FALSE(reg.l1_authenticated(s));
}

TEST(GchatRegistration, TheRouteRefusesOnceShuttingDown) {
  base::async::Runtime rt{2};
  auto st = std::make_shared<lib::AppState>();
  st->google_chat = GoogleChatAdapter::from_parts(std::nullopt, std::nullopt, std::nullopt, std::string("aud"),
                                                  rt.executor());
  st->shutting_down = std::make_shared<std::atomic<bool>>(false);
  base::http::Router router;
  lib::RouteInputs in;
  in.state = st;
  googlechat_registration().mount_routes(router, in);
  base::http::Server server(rt.executor(), std::move(router));
  rt.block_on(server.bind(base::net::parse_listen_address("127.0.0.1:0")));
  server.start();
  base::http::Client client(rt.executor());
  auto post = [&](std::string method) {
    base::http::Request req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/webhook/googlechat";
    req.body = "{}";
    return rt.block_on(client.fetch(std::move(req)));
  };
  EXPECT_EQ(post("POST").body, "unauthorized");
  EXPECT_EQ(post("GET").status, 405);
  st->shutting_down->store(true);
  const auto late = post("POST");
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.body, "shutting down");
  rt.block_on(server.stop(std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace velmar::gateway::adapters::googlechat
