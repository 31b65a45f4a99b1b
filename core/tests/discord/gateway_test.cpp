// The gateway client against the loopback fake: identify, heartbeats,
// resume, fresh identify, the fatal closes and shutdown.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/async/watch.hpp"
#include "base/log/log.hpp"
#include "core/src/discord/gateway.hpp"
#include "core/tests/discord/fake_discord.hpp"

namespace velmar::core::discord {
namespace {

using testing::eventually;
using testing::FakeDiscord;
namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Collects what the fake's sessions and the event handler observe. Both write from the runtime's
// threads while the test thread polls, so every access takes mu; the accessors return copies for
// the same reason.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<int, json::object>> frames;  // (connection, payload)
  std::map<int, int> close_codes;
  std::vector<std::string> events;
  EventContext last;

  void frame(int conn, json::object o) {
    std::lock_guard lock(mu);
    frames.emplace_back(conn, std::move(o));
  }
  // Picks one connection's payloads with the given op code, in order of arrival. Connections are
  // numbered from 0, so ops(1, 6) holds the resumes sent after the first reconnect.
  std::vector<json::object> ops(int conn, std::int64_t op) {
    std::lock_guard lock(mu);
    std::vector<json::object> out;
    for (auto& [c, f] : frames) {
      if (c == conn && f.at("op").as_int64() == op) out.push_back(f);
    }
    return out;
  }
  // Empty until read_all has ended for that connection; -1 means it ended without a close reason.
  std::optional<int> closed(int conn) {
    std::lock_guard lock(mu);
    auto it = close_codes.find(conn);
    if (it == close_codes.end()) return std::nullopt;
    return it->second;
  }
};

// Writes each routed event as a short string, such as "message:hello", so a test can compare kind,
// content and order in one go.
class Recorder final : public EventHandler {
 public:
  explicit Recorder(Seen& seen) : seen_(seen) {}
  Task<void> message(EventContext ctx, Message m) override {
    note("message:" + m.content, ctx);
    co_return;
  }
  Task<void> ready(EventContext ctx, ReadyEvent r) override {
    note("ready:" + r.user.username, ctx);
    co_return;
  }

 private:
  // Event and context are stored under one lock, so a test that sees the second event also sees
  // the context that came with it.
  void note(std::string e, const EventContext& ctx) {
    std::lock_guard lock(seen_.mu);
    seen_.events.push_back(std::move(e));
    seen_.last = ctx;
  }
  Seen& seen_;
};

// The payload is taken by value and so lives in the coroutine's frame; the socket is only
// referenced and must outlive the await.
asio::awaitable<void> send(base::http::WebSocket& ws, json::object o) {
  co_await ws.send_text(json::serialize(o));
}

json::object hello(int interval) { return json::object{{"op", 10}, {"d", {{"heartbeat_interval", interval}}}}; }

// The values here come back in the assertions: the session id in a later resume, the user id as
// the bot id, and the application id in the REST client. Passing the fake's own URL as the resume
// address keeps reconnects on the fake.
json::object ready_event(const std::string& resume_url, int seq) {
  return json::object{{"op", 0},
                      {"t", "READY"},
                      {"s", seq},
                      {"d",
                       {{"user", {{"id", "42"}, {"username", "velbot"}, {"bot", true}}},
                        {"session_id", "sess-1"},
                        {"resume_gateway_url", resume_url},
                        {"application", {{"id", "777"}}},
                        {"guilds", json::array{json::object{{"id", "11"}}}}}}};
}

// Reads until the client closes; records every payload, answers beats when `ack`.
asio::awaitable<void> read_all(base::http::WebSocket ws, int conn, Seen& seen, bool ack) {
  // The socket is held by value, so the connection stays open for as long as this loop runs.
  for (;;) {
    std::optional<base::http::WsMessage> m;
    try {
      m = co_await ws.receive();
    } catch (...) {
      // A failed read counts as the end of the connection, just like an orderly close, so a close
      // code is recorded either way.
      break;
    }
    if (!m) break;
    auto o = json::parse(m->data).as_object();
    const auto op = o.at("op").as_int64();
    seen.frame(conn, o);
    // Op 1 is a heartbeat and op 11 its acknowledgement. Leaving the answer out imitates a
    // connection that is still open but dead.
    if (op == 1 && ack) {
      json::object a{{"op", 11}};
      co_await send(ws, a);
    }
  }
  // Locked only after the last suspension point, so the mutex is never held across a co_await.
  std::lock_guard lock(seen.mu);
  seen.close_codes[conn] = ws.close_reason() ? ws.close_reason()->code : -1;
}

// Receives one payload and records it.
asio::awaitable<json::object> next(base::http::WebSocket& ws, int conn, Seen& seen) {
  // Heartbeats are recorded but neither returned nor answered, so the caller gets the identify or
  // resume even if a beat arrives first.
  for (;;) {
    auto m = co_await ws.receive();
    if (!m) throw std::runtime_error("closed");
    auto o = json::parse(m->data).as_object();
    seen.frame(conn, o);
    if (o.at("op").as_int64() != 1) co_return o;
  }
}

class DiscordGateway : public ::testing::Test {
 protected:
  base::async::Runtime rt_{3};
  // The fake's sessions write here until the fake has stopped them, so it
  // is destroyed after the fake.
  Seen seen_;
  FakeDiscord fake_{rt_};
  // Sending true asks a running client to shut down; each start() subscribes anew.
  base::async::Watch<bool> stop_{false};

  // Backoff and invalid-session waits are cut to milliseconds, so tests with several reconnects
  // finish quickly.
  GatewayOptions options() {
    GatewayOptions o;
    o.extra_ca_file = velmar::test::test_pki().ca_cert;
    o.timings.backoff_first = 20ms;
    o.timings.backoff_max = 100ms;
    o.timings.invalid_session_min = 10ms;
    o.timings.invalid_session_max = 20ms;
    // A constant in place of random numbers makes the waits derived from it the same on every run.
    o.random = [] { return 0.5; };
    return o;
  }
  // Through rest_out a test gets the very RestClient the gateway client uses and can check what
  // the gateway wrote into it.
  std::shared_ptr<GatewayClient> client(std::shared_ptr<RestClient>* rest_out = nullptr) {
    auto rest = std::make_shared<RestClient>(rt_.executor(), base::log::Secret("tok-secret-1"), fake_.rest_options());
    if (rest_out) *rest_out = rest;
    return GatewayClient::create(rt_.executor(), rest, base::log::Secret("tok-secret-1"),
                                 std::make_shared<Recorder>(seen_), options());
  }
  // The future completes when run() returns, and its get() rethrows whatever ended the client. The
  // tests for fatal closes depend on this.
  std::future<void> start(std::shared_ptr<GatewayClient> c) {
    return asio::co_spawn(rt_.executor(), c->run(stop_.subscribe()), asio::use_future);
  }
};

TEST_F(DiscordGateway, IdentifiesRoutesEventsAndClosesWith1000) {
  fake_.on_gateway([this](base::http::WebSocket ws, int conn) -> asio::awaitable<void> {
    // The client identifies only after HELLO, so waiting for its payload first would never end.
    co_await send(ws, hello(45000));
    auto id = co_await next(ws, conn, seen_);
    auto r = ready_event(fake_.gateway_url(), 1);
    co_await send(ws, r);
    json::object msg{{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", 2},
                     {"d", {{"id", "5"}, {"channel_id", "6"}, {"content", "hello"}, {"author", {{"id", "9"}}}}}};
    co_await send(ws, msg);
    // Neither the broken text nor the event without a handler may end the connection or add an
    // event: the test still expects two events and goes on using connection 0.
    co_await ws.send_text("not json");
    json::object other{{"op", 0}, {"t", "TYPING_START"}, {"s", 3}, {"d", json::object{}}};
    co_await send(ws, other);
    // Keeps the session open until the client closes it; returning here would look like a dropped
    // connection.
    co_await read_all(ws, conn, seen_, true);
  });
  std::shared_ptr<RestClient> rest;
  auto c = client(&rest);
  // Set before the client starts, so the identify payload must already carry it.
  c->set_presence(std::string("warming up"));
  auto done = start(c);
  // Events are handled on the runtime's threads, so the test polls until both are in before
  // comparing.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen_.mu);
    return seen_.events.size() == 2;
  }));
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.events, (std::vector<std::string>{"ready:velbot", "message:hello"}));
    EXPECT_EQ(seen_.last.bot_id, 42u);
    EXPECT_TRUE(seen_.last.shard);
  }
  // The id comes from READY: the gateway client passes it on to the REST client it was given.
  EXPECT_EQ(rest->application_id(), 777u);
  auto ids = seen_.ops(0, 2);
  ASSERT_EQ(ids.size(), 1u);
  const auto& d = ids[0].at("d").as_object();
  EXPECT_EQ(d.at("intents").as_int64(), 38401);
  EXPECT_EQ(d.at("token").as_string(), "tok-secret-1");
  EXPECT_EQ(json::serialize(d.at("shard")), "[0,1]");
  EXPECT_EQ(d.at("presence").at("activities").at(0).at("state").as_string(), "warming up");
  // The presence asked for before READY goes out after it; later ones at once.
  ASSERT_TRUE(eventually([&] { return seen_.ops(0, 3).size() == 1; }));
  // An empty text clears the presence: the list of activities is empty and does not hold an entry
  // with empty text.
  c->set_presence(std::string(""));
  ASSERT_TRUE(eventually([&] { return seen_.ops(0, 3).size() >= 2; }));
  EXPECT_EQ(json::serialize(seen_.ops(0, 3).back()),
            R"({"op":3,"d":{"since":null,"activities":[],"status":"online","afk":false}})");
  stop_.send(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  // The client may finish before the fake's reader has noted the close, so the code is awaited
  // separately.
  ASSERT_TRUE(eventually([&] { return seen_.closed(0).has_value(); }));
  EXPECT_EQ(*seen_.closed(0), 1000);
}

TEST_F(DiscordGateway, MissingAckResumesWithSessionAndSequence) {
  fake_.on_gateway([this](base::http::WebSocket ws, int conn) -> asio::awaitable<void> {
    if (conn == 0) {
      // Beats are due every 80 ms, so the absent acknowledgements show up quickly.
      co_await send(ws, hello(80));
      co_await next(ws, conn, seen_);
      auto r = ready_event(fake_.gateway_url(), 1);
      co_await send(ws, r);
      // Raises the last sequence number from 1 to 5. The resume must carry 5; with 1, events the
      // client already has would be replayed.
      json::object later{{"op", 0}, {"t", "GUILD_CREATE"}, {"s", 5}, {"d", json::object{}}};
      co_await send(ws, later);
      co_await read_all(ws, conn, seen_, false);  // never ACKs
    } else {
      co_await send(ws, hello(45000));
      co_await next(ws, conn, seen_);
      json::object resumed{{"op", 0}, {"t", "RESUMED"}, {"s", 6}, {"d", json::object{}}};
      co_await send(ws, resumed);
      co_await read_all(ws, conn, seen_, true);
    }
  });
  auto done = start(client());
  ASSERT_TRUE(eventually([&] { return !seen_.ops(1, 6).empty(); }));
  // The fake records the close once its reader has ended, which may come later.
  ASSERT_TRUE(eventually([&] { return seen_.closed(0).has_value(); }));
  // An orderly stop closes with 1000, after which Discord drops the session. Here another code is
  // used because the session is to be resumed.
  EXPECT_EQ(*seen_.closed(0), 4900);
  const auto resume = seen_.ops(1, 6)[0];  // a copy: ops() returns a temporary
  const auto& d = resume.at("d").as_object();
  EXPECT_EQ(d.at("session_id").as_string(), "sess-1");
  EXPECT_EQ(d.at("seq").as_int64(), 5);
  EXPECT_EQ(fake_.requests("GET", "/gateway/bot").size(), 1u);  // a resume skips Get Gateway Bot
  stop_.send(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
}

// A HELLO whose interval is not a whole number of milliseconds in range
// does not decode: the client warns, does not identify on it, and the
// watchdog's reconnect identifies on the next HELLO. Nothing is thrown out
// of the client.
TEST_F(DiscordGateway, AHelloWithABadIntervalIsADecodeErrorAndTheClientReconnects) {
  // Every entry is well-formed JSON with a valid op, so the refusal has to come from decoding the
  // interval. 1e19 and 18446744073709551615 both exceed the largest signed 64-bit value, about
  // 9.22e18.
  const struct {
    const char* hello;
    const char* fault;
  } cases[] = {
      {R"({"op":10,"d":{"heartbeat_interval":41250.5}})", "a fraction read as an integer"},
      {R"({"op":10,"d":{"heartbeat_interval":1e19}})", "a number past 64 bits read as an integer"},
      {R"({"op":10,"d":{"heartbeat_interval":18446744073709551615}})", "an unsigned integer past 64 signed bits taken"},
      {R"({"op":10,"d":{"heartbeat_interval":0}})", "an interval of zero taken"},
      {R"({"op":10,"d":{"heartbeat_interval":-5}})", "a negative interval taken"},
      {R"({"op":10,"d":{"heartbeat_interval":"41250"}})", "a string taken"},
      {R"({"op":10,"d":{"heartbeat_interval":9007199254740993}})", "an interval no timer can hold taken"},
  };
  // Each case gets its own fake, records and stop signal, so its connections are numbered from 0
  // again and the locals below deliberately hide the fixture's helpers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Declared before the fake, so that sessions still running while the fake shuts down have
    // somewhere to write.
    Seen seen;
    FakeDiscord fake{rt_};
    base::async::Watch<bool> stop{false};
    const std::string bad = c.hello;
    fake.on_gateway([&seen, bad](base::http::WebSocket ws, int conn) -> asio::awaitable<void> {
      // Only the first connection gets the bad HELLO. An identify on connection 1 can therefore
      // only follow from a reconnect.
      if (conn == 0) {
        co_await ws.send_text(bad);
      } else {
        co_await send(ws, hello(45000));
      }
      co_await read_all(ws, conn, seen, true);
    });
    GatewayOptions o = options();
    // No usable HELLO ever arrives on connection 0, so this timeout is what ends it.
    o.timings.hello_timeout = 200ms;
    auto rest = std::make_shared<RestClient>(rt_.executor(), base::log::Secret("tok-secret-1"), fake.rest_options());
    auto client = GatewayClient::create(rt_.executor(), rest, base::log::Secret("tok-secret-1"),
                                        std::make_shared<Recorder>(seen), o);
    std::vector<std::string> lines;
    // Switched on before the client starts, so the warning cannot slip past.
    base::log::set_capture(&lines);
    auto done = asio::co_spawn(rt_.executor(), client->run(stop.subscribe()), asio::use_future);
    const bool identified = eventually([&] { return !seen.ops(1, 2).empty(); });
    // Capturing ends before the lines are read, since the client is still running and could append
    // to them. It must also end before the vector goes out of scope.
    base::log::set_capture(nullptr);
    // These checks do not return early: the client has to be stopped below before the stop signal
    // and the fake are destroyed.
    EXPECT_TRUE(identified) << "no identify on the next connection";
    EXPECT_TRUE(seen.ops(0, 2).empty()) << "identified on a HELLO that did not decode";
    // Both phrases must be in the same line, so a decode warning about some other field does not
    // count.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("discord gateway frame could not be decoded") != std::string::npos &&
             l.find("heartbeat_interval") != std::string::npos;
    })) << "no decode warning";
    stop.send(true);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_NO_THROW(done.get()) << "an exception left the client";
  }
}

TEST_F(DiscordGateway, ReconnectAndInvalidSession) {
  // op 7 resumes; op 9 false identifies afresh; close 4009 identifies afresh;
  // op 9 true resumes.
  fake_.on_gateway([this](base::http::WebSocket ws, int conn) -> asio::awaitable<void> {
    co_await send(ws, hello(45000));
    // Takes the identify or resume that opens each connection; the assertions at the end tell
    // which of the two it was.
    co_await next(ws, conn, seen_);
    if (conn == 0) {
      auto r = ready_event(fake_.gateway_url(), 1);
      co_await send(ws, r);
      json::object reconnect{{"op", 7}, {"d", nullptr}};
      co_await send(ws, reconnect);
    } else if (conn == 1) {
      // The false says that the session cannot be resumed, so the client must drop the id it got
      // on connection 0.
      json::object invalid{{"op", 9}, {"d", false}};
      co_await send(ws, invalid);
    } else if (conn == 2) {
      // Starts a new session after the fresh identify, so the close below is tested on a client
      // that does have something to resume and must still not do so.
      auto r = ready_event(fake_.gateway_url(), 1);
      co_await send(ws, r);
      base::http::WsClose c{4009, "session timed out"};
      co_await ws.close(c);
      co_return;
    } else if (conn == 3) {
      auto r = ready_event(fake_.gateway_url(), 1);
      co_await send(ws, r);
      // The same op with true keeps the session. The READY just above is needed, as a resume takes
      // its session id from there.
      json::object invalid{{"op", 9}, {"d", true}};
      co_await send(ws, invalid);
    }
    co_await read_all(ws, conn, seen_, true);
  });
  auto done = start(client());
  // Connection 4 is reached only through all the earlier steps, so once its resume is in, the
  // records of connections 1 to 3 are complete.
  ASSERT_TRUE(eventually([&] { return !seen_.ops(4, 6).empty(); }));
  EXPECT_EQ(seen_.ops(1, 6).size(), 1u);  // op 7: resume
  EXPECT_EQ(seen_.ops(2, 2).size(), 1u);  // op 9 false: identify
  EXPECT_EQ(seen_.ops(3, 2).size(), 1u);  // 4009: identify
  EXPECT_EQ(seen_.ops(4, 6).size(), 1u);  // op 9 true: resume
  EXPECT_EQ(seen_.ops(4, 2).size(), 0u);
  stop_.send(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
}

TEST_F(DiscordGateway, FatalClosesEndTheClient) {
  struct Case {
    int code;
    const char* what;
  } cases[] = {{4004, "auth"}, {4014, "intents"}, {4013, "closed"}};
  // Nothing signals stop_ in this loop: each client must end by itself where it would reconnect
  // after other closes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fake_.on_gateway([code = c.code, this](base::http::WebSocket ws, int conn) -> asio::awaitable<void> {
      co_await send(ws, hello(45000));
      co_await next(ws, conn, seen_);
      base::http::WsClose close{static_cast<std::uint16_t>(code), "no"};
      co_await ws.close(close);
    });
    auto done = start(client());
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    try {
      done.get();
      ADD_FAILURE() << "returned";
    } catch (const AuthenticationFailed&) {
      // Handlers are tried in order, so the two specific errors stand before the general one. The
      // general case also checks that code and reason reach the message, "4013 no".
      EXPECT_EQ(std::string(c.what), "auth");
    } catch (const DisallowedIntents&) {
      EXPECT_EQ(std::string(c.what), "intents");
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(c.what), "closed");
      EXPECT_EQ(e.message(), "Discord gateway closed the connection: 4013 no");
    }
  }
  // A rejected token never reaches the gateway.
  const int before = fake_.connections();
  fake_.on_rest([](const testing::Recorded& r) -> std::optional<testing::Answer> {
    // The refusal comes from the REST call that precedes the connection, and it must surface as
    // the same error type as close code 4004.
    if (r.path == "/gateway/bot") return testing::Answer{401, R"({"message":"401: Unauthorized","code":0})"};
    return std::nullopt;
  });
  auto done = start(client());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(done.get(), AuthenticationFailed);
  EXPECT_EQ(fake_.connections(), before);
}

TEST_F(DiscordGateway, DroppedConnectionsBackOffAndStopStillWorks) {
  // The session ends before any HELLO, so the client never gets as far as identifying.
  fake_.on_gateway([](base::http::WebSocket, int) -> asio::awaitable<void> { co_return; });
  auto done = start(client());
  // A third connection shows that the client keeps trying after repeated failures. The stop may
  // then arrive during a backoff wait and must still end it in time.
  ASSERT_TRUE(eventually([&] { return fake_.connections() >= 3; }));
  stop_.send(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
}

// The reader parses every frame into one arena that the next frame empties:
// what a frame yields must be right frame after frame, whatever came before
// (a frame larger than the arena, a broken one), and what the decoders took
// out of a frame must not live in that arena.
TEST(DiscordFrameReader, ReadsEachFrameWhateverCameBefore) {
  // There are three outcomes: a frame; no frame with an error text, when the JSON is broken; and
  // no frame with an empty error, when the JSON is sound but is not an object with an integer op.
  struct Case {
    std::string text;
    bool payload;
    bool parse_error;
    std::int64_t op = 0;
    std::optional<std::int64_t> seq;
    std::string type;
    std::string data;  // "d" serialized
  };
  const std::string big(200 * 1024, 'x');  // beyond the arena's first block
  const std::vector<Case> cases{
      {R"({"op":0,"s":7,"t":"MESSAGE_CREATE","d":{"content":"hi"}})", true, false, 0, 7, "MESSAGE_CREATE",
       R"({"content":"hi"})"},
      {R"({"op":11})", true, false, 11, std::nullopt, "", "null"},
      {R"({"op":0,"s":8,"t":"X","d":")" + big + R"("})", true, false, 0, 8, "X", "\"" + big + "\""},
      {R"({"op":10,"s":null,"t":null,"d":{"heartbeat_interval":41250}})", true, false, 10, std::nullopt, "",
       R"({"heartbeat_interval":41250})"},
      {R"({"op":0,"d":{)", false, true},         // cut short
      {R"({"op":"0","d":{}})", false, false},    // op not an integer
      {R"({"d":{}})", false, false},             // no op
      {R"([1,2,3])", false, false},              // not an object
      {R"({"op":1.5})", false, false},
      {R"({"op":7,"s":"9","t":5})", true, false, 7, std::nullopt, "", "null"},  // wrong types count as absent
  };
  FrameReader reader;
  // In the second round each text meets an arena that has already been through the large and the
  // broken frame, and the first text directly follows the last.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      // Shortened because one of the texts is over 200 KiB long.
      SCOPED_TRACE(c.text.substr(0, 60));
      std::string error;
      const auto f = reader.read(c.text, error);
      ASSERT_EQ(f.has_value(), c.payload);
      EXPECT_EQ(!error.empty(), c.parse_error) << error;
      if (!f) continue;
      EXPECT_EQ(f->op, c.op);
      EXPECT_EQ(f->seq, c.seq);
      EXPECT_EQ(f->type, c.type);
      // A frame without "d" still has a non-null data pointer, to a JSON null, so callers can
      // dereference it without a check.
      ASSERT_NE(f->data, nullptr);
      EXPECT_EQ(json::serialize(*f->data), c.data);
    }
  }

  // Decoded records own their contents: the next frames overwrite the arena.
  std::string error;
  // The option values are a nested object and a string, both of which allocate, so a shallow copy
  // would leave them pointing into the arena.
  auto f = reader.read(R"({"op":0,"t":"INTERACTION_CREATE","d":{"id":"5","type":2,"channel_id":"9","token":"t",)"
                       R"("data":{"name":"remind","options":[{"name":"when","value":{"in":"10m"}},)"
                       R"({"name":"note","value":"stand-up"}]}}})",
                       error);
  ASSERT_TRUE(f);
  // Decoding has to come before the next read(), because f->data points into memory that read()
  // reuses.
  auto interaction = decode_interaction(*f->data);
  f = reader.read(R"({"op":0,"t":"MESSAGE_CREATE","d":{"id":"6","channel_id":"9","content":"first",)"
                  R"("author":{"id":"1","username":"ann"}}})",
                  error);
  ASSERT_TRUE(f);
  auto message = decode_message(*f->data);
  // The large frame and then the small one make the reader reuse its memory, so contents still
  // tied to the arena would be likely to change before the checks below.
  ASSERT_TRUE(reader.read(R"({"op":0,"d":{"content":")" + big + R"("}})", error));
  ASSERT_TRUE(reader.read(R"({"op":0,"d":{"content":"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}})", error));
  EXPECT_EQ(message.content, "first");
  EXPECT_EQ(message.author.username, "ann");
  ASSERT_EQ(interaction.options.size(), 2u);
  EXPECT_EQ(json::serialize(interaction.options[0].value), R"({"in":"10m"})");
  EXPECT_EQ(interaction.options[1].value.as_string(), "stand-up");
  // Intact text alone could be luck if the old bytes had not been overwritten. Comparing the
  // storage with the default one proves that the value was copied out of the arena.
  EXPECT_EQ(interaction.options[1].value.storage().get(), json::storage_ptr().get());
}

}  // namespace
}  // namespace velmar::core::discord
