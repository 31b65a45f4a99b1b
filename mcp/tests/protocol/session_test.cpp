// The JSON-RPC session over an in-memory transport: ids, answers matched to
// their requests, time limits and give-ups told to the peer, the bound on
// the peer's requests in flight, and what the handler's failures answer.
#include "mcp/src/protocol/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/unbounded_queue.hpp"
#include "base/log/log.hpp"
#include "mcp/src/protocol/jsonrpc.hpp"
#include "test/support/eventually.hpp"

namespace velmar::mcp::protocol {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The test plays the peer: it reads what the session sent and feeds it lines.
class FakeTransport final : public Transport {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> sent;
    base::async::UnboundedQueue<Incoming> in;
    std::atomic<int> done_count{0};
    std::vector<std::string> dropped;  // ids the session said it will not answer
    std::vector<std::string> answers_of;  // the id each sent answer named
    std::vector<bj::value> sent_values() {
      std::lock_guard lock(mu);
      std::vector<bj::value> out;
      for (auto& s : sent) out.push_back(bj::parse(s));
      return out;
    }
    void feed(std::string_view text) {
      Incoming i;
      i.message = bj::parse(text);
      in.send(std::move(i));
    }
  };
  explicit FakeTransport(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  asio::awaitable<void> send(std::string message, SendInfo info) override {
    std::lock_guard lock(s_->mu);
    s_->sent.push_back(std::move(message));
    if (info.answers != nullptr) s_->answers_of.push_back(bj::serialize(*info.answers));
    co_return;
  }
  void peer_request_dropped(const bj::value& id) noexcept override {
    std::lock_guard lock(s_->mu);
    s_->dropped.push_back(bj::serialize(id));
  }
  asio::awaitable<std::optional<Incoming>> receive() override { co_return co_await s_->in.receive(); }
  void request_done(std::int64_t) noexcept override { s_->done_count.fetch_add(1); }
  asio::awaitable<void> close() override {
    s_->in.close();
    co_return;
  }
  std::string closed_reason() const override { return "the fake peer hung up"; }

 private:
  std::shared_ptr<Shared> s_;
};

// Holds every request of the peer until released; counts how many run at once.
class GateHandler final : public RequestHandler {
 public:
  GateHandler() : gate(1000) { held = gate.try_acquire(1000); }
  asio::awaitable<bj::value> handle_request(std::string method, bj::value params, RequestContext context) override {
    if (context.head) {
      std::lock_guard lock(mu);
      heads.push_back(context.head->target);
    }
    const int now = running.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    if (method == "hold") {
      auto permit = co_await gate.acquire(1);
    }
    running.fetch_sub(1);
    if (method == "refuse") throw RpcError(RpcError::kInvalidParams, "not like that");
    if (method == "explode") throw std::runtime_error("handler broke");
    co_return bj::value(bj::object{{"echo", params}});
  }
  void handle_notification(std::string method, bj::value) override {
    std::lock_guard lock(mu);
    notes.push_back(method);
  }
  void open_gate() { held.reset(); }

  base::async::Semaphore gate;
  std::optional<base::async::Semaphore::Guard> held;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mu;
  std::vector<std::string> notes;
  std::vector<std::string> heads;  // the target of each request's head
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_shared<FakeTransport::Shared>();
    handler_ = std::make_shared<GateHandler>();
    session_ = Session::start(rt_.executor(), std::make_unique<FakeTransport>(shared_), handler_);
  }
  void TearDown() override {
    handler_->open_gate();
    rt_.block_on(session_->close());
  }
  // The sent message that matches `pred`, waiting for it.
  bj::value wait_sent(const std::function<bool(const bj::object&)>& pred) {
    bj::value found;
    EXPECT_TRUE(test::eventually([&] {
      for (auto& v : shared_->sent_values())
        if (v.is_object() && pred(v.get_object())) {
          found = v;
          return true;
        }
      return false;
    })) << "no such message sent";
    return found;
  }

  base::async::Runtime rt_{2};
  std::shared_ptr<FakeTransport::Shared> shared_;
  std::shared_ptr<GateHandler> handler_;
  std::shared_ptr<Session> session_;
};

TEST_F(SessionTest, AnswersReachTheirOwnRequestsWhateverTheirOrder) {
  // Catches: ids starting at 0, an answer handed to the oldest waiting request
  // instead of the one its id names.
  std::optional<bj::value> first, second;
  std::atomic<int> ended{0};
  auto call = [&](std::string method, std::optional<bj::value>& out) -> asio::awaitable<void> {
    bj::value params = bj::object{};
    out = co_await session_->request(std::move(method), std::move(params), 10s);
    ended.fetch_add(1);
  };
  asio::co_spawn(rt_.executor(), call("first", first), asio::detached);
  ASSERT_TRUE(test::eventually([&] { return shared_->sent_values().size() == 1; }));
  asio::co_spawn(rt_.executor(), call("second", second), asio::detached);
  ASSERT_TRUE(test::eventually([&] { return shared_->sent_values().size() == 2; }));
  const auto sent = shared_->sent_values();
  EXPECT_EQ(sent[0].at("id"), 1);
  EXPECT_EQ(sent[0].at("method"), "first");
  EXPECT_EQ(sent[1].at("id"), 2);
  shared_->feed(R"({"jsonrpc":"2.0","id":2,"result":{"who":"second"}})");
  shared_->feed(R"({"jsonrpc":"2.0","id":1,"result":{"who":"first"}})");
  ASSERT_TRUE(test::eventually([&] { return ended.load() == 2; }));
  EXPECT_EQ(first->at("who"), "first");
  EXPECT_EQ(second->at("who"), "second");
  EXPECT_EQ(shared_->done_count.load(), 2) << "the transport must hear that both requests ended";
}

TEST_F(SessionTest, PeerToldWhyARequestEndedUnanswered) {
  // Catches: no notifications/cancelled after a time limit or a give-up, the
  // wrong reason text, the wrong request id, a time-out reported as another kind.
  struct Case {
    const char* fault;
    bool give_up;
    const char* reason;
  };
  const Case cases[] = {
      {"time limit passes: peer not told, or told the wrong reason", false, "request timeout"},
      {"caller gives up: peer not told, or told the wrong reason", true, "cancelled by the client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto before = shared_->sent_values().size();
    std::optional<RequestError::Kind> kind;
    bool aborted = false;
    auto call = [&]() -> asio::awaitable<void> {
      try {
        auto limit = c.give_up ? 60s : std::chrono::milliseconds(200);
        auto inner = session_->request("slow", bj::value(bj::object{}), limit);
        if (c.give_up) {
          co_await base::async::with_timeout(std::move(inner), 200ms);
        } else {
          co_await std::move(inner);
        }
      } catch (const RequestError& e) {
        kind = e.kind();
      } catch (const base::async::TimeoutError&) {
        aborted = true;
      }
    };
    rt_.block_on(call());
    if (c.give_up) {
      EXPECT_TRUE(aborted);
    } else {
      ASSERT_TRUE(kind.has_value());
      EXPECT_EQ(*kind, RequestError::Kind::Timeout);
    }
    const auto request = shared_->sent_values().at(before);
    const auto cancel = wait_sent([&](const bj::object& o) {
      const auto* p = o.if_contains("params");
      return o.contains("method") && o.at("method") == "notifications/cancelled" && p && p->is_object() &&
             p->get_object().at("requestId") == request.at("id");
    });
    EXPECT_EQ(cancel.at("params").at("reason"), c.reason);
    EXPECT_FALSE(cancel.as_object().contains("id")) << "a notification has no id";
  }
}

TEST_F(SessionTest, PeerRequestsInFlightAreBoundedAtSixteen) {
  // Catches: no bound (every request of the peer starts at once), or a bound
  // that stops the reader for good once reached.
  for (int i = 1; i <= 20; ++i)
    shared_->feed(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"hold","params":{}})");
  ASSERT_TRUE(test::eventually([&] { return handler_->most.load() == 16; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handler_->most.load(), 16);
  handler_->open_gate();
  ASSERT_TRUE(test::eventually([&] {
    int answers = 0;
    for (auto& v : shared_->sent_values()) answers += v.as_object().contains("result");
    return answers == 20;
  }));
}

TEST_F(SessionTest, HandlerOutcomesBecomeTheirAnswers) {
  // Catches: an RpcError's code lost, a plain exception that leaves the peer
  // unanswered or kills the session, notifications answered like requests.
  struct Case {
    const char* fault;
    const char* method;
    std::int64_t code;  // 0: a result
    const char* message;
  };
  const Case cases[] = {
      {"refusal's code lost", "refuse", -32602, "not like that"},
      {"plain failure unanswered", "explode", -32603, "handler broke"},
      {"result not sent back", "plain", 0, ""},
  };
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ++id;
    shared_->feed(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + c.method +
                  R"(","params":{"k":1}})");
    const auto reply = wait_sent([&](const bj::object& o) { return o.contains("id") && o.at("id") == id; });
    if (c.code == 0) {
      EXPECT_EQ(reply.at("result").at("echo").at("k"), 1);
    } else {
      EXPECT_EQ(reply.at("error").at("code"), c.code);
      EXPECT_EQ(reply.at("error").at("message"), c.message);
    }
  }
  shared_->feed(R"({"jsonrpc":"2.0","method":"notifications/something","params":{}})");
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(handler_->mu);
    return handler_->notes.size() == 1;
  }));
  EXPECT_EQ(handler_->notes[0], "notifications/something");
  EXPECT_FALSE(session_->closed());
}

TEST_F(SessionTest, PeerCancelsOneOfItsRequestsAndOnlyThatOneGoesUnanswered) {
  // Catches: notifications/cancelled ignored (the handler runs on and its
  // answer is sent), the wrong request cancelled (ids compared as numbers
  // against strings), or a cancelled request whose transport is never told,
  // so an HTTP stream would wait for an answer that never comes.
  shared_->feed(R"({"jsonrpc":"2.0","id":"a","method":"hold","params":{}})");
  shared_->feed(R"({"jsonrpc":"2.0","id":7,"method":"hold","params":{}})");
  ASSERT_TRUE(test::eventually([&] { return handler_->running.load() == 2; }));
  shared_->feed(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a","reason":"x"}})");
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(shared_->mu);
    return shared_->dropped.size() == 1;
  }));
  {
    std::lock_guard lock(shared_->mu);
    EXPECT_EQ(shared_->dropped[0], R"("a")");
  }
  handler_->open_gate();
  const auto reply = wait_sent([](const bj::object& o) { return o.contains("result"); });
  EXPECT_EQ(reply.at("id"), 7);
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(shared_->mu);
  EXPECT_EQ(shared_->answers_of, std::vector<std::string>{"7"});
}

TEST_F(SessionTest, HandlerSeesTheRequestHeadItsMessageCameWith) {
  // Catches: the head of the delivering request dropped between the
  // transport and the handler (the facade then never finds a session token).
  Incoming in;
  in.message = bj::parse(R"({"jsonrpc":"2.0","id":3,"method":"plain","params":{}})");
  auto head = std::make_shared<RequestHead>();
  head->method = "POST";
  head->target = "/mcp?x=1";
  in.head = head;
  shared_->in.send(std::move(in));
  (void)wait_sent([](const bj::object& o) { return o.contains("result"); });
  std::lock_guard lock(handler_->mu);
  EXPECT_EQ(handler_->heads, std::vector<std::string>{"/mcp?x=1"});
}

TEST_F(SessionTest, AnswerWithAnUnknownIdIsDroppedAndTheSessionGoesOn) {
  // Catches: a stray answer that ends the session or fails a waiting request.
  std::vector<std::string> lines;
  base::log::init(base::log::Options{base::log::Sink::Stdout, false, "velmar=debug"});
  base::log::set_capture(&lines);
  std::optional<bj::value> got;
  auto call = [&]() -> asio::awaitable<void> {
    bj::value params = bj::object{};
    got = co_await session_->request("real", std::move(params), 10s);
  };
  asio::co_spawn(rt_.executor(), call(), asio::detached);
  ASSERT_TRUE(test::eventually([&] { return shared_->sent_values().size() == 1; }));
  shared_->feed(R"({"jsonrpc":"2.0","id":999,"result":{}})");
  shared_->feed(R"({"jsonrpc":"2.0","id":"text-id","result":{}})");
  shared_->feed(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  ASSERT_TRUE(test::eventually([&] { return got.has_value(); }));
  base::log::set_capture(nullptr);
  base::log::init(base::log::Options{base::log::Sink::Stdout, false, "velmar=info"});
  EXPECT_EQ(got->at("ok"), true);
  int dropped = 0;
  for (auto& l : lines) dropped += l.find("response with an unknown id dropped") != std::string::npos;
  EXPECT_EQ(dropped, 2);
}

TEST_F(SessionTest, EndOfTheConnectionFailsWaitingRequestsWithItsReason) {
  // Catches: a request left waiting forever once the peer is gone, or failed
  // without saying why.
  std::optional<RequestError> error;
  auto call = [&]() -> asio::awaitable<void> {
    try {
      bj::value params = bj::object{};
      co_await session_->request("never", std::move(params), 30s);
    } catch (const RequestError& e) {
      error = e;
    }
  };
  asio::co_spawn(rt_.executor(), call(), asio::detached);
  ASSERT_TRUE(test::eventually([&] { return shared_->sent_values().size() == 1; }));
  shared_->in.close();
  ASSERT_TRUE(test::eventually([&] { return error.has_value(); }, 5s));
  EXPECT_EQ(error->kind(), RequestError::Kind::Closed);
  EXPECT_NE(error->message().find("the fake peer hung up"), std::string::npos) << error->message();
  EXPECT_TRUE(session_->closed());
}

}  // namespace
}  // namespace velmar::mcp::protocol
