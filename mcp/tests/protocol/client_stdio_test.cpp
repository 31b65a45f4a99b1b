// The client role over stdio against the official SDK's server: the
// handshake as the server sees it, refused handshakes, time limits the
// server hears about, the server's own requests and notifications, and the
// message size bound.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/async/signals.hpp"
#include "mcp/src/protocol/client.hpp"
#include "mcp/tests/protocol/protocol_test_support.hpp"
#include "mcp/tests/support/peer_process.hpp"
#include "test/support/eventually.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::mcp::protocol {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::RecordingHandler;
using testing::scripted_stdio;

class ClientStdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
    base::async::ignore_sigpipe();  // as the broker does: a gone child gives EPIPE
  }

  std::shared_ptr<ClientSession> connect(std::vector<std::string> args, std::chrono::milliseconds limit = 20s) {
    args.push_back("--record");
    args.push_back(record_.string());
    auto started = spawn_stdio(rt_.executor(), scripted_stdio(args));
    return rt_.block_on(ClientSession::connect(rt_.executor(), std::move(started.transport), handler_, limit));
  }
  std::vector<bj::value> received() {
    std::vector<bj::value> out;
    for (auto& r : mcp::testing::read_record(record_)) out.push_back(r.at("message"));
    return out;
  }
  bj::value call(ClientSession& c, std::string tool, bj::object args, std::chrono::milliseconds limit = 20s) {
    bj::value params = bj::object{{"name", tool}, {"arguments", args}};
    return rt_.block_on(c.request("tools/call", std::move(params), limit));
  }
  static std::string text_of(const bj::value& result) {
    return std::string(result.at("content").at(0).at("text").as_string());
  }

  base::async::Runtime rt_{2};
  test::TempDir dir_;
  std::filesystem::path record_ = dir_.path() / "record.jsonl";
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

TEST_F(ClientStdioTest, HandshakeTellsTheServerWhoTheClientIsThenWorks) {
  // Catches: initialize parameters not sent as given, no initialized
  // notification (the SDK server then refuses nothing but a real one would),
  // the negotiated version or the server's name not kept.
  auto client = connect({});
  ASSERT_TRUE(test::eventually([&] { return received().size() >= 2; }));
  const auto got = received();
  EXPECT_EQ(got[0].at("method"), "initialize");
  EXPECT_EQ(got[0].at("id"), 1);
  EXPECT_EQ(got[0].at("params").at("protocolVersion"), "2025-11-25");
  EXPECT_EQ(bj::serialize(got[0].at("params").at("capabilities")), R"({"roots":{}})");
  EXPECT_EQ(got[1].at("method"), "notifications/initialized");
  EXPECT_EQ(client->protocol_version(), "2025-11-25");
  EXPECT_EQ(client->peer().server_name, "velmar-scripted");
  EXPECT_EQ(text_of(call(*client, "echo", bj::object{{"text", "hello"}})), "hello");
  rt_.block_on(client->close());
}

TEST_F(ClientStdioTest, HandshakeOutcomes) {
  struct Case {
    const char* fault;
    const char* modes;
    std::chrono::milliseconds limit;
    const char* error;  // empty: the handshake succeeds
  };
  const Case cases[] = {
      {"a server that never answers initialize hangs the connect", "hang-initialize", 1000ms, "timed out after 1s"},
      {"an unknown protocol version accepted", "version-2099", 20s, "unsupported protocol version 2099-01-01"},
      {"a banner line on the server's output ends the session", "banner", 20s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    try {
      auto client = connect({"--modes", c.modes}, c.limit);
      rt_.block_on(client->close());
    } catch (const base::Error& e) {
      error = e.message();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + 5s) << "the handshake's limit not kept";
  }
}

TEST_F(ClientStdioTest, TimedOutCallIsCancelledAtTheServer) {
  // Catches: the server never told that a timed-out call is abandoned (it
  // keeps working on it), or told with another id.
  auto client = connect({});
  RequestError::Kind kind{};
  try {
    call(*client, "sleep", bj::object{{"ms", 5000}}, 300ms);
  } catch (const RequestError& e) {
    kind = e.kind();
  }
  EXPECT_EQ(kind, RequestError::Kind::Timeout);
  bj::value call_id, cancel;
  ASSERT_TRUE(test::eventually([&] {
    for (auto& m : received()) {
      const auto& o = m.as_object();
      if (o.contains("method") && o.at("method") == "tools/call") call_id = o.at("id");
      if (o.contains("method") && o.at("method") == "notifications/cancelled") cancel = m;
    }
    return !cancel.is_null();
  }));
  EXPECT_EQ(cancel.at("params").at("requestId"), call_id);
  EXPECT_EQ(cancel.at("params").at("reason"), "request timeout");
  EXPECT_EQ(text_of(call(*client, "echo", bj::object{{"text", "still here"}})), "still here");
  rt_.block_on(client->close());
}

TEST_F(ClientStdioTest, ServerRequestsAndNotificationsReachTheHandler) {
  // Catches: a server's request left unanswered, the handler's refusal code
  // lost, log messages or list changes not delivered with the server's name.
  auto client = connect({});
  struct Case {
    const char* fault;
    const char* tool;
    const char* expect;  // in the tool's text
  };
  const Case cases[] = {
      {"roots/list not answered with the handler's roots", "ask-roots", R"("uri":"file:///work")"},
      {"the handler's refusal code lost", "ask-unknown", R"("code":-32601)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto text = text_of(call(*client, c.tool, bj::object{}));
    EXPECT_NE(text.find(c.expect), std::string::npos) << text;
  }
  call(*client, "log", bj::object{{"level", "warning"}, {"data", "careful"}});
  call(*client, "notify-changed", bj::object{});
  ASSERT_TRUE(test::eventually([&] { return handler_->snapshot(handler_->changed).size() == 1; }));
  EXPECT_EQ(handler_->snapshot(handler_->changed)[0], "velmar-scripted");
  ASSERT_TRUE(test::eventually([&] { return handler_->snapshot(handler_->logs).size() == 1; }));
  EXPECT_EQ(handler_->snapshot(handler_->logs)[0], "warning|scripted|velmar-scripted");
  EXPECT_EQ(handler_->snapshot(handler_->requests)[0], "roots/list@velmar-scripted");
  rt_.block_on(client->close());
}

TEST_F(ClientStdioTest, MessageLinesAreBoundedAtSixteenMebibytes) {
  // Catches: no bound (a server can make the client hold any amount), or a
  // bound so low that a large but legal answer ends the session.
  auto client = connect({});
  EXPECT_EQ(text_of(call(*client, "big", bj::object{{"bytes", 8 << 20}})).size(), 8u << 20);
  std::string error;
  RequestError::Kind kind{};
  try {
    call(*client, "big", bj::object{{"bytes", 17 << 20}});
  } catch (const RequestError& e) {
    kind = e.kind();
    error = e.message();
  }
  EXPECT_EQ(kind, RequestError::Kind::Closed);
  EXPECT_EQ(error, "connection closed: a message line of the server is larger than 16 MiB");
  EXPECT_TRUE(client->closed());
  rt_.block_on(client->close());
}

TEST_F(ClientStdioTest, LinesLargerThanThePipeReachTheServerWholeAndInOrder) {
  // Catches: the part of a line the pipe did not take lost, or a later line
  // written straight to the pipe while an earlier one's rest still waits.
  auto client = connect({});
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) texts.push_back(i % 3 == 0 ? std::string((1 << 20) + i, static_cast<char>('a' + i)) : "small-" + std::to_string(i));
  std::vector<std::future<bj::value>> answers;
  for (const auto& text : texts) {
    bj::value params = bj::object{{"name", "echo"}, {"arguments", bj::object{{"text", text}}}};
    auto one = client->request("tools/call", std::move(params), 20s);
    answers.push_back(asio::co_spawn(rt_.executor(), std::move(one), asio::use_future));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string got = text_of(answers[i].get());
    EXPECT_EQ(got.size(), texts[i].size()) << "call " << i;
    EXPECT_TRUE(got == texts[i]) << "call " << i << " came back changed";
  }
  rt_.block_on(client->close());
}

}  // namespace
}  // namespace velmar::mcp::protocol
