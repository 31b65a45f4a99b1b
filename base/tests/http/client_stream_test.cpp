// Streamed bodies pulled by the consumer, cancellation and dropped responses.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/http/client.hpp"
#include "base/tests/http/client_fixture.hpp"

namespace velmar::test::http {
namespace {

using base::http::Client;
using base::http::Request;
using base::http::StreamedResponse;
using base::http::TransportError;
using Kind = TransportError::Kind;
using Stage = TransportError::Stage;
using namespace std::chrono_literals;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

class StreamTest : public ClientTest {
 protected:
  Client client_{pool_.get_executor()};
};

TEST_F(StreamTest, HundredMebibytesWithASlowConsumerStayInBoundedMemory) {
  constexpr std::size_t kTotal = 100 * 1024 * 1024;
  FakeServer server([](const Req&, Conn& c) -> asio::awaitable<void> {
    const std::string block(64 * 1024, 'z');
    co_await c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");  // no length: read to the end
    for (std::size_t sent = 0; sent < kTotal; sent += block.size()) co_await c.write(block);
    c.close_after = true;
  });
  struct Seen {
    std::size_t total = 0;
    std::size_t largest_chunk = 0;
    std::size_t peak_growth = 0;
    int status = 0;
  };
  const Seen seen = run(
      [&]() -> asio::awaitable<Seen> {
        Seen s;
        const std::size_t base = resident_bytes();
        Request req{.url = server.url("/big"), .timeout = 60s};
        auto body = co_await client_.open(std::move(req));
        s.status = body->status();
        int chunks = 0;
        while (auto chunk = co_await body->next_chunk()) {
          s.total += chunk->size();
          s.largest_chunk = std::max(s.largest_chunk, chunk->size());
          if (++chunks < 150) co_await sleep_for(5ms);  // slow at first: the server must be held back
          const std::size_t now = resident_bytes();
          if (now > base) s.peak_growth = std::max(s.peak_growth, now - base);
        }
        co_return s;
      }(),
      90s);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.total, kTotal);
  EXPECT_LE(seen.largest_chunk, 1024u * 1024u) << "the client buffered more than it should ahead of the consumer";
  if (!kAddressSanitizer) {  // the sanitizer's quarantine keeps freed chunks resident
    EXPECT_LT(seen.peak_growth, 16u * 1024u * 1024u);
  }
}

TEST_F(StreamTest, HeadErrorsComeFromOpenAndBodyErrorsFromNextChunk) {
  FakeServer server([](const Req& req, Conn& c) -> asio::awaitable<void> {
    if (req.target() == "/short") {  // promises more than it sends, then hangs up
      co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Kind: short\r\n\r\nonly this");
      c.close_after = true;
    } else {
      co_await sleep_for(60s);
    }
  });
  const auto head = run_error(client_.open({.url = server.url("/silent"), .timeout = 300ms}));
  EXPECT_EQ(head.kind(), Kind::Timeout);
  EXPECT_EQ(head.stage(), Stage::Head);

  const auto outcome = run([&]() -> asio::awaitable<std::pair<std::string, std::optional<TransportError>>> {
    Request req{.url = server.url("/short")};
    auto body = co_await client_.open(std::move(req));
    EXPECT_EQ(body->status(), 200);
    EXPECT_EQ(body->header("x-kind"), "short");
    std::string got;
    try {
      while (auto chunk = co_await body->next_chunk()) got += *chunk;
    } catch (const TransportError& e) {
      co_return std::pair{got, std::optional<TransportError>(e)};
    }
    co_return std::pair{got, std::optional<TransportError>()};
  }());
  EXPECT_EQ(outcome.first, "only this");
  ASSERT_TRUE(outcome.second.has_value());
  EXPECT_EQ(outcome.second->kind(), Kind::Protocol) << outcome.second->message();
  EXPECT_EQ(outcome.second->stage(), Stage::Body);
}

// A body that never ends: the test ends the transfer from the client side and
// the server sees its writes fail.
struct Endless {
  std::atomic<bool> peer_gone{false};
  Handler handler() {
    return [this](const Req& req, Conn& c) -> asio::awaitable<void> {
      try {
        if (req.target() == "/endless-head") {
          co_await c.write("HTTP/1.1 200 OK\r\n");
          for (;;) {  // header lines forever: the head never completes
            co_await sleep_for(20ms);
            co_await c.write("X-Pad: 1\r\n");
          }
        }
        co_await c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        const std::string block(16 * 1024, 'e');
        for (;;) {
          co_await c.write(block);
          co_await sleep_for(1ms);
        }
      } catch (const std::exception&) {
        peer_gone = true;
      }
      c.close_after = true;
    };
  }
  bool wait_gone() {
    for (int i = 0; i < 500 && !peer_gone; ++i) std::this_thread::sleep_for(10ms);
    return peer_gone;
  }
};

TEST_F(StreamTest, DroppingAStreamedResponseEndsTheTransfer) {
  Endless endless;
  FakeServer server(endless.handler());
  run([&]() -> asio::awaitable<void> {
    Request req{.url = server.url("/endless"), .timeout = 60s};
    auto body = co_await client_.open(std::move(req));
    auto chunk = co_await body->next_chunk();
    EXPECT_TRUE(chunk && !chunk->empty());
  }());
  EXPECT_TRUE(endless.wait_gone()) << "the transfer went on after its response was dropped";
}

TEST_F(StreamTest, CancelledCallLeavesNoTransferBehind) {
  using namespace boost::asio::experimental::awaitable_operators;
  Endless endless;
  FakeServer server(endless.handler());
  const auto start = std::chrono::steady_clock::now();
  const auto winner = run([&]() -> asio::awaitable<std::size_t> {
    Request req{.url = server.url("/endless-head"), .timeout = 60s};
    auto result = co_await (client_.fetch(std::move(req)) || sleep_for(200ms));
    co_return result.index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(endless.wait_gone()) << "the cancelled request kept its connection";
}

}  // namespace
}  // namespace velmar::test::http

namespace velmar::test::http {
namespace {

// A cancellation that reaches a request just as it completes must neither
// crash nor hang: the race is run many times, on a pool, with the timer set
// from nothing to twice the time an answer takes on this machine now (longer
// while no answer has won), so that it meets the answer's arrival whatever the
// load. Each call runs on a strand of its own, as a caller of `||` must: the
// operator runs both branches on the caller's executor, and on a bare pool the
// timer's cancellation of the request races with the request's own completion
// on another thread inside Asio, whatever the request is (two plain timers
// crash the same way). The request itself runs on the client's strand, so the
// cancellation still crosses threads.
TEST_F(StreamTest, CancellationAsTheAnswerArrivesIsSafe) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Micros = std::chrono::microseconds;
  FakeServer server([](const Req&, Conn& c) -> asio::awaitable<void> { co_await c.write(response(200, "ok")); });
  constexpr int kParallel = 8;
  auto batch_of = [&](auto call) {
    std::vector<std::future<void>> batch;
    for (int i = 0; i < kParallel; ++i) batch.push_back(asio::co_spawn(asio::make_strand(pool_), call(i), asio::use_future));
    for (auto& f : batch) {
      if (f.wait_for(20s) != std::future_status::ready) return false;
      f.get();
    }
    return true;
  };
  std::vector<Micros> took(kParallel);
  auto timed = [&](int i) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    Request req{.url = server.url("/quick"), .timeout = 10s};
    co_await client_.fetch(std::move(req));
    took[i] = std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - start);
  };
  ASSERT_TRUE(batch_of(timed));  // opens the connections
  ASSERT_TRUE(batch_of(timed));
  std::sort(took.begin(), took.end());
  Micros answer = std::max(took[kParallel / 2], Micros(50));

  std::atomic<int> answered{0}, timed_out{0};
  int round = 0;
  auto raced = [&](int i) -> asio::awaitable<void> {
    Request req{.url = server.url("/quick"), .timeout = 10s};
    auto fetch = client_.fetch(std::move(req));
    const int step = (round * kParallel + i) % 40;
    asio::steady_timer t(co_await asio::this_coro::executor, answer * step / 20);
    auto wait = t.async_wait(asio::use_awaitable);
    auto result = co_await (std::move(fetch) || std::move(wait));
    (result.index() == 0 ? answered : timed_out)++;
  };
  for (round = 0; round < 40; ++round) {
    ASSERT_TRUE(batch_of(raced)) << "a call of round " << round << " did not end";
    if (answered == 0) answer *= 2;  // the load grew since the answer was timed
  }
  EXPECT_EQ(answered + timed_out, 40 * kParallel);
  EXPECT_GT(answered, 0) << "no answer won its race (the timers reached " << answer.count() * 2 << " us)";
  EXPECT_GT(timed_out, 0) << "no cancellation was exercised";
}

}  // namespace
}  // namespace velmar::test::http
