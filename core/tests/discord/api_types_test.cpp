// The broker's Discord traffic checked against discord-api-types, Discord's
// own numbers and routes (peers/api_types_check.mjs): the gateway frames both
// ways through an identify, heartbeats, a presence, op 7 and a resume; what
// the client does with each close code; every REST route the client calls;
// the interaction responses, menus and commands it sends; the numbers it reads.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/json.hpp>

#include "base/async/watch.hpp"
#include "core/src/discord/adapter.hpp"
#include "core/src/discord/commands.hpp"
#include "core/src/discord/gateway.hpp"
#include "core/src/discord/rest_api.hpp"
#include "core/tests/discord/fake_discord.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::discord {
namespace {

using testing::eventually;
using testing::FakeDiscord;
using testing::on_workers;
namespace json = boost::json;
namespace asio = boost::asio;
namespace http = base::http;
using namespace std::chrono_literals;

// Every gateway frame of the run, in order, with who sent it.
struct TypesWire {
  // Guards frames, which the gateway handlers append to on the runtime's workers while the test
  // thread polls count().
  std::mutex mu;
  json::array frames;
  // The sender is "fake" or "broker", and conn numbers the gateway connections from 0, so a frame
  // from the reconnect carries conn 1.
  void add(const char* from, int conn, json::object frame) {
    std::lock_guard lock(mu);
    frames.push_back(json::object{{"from", from}, {"conn", conn}, {"frame", std::move(frame)}});
  }
  // Relies on each recorded frame having an integer "op"; at() and as_int64() throw otherwise.
  std::size_t count(const char* from, int conn, std::int64_t op) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& f : frames) {
      const auto& o = f.as_object();
      if (o.at("from").as_string() == from && o.at("conn").as_int64() == conn &&
          o.at("frame").at("op").as_int64() == op) {
        ++n;
      }
    }
    return n;
  }
};

// Records before sending, so a frame stands in the list ahead of any reply it causes. The frame is
// taken by value and stays alive in the coroutine while the send is suspended.
asio::awaitable<void> types_send(http::WebSocket& ws, TypesWire& wire, int conn, json::object frame) {
  wire.add("fake", conn, frame);
  co_await ws.send_text(json::serialize(frame));
}

// The resume address must lead back to the fake, otherwise the client's second connection would
// not reach it. Sequence number 1 is followed by 2 in the RESUMED event.
json::object types_ready(const std::string& resume_url) {
  return json::object{{"op", 0},
                      {"t", "READY"},
                      {"s", 1},
                      {"d",
                       {{"user", {{"id", "42"}, {"username", "velbot"}, {"bot", true}}},
                        {"session_id", "sess-types"},
                        {"resume_gateway_url", resume_url},
                        {"application", {{"id", "777"}}},
                        {"guilds", json::array{json::object{{"id", "11"}}}}}}};
}

// Backoffs of milliseconds keep the many reconnects quick, a constant random value makes the
// jitter repeatable, and the extra CA lets the client accept the test certificate.
GatewayOptions types_gateway_options() {
  GatewayOptions o;
  o.extra_ca_file = velmar::test::test_pki().ca_cert;
  o.timings.backoff_first = 20ms;
  o.timings.backoff_max = 100ms;
  o.timings.invalid_session_min = 10ms;
  o.timings.invalid_session_max = 20ms;
  o.random = [] { return 0.5; };
  return o;
}

std::shared_ptr<GatewayClient> types_client(base::async::Runtime& rt, const FakeDiscord& fake) {
  auto rest = std::make_shared<RestClient>(rt.executor(), base::log::Secret("tok-types"), fake.rest_options());
  return GatewayClient::create(rt.executor(), rest, base::log::Secret("tok-types"), std::make_shared<EventHandler>(),
                               types_gateway_options());
}

// Identify, beats, a presence, op 7, a resume, then the close at stop.
json::array gateway_traffic() {
  base::async::Runtime rt{2};
  TypesWire wire;
  FakeDiscord fake(rt);
  fake.on_gateway([&](http::WebSocket ws, int conn) -> asio::awaitable<void> {
    // A beat every 100 ms makes heartbeats turn up on both connections within a short run.
    json::object hello{{"op", 10}, {"d", {{"heartbeat_interval", 100}}}};
    co_await types_send(ws, wire, conn, hello);
    // These flags belong to one connection, since each connection runs its own copy of this
    // coroutine.
    bool beat = false, presence = false, reconnected = false;
    for (;;) {
      std::optional<http::WsMessage> m;
      try {
        // A connection that goes away shows up either as an exception or as an empty result; both
        // just end the handler.
        m = co_await ws.receive();
      } catch (...) {
        break;
      }
      if (!m) break;
      auto frame = json::parse(m->data).as_object();
      wire.add("broker", conn, frame);
      const auto op = frame.at("op").as_int64();
      if (op == 1) {
        beat = true;
        json::object ack{{"op", 11}};
        co_await types_send(ws, wire, conn, ack);
      } else if (op == 2) {
        auto ready = types_ready(fake.gateway_url());
        co_await types_send(ws, wire, conn, std::move(ready));
      } else if (op == 3) {
        presence = true;
      } else if (op == 6) {
        json::object resumed{{"op", 0}, {"t", "RESUMED"}, {"s", 2}, {"d", json::object{}}};
        co_await types_send(ws, wire, conn, resumed);
      }
      // Op 7 waits for a heartbeat and a presence, in whichever order they come, so both are on
      // record before the client is told to reconnect. Limiting it to connection 0 keeps the
      // resumed session from being sent away again.
      if (conn == 0 && beat && presence && !reconnected) {
        reconnected = true;
        json::object reconnect{{"op", 7}, {"d", nullptr}};
        co_await types_send(ws, wire, conn, reconnect);
      }
    }
  });
  base::async::Watch<bool> stop{false};
  auto client = types_client(rt, fake);
  // Set before the run starts, because the handler holds back op 7 until it has seen an op 3.
  client->set_presence(std::string("checking types"));
  auto done = asio::co_spawn(rt.executor(), client->run(stop.subscribe()), asio::use_future);
  // Success is exactly one resume on the second connection and at least one heartbeat after
  // connecting there, which shows that the client goes on beating.
  const bool resumed = eventually([&] { return wire.count("broker", 1, 6) == 1 && wire.count("broker", 1, 1) >= 1; }, 20s);
  // Sent before the result is checked, so the client is stopped even when the wait timed out.
  stop.send(true);
  EXPECT_TRUE(resumed);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  // Handlers may still be adding frames; the returned copy is made before this lock is released.
  std::lock_guard lock(wire.mu);
  return wire.frames;
}

// What the client does after each close: ends (and how), identifies afresh or resumes.
std::string close_outcome(std::uint16_t code) {
  base::async::Runtime rt{2};
  // Holds -1 until the client has sent its first frame other than a heartbeat on a later
  // connection.
  std::atomic<std::int64_t> next_op{-1};
  TypesWire wire;
  FakeDiscord fake(rt);
  fake.on_gateway([&, code](http::WebSocket ws, int conn) -> asio::awaitable<void> {
    // The interval is longer than the 20 s wait below, so heartbeats play no part here; one that
    // comes early is skipped.
    json::object hello{{"op", 10}, {"d", {{"heartbeat_interval", 45000}}}};
    co_await types_send(ws, wire, conn, hello);
    for (;;) {
      auto m = co_await ws.receive();
      if (!m) co_return;
      const auto op = json::parse(m->data).at("op").as_int64();
      if (op == 1) continue;
      // READY goes out before the close, so the client has a session it could resume. Without one,
      // a fresh identify would say nothing about the close code.
      if (conn == 0) {
        auto ready = types_ready(fake.gateway_url());
        co_await types_send(ws, wire, conn, std::move(ready));
        http::WsClose close{code, "closed by the check"};
        co_await ws.close(close);
        co_return;
      }
      next_op.store(op);
      break;
    }
    // Held open until the client goes.
    for (;;) {
      // Closing here instead would make the client connect again, and a further opcode could
      // replace the one just stored.
      auto m = co_await ws.receive();
      if (!m) break;
    }
  });
  base::async::Watch<bool> stop{false};
  auto client = types_client(rt, fake);
  auto done = asio::co_spawn(rt.executor(), client->run(stop.subscribe()), asio::use_future);
  std::string outcome = "none";
  // Either event settles the matter: a recoverable code brings a second connection, a fatal one
  // ends run() without it.
  eventually([&] { return next_op.load() >= 0 || done.wait_for(0s) == std::future_status::ready; }, 20s);
  if (next_op.load() == 2) outcome = "identify";
  if (next_op.load() == 6) outcome = "resume";
  stop.send(true);
  // Returns without calling get(), which would block on a client that ignores the stop.
  if (done.wait_for(10s) != std::future_status::ready) return "hang";
  try {
    // Rethrows whatever ended run(). The two specific types are caught first, so that "fatal"
    // covers just the remaining errors, and an error overrides an opcode seen earlier.
    done.get();
  } catch (const AuthenticationFailed&) {
    outcome = "auth";
  } catch (const DisallowedIntents&) {
    outcome = "intents";
  } catch (const base::Error&) {
    outcome = "fatal";
  }
  return outcome;
}

// The text of one multipart part of a recorded body.
std::optional<std::string> part_of(const std::string& body, std::string_view name) {
  // The content lies between the blank line after the part's headers and the next boundary: from
  // name="x", CRLF CRLF, {"a":1}, CRLF and -- the result is {"a":1}. The 4 skips the two line
  // breaks. A missing blank line needs no check of its own, since searching from npos finds
  // nothing either.
  const auto at = body.find("name=\"" + std::string(name) + "\"");
  if (at == std::string::npos) return std::nullopt;
  const auto start = body.find("\r\n\r\n", at);
  const auto end = body.find("\r\n--", start);
  if (start == std::string::npos || end == std::string::npos) return std::nullopt;
  return body.substr(start + 4, end - start - 4);
}

// These ids recur in the callback path counted in rest_traffic() and in the "ids" of the record,
// so they have to change together.
Interaction types_interaction(int type) {
  Interaction i;
  i.id = 8001;
  i.application_id = 777;
  i.type = type;
  i.token = "itok-types";
  i.guild_id = 11;
  i.channel_id = 100;
  i.command_name = "models";
  i.custom_id = "cfg:model";
  return i;
}

// Every route the client uses, each through the code that uses it.
json::array rest_traffic(json::array menus) {
  base::async::Runtime rt{2};
  FakeDiscord fake(rt);
  // Posting into thread 9100 must return an id, which the later edit and delete use, and starting
  // a thread must return a channel. For other requests the empty result leaves the answer to the
  // fake.
  fake.on_rest([](const testing::Recorded& r) -> std::optional<testing::Answer> {
    if (r.method == "POST" && r.path == "/channels/9100/messages") return testing::Answer{200, R"({"id":"5001"})"};
    if (r.method == "POST" && r.path.ends_with("/threads")) return testing::Answer{200, R"({"id":"9100","type":11})"};
    if (r.path == "/guilds/11/roles") return testing::Answer{200, "[]"};
    return std::nullopt;
  });
  auto rest = std::make_shared<RestClient>(rt.executor(), base::log::Secret("tok-types"), fake.rest_options());
  // No gateway runs here to deliver a READY, so the application id is set by hand.
  rest->set_application_id(777);
  // The lambda captures nothing; its arguments become coroutine parameters and live in the
  // coroutine's frame across suspensions.
  on_workers(rt, [](RestClientPtr rest, FakeDiscord& fake, json::array menus) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    DiscordAdapter adapter(rest, {"55"});
    co_await api::get_gateway_bot(*rest);
    co_await api::get_channel(*rest, 100);
    chat::ChannelRef channel;
    channel.platform = "discord";
    channel.channel_id = "100";
    chat::ChannelRef thread = channel;
    thread.thread_id = "9100";
    chat::MessageRef trigger{channel, "5001"};
    auto posted = co_await adapter.send_message(thread, "hello");
    co_await adapter.edit_message(posted, "hello again");
    co_await adapter.add_reaction(trigger, "👀");
    co_await adapter.remove_reaction(trigger, "👀");
    co_await adapter.create_thread(channel, trigger, "a thread");
    co_await adapter.rename_thread(thread, "renamed");
    // Comes after the edit, which needs the same message reference.
    co_await adapter.delete_message(posted);
    const std::optional<std::uint64_t> before = 5001;
    co_await api::get_channel_messages(*rest, 100, 50, before);
    co_await api::get_guild_roles(*rest, 11);
    auto commands = command_set();
    co_await api::bulk_overwrite_global_commands(*rest, std::move(commands));
    // An empty overwrite is how a guild's own commands are cleared; the body is then [] and not
    // absent.
    json::array none;
    co_await api::bulk_overwrite_guild_commands(*rest, 11, std::move(none));

    const auto& clock = base::time::real_clock();
    // All four interactions share one id and token, so this count runs on across them: the
    // answered command makes it 1, the deferred command 2, the late component 3.
    auto callbacks = [&fake] { return fake.requests("POST", "/interactions/8001/itok-types/callback").size(); };
    // A command answered at once, and one deferred by its deadline whose
    // answer becomes an edit, with two follow-ups.
    auto answered = Replier::arm(ex, rest, types_interaction(kInteractionCommand), 10s, clock);
    json::object text{{"content", "answered"}};
    co_await answered->answer(std::move(text));
    auto deferred = Replier::arm(ex, rest, types_interaction(kInteractionCommand), 0ms, clock);
    asio::steady_timer tick(ex);
    // Waits for the deferral to reach the fake, for at most about 10 s. Answering sooner could win
    // against the deadline and go out as a direct response, and the edit route would not be
    // exercised.
    for (int i = 0; i < 1000 && callbacks() < 2; ++i) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    json::object late{{"content", "late"}};
    co_await deferred->answer(std::move(late));
    json::object more{{"content", "more"}};
    co_await deferred->followup(std::move(more));
    json::object with_file{{"content", "the file"}};
    // Sent as multipart, with the JSON in a part named payload_json, which is why the loop below
    // looks for that part first.
    co_await deferred->followup_with_file(std::move(with_file), "thread.txt", "line\n");
    // A component deferred by its deadline, and one answered with the menus.
    auto component_late = Replier::arm(ex, rest, types_interaction(kInteractionComponent), 0ms, clock);
    for (int i = 0; i < 1000 && callbacks() < 3; ++i) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    auto component = Replier::arm(ex, rest, types_interaction(kInteractionComponent), 10s, clock);
    json::object update{{"content", "pick one"}, {"components", std::move(menus)}};
    co_await component->answer(std::move(update));
    co_return 0;
  }(rest, fake, std::move(menus)));

  json::array out;
  for (const auto& r : fake.requests()) {
    // Both keys are present in each entry, and null marks the one that does not apply; a request
    // without a body has null in both.
    json::object o{{"method", r.method}, {"path", r.path}, {"body", nullptr}, {"payload_json", nullptr}};
    if (auto payload = part_of(r.body, "payload_json")) {
      o["payload_json"] = json::parse(*payload);
    } else if (!r.body.empty()) {
      o["body"] = json::parse(r.body);
    }
    out.push_back(std::move(o));
  }
  return out;
}

TEST(DiscordApiTypes, BrokerTrafficUsesDiscordsNumbersAndRoutes) {
  VELMAR_REQUIRE_PEER(velmar::test::node_peers_available(), "node peers not installed");
  // A model menu long enough for the page buttons.
  acp::ConfigOption models;
  models.id = "model";
  models.name = "Model";
  models.category = "model";
  models.type = "select";
  models.current_value = "m3";
  // Thirty options exceed the 25 that one Discord select menu can hold, which forces a second
  // page.
  for (int i = 0; i < 30; ++i) models.options.push_back(acp::ConfigOptionValue{"m" + std::to_string(i), "Model " + std::to_string(i), {}});
  const auto menus = build_config_components({models}, "model", std::nullopt);
  ASSERT_TRUE(menus.has_value());

  acp::UsageReport usage;
  usage.plan_name = "Pro";
  usage.usage_breakdowns.push_back(acp::UsageBreakdown{});
  usage.usage_breakdowns.back().display_name = "Credits";
  // Usage above the limit, 60 of 50 or 120 %, puts the over-limit case into the embed.
  usage.usage_breakdowns.back().used = 60;
  usage.usage_breakdowns.back().limit = 50;

  json::array closes;
  // Each code gets its own runtime, fake and client, so no session or backoff carries over from
  // the code before.
  for (std::uint16_t code : {4000, 4001, 4002, 4003, 4004, 4005, 4007, 4008, 4009, 4010, 4011, 4012, 4013, 4014}) {
    closes.push_back(json::object{{"code", code}, {"outcome", close_outcome(code)}});
  }

  // Building the record also runs the gateway and REST scenarios. The menus are passed to
  // rest_traffic() as a copy, because "components" needs them again.
  json::object record{
      {"api_base", kApiBase},
      {"intents", kIntents},
      {"ids",
       {{"channel", "100"}, {"thread", "9100"}, {"message", "5001"}, {"guild", "11"}, {"application", "777"},
        {"interaction", "8001"}, {"token", "itok-types"}}},
      {"gateway", gateway_traffic()},
      {"closes", std::move(closes)},
      {"rest", rest_traffic(*menus)},
      {"commands", command_set()},
      {"components", *menus},
      {"usage_embed", build_usage_reply(usage).embed},
      {"constants",
       {{"interaction_command", kInteractionCommand},
        {"interaction_component", kInteractionComponent},
        {"channel_dm", kChannelDm},
        {"channel_group_dm", kChannelGroupDm},
        {"mention_everyone", kMentionEveryone}}}};
  velmar::test::TempDir dir;
  velmar::test::write_file(dir / "record.json", json::serialize(record));
  // The quotes keep paths with spaces whole, and both output streams go to one file, so that a
  // failure can show everything the checker printed.
  const std::string cmd = "node '" + velmar::test::source_dir() + "/core/tests/discord/peers/api_types_check.mjs' '" +
                          velmar::test::peers_dir() + "' '" + (dir / "record.json").string() + "' > '" +
                          (dir / "out.txt").string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  EXPECT_EQ(status, 0) << velmar::test::read_file(dir / "out.txt");
}

}  // namespace
}  // namespace velmar::core::discord
