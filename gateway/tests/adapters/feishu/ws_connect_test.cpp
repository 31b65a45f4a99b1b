/*
 * Runs ws_connect_loop against a scripted local WebSocket server and checks what comes out at both
 * ends of the connection. The server's script coroutine sends messages or waits, the hooks pass
 * payloads to a Recorder or to a handler of the test, and the test body compares the results.
 * Script and test body share vectors under a mutex and pass milestones through promises. A
 * Watch<bool> carries the shutdown, and its receiver is taken before the connection starts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/async/watch.hpp"
#include "base/time/clock.hpp"
#include "gateway/tests/adapters/feishu/ws_test_support.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// One message of the server's script together with its expected outcome. When handled and acked
// are both empty, the message must pass without any trace at either end.
struct Sent {
  const char* fault;  // what a connection that gets this row wrong does
  bool binary;
  std::string bytes;
  std::optional<std::string> handled;  // the payload handed on
  std::optional<std::uint64_t> acked;  // the seq_id of its acknowledgement
};

// Every kind of message in one connection: what is handed on, and which
// frames are acknowledged (each ack exactly the frame with the ack payload).
TEST(WsConnection, MessagesAreHandledAndDataFramesAcknowledged) {
  LogLines log;
  test::http::Loop loop(3);
  FrameServer server(loop);
  // Both non-data frames start as ordinary data frames and have only their method changed, so the
  // method alone can explain why they are ignored.
  WsFrame control = data_frame(2, "ping");
  control.method = 0;
  WsFrame other_control = data_frame(5, "x");
  other_control.method = 2;
  // The frame with seq_id 9 has to stay last, because the script stops reading at its
  // acknowledgement. The two bytes of the undecodable row are the tag of field 1 and a varint byte
  // whose continuation bit promises another byte that never comes.
  const std::vector<Sent> rows = {
      {"a data frame's payload not handed on, or not acknowledged", true,
       encode_ws_frame(data_frame(1, "{\"a\":1}")), "{\"a\":1}", 1},
      {"a control frame (method 0) handled or answered", true, encode_ws_frame(control), std::nullopt, std::nullopt},
      {"a frame of another method taken for data", true, encode_ws_frame(other_control), std::nullopt, std::nullopt},
      {"a payload that is not UTF-8 handed on, or its frame left unacknowledged", true,
       encode_ws_frame(data_frame(3, std::string("\xff\xfe", 2))), std::nullopt, 3},
      {"a data frame without payload left unacknowledged", true, encode_ws_frame(data_frame(4, std::nullopt)),
       std::nullopt, 4},
      {"an undecodable frame acknowledged or ending the connection", true, std::string("\x08\x80", 2), std::nullopt,
       std::nullopt},
      {"a text message not handed on, or acknowledged", false, "{\"t\":1}", "{\"t\":1}", std::nullopt},
      {"the connection stopped after the earlier rows", true, encode_ws_frame(data_frame(9, "{\"last\":1}")),
       "{\"last\":1}", 9},
  };
  std::mutex mu;
  std::vector<WsFrame> acks;
  std::vector<std::string> texts_back;
  server.set_script([&](http::WebSocket ws) -> asio::awaitable<void> {
    // All rows go out before the first answer is read, so the client has to work through a backlog
    // and keep its order.
    for (const auto& r : rows) {
      if (r.binary) {
        co_await ws.send_binary(r.bytes);
      } else {
        co_await ws.send_text(r.bytes);
      }
    }
    for (;;) {
      auto m = co_await ws.receive();
      // An empty result means the client has gone. The script then ends instead of hanging, and
      // the count of acks shows the loss.
      if (!m) co_return;
      std::lock_guard lock(mu);
      if (m->is_text()) {
        texts_back.push_back(m->data);
        continue;
      }
      acks.push_back(decode_ws_frame(m->data));
      // Answers are expected in the order of the rows, so an unwanted one for an earlier row would
      // already be in acks when number 9 arrives.
      if (acks.back().seq_id == 9) break;
    }
    co_await ws.close();
  });
  auto rec = std::make_shared<Recorder>();
  const auto hooks = recording_hooks(rec, server.url());
  WsLoopSettings settings;
  base::async::Watch<bool> stop(false);
  auto shutdown = stop.subscribe();
  loop.run([&]() -> asio::awaitable<int> {
    co_await ws_connect_loop(hooks, settings, shutdown);  // the server's close is a clean end
    co_return 0;
  }());

  std::vector<std::string> want_handled;
  std::vector<WsFrame> want_acks;
  // These rows give the payloads {"a":1}, {"t":1} and {"last":1}, and acknowledgements for the
  // frames 1, 3, 4 and 9. Building them from the decoded bytes makes every field count, not only
  // the seq_id.
  for (const auto& r : rows) {
    if (r.handled) want_handled.push_back(*r.handled);
    if (r.acked) want_acks.push_back(ack_frame(decode_ws_frame(r.bytes)));
  }
  EXPECT_EQ(rec->snapshot(), want_handled);
  std::lock_guard lock(mu);
  // The sizes must agree before the loop below may index both vectors with one counter.
  ASSERT_EQ(acks.size(), want_acks.size());
  for (std::size_t i = 0; i < acks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(acks[i], want_acks[i]) << "an acknowledgement differs from its frame";
  }
  EXPECT_TRUE(texts_back.empty()) << "something answered a text message";
  EXPECT_EQ(rec->connects.load(), 1);

  // The address is logged without its query, which carries the keys.
  const auto connecting = lines_with(log, "feishu websocket connecting");
  ASSERT_EQ(connecting.size(), 1U);
  EXPECT_NE(connecting[0].find("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws"), std::string::npos)
      << connecting[0];
  EXPECT_TRUE((log.count("QUERYSECRET") == 0)) << "the address query reached a log line";
  // Only the truncated frame counts here. The frame with a non-UTF-8 payload decodes well and
  // fails later, at the text.
  EXPECT_EQ(log.count("feishu ws protobuf decode failed"), 1U);
  EXPECT_EQ(log.count("feishu websocket connected"), 1U);
}

// A shutdown while connected: a Close without code or reason, a clean end;
// a peer that never answers it is dropped after the grace.
TEST(WsConnection, ShutdownClosesWithoutCodeAndDropsASilentPeer) {
  struct Case {
    const char* fault;
    bool peer_reads;  // a reading peer answers the Close
    std::chrono::milliseconds at_least, at_most;
  };
  // The two ranges meet at 900 ms: an answering peer must let the loop end by then, and a silent
  // one must not let it end earlier.
  const std::vector<Case> cases = {
      {"the Close carries a code, or the end waits for the grace", true, 0ms, 900ms},
      {"a silent peer holds the connection past the grace, or is dropped before it", false, 900ms, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    test::http::Loop loop(3);
    FrameServer server(loop);
    std::promise<void> connected;
    std::promise<std::optional<http::WsClose>> saw;
    server.set_script([&](http::WebSocket ws) -> asio::awaitable<void> {
      connected.set_value();
      if (c.peer_reads) {
        // Reading on is what lets this peer answer the Close. The loop ends once the connection is
        // over, and close_reason is asked only after that.
        while (co_await ws.receive()) {
        }
        saw.set_value(ws.close_reason());
      } else {
        auto ex = co_await asio::this_coro::executor;
        // Four seconds outlast the upper limit of 3000 ms, so the peer leaving by itself cannot
        // pass for the client dropping it.
        co_await asio::steady_timer(ex, 4s).async_wait(asio::use_awaitable);
      }
    });
    auto rec = std::make_shared<Recorder>();
    const auto hooks = recording_hooks(rec, server.url());
    WsLoopSettings settings;
    base::async::Watch<bool> stop(false);
    auto shutdown = stop.subscribe();
    // Spawned with a future, the connection runs while the test body stays free to send the stop
    // and take the time.
    auto done = asio::co_spawn(loop.executor(), ws_connect_loop(hooks, settings, shutdown), asio::use_future);
    ASSERT_EQ(connected.get_future().wait_for(5s), std::future_status::ready);
    // The promise is set on the server's side of the handshake; the pause gives the client time to
    // finish its own side.
    std::this_thread::sleep_for(50ms);
    const auto began = std::chrono::steady_clock::now();
    stop.send(true);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    // get rethrows whatever left the coroutine, so an unclean end shows up here.
    EXPECT_NO_THROW(done.get()) << "a shutdown ended the connection with an error";
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    if (c.peer_reads) {
      auto f = saw.get_future();
      ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
      const auto close = f.get();
      ASSERT_TRUE(close) << "no Close frame reached the peer";
      EXPECT_EQ(close->code, 0) << "the Close carried a code";
      EXPECT_EQ(close->reason, "");
    }
  }
}

// A shutdown that arrives while an event is being handled waits for its
// acknowledgement, then closes.
TEST(WsConnection, ShutdownNeverOvertakesAnAcknowledgement) {
  test::http::Loop loop(3);
  FrameServer server(loop);
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> peer_done;
  server.set_script([&](http::WebSocket ws) -> asio::awaitable<void> {
    co_await ws.send_binary(encode_ws_frame(data_frame(1, "{}")));
    while (auto m = co_await ws.receive()) {
      // The lock lasts for one pass of the loop body and is released before the next co_await, so
      // the mutex is not held across a suspension.
      std::lock_guard lock(mu);
      order.push_back(m->is_text() ? "text" : "ack " + std::to_string(decode_ws_frame(m->data).seq_id));
    }
    {
      std::lock_guard lock(mu);
      const auto close = ws.close_reason();
      order.push_back(close ? "close " + std::to_string(close->code) : "dropped");
    }
    // Set after the last entry, so whoever sees the future ready also sees the complete order.
    peer_done.set_value();
  });
  auto rec = std::make_shared<Recorder>();
  auto hooks = recording_hooks(rec, server.url());
  std::atomic<bool> handling{false};
  base::async::Watch<bool> release(false);
  // Subscribed before anything is released, and shared so that copies of the hook wait on the same
  // receiver.
  auto released = std::make_shared<base::async::WatchReceiver<bool>>(release.subscribe());
  hooks.on_payload = [&, released](std::string) -> asio::awaitable<void> {
    handling = true;
    co_await released->changed();
  };
  WsLoopSettings settings;
  base::async::Watch<bool> stop(false);
  auto shutdown = stop.subscribe();
  auto done = asio::co_spawn(loop.executor(), ws_connect_loop(hooks, settings, shutdown), asio::use_future);
  // Waits at most 500 times 10 ms, about five seconds, for the handler to be entered.
  for (int i = 0; i < 500 && !handling; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(handling);
  stop.send(true);
  // The handler is still suspended during this pause, so a Close or an early acknowledgement has
  // time to reach the peer and show up in order.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty()) << "the Close went out while the event was being handled";
  }
  release.send(true);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_NO_THROW(done.get());
  // The client's end does not mean that the peer has noted the Close yet, so the peer is waited
  // for as well.
  ASSERT_EQ(peer_done.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"ack 1", "close 0"}));
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu
