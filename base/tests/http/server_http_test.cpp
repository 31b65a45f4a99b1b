// The server over real loopback connections: limits, deadlines, keep-alive,
// event streams, IPv6, TLS and stopping.
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include "base/http/client.hpp"
#include "base/http/server.hpp"
#include "base/log/log.hpp"
#include "base/net/tls.hpp"
#include "test/support/http/server_fixture.hpp"
#include "test/support/tls.hpp"

namespace velmar::base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using test::http::closed_by_server;
using test::http::connect_to;
using test::http::exchange;
using test::http::Loop;
using Running = test::http::RunningServer;

// The text lives in the handler and is copied into each answer, so one handler serves many
// requests. The coroutine reads it through the closure, which must outlive the call.
Handler reply(std::string text) {
  return [text](ServerRequest) -> asio::awaitable<ServerResponse> { co_return ServerResponse::text(200, text); };
}

bhttp::request<bhttp::string_body> make(bhttp::verb verb, std::string target, std::string body = {}) {
  return test::http::make_request(verb, std::move(target), std::move(body));
}

// The client can see the close before the server's connection task has
// ended and been counted out, so the count is read with a bounded wait.
std::size_t connections_settled(const Running& srv, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms until the count is zero or the limit has passed. Running out of time is no
  // error here: the count is read again and returned, so the caller's EXPECT shows how many
  // connections were left.
  while (srv.server->connections_approx() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  return srv.server->connections_approx();
}

// Port 0 lets the system pick a free port, which tests read back from the port member of the
// result; no test depends on a fixed port being free.
Running start(Loop& loop, Router router, ServerOptions options = {}, const char* listen = "127.0.0.1:0") {
  return test::http::start_server(loop, std::move(router), std::move(options), listen);
}

TEST(HttpServer, RoutesParamsQueryAndErrorsOverTheWire) {
  Loop loop;
  Router router;
  router.post("/webhook/{platform}", [](ServerRequest req) -> asio::awaitable<ServerResponse> {
    // The four parts are joined with | so that one comparison of the body covers the path
    // parameter, the query, the header and the body. A missing query value or header would show up
    // as "-".
    co_return ServerResponse::json(
        201, std::string(*req.param("platform")) + "|" + std::string(req.query_param("a").value_or("-")) + "|" +
                 std::string(req.header("x-tag").value_or("-")) + "|" + req.body);
  });
  router.get("/boom", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    throw Error("handler exploded");
    // Never reached, but needed: without a co_ keyword the lambda would be a plain function that
    // throws while being called, not a coroutine that fails when awaited.
    co_return ServerResponse::empty(200);
  });
  auto srv = start(loop, std::move(router));
  // The closure lives until the end of this statement, and run returns only with the coroutine's
  // result, so the locals captured by reference stay valid throughout. The other tests rely on the
  // same pattern.
  loop.run([&]() -> asio::awaitable<int> {
    auto s = co_await connect_to(srv.port);
    // One buffer for the whole life of the connection: a read may take in bytes past the end of an
    // answer, and those belong to the next one.
    beast::flat_buffer buf;
    // The query has to be split at & before it is decoded: a=1%262 then gives "1&2", while
    // decoding first would cut the value to "1". The bare b has no = and must not disturb the
    // rest.
    auto req = make(bhttp::verb::post, "/webhook/tele%20gram?a=1%262&b", "hello");
    req.set("X-Tag", "t1");
    auto res = co_await exchange(s, req, buf);
    EXPECT_EQ(res.result_int(), 201u);
    EXPECT_EQ(res.body(), "tele gram|1&2|t1|hello");
    EXPECT_EQ(res[bhttp::field::content_type], "application/json");

    res = co_await exchange(s, make(bhttp::verb::get, "/missing"), buf);
    EXPECT_EQ(res.result_int(), 404u);
    // The path exists but only for POST, so the answer is 405 with the permitted method in Allow,
    // not the 404 of an unknown path.
    res = co_await exchange(s, make(bhttp::verb::get, "/webhook/x"), buf);
    EXPECT_EQ(res.result_int(), 405u);
    EXPECT_EQ(res[bhttp::field::allow], "POST");
    // A failing handler is a 500, and the connection stays usable.
    res = co_await exchange(s, make(bhttp::verb::get, "/boom"), buf);
    EXPECT_EQ(res.result_int(), 500u);
    EXPECT_EQ(res.body().find("exploded"), std::string::npos);  // no internals to the client
    res = co_await exchange(s, make(bhttp::verb::post, "/webhook/line"), buf);
    EXPECT_EQ(res.result_int(), 201u);
    co_return 0;
  }());
}

TEST(HttpServer, KeepAliveServesManyRequestsOnOneConnection) {
  Loop loop;
  std::atomic<int> hits{0};
  Router router;
  router.get("/health", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    ++hits;
    co_return ServerResponse::text(200, "ok");
  });
  auto srv = start(loop, std::move(router));
  loop.run([&]() -> asio::awaitable<int> {
    auto s = co_await connect_to(srv.port);
    beast::flat_buffer buf;
    for (int i = 0; i < 5; ++i) {
      auto res = co_await exchange(s, make(bhttp::verb::get, "/health"), buf);
      EXPECT_EQ(res.body(), "ok");
      EXPECT_TRUE(res.keep_alive());
    }
    // Connection: close is honoured: answered, then closed.
    auto req = make(bhttp::verb::get, "/health");
    req.keep_alive(false);
    auto res = co_await exchange(s, req, buf);
    EXPECT_EQ(res.body(), "ok");
    EXPECT_TRUE(co_await closed_by_server(s));
    co_return 0;
  }());
  // Five requests in the loop and one with Connection: close.
  EXPECT_EQ(hits.load(), 6);
  EXPECT_EQ(connections_settled(srv), 0u);
}

TEST(HttpServer, BodyOverTheRouteLimitIs413AndNeverReachesTheHandler) {
  Loop loop;
  std::atomic<int> calls{0};
  // Both routes share this handler, so calls counts what got through on either of them.
  Handler count = [&](ServerRequest req) -> asio::awaitable<ServerResponse> {
    ++calls;
    co_return ServerResponse::text(200, std::to_string(req.body.size()));
  };
  Router router;
  router.post("/small", count, {.body_limit = 16});
  router.post("/default", count);
  ServerOptions options;
  // Holds for routes that set no limit of their own, here /default; /small keeps its 16.
  options.body_limit = 64;
  auto srv = start(loop, std::move(router), options);

  struct Case {
    const char* target;
    std::size_t size;
    bool chunked;
    unsigned status;
  };
  const Case cases[] = {
      {"/small", 16, false, 200},  {"/small", 17, false, 413},
      {"/small", 17, true, 413},   // no Content-Length: caught while reading
      {"/default", 64, false, 200}, {"/default", 65, false, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    loop.run([&]() -> asio::awaitable<int> {
      auto s = co_await connect_to(srv.port);
      beast::flat_buffer buf;
      auto req = make(bhttp::verb::post, c.target, std::string(c.size, 'x'));
      if (c.chunked) {
        req.chunked(true);
      } else {
        // Declares the size in Content-Length, so the server can refuse these rows from the header
        // alone.
        req.prepare_payload();
      }
      s.expires_after(5s);
      bhttp::request_serializer<bhttp::string_body> sr(req);
      // The write's error is dropped on purpose: the server may refuse and close while the body is
      // still going out, and a throw here would keep the answer from being read.
      co_await bhttp::async_write(s, sr, asio::as_tuple(asio::use_awaitable));
      bhttp::response<bhttp::string_body> res;
      co_await bhttp::async_read(s, buf, res, asio::use_awaitable);
      EXPECT_EQ(res.result_int(), c.status);
      // After a refusal the connection cannot be used again, since the unread rest of the body
      // would be taken for the next request.
      if (c.status == 413) {
        EXPECT_TRUE(co_await closed_by_server(s));
      }
      co_return 0;
    }());
  }
  // Only the rows exactly at their limit, 16 of 16 and 64 of 64, are let through; one byte more is
  // refused.
  EXPECT_EQ(calls.load(), 2);
}

// A client still sending a body the server has refused reads the refusal:
// closing with the body unread would reset the connection, and the client's
// TCP stack may throw the answer away before it is read.
TEST(HttpServer, ARefusalSentBeforeTheBodyReachesAClientStillSendingIt) {
  Loop loop;
  Router router;
  router.post("/small", reply("never"), {.body_limit = 16});
  auto srv = start(loop, std::move(router));
  Client client(loop.executor());
  // Declared too large (refused before any body is read) and chunked
  // (refused once the limit is passed while reading).
  for (const bool chunked : {false, true}) {
    // Whether a reset overtakes the answer is a matter of timing, so one good round would prove
    // little.
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE((chunked ? "chunked, round " : "declared length, round ") + std::to_string(round));
      Request r;
      r.method = "POST";
      r.url = "http://127.0.0.1:" + std::to_string(srv.port) + "/small";
      // 8 MiB against a limit of 16 bytes, far more than socket buffers usually hold, so the
      // client is still sending when the refusal comes.
      r.body = std::string(8 * 1024 * 1024, 'x');
      if (chunked) r.headers.push_back({"Transfer-Encoding", "chunked"});
      r.timeout = 10s;
      // An answer lost to a reset would surface as an exception from fetch, not as a wrong status;
      // either one fails the test.
      const auto response = loop.run(client.fetch(std::move(r)));
      EXPECT_EQ(response.status, 413);
    }
  }
}

TEST(HttpServer, ExpectContinueIsAnsweredOrRefusedBeforeTheBody) {
  Loop loop;
  Router router;
  router.post("/up", reply("got it"), {.body_limit = 10});
  auto srv = start(loop, std::move(router));
  loop.run([&]() -> asio::awaitable<int> {
    auto s = co_await connect_to(srv.port);
    beast::flat_buffer buf;
    s.expires_after(5s);
    // Only the head is sent. A server that waited for the body before answering would leave both
    // sides waiting until the 5 s expiry.
    std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    bhttp::response<bhttp::empty_body> cont;
    bhttp::response_parser<bhttp::empty_body> p;
    // Reads the header alone, because a 100 is only an interim answer: the final one follows on
    // the same connection and is read through the same buffer once the body is sent.
    co_await bhttp::async_read_header(s, buf, p, asio::use_awaitable);
    EXPECT_EQ(p.get().result_int(), 100u);
    const std::string body = "hello";
    co_await asio::async_write(s, asio::buffer(body), asio::use_awaitable);
    bhttp::response<bhttp::string_body> res;
    co_await bhttp::async_read(s, buf, res, asio::use_awaitable);
    EXPECT_EQ(res.body(), "got it");

    auto s2 = co_await connect_to(srv.port);
    beast::flat_buffer buf2;
    s2.expires_after(5s);
    // 5000 is over the route's limit of 10, and no body byte is ever sent, so the 413 must be
    // decided from the header and must come in place of the 100.
    head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n";
    co_await asio::async_write(s2, asio::buffer(head), asio::use_awaitable);
    bhttp::response<bhttp::string_body> refused;
    co_await bhttp::async_read(s2, buf2, refused, asio::use_awaitable);
    EXPECT_EQ(refused.result_int(), 413u);
    co_return 0;
  }());
}

// A client that sends its request header one byte at a time is cut off at the
// header deadline, while a single worker thread keeps serving others.
TEST(HttpServer, SlowClientIsCutOffWhileOthersAreServed) {
  Loop loop(1);
  ServerOptions options;
  options.header_timeout = 1s;
  Router router;
  router.get("/health", reply("ok"));
  auto srv = start(loop, std::move(router), options);

  std::atomic<bool> slow_cut{false};
  std::atomic<int> slow_bytes{0};
  // Stays at -1 if fast never gets its answer; otherwise it holds how many bytes slow had sent by
  // then.
  std::atomic<int> fast_served_at_byte{-1};
  const auto began = std::chrono::steady_clock::now();
  loop.run([&]() -> asio::awaitable<int> {
    auto slow = [&]() -> asio::awaitable<void> {
      auto s = co_await connect_to(srv.port);
      const std::string req = "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Padding: aaaaaaaaaaaaaaaa\r\n\r\n";
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (char c : req) {
        s.expires_after(2s);
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) break;
        ++slow_bytes;
        // Four bytes a second. Each gap is well under the 1 s limit, so a timeout restarted by
        // every byte would let the whole header through; only a deadline over the entire header
        // ends this after four or five bytes.
        t.expires_after(250ms);
        co_await t.async_wait(asio::use_awaitable);
        // Has the server closed on us?
        if (s.socket().available() == 0) {
          // Nothing to read can mean a quiet server or a closed one. A non-blocking read tells
          // them apart: would_block means the connection is still open, any other error that it
          // has ended. A write alone is a late sign, as it may still succeed after the peer has
          // closed.
          s.socket().non_blocking(true);
          char probe;
          boost::system::error_code rec;
          s.socket().read_some(asio::buffer(&probe, 1), rec);
          s.socket().non_blocking(false);
          if (rec && rec != asio::error::would_block) break;
        }
      }
      slow_cut = true;
    };
    auto fast = [&]() -> asio::awaitable<void> {
      // Starts after slow has sent about two bytes and before its 1 s deadline, so the slow
      // connection is still open while this one is served.
      asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
      co_await t.async_wait(asio::use_awaitable);
      auto s = co_await connect_to(srv.port);
      beast::flat_buffer buf;
      auto res = co_await exchange(s, make(bhttp::verb::get, "/health"), buf);
      EXPECT_EQ(res.body(), "ok");
      fast_served_at_byte = slow_bytes.load();
    };
    // Waits for both; if one throws, the other is cancelled.
    co_await (slow() && fast());
    co_return 0;
  }());
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(slow_cut.load());
  // Cut at about the 1 s deadline, long before the header (~70 bytes, ~17 s) was complete.
  EXPECT_LT(slow_bytes.load(), 20);
  // Sending the whole header would take about 17 s, so a run this short also shows that the client
  // was cut off.
  EXPECT_LT(took, 6s);
  EXPECT_GE(fast_served_at_byte.load(), 0);
  EXPECT_LT(fast_served_at_byte.load(), slow_bytes.load() + 1);
}

TEST(HttpServer, IdleKeepAliveConnectionIsClosedAfterTheIdleTimeout) {
  Loop loop;
  ServerOptions options;
  options.idle_timeout = 300ms;
  Router router;
  router.get("/health", reply("ok"));
  auto srv = start(loop, std::move(router), options);
  loop.run([&]() -> asio::awaitable<int> {
    auto s = co_await connect_to(srv.port);
    beast::flat_buffer buf;
    auto res = co_await exchange(s, make(bhttp::verb::get, "/health"), buf);
    EXPECT_EQ(res.body(), "ok");
    // After one complete exchange the client stays silent, so it is the wait between requests that
    // runs out. 3 s is ten times the timeout, which leaves room for a slow machine.
    EXPECT_TRUE(co_await closed_by_server(s, 3s));
    co_return 0;
  }());
}

TEST(HttpServer, ListensOnIpv6LoopbackAndReportsThePort) {
  Loop loop;
  Router router;
  router.get("/health", reply("ok"));
  // The brackets keep the colons of the address apart from the one before the port. Connecting
  // below takes the bare ::1.
  auto srv = start(loop, std::move(router), {}, "[::1]:0");
  EXPECT_NE(srv.port, 0);
  // The reported address carries the port really bound, not the 0 that was asked for.
  EXPECT_EQ(srv.server->local_address(), "[::1]:" + std::to_string(srv.port));
  loop.run([&]() -> asio::awaitable<int> {
    auto s = co_await connect_to(srv.port, "::1");
    beast::flat_buffer buf;
    auto res = co_await exchange(s, make(bhttp::verb::get, "/health"), buf);
    EXPECT_EQ(res.body(), "ok");
    co_return 0;
  }());
}

TEST(HttpServer, BindFailureNamesTheAddress) {
  Loop loop;
  Router a;
  a.get("/", reply("a"));
  auto first = start(loop, std::move(a));
  Server second(loop.executor(), Router{});
  // The port that first was given and still holds, since first lives to the end of the test.
  // Binding it again must therefore fail.
  const auto taken = net::parse_listen_address("127.0.0.1:" + std::to_string(first.port));
  try {
    loop.run([&]() -> asio::awaitable<int> {
      co_await second.bind(taken);
      co_return 0;
    }());
    FAIL() << "bound twice";
  } catch (const Error& e) {
    // The message has to say which address could not be bound, and the underlying cause has to be
    // kept with the error instead of being swallowed.
    EXPECT_NE(e.message().find(taken.to_string()), std::string::npos) << e.message();
    ASSERT_FALSE(e.causes().empty());
  }
}

TEST(HttpServer, EventStreamIsReadByAClientAndNoticesItLeaving) {
  Loop loop;
  // Set once, by the destructor of Record in the stream body: true if the long wait was cut short
  // and the writer knows that its client has gone.
  std::promise<bool> noticed;
  Router router;
  router.get("/events", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    // The stream body runs after the handler has returned its answer, so it may refer only to
    // things that outlive the handler, such as noticed in the test itself.
    co_return ServerResponse::event_stream([&](SseWriter& w) -> asio::awaitable<void> {
      // Named events: g++ 12 mishandles braced temporaries inside co_await.
      SseEvent first{.data = "line one\nline two", .event = "update", .id = "1"};
      SseEvent last{.data = "done"};
      co_await w.send(first);
      co_await w.comment("keep-alive");
      co_await w.send(last);
      // Now wait for more work that never comes; the client leaving ends the
      // wait. A client that leaves before the wait begins makes the wait
      // itself throw, so the outcome is recorded however the body ends.
      struct Record {
        std::promise<bool>& p;
        SseWriter& w;
        bool timer_fired = false;
        ~Record() { p.set_value(!timer_fired && w.gone()); }
      } record{noticed, w};
      asio::steady_timer t(co_await asio::this_coro::executor, 30s);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      // A cancelled wait ends with operation_aborted. Any other result, such as plain success
      // after 30 s, counts as the timer having run out and makes the recorded outcome false.
      record.timer_fired = ec != asio::error::operation_aborted;
    });
  });
  auto srv = start(loop, std::move(router));
  loop.run([&]() -> asio::awaitable<int> {
    auto s = co_await connect_to(srv.port);
    beast::flat_buffer buf;
    auto req = make(bhttp::verb::get, "/events");
    co_await bhttp::async_write(s, req, asio::use_awaitable);
    bhttp::response_parser<bhttp::string_body> p;
    co_await bhttp::async_read_header(s, buf, p, asio::use_awaitable);
    EXPECT_EQ(p.get().result_int(), 200u);
    EXPECT_EQ(p.get()[bhttp::field::content_type], "text/event-stream");
    EXPECT_EQ(p.get()[bhttp::field::cache_control], "no-cache");
    // In each event the name and id come before the data, data of two lines becomes two data:
    // lines, and a blank line closes every piece, the comment included.
    const std::string expected =
        "event: update\nid: 1\ndata: line one\ndata: line two\n\n: keep-alive\n\ndata: done\n\n";
    while (p.get().body().size() < expected.size()) {
      // The pieces may arrive in one read or in several, so reading goes on until the expected
      // length is there, with a fresh 5 s for each read. Waiting for the end of the message would
      // not work, as the stream stays open.
      s.expires_after(5s);
      co_await bhttp::async_read_some(s, buf, p, asio::use_awaitable);
    }
    EXPECT_EQ(p.get().body(), expected);
    s.close();
    co_return 0;
  }());
  auto fut = noticed.get_future();
  // 5 s is well short of the body's 30 s timer, so the result can be ready in time only if the
  // body ended early.
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

// A body cancelled because its client left is not a failure, however its
// wait reports the cancellation (here two waits at once, which end with
// several exceptions).
TEST(HttpServer, AStreamWhoseClientLeftLogsNoFailure) {
  std::vector<std::string> lines;
  // lines is declared before the loop and the server, so it outlives everything that may still log
  // into it while the capture is on.
  log::set_capture(&lines);
  Loop loop;
  std::promise<void> waiting;
  std::promise<void> ended;
  Router router;
  router.get("/events", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::event_stream([&](SseWriter& w) -> asio::awaitable<void> {
      // Signals the end from a destructor, so that it also happens when cancellation leaves the
      // body by an exception.
      struct Ended {
        std::promise<void>& p;
        ~Ended() { p.set_value(); }
      } on_end{ended};
      co_await w.comment("");
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer a(ex, 30s);
      asio::steady_timer b(ex, 30s);
      // Tells the client that the body is about to wait, so that the close below falls on the two
      // timers and not on an earlier send.
      waiting.set_value();
      co_await (a.async_wait(asio::use_awaitable) || b.async_wait(asio::use_awaitable));
    });
  });
  auto srv = start(loop, std::move(router));
  loop.run([&]() -> asio::awaitable<int> {
    auto s = co_await connect_to(srv.port);
    beast::flat_buffer buf;
    auto req = make(bhttp::verb::get, "/events");
    co_await bhttp::async_write(s, req, asio::use_awaitable);
    bhttp::response_parser<bhttp::string_body> p;
    co_await bhttp::async_read_header(s, buf, p, asio::use_awaitable);
    // This blocks the loop thread the client runs on, so the stream body needs another one to
    // reach waiting.set_value(). With a loop of a single thread the test could hang here.
    waiting.get_future().wait();
    s.close();
    co_return 0;
  }());
  ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  // The connection is let go after the body's failure, if any, was logged.
  for (int i = 0; i < 5000 && srv.server->connections_approx() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(srv.server->connections_approx(), 0u);
  // The capture ends before lines is read, so no later log line can change the vector during the
  // check.
  log::set_capture(nullptr);
  for (const auto& line : lines) EXPECT_EQ(line.find("event stream failed"), std::string::npos) << line;
}

// Requests whose framing RFC 9112 says to refuse are answered 400 and the
// connection closed before any route runs, so that what follows them (here a
// second request in the same bytes) is never served. The last rows are the
// framings that must still be served.
TEST(HttpServer, RefusedFramingIs400AndClosesBeforeAnyRoute) {
  Loop loop;
  std::atomic<int> handled{0};
  Router router;
  router.post("/echo", [&handled](ServerRequest req) -> asio::awaitable<ServerResponse> {
    ++handled;
    co_return ServerResponse::text(200, "echo:" + req.body);
  });
  router.get("/statusz", [&handled](ServerRequest) -> asio::awaitable<ServerResponse> {
    ++handled;
    co_return ServerResponse::text(200, "status");
  });
  ServerOptions options;
  // A server that wrongly keeps the connection open still lets the client finish.
  options.idle_timeout = 300ms;
  auto srv = start(loop, std::move(router), options);
  // It asks for a route that counts its calls, so serving it by mistake shows twice: in handled,
  // and as a second status line in the reply.
  const std::string smuggled = "GET /statusz HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* fault;
    std::string bytes;
    const char* answer;  // the start of the whole reply
    int handled;
  } cases[] = {
      {"a last coding other than chunked read as no body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, "HTTP/1.1 400", 0},
      {"chunked followed by another coding read as no body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
       "HTTP/1.1 400", 0},
      {"a Transfer-Encoding of only blanks read as no body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,\r\n\r\n" + smuggled, "HTTP/1.1 400", 0},
      {"an obs-folded Transfer-Encoding read as chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400", 0},
      {"a folded line of another field joined to it",
       "GET /statusz HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n\tb\r\n\r\n", "HTTP/1.1 400", 0},
      {"an HTTP/1.1 request without Host served", "GET /statusz HTTP/1.1\r\n\r\n", "HTTP/1.1 400", 0},
      {"a chunked body in any case refused",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200", 1},
      {"an HTTP/1.0 request without Host refused", "GET /statusz HTTP/1.0\r\n\r\n", "HTTP/1.0 200", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Both routes and all rows share the counter, so each row starts from zero.
    handled = 0;
    const std::string reply = loop.run(test::http::send_raw(srv.port, c.bytes));
    EXPECT_TRUE(reply.starts_with(c.answer)) << reply;
    // The search starts at 1 to pass over the status line at the very start of the reply.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "a second answer on the connection: " << reply;
    EXPECT_EQ(handled.load(), c.handled);
    // Only a refusal has to announce the close by itself. Of the served rows, one asks for
    // Connection: close and the other is HTTP/1.0, where closing is the default.
    if (c.handled == 0) {
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    }
  }
}

TEST(HttpServer, HandlersSeeThePeerAddressAndTheirOwnEnd) {
  Loop loop;
  // The first form is the one to connect to and to expect in the answer, the second the one to
  // listen on, with a port and, for IPv6, brackets.
  const std::pair<const char*, const char*> cases[] = {{"127.0.0.1", "127.0.0.1:0"}, {"::1", "[::1]:0"}};
  for (const auto& [host, listen] : cases) {
    SCOPED_TRACE(host);
    Router router;
    router.get("/who", [](ServerRequest req) -> asio::awaitable<ServerResponse> {
      co_return ServerResponse::text(200, req.peer_address + " " + req.local_address + " " +
                                              std::to_string(req.local_port));
    });
    auto srv = start(loop, std::move(router), {}, listen);
    const auto body = loop.run([&]() -> asio::awaitable<std::string> {
      auto s = co_await connect_to(srv.port, host);
      beast::flat_buffer buf;
      auto res = co_await exchange(s, make(bhttp::verb::get, "/who"), buf);
      co_return res.body();
    }());
    // On loopback both ends have the same address, so it appears twice. It comes without brackets,
    // and the peer's own port is not part of it: for IPv6 the body is "::1 ::1 " and the server's
    // port.
    EXPECT_EQ(body, std::string(host) + " " + host + " " + std::to_string(srv.port));
  }
}

TEST(HttpServer, AnswerLayerCoversTheRoutesAnswersAnd405And413OnItsPath) {
  Loop loop;
  RouteOptions layered;
  // The row that sends 9 bytes is one over this. /throws is registered with the same options and
  // so has the same layer.
  layered.body_limit = 8;
  layered.answer_layer = [](ServerResponse& r) { r.headers.push_back({"X-Layer", "yes"}); };
  Router router;
  router.post("/layered", reply("ok"), layered);
  router.get("/throws", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    // A standard exception here, where /boom above throws the library's own Error: a handler
    // failing with either gives a 500.
    throw std::runtime_error("boom");
    co_return ServerResponse::text(200, "never");
  }, layered);
  router.get("/plain", reply("ok"));
  auto srv = start(loop, std::move(router));
  struct Case {
    bhttp::verb verb;
    const char* target;
    std::size_t body;
    unsigned status;
    bool layer;
    const char* fault;
  };
  const Case cases[] = {
      {bhttp::verb::post, "/layered", 2, 200, true, "the handler's own answer skipped"},
      {bhttp::verb::get, "/layered", 0, 405, true, "the server's 405 on the path skipped"},
      {bhttp::verb::post, "/layered", 9, 413, true, "the server's 413 skipped"},
      {bhttp::verb::get, "/throws", 0, 500, true, "the 500 of a failed handler skipped"},
      {bhttp::verb::get, "/plain", 0, 200, false, "a layer leaked to another route"},
      {bhttp::verb::get, "/nowhere", 0, 404, false, "a layer on an unknown path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto res = loop.run([&]() -> asio::awaitable<test::http::RawResponse> {
      auto s = co_await connect_to(srv.port);
      beast::flat_buffer buf;
      co_return co_await exchange(s, make(c.verb, c.target, std::string(c.body, 'x')), buf);
    }());
    EXPECT_EQ(res.result_int(), c.status);
    // Counts the header instead of only looking for it: the layer appends, so running it twice on
    // one answer would give 2.
    EXPECT_EQ(res.count("X-Layer"), c.layer ? 1u : 0u);
  }
}

TEST(HttpServer, EventStreamHeadersOfTheHandlerReplaceTheDefaults) {
  Loop loop;
  Router router;
  router.get("/events", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    // Cache-Control has a default of no-cache, which this value must replace; X-Extra has none and
    // is simply added. Content-Type is not given, so its default must remain.
    std::vector<Header> headers{{"Cache-Control", "no-store"}, {"X-Extra", "1"}};
    co_return ServerResponse::event_stream([](SseWriter& w) -> asio::awaitable<void> {
      co_await w.comment("");
    }, std::move(headers));
  });
  auto srv = start(loop, std::move(router));
  const std::string raw = loop.run(test::http::send_raw(srv.port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto head = raw.substr(0, raw.find("\r\n\r\n"));
  std::size_t count = 0;
  // A default sent beside the handler's own value would make this 2. Only the part before the
  // blank line is searched, so nothing in the stream itself is counted.
  for (std::size_t at = head.find("Cache-Control"); at != std::string::npos; at = head.find("Cache-Control", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << head;
  EXPECT_NE(head.find("Cache-Control: no-store"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Extra: 1"), std::string::npos) << head;
  EXPECT_TRUE(raw.ends_with("\r\n0\r\n\r\n")) << "a stream whose body ended closes its chunked body: " << raw;
}

// A stream that answers soon: its head waits for the first piece, and its
// last event goes out with the end, so the whole answer is one write; the
// connection then serves the next request.
TEST(HttpServer, AHeldHeadAndALastEventGoOutTogetherWithTheEnd) {
  Loop loop;
  // Used as a signal, not as a clock: it is set to a time that never comes, and cancel() lets the
  // stream go on. The stream body dereferences it, so it must be filled before the server starts.
  std::optional<asio::steady_timer> release;
  Router router;
  router.get("/events", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    auto r = ServerResponse::event_stream([&](SseWriter& w) -> asio::awaitable<void> {
      // The cancellation is the expected way out here, so it is taken as a value; without as_tuple
      // it would throw and end the body before its event.
      auto [ec] = co_await release->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      w.finish_with(SseEvent{.data = "the answer", .retry = 3000ms});
    });
    // This flag is what lets the /health request at the end use the same connection; the next one
    // holds the head back until the stream has its first piece.
    r.keep_alive_after_stream = true;
    r.head_with_first_piece = true;
    co_return r;
  });
  router.get("/health", reply("ok"));
  release.emplace(loop.executor(), asio::steady_timer::time_point::max());
  auto srv = start(loop, std::move(router));
  loop.run([&]() -> asio::awaitable<int> {
    auto s = co_await connect_to(srv.port);
    co_await bhttp::async_write(s, make(bhttp::verb::get, "/events"), asio::use_awaitable);
    // Gives the server time to send a head too early, and the stream body time to reach its wait:
    // cancel() ends only a wait that has already begun.
    asio::steady_timer settle(co_await asio::this_coro::executor, 100ms);
    co_await settle.async_wait(asio::use_awaitable);
    EXPECT_EQ(s.socket().available(), 0u) << "the head went out before the stream had anything to say";
    release->cancel();
    char bytes[4096];
    s.expires_after(5s);
    // A single read on purpose. If the head, the event and the end were written separately, this
    // would probably return only the first of them, and the checks below would fail.
    const auto n = co_await s.async_read_some(asio::buffer(bytes), asio::use_awaitable);
    const std::string got(bytes, n);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos) << got;
    // 1e is the chunk size in hex, 30 bytes: 12 for the retry line, 17 for the data line and 1 for
    // the blank line. The chunk of size 0 right after it ends the body.
    EXPECT_TRUE(got.ends_with("\r\n\r\n1e\r\nretry: 3000\ndata: the answer\n\n\r\n0\r\n\r\n"))
        << "the answer and the end were not one write, or the last event was lost: " << got;
    beast::flat_buffer buf;
    auto res = co_await exchange(s, make(bhttp::verb::get, "/health"), buf);
    EXPECT_EQ(res.body(), "ok") << "the connection was not kept after the stream";
    co_return 0;
  }());
}

TEST(SseFormat, LinesAndFieldsCannotBeInjected) {
  // \r\n counts as one line break and a lone \r as another, so three data lines come out. A \r
  // left in the text would let a reader see a line of its own there.
  EXPECT_EQ(format_sse_event({.data = "a\r\nb\rc"}), "data: a\ndata: b\ndata: c\n\n");
  // Empty data still gives a data line, and retry is written ahead of it in milliseconds.
  EXPECT_EQ(format_sse_event({.data = "", .retry = 1500ms}), "retry: 1500\ndata: \n\n");
  EXPECT_EQ(format_sse_comment("x\ny"), ": x\n: y\n\n");
  EXPECT_EQ(format_sse_comment(""), ":\n\n");
  // A name or an id has only one line and cannot be split as data is, so a line break in it is
  // refused. Otherwise the rest would be read as a field of its own, here a forged data line.
  EXPECT_THROW(format_sse_event({.data = "x", .event = "a\ndata: forged"}), Error);
  EXPECT_THROW(format_sse_event({.data = "x", .id = "1\r"}), Error);
}

TEST(HttpServer, StopLetsTheRequestInProgressFinishAndClosesIdleConnections) {
  Loop loop;
  std::promise<void> entered;
  Router router;
  router.get("/slow", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    entered.set_value();
    // Keeps the request in progress for 300 ms, long enough for stop to begin while it runs and
    // far less than the 5 s that stop is given.
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return ServerResponse::text(200, "finished");
  });
  router.get("/health", reply("ok"));
  auto srv = start(loop, std::move(router));
  loop.run([&]() -> asio::awaitable<int> {
    auto idle = co_await connect_to(srv.port);
    beast::flat_buffer ibuf;
    // One full exchange first, so that this connection is a kept one waiting between requests when
    // stop is called.
    auto res = co_await exchange(idle, make(bhttp::verb::get, "/health"), ibuf);
    EXPECT_EQ(res.body(), "ok");

    auto busy = co_await connect_to(srv.port);
    co_await bhttp::async_write(busy, make(bhttp::verb::get, "/slow"), asio::use_awaitable);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // stop must not begin before the handler has been entered, or there would be no request in
    // progress for it to wait for.
    entered.get_future().wait_for(5s);
    auto stopping = [&]() -> asio::awaitable<void> { co_await srv.server->stop(5s); };
    auto reading = [&]() -> asio::awaitable<void> {
      beast::flat_buffer buf;
      bhttp::response<bhttp::string_body> slow_res;
      busy.expires_after(5s);
      co_await bhttp::async_read(busy, buf, slow_res, asio::use_awaitable);
      EXPECT_EQ(slow_res.body(), "finished");
      // The last answer has to say that the connection ends, so that the client does not send
      // another request on it.
      EXPECT_FALSE(slow_res.keep_alive());
    };
    co_await (stopping() && reading());
    EXPECT_TRUE(co_await closed_by_server(idle, 1s));
    // Read directly, without the polling of connections_settled: once stop has returned, no
    // connection may be left.
    EXPECT_EQ(srv.server->connections_approx(), 0u);
    // No longer accepting.
    beast::tcp_stream late(co_await asio::this_coro::executor);
    late.expires_after(2s);
    // The error is taken as a value because failing is the expected result: nothing listens on the
    // port any more.
    auto [cec] = co_await late.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port),
                                             asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(cec);
    co_return 0;
  }());
}

TEST(HttpServer, ServesHttpsWithTheGivenContext) {
  Loop loop;
  const auto& pki = test::test_pki();
  ServerOptions options;
  options.tls = net::make_server_tls_context(pki.server_cert, pki.server_key);
  Router router;
  router.get("/health", reply("ok"));
  auto srv = start(loop, std::move(router), options);
  // The test CA is added to the client's trust anchors, so the server's certificate can be
  // verified in the handshake.
  auto client_ctx = net::make_client_tls_context({.extra_ca_file = pki.ca_cert});
  loop.run([&]() -> asio::awaitable<int> {
    auto tcp_stream = co_await connect_to(srv.port);
    beast::ssl_stream<beast::tcp_stream> s(std::move(tcp_stream), *client_ctx);
    // The connection was made by address, so the host name has to be given separately, and before
    // the handshake that depends on it.
    net::prepare_client(s.native_handle(), "localhost");
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    beast::flat_buffer buf;
    // Two requests over one handshake show that keep-alive also works over TLS.
    for (int i = 0; i < 2; ++i) {
      auto res = co_await exchange(s, make(bhttp::verb::get, "/health"), buf);
      EXPECT_EQ(res.body(), "ok");
    }
    co_return 0;
  }());
}

// A response the serializer hands over as more buffers than one write takes
// (a buffer per header field): every header and the whole body arrive, in
// order, over both transports.
TEST(HttpServer, ResponsesOfManyPiecesArriveWholeOverTcpAndTls) {
  const auto& pki = test::test_pki();
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    Loop loop;
    ServerOptions options;
    if (secure) options.tls = net::make_server_tls_context(pki.server_cert, pki.server_key);
    Router router;
    router.get("/many", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      auto r = ServerResponse::text(200, std::string(300 * 1024, 'b'));
      // Names are numbered and values grow from 1 to 40 characters, so a field that is lost, cut
      // short or swapped with another cannot pass for the right one.
      for (int i = 0; i < 40; ++i) r.headers.push_back({"X-Field-" + std::to_string(i), std::string(i + 1, 'v')});
      co_return r;
    });
    auto srv = start(loop, std::move(router), options);
    auto client_ctx = net::make_client_tls_context({.extra_ca_file = pki.ca_cert});
    auto res = loop.run([&]() -> asio::awaitable<bhttp::response<bhttp::string_body>> {
      auto tcp_stream = co_await connect_to(srv.port);
      beast::flat_buffer buf;
      if (!secure) co_return co_await exchange(tcp_stream, make(bhttp::verb::get, "/many"), buf);
      beast::ssl_stream<beast::tcp_stream> s(std::move(tcp_stream), *client_ctx);
      net::prepare_client(s.native_handle(), "localhost");
      co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      co_return co_await exchange(s, make(bhttp::verb::get, "/many"), buf);
    }());
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), std::string(300 * 1024, 'b'));
    int i = 0;
    // Other headers are skipped, and i moves on only for the numbered ones, so a missing, doubled
    // or misplaced field breaks the comparison at that point. The final count of 40 catches fields
    // lost from the end.
    for (const auto& f : res) {
      if (!f.name_string().starts_with("X-Field-")) continue;
      EXPECT_EQ(f.name_string(), "X-Field-" + std::to_string(i));
      EXPECT_EQ(f.value(), std::string(i + 1, 'v'));
      ++i;
    }
    EXPECT_EQ(i, 40);
  }
}

}  // namespace
}  // namespace velmar::base::http
