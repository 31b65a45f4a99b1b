// AcpTunnelSource over a real RootAcpTunnel and a fake directory: the
// catalogue's naming rules, background discovery (one per server at a time,
// never waited for), routing before any listing, the error results, the
// listing cap, and the facade token round trip with the pool's key form.
#include "src/acp_tunnel_source.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "src/acp_tunnel.hpp"
#include "src/tests/fake_tunnels.hpp"

namespace velmar::app {
namespace {

namespace json = boost::json;
using mcp::mcp::SessionCtx;
using mcp::mcp::ToolOutcome;
using tunnel_fakes::FakeTunnelDirectory;
using tunnel_fakes::FakeTunnelHandle;

// Members go in as name, description, inputSchema, and boost::json keeps insertion order, so tests
// that compare serialised text depend on this order. An empty description leaves the member out
// altogether.
json::object tool(std::string_view name, std::string_view description = "") {
  json::object t;
  t["name"] = name;
  if (!description.empty()) t["description"] = description;
  t["inputSchema"] = json::object{{"type", "object"}};
  return t;
}

// Builds the result object of a tools/list answer, the shape discovery accepts and stores.
json::value listing(std::initializer_list<std::string_view> names) {
  json::array tools;
  for (auto n : names) tools.push_back(tool(n));
  return json::object{{"tools", std::move(tools)}};
}

// The server id is the same for each listing made here. The server's name comes from the map key
// the caller files it under.
Discovered disc(std::initializer_list<std::string_view> names) {
  Discovered d{"id", {}};
  for (auto n : names) d.tools.push_back(tool(n));
  return d;
}

// exposed name → (server, published name), in entry order.
std::vector<std::string> exposed(const std::vector<CatalogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.server_name + ":" + e.tool_name + "=" + e.exposed_name);
  return out;
}

// The wanted names follow from two passes: keepers take their bare names first, then each tool
// left over becomes <server>.<tool>, with a counter if that is taken. In the last row a keeps x,
// while b keeps b.x and b.x.2 because their prefix names b. That leaves b's x, which finds b.x and
// b.x.2 taken and ends as b.x.3.
TEST(Catalog, NamingRules) {
  struct Case {
    std::string what;
    std::map<std::string, Discovered> listings;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"the smaller server keeps a shared bare name",
       {{"a", disc({"x"})}, {"b", disc({"x"})}},
       {"a:x=x", "b:x=b.x"}},
      {"a dotted name is kept by the server its prefix names",
       {{"a", disc({"b.click"})}, {"b", disc({"b.click"})}},
       {"a:b.click=a.b.click", "b:b.click=b.click"}},
      {"a taken second-pass name gets a counter",
       {{"a", disc({"x"})}, {"b", disc({"x", "b.x"})}},
       {"a:x=x", "b:b.x=b.x", "b:x=b.x.2"}},
      {"one server publishing a name twice",
       {{"c", disc({"x", "x"})}},
       {"c:x=x", "c:x=c.x"}},
      {"a prefix that names no publisher falls back to the smallest",
       {{"b", disc({"panel.click"})}, {"c", disc({"panel.click"})}},
       {"b:panel.click=panel.click", "c:panel.click=c.panel.click"}},
      {"only the first dot is the prefix",
       {{"a", disc({"a.b.c"})}, {"a.b", disc({"a.b.c"})}},
       {"a:a.b.c=a.b.c", "a.b:a.b.c=a.b.a.b.c"}},
      {"tools are ordered by published name within a server",
       {{"panel", disc({"zoom", "click", "b.click"})}},
       {"panel:b.click=b.click", "panel:click=click", "panel:zoom=zoom"}},
      {"counters go on past 2",
       {{"a", disc({"x"})}, {"b", disc({"b.x", "b.x.2", "x"})}},
       {"a:x=x", "b:b.x=b.x", "b:b.x.2=b.x.2", "b:x=b.x.3"}},
  };
  // Whole vectors are compared, so the order of entries (by server, then by published name) is
  // checked along with the names.
  for (const auto& c : cases) EXPECT_EQ(exposed(catalog(c.listings)), c.want) << c.what;

  // The description keeps every member; only "name" changes.
  auto d = Discovered{"id", {tool("x", "does x")}};
  // The same listing under two servers makes a keep x, so entries[1] is b's renamed copy, the one
  // whose other members could get lost.
  auto entries = catalog({{"a", d}, {"b", d}});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json::serialize(entries[1].tool), R"({"name":"b.x","description":"does x","inputSchema":{"type":"object"}})");

  // A name published twice by one server: the one published first keeps it.
  auto twice = catalog({{"c", Discovered{"id", {tool("y"), tool("x", "first"), tool("x", "second")}}}});
  // Published as y, x, x but returned as x, x, y: sorting by name must leave equal names in their
  // published order, or "second" could take the bare name.
  ASSERT_EQ(twice.size(), 3u);
  EXPECT_EQ(twice[0].exposed_name, "x");
  EXPECT_EQ(twice[0].tool.at("description"), "first");
  EXPECT_EQ(twice[1].exposed_name, "c.x");
  EXPECT_EQ(twice[1].tool.at("description"), "second");
  EXPECT_EQ(twice[2].exposed_name, "y");
}

// A prefix wins only when it is among the publishers: b.x goes to b although a is smaller, while
// c.x goes to a because c does not publish it.
TEST(Catalog, Keeper) {
  EXPECT_EQ(keeper("x", {"b", "a"}), "a");
  EXPECT_EQ(keeper("b.x", {"a", "b"}), "b");
  EXPECT_EQ(keeper(".x", {"b", ""}), "");   // an empty prefix is no prefix: the smallest name
  EXPECT_EQ(keeper("c.x", {"b", "a"}), "a");
}

// The source asks the tunnel, which looks servers up in the fake directory, so a test steers
// everything through dir and the handles it returns. Members are destroyed in reverse order, which
// makes the runtime the last to go.
struct SourceFixture : ::testing::Test {
  base::async::Runtime rt{2};
  std::shared_ptr<FakeTunnelDirectory> dir = std::make_shared<FakeTunnelDirectory>();
  std::shared_ptr<RootAcpTunnel> tunnel = std::make_shared<RootAcpTunnel>(dir, kDefaultTunnelTimeoutSecs);
  // Held by pointer so that a test can put in a source with another cap over the same tunnel.
  std::unique_ptr<AcpTunnelSource> source = std::make_unique<AcpTunnelSource>(tunnel);
  const std::string channel = "acp_3d1f5a7e-2b4c-4d6e-8f01-23456789abcd";
  const SessionCtx session{channel};

  // tools() as the facade calls it: from a task on the runtime.
  std::vector<std::string> tools_names(const std::optional<SessionCtx>& s) {
    // The closure and its captured references live until the end of the full expression. That is
    // long enough only because block_on finishes the coroutine before it returns.
    auto got = rt.block_on([&]() -> boost::asio::awaitable<std::vector<json::object>> { co_return source->tools(s); }());
    std::vector<std::string> names;
    for (const auto& t : got) names.emplace_back(t.at("name").as_string());
    return names;
  }
  std::vector<std::string> tools_names() { return tools_names(session); }

  // Tool failures come back in the outcome, but an exception from the source passes through
  // block_on to the test.
  ToolOutcome call(std::optional<SessionCtx> s, std::string name, json::object args = {}) {
    return rt.block_on([&]() -> boost::asio::awaitable<ToolOutcome> {
      co_return co_await source->call(std::move(s), std::move(name), std::move(args));
    }());
  }

  static std::string text_of(const ToolOutcome& o) {
    return std::string(o.value.at("content").at(0).at("text").as_string());
  }

  // Lists until the server's listing has been stored.
  void discover(const std::string& name) {
    // One listing is enough to start discovery, so the handle's answer must be a valid listing
    // before this helper is called. The wait below only watches and does not list again.
    tools_names();
    // A failed ASSERT leaves this helper only; the calling test carries on.
    ASSERT_TRUE(tunnel_fakes::eventually([&] { return source->discovered(channel).contains(name); })) << name;
  }
};

TEST_F(SourceFixture, WithoutASessionNothingIsListedAndCallsFail) {
  dir->add(channel, "p1", "panel")->answer(listing({"click"}));
  EXPECT_TRUE(tools_names(std::nullopt).empty());
  EXPECT_EQ(source->provider(), "velmar-browser");
  EXPECT_TRUE(source->requires_session());
  try {
    // The name has a prefix that matches an attached server, so routing could succeed. The missing
    // session alone makes it fail, and by exception instead of an error result.
    call(std::nullopt, "panel.click");
    ADD_FAILURE() << "a call without a session must fail";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "ACP tunnel capabilities require a session token");
  }
  EXPECT_TRUE(dir->find(channel, "p1") != nullptr);
}

TEST_F(SourceFixture, DiscoveryRunsOncePerServerAndShowsInALaterListing) {
  auto a = dir->add(channel, "id-a", "a");
  auto b = dir->add(channel, "id-b", "b");
  a->answer(listing({"x", "b.click"}));
  // Once both are known, x goes to a (the smaller name), and b.x and b.click go to b (their
  // prefix). Then a's b.click becomes a.b.click, and b's x wants b.x, finds it taken and becomes
  // b.x.2.
  b->answer(listing({"x", "b.x", "b.click"}));
  // Parks a's request while b can still answer, so one discovery is running when the next listing
  // comes.
  a->hold();

  // The first listing knows nothing yet and waits for no one.
  EXPECT_TRUE(tools_names().empty());
  // Both conditions are needed before listing again: a's request must have arrived and b's listing
  // must be stored. Until a is known, b is the only publisher of x and keeps the bare name.
  ASSERT_TRUE(tunnel_fakes::eventually([&] { return a->waiting() == 1 && source->discovered(channel).contains("b"); }));
  // Another listing while a's discovery runs starts no second one.
  EXPECT_EQ(tools_names(), (std::vector<std::string>{"b.click", "b.x", "x"}));
  EXPECT_EQ(a->calls().size(), 1u);
  // b is not asked again either, though for another reason: its stored listing is current.
  EXPECT_EQ(b->calls().size(), 1u);
  EXPECT_EQ(a->calls()[0].method, "tools/list");
  EXPECT_EQ(a->calls()[0].params, std::nullopt);
  EXPECT_EQ(a->calls()[0].timeout_secs, kDefaultTunnelTimeoutSecs);

  a->release();
  ASSERT_TRUE(tunnel_fakes::eventually([&] { return source->discovered(channel).contains("a"); }));
  EXPECT_EQ(source->discovered(channel).at("a").server_id, "id-a");
  // Sorted by exposed name: a keeps x, b keeps b.x and b.click.
  EXPECT_EQ(tools_names(), (std::vector<std::string>{"a.b.click", "b.click", "b.x", "b.x.2", "x"}));
  // Current listings are not asked for again.
  EXPECT_EQ(a->calls().size(), 1u);
  EXPECT_EQ(b->calls().size(), 1u);
}

TEST_F(SourceFixture, FailedDiscoveriesStoreNothingAndAreRetried) {
  auto h = dir->add(channel, "id-p", "panel");
  // Each row is a failure text or a result with a wrong shape: no tools, tools that is no array, a
  // tool without inputSchema, a name that is no string, an inputSchema that is no object, a result
  // that is no object. In the fifth row the valid x is not stored either, as one bad tool spoils
  // the whole listing.
  const std::vector<std::pair<std::string, std::optional<json::value>>> bad{
      {"request timed out", std::nullopt},
      {R"(remote error: {"code":-1,"message":"no"})", std::nullopt},
      {"", json::parse(R"({"nextCursor":"c"})")},
      {"", json::parse(R"({"tools":{"name":"x"}})")},
      {"", json::parse(R"({"tools":[{"name":"x","inputSchema":{}},{"name":"y"}]})")},
      {"", json::parse(R"({"tools":[{"name":7,"inputSchema":{}}]})")},
      {"", json::parse(R"({"tools":[{"name":"x","inputSchema":[]}]})")},
      {"", json::parse(R"([1])")},
  };
  for (const auto& [text, result] : bad) {
    if (result) {
      h->answer(*result);
    } else {
      h->fail(text);
    }
    // Each failure is forgotten: a later listing asks again.
    const std::size_t before = h->calls().size();
    // Two further calls are awaited because a server has one discovery at a time: the second can
    // start only after the first has ended and been forgotten. Listing sits inside the loop since
    // only a listing starts a discovery.
    ASSERT_TRUE(tunnel_fakes::eventually([&] {
      tools_names();
      return h->calls().size() >= before + 2;
    })) << text << (result ? json::serialize(*result) : "");
    EXPECT_TRUE(source->discovered(channel).empty()) << text << (result ? json::serialize(*result) : "");
  }
}

TEST_F(SourceFixture, ReattachUnderANewIdIsRediscoveredAndOldListingsStay) {
  auto h = dir->add(channel, "id-1", "panel");
  h->answer(listing({"click"}));
  discover("panel");
  EXPECT_EQ(tools_names(), std::vector<std::string>{"click"});

  // Detached: the old listing is still listed, and its tools are not connected.
  dir->remove(channel, "id-1");
  EXPECT_EQ(tools_names(), std::vector<std::string>{"click"});
  // The stored listing still routes click to panel, so the failure is about the connection and not
  // about an unknown tool.
  auto gone = call(session, "click");
  EXPECT_TRUE(gone.is_error);
  EXPECT_EQ(text_of(gone), "panel not connected: open the Velmar side panel in your browser");
  // The serialised form also pins the member order, text before type.
  EXPECT_EQ(json::serialize(gone.value),
            R"({"content":[{"text":"panel not connected: open the Velmar side panel in your browser","type":"text"}],"isError":true})");

  // Back under the same id: the stored listing is current, nothing is asked.
  auto same = dir->add(channel, "id-1", "panel");
  // Discovery compares the attached id with the stored one. Both are id-1 here, so this listing
  // must send nothing, which is checked below through the kept handle.
  tools_names();
  // Back under a new id: discovered again.
  dir->remove(channel, "id-1");
  auto fresh = dir->add(channel, "id-2", "panel");
  fresh->answer(listing({"click", "zoom"}));
  // at() throws when the name is absent, so this loop also needs the id-1 listing to stay in place
  // until the id-2 one replaces it.
  ASSERT_TRUE(tunnel_fakes::eventually([&] {
    tools_names();
    return source->discovered(channel).at("panel").server_id == "id-2";
  }));
  EXPECT_TRUE(same->calls().empty());
  EXPECT_EQ(tools_names(), (std::vector<std::string>{"click", "zoom"}));
}

TEST_F(SourceFixture, CallsRouteByCatalogueOrByPrefix) {
  auto panel = dir->add(channel, "id-p", "panel");
  auto other = dir->add(channel, "id-o", "other");
  panel->answer(json::parse(R"({"content":[],"isError":"true"})"));

  // Before any listing, a prefixed name goes whole to the server it names.
  json::object args{{"selector", "#go"}};
  auto got = call(session, "panel.click", args);
  EXPECT_FALSE(got.is_error) << "an isError that is not the boolean true is no error";
  ASSERT_EQ(panel->calls().size(), 1u);
  EXPECT_EQ(panel->calls()[0].method, "tools/call");
  // The prefix stays in the name sent, because without a listing nothing tells whether the server
  // publishes it as click or as panel.click.
  EXPECT_EQ(json::serialize(*panel->calls()[0].params), R"({"arguments":{"selector":"#go"},"name":"panel.click"})");
  EXPECT_TRUE(other->calls().empty());

  // A bare name nobody published.
  auto missing = call(session, "click");
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(text_of(missing),
            "tool \"click\" is not available: no connected server has published it, and it carries no "
            "<server>.<tool> prefix to route by before discovery");
  // Quotes inside the name are escaped in the message. The 18 characters run up to the space after
  // the closing quote.
  EXPECT_EQ(text_of(call(session, "say \"hi\"")).substr(0, 18), R"(tool "say \"hi\"" )");
  // The prefix before the dot is empty and names no server.
  EXPECT_TRUE(call(session, ".click").is_error);

  // Once listed, the exposed name routes to the publisher under its own name.
  panel->answer(listing({"x"}));
  // Both publish x, so other, the smaller name, keeps it and panel's is exposed as panel.x.
  other->answer(listing({"x"}));
  discover("panel");
  discover("other");
  // The handle gives its current answer to tools/list and tools/call alike, so it may change only
  // after both listings are stored.
  panel->answer(json::parse(R"({"content":[{"type":"text","text":"ok"}],"isError":true})"));
  auto routed = call(session, "panel.x");
  EXPECT_TRUE(routed.is_error);
  EXPECT_EQ(json::serialize(*panel->calls().back().params), R"({"arguments":{},"name":"x"})");
  other->answer(json::parse(R"({"content":[]})"));
  EXPECT_FALSE(call(session, "x").is_error);
  EXPECT_EQ(json::serialize(*other->calls().back().params), R"({"arguments":{},"name":"x"})");

  // The tunnel's failure comes back as a tool result with its text.
  panel->fail("request timed out");
  auto timed_out = call(session, "panel.x");
  EXPECT_TRUE(timed_out.is_error);
  EXPECT_EQ(text_of(timed_out), "request timed out");
}

TEST_F(SourceFixture, ListingsOfTheLeastRecentlyUsedSessionGoPastTheCap) {
  // A cap of two sessions, so that the third one stored pushes one out.
  source = std::make_unique<AcpTunnelSource>(tunnel, 2);
  const std::vector<std::string> channels{"acp_s1", "acp_s2", "acp_s3"};
  // Id and name are the same in all three sessions; only the channel keeps their listings apart.
  for (const auto& c : channels) dir->add(c, "id", "panel")->answer(listing({"click"}));
  auto list_until_stored = [&](const std::string& c) {
    ASSERT_TRUE(tunnel_fakes::eventually([&] {
      tools_names(SessionCtx{c});
      return source->discovered(c).contains("panel");
    })) << c;
  };
  list_until_stored("acp_s1");
  list_until_stored("acp_s2");
  tools_names(SessionCtx{"acp_s1"});  // s1 used after s2
  // The order of use is now s2, s1, so storing s3 drops s2 although s1 was stored first.
  list_until_stored("acp_s3");
  EXPECT_TRUE(source->discovered("acp_s1").contains("panel"));
  EXPECT_TRUE(source->discovered("acp_s2").empty());
  EXPECT_TRUE(source->discovered("acp_s3").contains("panel"));
  // A call counts as a use too.
  call(SessionCtx{"acp_s1"}, "click");
  // Without the call above, s1 would be the least recently used and would be dropped here instead
  // of s3.
  list_until_stored("acp_s2");
  EXPECT_TRUE(source->discovered("acp_s1").contains("panel"));
  EXPECT_TRUE(source->discovered("acp_s3").empty());
}

// The other tests list through block_on. Here tools() runs outside any task, so it has no executor
// to start discovery on and must return an empty list instead of failing.
TEST_F(SourceFixture, WithoutARuntimeNoDiscoveryStarts) {
  auto h = dir->add(channel, "id-p", "panel");
  EXPECT_TRUE(source->tools(session).empty());  // from the test's own thread
  EXPECT_TRUE(h->calls().empty());
}

TEST_F(SourceFixture, FacadeTokenRoundTripWithThePoolsKeyForm) {
  mcp::mcp::SessionTokens tokens;
  auto registrar = std::make_shared<FacadeRegistrar>(tokens);
  std::shared_ptr<core::acp_mcp::SessionTokenRegistrar> as_pool_sees_it = registrar;
  const std::string pool_key = "acp:" + channel;
  // Cuts the four characters of "acp:" and leaves the channel, which itself begins with "acp_".
  const std::string token = as_pool_sees_it->mint(pool_key.substr(4));

  auto h = dir->add(channel, "id-p", "panel");
  h->answer(listing({"click"}));
  auto ctx = mcp::mcp::session_ctx_from_authorization("Bearer " + token, tokens);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->session_id, channel);
  // The first listing only starts discovery, so listing repeats until click shows up.
  ASSERT_TRUE(tunnel_fakes::eventually([&] {
    return tools_names(ctx) == std::vector<std::string>{"click"};
  }));
  h->answer(json::parse(R"({"content":[]})"));
  EXPECT_FALSE(call(ctx, "click").is_error);
  EXPECT_EQ(h->calls().back().method, "tools/call");

  // After this the same header no longer yields a session.
  as_pool_sees_it->revoke(token);
  EXPECT_EQ(mcp::mcp::session_ctx_from_authorization("Bearer " + token, tokens), std::nullopt);
}

}  // namespace
}  // namespace velmar::app
