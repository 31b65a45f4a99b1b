// RootAcpTunnel over a fake tunnel directory: which tunnel a call picks and
// the texts when it can pick none, the handle's own texts passed through
// unchanged, and a request that outlives its registry entry.
#include "src/acp_tunnel.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "src/tests/fake_tunnels.hpp"

namespace velmar::app {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tunnel_fakes::FakeTunnelDirectory;

constexpr std::string_view kUuid1 = "0f8e2d6c-7a51-4c3b-9e0d-1a2b3c4d5e6f";
constexpr std::string_view kUuid2 = "b7c9a1d2-3e4f-4a5b-8c6d-7e8f9a0b1c2d";

// An engaged value means the call was answered, even with JSON null; otherwise error holds the
// failure text.
struct Outcome {
  std::optional<json::value> value;
  std::string error;
};

// The limit of 42 is there to be found again in the recorded calls and in timeout_secs().
struct TunnelFixture : ::testing::Test {
  base::async::Runtime rt{2};
  std::shared_ptr<FakeTunnelDirectory> dir = std::make_shared<FakeTunnelDirectory>();
  RootAcpTunnel tunnel{dir, 42};
  const std::string two = "acp_" + std::string(kUuid1);  // two tunnels
  const std::string one = "acp_" + std::string(kUuid2);  // one tunnel

  // Catches base::Error inside the coroutine, so a failure becomes text to compare and does not
  // end the test. The default params is JSON null, which the tunnel treats as no params.
  Outcome call(const std::string& channel, std::optional<std::string> server, json::value params = {}) {
    return rt.block_on([&]() -> boost::asio::awaitable<Outcome> {
      Outcome out;
      try {
        std::string method = "tools/list";
        out.value = co_await tunnel.call(channel, std::move(server), std::move(method), std::move(params));
      } catch (const base::Error& e) {
        out.error = e.message();
      }
      co_return out;
    }());
  }
};

TEST_F(TunnelFixture, ChoiceRulesAndTheirRedactedTexts) {
  auto a = dir->add(two, "srv-a", "a");
  auto b = dir->add(two, "srv-b", "b");
  auto c = dir->add(one, "srv-c", "c");
  a->answer(json::value("from a"));
  b->answer(json::value("from b"));
  c->answer(json::value("from c"));
  struct Case {
    std::string channel;
    std::optional<std::string> server;
    std::string want;  // the answering server, or the start of the failure text
  };
  // The session with two servers needs a server id, while the one with a single server does not.
  // Ids match exactly and only within their own session: SRV-A and srv-c both find nothing in the
  // first.
  const std::vector<Case> cases{
      {two, std::nullopt, "multiple MCP servers attached to session #"},
      {two, "", "multiple MCP servers attached to session #"},  // empty means not given
      {two, "srv-a", "from a"},
      {two, "srv-b", "from b"},
      {two, "srv-c", "no browser attached to session #"},  // another session's server
      {two, "SRV-A", "no browser attached to session #"},
      {one, std::nullopt, "from c"},
      {one, "srv-c", "from c"},
      {"acp_" + std::string(36, '0'), std::nullopt, "no browser attached to session #"},
  };
  // This c hides the handle c until the loop ends; the checks after it use the handle again.
  for (const auto& c : cases) {
    auto got = call(c.channel, c.server);
    if (got.value) {
      EXPECT_EQ(*got.value, json::value(c.want)) << c.channel << " " << c.server.value_or("<none>");
      continue;
    }
    // rfind from position 0 tests for a prefix, as the wanted text stops just before the tag.
    EXPECT_EQ(got.error.rfind(c.want, 0), 0u) << got.error;
    // The session shows only as its tag.
    EXPECT_TRUE(std::regex_search(got.error, std::regex("session #[0-9a-f]{8}($|;)"))) << got.error;
    // Without "acp_" this is the bare UUID, which must not appear in full anywhere in the text.
    EXPECT_EQ(got.error.find(c.channel.substr(4)), std::string::npos) << got.error;
    if (c.want.starts_with("multiple")) {
      EXPECT_TRUE(got.error.ends_with("; a server_id is required to disambiguate")) << got.error;
    }
  }
  // Only the chosen handles were asked, each with the configured limit and no params.
  EXPECT_EQ(a->calls().size(), 1u);
  EXPECT_EQ(b->calls().size(), 1u);
  // Asked twice: once as the session's only server and once by id.
  ASSERT_EQ(c->calls().size(), 2u);
  EXPECT_EQ(c->calls()[0].method, "tools/list");
  EXPECT_EQ(c->calls()[0].params, std::nullopt);
  EXPECT_EQ(c->calls()[0].timeout_secs, 42u);
}

TEST_F(TunnelFixture, HandleAnswersPassThroughUnchanged) {
  auto h = dir->add(one, "srv", "panel");
  // Compared for equality, so the tunnel may add no server name, session tag or other wrapping.
  const std::vector<std::string> failures{
      "connection closed", "connection closed before response", "request timed out",
      R"(remote error: {"code":-32601,"message":"no such tool"})"};
  for (const auto& f : failures) {
    h->fail(f);
    EXPECT_EQ(call(one, std::nullopt).error, f);
  }
  // A null result is an answer and must not be taken for a missing one.
  h->answer(json::value(nullptr));
  auto got = call(one, "srv");
  ASSERT_TRUE(got.value) << got.error;
  EXPECT_TRUE(got.value->is_null());
  h->answer(json::parse(R"({"tools":[],"nextCursor":"c1"})"));
  EXPECT_EQ(*call(one, "srv").value, json::parse(R"({"tools":[],"nextCursor":"c1"})"));
  // Params given are sent as given.
  call(one, "srv", json::parse(R"({"name":"x","arguments":{}})"));
  EXPECT_EQ(h->calls().back().params, json::parse(R"({"name":"x","arguments":{}})"));
}

TEST_F(TunnelFixture, RequestOutlivesItsRegistryEntry) {
  auto h = dir->add(one, "srv", "panel");
  h->answer(json::value("late"));
  // Keeps the request waiting in the handle until release().
  h->hold();
  auto done = std::make_shared<base::async::Oneshot<Outcome>>();
  // Spawned because call() would block this thread, which has to remove the entry and release the
  // handle. The lambda captures nothing: parameters are copied or moved into the coroutine's
  // frame, while captures would die with the temporary closure before the task ends. The tunnel
  // goes by reference and outlives the task as a fixture member.
  base::async::spawn(
      rt.executor(),
      [](RootAcpTunnel& t, std::string channel, std::shared_ptr<base::async::Oneshot<Outcome>> out)
          -> boost::asio::awaitable<void> {
        Outcome o;
        try {
          std::optional<std::string> none;
          std::string method = "ping";
          json::value params;
          o.value = co_await t.call(std::move(channel), std::move(none), std::move(method), std::move(params));
        } catch (const base::Error& e) {
          o.error = e.message();
        }
        // Sent after success and after failure, so the receiver gets an answer either way.
        out->send(std::move(o));
      }(tunnel, one, done),
      "held call");
  // Removing the entry before the request has reached the handle could make the call find no
  // server at all.
  ASSERT_TRUE(tunnel_fakes::eventually([&] { return h->waiting() == 1; }));
  // The directory is free while the request is in flight, and the entry can go.
  dir->remove(one, "srv");
  EXPECT_EQ(tunnel.attached_server_names(one), std::vector<std::string>{});
  h->release();
  // The limit turns a lost answer into a failed test instead of a hang.
  auto got = rt.block_on(base::async::with_timeout(done->receive(), 5s));
  ASSERT_TRUE(got && got->value) << (got ? got->error : "no answer");
  EXPECT_EQ(*got->value, json::value("late"));
}

TEST_F(TunnelFixture, NamesComeFromTheDirectory) {
  dir->add(two, "id-b", "b");
  dir->add(two, "id-a1", "a");
  dir->add(two, "id-a2", "a");
  dir->add(one, "id-z", "z");
  // Two servers are called a, yet the name is listed once. The result is sorted, although b was
  // attached first, and z stays out because it belongs to the other session.
  EXPECT_EQ(tunnel.attached_server_names(two), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tunnel.resolve_by_name(two, "a"), "id-a2");  // the newest attach
  EXPECT_EQ(tunnel.resolve_by_name(two, "A"), std::nullopt);
  EXPECT_EQ(tunnel.resolve_by_name(two, "z"), std::nullopt);
  EXPECT_EQ(tunnel.timeout_secs(), 42u);
}

}  // namespace
}  // namespace velmar::app
