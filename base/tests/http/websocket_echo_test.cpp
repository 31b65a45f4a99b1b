// WebSocket client against the server's upgrade routes, over ws:// and wss://.
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "base/http/server.hpp"
#include "base/http/websocket.hpp"
#include "base/net/tls.hpp"
#include "test/support/http/server_fixture.hpp"
#include "test/support/tls.hpp"

namespace velmar::base::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

// Three threads: the server, the client and a spare.
struct Loop : test::http::Loop {
  // Tests that need no concurrency can ask for fewer; the bad URL test runs with one.
  explicit Loop(int threads = 3) : test::http::Loop(threads) {}
};

// What the echo route saw of the upgrade request.
struct Seen {
  // Guards both fields below: the route writes them on the loop's threads while the test reads
  // them on its own.
  std::mutex mutex;
  std::vector<Header> headers;
  // Set from close_reason() once the receive loop has ended normally; stays empty when the upgrade
  // was refused or no close frame came.
  std::optional<WsClose> close;
};

// Echoes every message with its kind until the client closes; agrees to
// "acp.v1" when offered; refuses with 401 when the request has "?deny".
Router echo_router(Seen& seen) {
  Router router;
  router.websocket("/ws", [&seen](ServerRequest req) -> asio::awaitable<ServerResponse> {
    {
      // The inner block releases the lock before the coroutine goes on, so the mutex is not held
      // while the socket is in use.
      std::lock_guard lock(seen.mutex);
      seen.headers = req.headers;
    }
    // The headers are already stored at this point, so a refused request leaves them in Seen as
    // well.
    if (req.query_param("deny")) co_return ServerResponse::empty(401);
    std::optional<std::string> sub;
    // An offer of "velmar.bearer.k, acp.v1" selects "acp.v1"; with no match sub stays empty and
    // the reply names no subprotocol.
    for (const auto& p : req.websocket_protocols()) {
      if (p == "acp.v1") sub = p;
    }
    co_return ServerResponse::websocket(
        [&seen](WebSocket ws) -> asio::awaitable<void> {
          // An empty optional means the connection has ended, which is the normal way out of this
          // loop.
          while (auto msg = co_await ws.receive()) {
            if (msg->is_text()) {
              // Text gets a prefix and binary goes back unchanged, so a reply shows which branch
              // handled it: "hello" returns as "echo:hello".
              co_await ws.send_text("echo:" + msg->data);
            } else {
              co_await ws.send_binary(msg->data);
            }
          }
          // Locked only after the loop, so the mutex is not held across a co_await, where the
          // coroutine could resume on another thread than the one that locked it.
          std::lock_guard lock(seen.mutex);
          seen.close = ws.close_reason();
        },
        sub);
  });
  return router;
}

// Members are destroyed in reverse order, so the server goes first while the loop it runs on still
// exists.
struct Fixture {
  Loop loop;
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;

  // port is 0 until this returns, so tests build their URLs afterwards.
  void start(Router router, ServerOptions options = {}) {
    auto running = test::http::start_server(loop, std::move(router), std::move(options));
    server = std::move(running.server);
    port = running.port;
  }
};

TEST(WebSocket, EchoOverWsAndWss) {
  const auto& pki = test::test_pki();
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    // A new fixture and record for each round, so the wss checks cannot pass on what the ws round
    // stored.
    Fixture f;
    Seen seen;
    ServerOptions options;
    WebSocketClientOptions client;
    if (secure) {
      options.tls = net::make_server_tls_context(pki.server_cert, pki.server_key);
      // The test CA has to be added, or the client would have no reason to accept the server's
      // certificate.
      client.tls = net::make_client_tls_context({.extra_ca_file = pki.ca_cert});
    }
    f.start(echo_router(seen), options);
    // The host is given as a name because the wss round checks the certificate against the URL's
    // host.
    const std::string url = std::string(secure ? "wss" : "ws") + "://localhost:" + std::to_string(f.port) + "/ws?x=1";
    // The lambda is a temporary and its coroutine reaches the captures through it, so run() has to
    // finish the coroutine within this statement.
    f.loop.run([&]() -> asio::awaitable<int> {
      // X-B stands before X-A on purpose: sorting the headers by name would break the order checks
      // below.
      UpgradeRequest req{url, {{"Sec-WebSocket-Protocol", "velmar.bearer.k, acp.v1"}, {"X-B", "2"}, {"X-A", "1"}}};
      auto ws = co_await connect_websocket(co_await asio::this_coro::executor, req, client);
      EXPECT_EQ(ws.subprotocol(), "acp.v1");
      co_await ws.send_text("hello");
      auto m = co_await ws.receive();
      EXPECT_TRUE(m && m->is_text());
      EXPECT_EQ(m->data, "echo:hello");
      // The explicit length keeps the leading NUL; built from the literal alone, the string would
      // be empty.
      const std::string bytes("\x00\x01\xff", 3);
      co_await ws.send_binary(bytes);
      m = co_await ws.receive();
      EXPECT_TRUE(m && !m->is_text());
      EXPECT_EQ(m->data, bytes);
      WsClose bye{4000, "bye"};
      co_await ws.close(bye);
      // After an orderly close the receiving side reports the end, not an error.
      EXPECT_EQ(co_await ws.receive(), std::nullopt);
      co_return 0;
    }());
    // The caller's headers arrive after the protocol's own, in the caller's order.
    std::lock_guard lock(seen.mutex);
    std::vector<std::string> names;
    for (const auto& h : seen.headers) names.push_back(h.name);
    // Gives the index of the first header with exactly this spelling, or names.size() when there
    // is none.
    auto pos = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(pos("Sec-WebSocket-Key"), pos("Sec-WebSocket-Protocol"));
    EXPECT_LT(pos("Sec-WebSocket-Protocol"), pos("X-B"));
    EXPECT_LT(pos("X-B"), pos("X-A"));
    EXPECT_EQ(std::find(names.begin(), names.end(), "User-Agent"), names.end());
    // Entered with the mutex held. It is released for each sleep so that the route can store its
    // close reason, and taken again before the condition reads it. The wait is at most 100 times
    // 10 ms, about one second.
    for (int i = 0; i < 100 && !seen.close; ++i) {
      seen.mutex.unlock();
      std::this_thread::sleep_for(10ms);
      seen.mutex.lock();
    }
    ASSERT_TRUE(seen.close);
    EXPECT_EQ(seen.close->code, 4000);
    EXPECT_EQ(seen.close->reason, "bye");
  }
}

// The three ways a client may end: each reaches the peer as its own close
// reason (none at all for the abort).
TEST(WebSocket, CloseFormsAsThePeerSeesThem) {
  struct Case {
    const char* fault;
    int form;  // 0: close(), 1: close(WsCloseWithoutCode), 2: abort()
    // Empty when the peer should see no close frame at all; code 0 means a close frame came but
    // carried no code.
    std::optional<WsClose> want;
  };
  const std::vector<Case> cases = {
      {"close() sends no 1000", 0, WsClose{1000, ""}},
      {"the close without code sends a code (1000 or 1005)", 1, WsClose{0, ""}},
      {"abort sends a close frame", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Fixture f;
    Seen seen;
    f.start(echo_router(seen));
    f.loop.run([&]() -> asio::awaitable<int> {
      UpgradeRequest req{"ws://127.0.0.1:" + std::to_string(f.port) + "/ws", {}};
      auto ws = co_await connect_websocket(co_await asio::this_coro::executor, req);
      auto tx = ws.sender();
      if (c.form == 0) co_await tx.close();
      const WsCloseWithoutCode bare;
      if (c.form == 1) co_await tx.close(bare);
      if (c.form == 2) tx.abort();
      co_return 0;
    }());
    bool done = false;
    std::optional<WsClose> got;
    // Polls for up to 200 rounds of 10 ms. The first two forms stop as soon as a reason is
    // recorded. For an abort there is nothing to wait for, so the loop watches for about 300 ms,
    // until i reaches 30, to catch a close reason that should not be there.
    for (int i = 0; i < 200 && !done; ++i) {
      {
        std::lock_guard lock(seen.mutex);
        got = seen.close;
      }
      // The route records after its receive loop ended; an abort leaves nothing.
      done = got.has_value() || (c.form == 2 && i >= 30);
      if (!done) std::this_thread::sleep_for(10ms);
    }
    // Fatal, because the block below reads c.want whenever got is set.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->code, c.want->code);
      EXPECT_EQ(got->reason, c.want->reason);
    }
  }
}

TEST(WebSocket, SubprotocolIsNotNamedWhenNotOffered) {
  Fixture f;
  Seen seen;
  f.start(echo_router(seen));
  f.loop.run([&]() -> asio::awaitable<int> {
    // With no Sec-WebSocket-Protocol header the route finds nothing to agree to, and the client
    // must report no subprotocol rather than an empty one.
    UpgradeRequest req{"ws://127.0.0.1:" + std::to_string(f.port) + "/ws", {}};
    auto ws = co_await connect_websocket(co_await asio::this_coro::executor, req);
    EXPECT_EQ(ws.subprotocol(), std::nullopt);
    co_await ws.close();
    co_return 0;
  }());
}

TEST(WebSocket, WssPeerWithTheWrongHostNameIsRefused) {
  const auto& pki = test::test_pki();
  Fixture f;
  Seen seen;
  ServerOptions options;
  options.tls = net::make_server_tls_context(pki.wrong_host_cert, pki.wrong_host_key);
  f.start(echo_router(seen), options);
  WebSocketClientOptions client;
  // The client trusts the test CA here too, so the host name is left as the reason for the
  // refusal, which the cause text confirms.
  client.tls = net::make_client_tls_context({.extra_ca_file = pki.ca_cert});
  try {
    f.loop.run([&]() -> asio::awaitable<int> {
      UpgradeRequest req{"wss://localhost:" + std::to_string(f.port) + "/ws", {}};
      co_await connect_websocket(co_await asio::this_coro::executor, req, client);
      co_return 0;
    }());
    FAIL() << "connected to a peer with the wrong name";
  } catch (const WebSocketError& e) {
    EXPECT_EQ(e.kind(), WebSocketError::Kind::Tls);
    // Fatal, since the next check indexes the first cause.
    ASSERT_FALSE(e.causes().empty());
    EXPECT_NE(e.causes()[0].find("hostname mismatch"), std::string::npos) << e.causes()[0];
  }
  // The TLS handshake comes before the upgrade request, so a refused certificate means no headers
  // were sent.
  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.headers.empty());  // nothing reached the route
}

TEST(WebSocket, RefusalsAreHttpStatuses) {
  Fixture f;
  Seen seen;
  f.start(echo_router(seen));
  // The route's own refusal reaches the client as the status.
  try {
    f.loop.run([&]() -> asio::awaitable<int> {
      // deny makes the route answer 401; the token is there only to show that the error text
      // leaves it out.
      UpgradeRequest req{"ws://127.0.0.1:" + std::to_string(f.port) + "/ws?deny=1&token=s3cret", {}};
      co_await connect_websocket(co_await asio::this_coro::executor, req);
      co_return 0;
    }());
    FAIL() << "upgraded";
  } catch (const WebSocketError& e) {
    EXPECT_EQ(e.kind(), WebSocketError::Kind::Handshake);
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.one_line().find("s3cret"), std::string::npos) << e.one_line();  // the URL is redacted
  }
  // A plain GET on the upgrade route never reaches the handler.
  {
    // The refused request above was recorded before its 401, so without this the last check would
    // find those headers.
    std::lock_guard lock(seen.mutex);
    seen.headers.clear();
  }
  f.loop.run([&]() -> asio::awaitable<int> {
    // A valid HTTP/1.1 request that lacks the Upgrade headers; it asks the server to close the
    // connection after replying.
    std::string get = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string reply = co_await test::http::send_raw(f.port, std::move(get));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
    co_return 0;
  }());
  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.headers.empty());
}

// The halves work at the same time from coroutines on different executors,
// and several senders on one connection do not interleave frames.
TEST(WebSocket, HalvesRunConcurrentlyAndSendersAreSerialised) {
  Fixture f;
  constexpr int kPerSender = 200;
  constexpr int kSenders = 3;
  // Atomic because the route counts on the loop's threads while the test thread polls.
  std::atomic<int> server_got{0};
  Router router;
  router.websocket("/chat", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::websocket([&](WebSocket ws) -> asio::awaitable<void> {
      auto [tx, rx] = ws.split();
      auto ex = co_await asio::this_coro::executor;
      // The server talks while it listens.
      auto talk = [tx]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < kPerSender; ++i) co_await tx.send_text("s" + std::to_string(i));
      };
      auto listen = [&, rx]() mutable -> asio::awaitable<void> {
        while (auto m = co_await rx.receive()) ++server_got;
      };
      // Waits for both halves. The captured tx and rx live in the lambda objects, not in the
      // coroutines' frames, so talk and listen must stay in scope until this ends.
      co_await asio::co_spawn(ex, talk() && listen(), asio::use_awaitable);
    });
  });
  f.start(std::move(router));

  f.loop.run([&]() -> asio::awaitable<int> {
    UpgradeRequest req{"ws://127.0.0.1:" + std::to_string(f.port) + "/chat", {}};
    auto ws = co_await connect_websocket(co_await asio::this_coro::executor, req);
    auto [tx, rx] = ws.split();
    asio::io_context other;  // a sender driven from a foreign executor as well
    // who is a parameter, so each coroutine has its own copy in its frame, although all three come
    // from this one lambda object.
    auto sender = [tx](int who) mutable -> asio::awaitable<void> {
      for (int i = 0; i < kPerSender; ++i) co_await tx.send_text("c" + std::to_string(who) + ":" + std::to_string(i));
    };
    // Without the guard other.run() could run out of work and return while sender(2) is suspended,
    // and foreign would never become ready.
    auto other_work = asio::make_work_guard(other);  // it waits on another context's strand
    auto foreign = asio::co_spawn(other, sender(2), asio::use_future);
    std::thread other_thread([&] { other.run(); });
    int from_server = 0;
    auto receiver = [&, rx]() mutable -> asio::awaitable<void> {
      int expect = 0;
      while (from_server < kPerSender) {
        auto m = co_await rx.receive();
        // An early end leaves from_server short of kPerSender, so the count check fails instead of
        // the loop running on.
        if (!m) break;
        EXPECT_EQ(m->data, "s" + std::to_string(expect++));  // in order, unbroken
        ++from_server;
      }
    };
    // Two senders and the receiver share this coroutine's executor while the third sender runs on
    // other_thread, so three senders compete for one connection as messages arrive.
    co_await (sender(0) && sender(1) && receiver());
    // Never block here: this coroutine may be running inside the connection's strand.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    // Bounded to about ten seconds, 1000 rounds of 10 ms.
    for (int i = 0; i < 1000 && foreign.wait_for(0s) != std::future_status::ready; ++i) {
      poll.expires_after(10ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(foreign.wait_for(0s), std::future_status::ready);
    // The guard must go before the join, or other.run() would never return and join() would block
    // forever. get() then rethrows whatever sender(2) threw.
    other_work.reset();
    other_thread.join();
    foreign.get();
    EXPECT_EQ(from_server, kPerSender);
    co_await ws.close();
    co_return 0;
  }());
  // The server may still be reading when the client is done, so allow up to two seconds for all 3
  // times 200, or 600, messages.
  for (int i = 0; i < 200 && server_got.load() < kPerSender * kSenders; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_got.load(), kPerSender * kSenders);
}

// Senders on the connection's own strand take the path without a spawned
// coroutine; they must still wait for one another, and the one that waits
// must be woken. Messages large enough that a write stops short make the
// second sender arrive while the first is still writing.
TEST(WebSocket, SendersOnTheConnectionsStrandAreSerialisedAndWoken) {
  Fixture f;
  constexpr int kPerSender = 40;
  const std::string body(256 * 1024, 'x');
  Router router;
  router.websocket("/strand", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::websocket([&](WebSocket ws) -> asio::awaitable<void> {
      auto tx = ws.sender();
      // who is copied into each coroutine's frame; body is taken by reference, which avoids
      // copying 256 KiB into the lambda.
      auto talk = [tx, &body](char who) mutable -> asio::awaitable<void> {
        for (int i = 0; i < kPerSender; ++i) co_await tx.send_text(std::string(1, who) + std::to_string(i) + ":" + body);
      };
      // Both talkers run on the route's own executor. The receive loop after them holds the
      // connection open until the client has read everything and closes.
      co_await (talk('a') && talk('b'));
      while (co_await ws.receive()) {
      }
    });
  });
  f.start(std::move(router));
  const int got = f.loop.run([&]() -> asio::awaitable<int> {
    UpgradeRequest req{"ws://127.0.0.1:" + std::to_string(f.port) + "/strand", {}};
    auto ws = co_await connect_websocket(co_await asio::this_coro::executor, req);
    // The number expected next from each sender. The two may alternate in any way, but each one's
    // own numbers must rise without a gap.
    std::map<char, int> next{{'a', 0}, {'b', 0}};
    int n = 0;
    while (n < 2 * kPerSender) {
      auto m = co_await ws.receive();
      if (!m) break;
      // In "a12:xxx" the colon is at 3, so substr(1, 2) gives "12", and the body is what remains
      // after colon + 1 characters. A length that differs from body.size() would mean a cut or
      // mixed message.
      const auto colon = m->data.find(':');
      EXPECT_NE(colon, std::string::npos);
      if (colon == std::string::npos) break;
      const char who = m->data[0];
      EXPECT_EQ(m->data.substr(1, colon - 1), std::to_string(next[who]++));  // each sender's order, unbroken
      EXPECT_EQ(m->data.size() - colon - 1, body.size());
      ++n;
    }
    co_await ws.close();
    co_return n;
  }());
  // Each early break above leaves got below 80, so a lost connection fails here.
  EXPECT_EQ(got, 2 * kPerSender);
}

TEST(WebSocket, PingIsAnsweredAndOversizedMessagesAreRefused) {
  Fixture f;
  std::promise<WebSocketError::Kind> server_error;
  ServerOptions options;
  // Set on the server only; the client keeps its default limit and can send the 2048 bytes.
  options.websocket.max_message_bytes = 1024;
  Router router;
  router.websocket("/ws", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::websocket([&](WebSocket ws) -> asio::awaitable<void> {
      try {
        while (co_await ws.receive()) {
        }
        // Reached only when receive ended without an error. Setting a value here makes the last
        // check fail at once instead of waiting out its five seconds.
        server_error.set_value(WebSocketError::Kind::Other);
      } catch (const WebSocketError& e) {
        server_error.set_value(e.kind());
      }
    });
  });
  f.start(std::move(router), options);

  std::atomic<int> pongs{0};
  std::string pong_payload;
  WebSocketClientOptions client;
  client.websocket.on_pong = [&](std::string_view p) {
    ++pongs;
    pong_payload = std::string(p);
  };
  f.loop.run([&]() -> asio::awaitable<int> {
    UpgradeRequest req{"ws://127.0.0.1:" + std::to_string(f.port) + "/ws", {}};
    auto ws = co_await connect_websocket(co_await asio::this_coro::executor, req, client);
    auto [tx, rx] = ws.split();
    auto reader = [&, rx]() mutable -> asio::awaitable<void> {
      // The receive is expected to fail when the server drops the connection. as_tuple returns
      // that error as a value; thrown, it would make the && below cancel the writer and end the
      // test body.
      auto [ec, m] = co_await asio::co_spawn(co_await asio::this_coro::executor, rx.receive(),
                                              asio::as_tuple(asio::use_awaitable));
      (void)ec;
      (void)m;
    };
    auto writer = [&, tx]() mutable -> asio::awaitable<void> {
      co_await tx.ping("are you there");
      // Leaves time for the pong to arrive before the oversized message ends the connection.
      asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
      co_await t.async_wait(asio::use_awaitable);
      co_await tx.send_text(std::string(2048, 'x'));  // over the server's limit
    };
    co_await (reader() && writer());
    // WebSocket control frames carry at most 125 bytes of payload, so 126 is the shortest length
    // that is too long.
    EXPECT_THROW(co_await tx.ping(std::string(126, 'p')), WebSocketError);
    co_return 0;
  }());
  EXPECT_EQ(pongs.load(), 1);
  EXPECT_EQ(pong_payload, "are you there");
  auto fut = server_error.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), WebSocketError::Kind::TooLarge);
}

// A ping from the peer reaches on_ping with its payload, and is still
// answered by the connection itself.
TEST(WebSocket, PeerPingsReachOnPing) {
  Fixture f;
  std::promise<std::string> server_pong;
  Router router;
  router.websocket("/ws", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::websocket([&](WebSocket ws) -> asio::awaitable<void> {
      // Sent before the text, so by the time the client has read "after" the ping has already
      // reached it.
      co_await ws.ping("hello?");
      co_await ws.send_text("after");
      while (co_await ws.receive()) {
      }
    });
  });
  ServerOptions options;
  // A promise can be set only once, which fits the single ping this route sends.
  options.websocket.on_pong = [&](std::string_view p) { server_pong.set_value(std::string(p)); };
  f.start(std::move(router), options);

  std::vector<std::string> pings;
  WebSocketClientOptions client;
  client.websocket.on_ping = [&](std::string_view p) { pings.emplace_back(p); };
  f.loop.run([&]() -> asio::awaitable<int> {
    UpgradeRequest req{"ws://127.0.0.1:" + std::to_string(f.port) + "/ws", {}};
    auto ws = co_await connect_websocket(co_await asio::this_coro::executor, req, client);
    // A single receive is enough: it returns the text message, and the ping shows up only through
    // on_ping.
    auto m = co_await ws.receive();
    EXPECT_TRUE(m && m->data == "after");
    co_await ws.close();
    co_return 0;
  }());
  EXPECT_EQ(pings, std::vector<std::string>{"hello?"});
  auto fut = server_pong.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "hello?");
}

TEST(WebSocket, HandshakeWithASilentPeerTimesOut) {
  Loop loop;
  tcp::acceptor silent(loop.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  tcp::socket held(loop.executor());
  silent.async_accept(held, [](boost::system::error_code) {});
  WebSocketClientOptions client;
  // Only the handshake limit is shortened here; the peer accepts the connection and stays silent,
  // so this is the step that has to give up.
  client.handshake_timeout = 300ms;
  const auto began = std::chrono::steady_clock::now();
  try {
    loop.run([&]() -> asio::awaitable<int> {
      UpgradeRequest req{"ws://127.0.0.1:" + std::to_string(port) + "/", {}};
      co_await connect_websocket(co_await asio::this_coro::executor, req, client);
      co_return 0;
    }());
    FAIL() << "connected";
  } catch (const WebSocketError& e) {
    EXPECT_EQ(e.kind(), WebSocketError::Kind::Timeout) << e.one_line();
  }
  // Well above 300 ms to allow for a slow machine, yet low enough to show that the short limit was
  // the one applied.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  boost::system::error_code ec;
  silent.close(ec);
  held.close(ec);
}

TEST(WebSocket, BadUrlsAreRefusedBeforeConnecting) {
  Loop loop(1);
  // In turn: a scheme that is not WebSocket, an empty host, text that is no URL, and a well-formed
  // wss URL for which the default options hold no TLS context.
  const char* urls[] = {"http://127.0.0.1/ws", "ws:///nohost", "not a url", "wss://127.0.0.1:1/x"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    // The error is thrown inside the coroutine and has to come out of run() on the test thread for
    // EXPECT_THROW to see it.
    EXPECT_THROW(loop.run([&]() -> asio::awaitable<int> {
      UpgradeRequest req{url, {}};
      co_await connect_websocket(co_await asio::this_coro::executor, req);  // wss without a TLS context
      co_return 0;
    }()),
                 WebSocketError);
  }
}

}  // namespace
}  // namespace velmar::base::http
