// The client role over Streamable HTTPS against the official SDK's server,
// with answers as event streams and as JSON bodies: the headers each
// request carries, the server's own stream, the end of the session, a
// session the server forgot, and refused authorization.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/async/signals.hpp"
#include "base/http/client.hpp"
#include "mcp/src/protocol/client.hpp"
#include "mcp/src/protocol/http_transport.hpp"
#include "mcp/tests/protocol/protocol_test_support.hpp"
#include "mcp/tests/support/peer_process.hpp"
#include "test/support/eventually.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/tls.hpp"

namespace velmar::mcp::protocol {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace http = base::http;
using namespace std::chrono_literals;
using testing::RecordingHandler;

// Puts one bearer token on every request.
class BearerSender final : public HttpSender {
 public:
  BearerSender(std::shared_ptr<http::Client> c, std::string token) : client_(std::move(c)), token_(std::move(token)) {}
  // The request is taken by value, so the header goes onto this call's own copy before the wrapped
  // client sends it. It is appended, not replaced: a request that already had an Authorization
  // header would carry two.
  asio::awaitable<std::unique_ptr<http::StreamedResponse>> open(http::Request request) override {
    request.headers.push_back(http::Header{"Authorization", "Bearer " + token_});
    co_return co_await client_->open(std::move(request));
  }

 private:
  std::shared_ptr<http::Client> client_;
  std::string token_;
};

// A test calls start_server, then connect, and afterwards reads back through requests() what the
// server recorded. connect uses the address start_server leaves in url_, so that order is fixed.
class ClientHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
    base::async::ignore_sigpipe();
    http::Client::Options o;
    // The scripted server presents a certificate from the test PKI, so the client has to trust
    // that PKI's CA for the TLS handshake to pass.
    o.ca_file = test::test_pki().ca_cert;
    client_ = std::make_shared<http::Client>(rt_.executor(), o);
  }

  // The fixed arguments come first and the test's own are appended. record_ is passed so that the
  // server logs there what it receives, and the port is asked of the started peer because none is
  // given to it.
  void start_server(std::vector<std::string> args) {
    const auto& pki = test::test_pki();
    std::vector<std::string> all{test::peers_dir(), "--transport", "http", "--tls", pki.server_cert + "," + pki.server_key,
                                 "--record", record_.string()};
    all.insert(all.end(), args.begin(), args.end());
    server_ = std::make_unique<mcp::testing::NodePeer>(testing::scripted_server(), all);
    url_ = "https://127.0.0.1:" + std::to_string(server_->port()) + "/mcp";
  }
  std::shared_ptr<ClientSession> connect(std::shared_ptr<HttpSender> sender = nullptr) {
    HttpTransportOptions o;
    o.url = url_;
    o.sender = sender ? sender : plain_sender(client_);
    auto transport = make_http_transport(rt_.executor(), std::move(o));
    return rt_.block_on(ClientSession::connect(rt_.executor(), std::move(transport), handler_, 20s));
  }
  // The HTTP requests the server saw, in order.
  std::vector<bj::object> requests() {
    std::vector<bj::object> out;
    // Entries without an http key are dropped, so indexes into the result count HTTP requests
    // alone: in a fresh record, element 0 is the initialize POST.
    for (auto& r : mcp::testing::read_record(record_))
      if (r.as_object().contains("http")) out.push_back(r.as_object());
    return out;
  }
  std::string echo(ClientSession& c, const std::string& text) {
    bj::value params = bj::object{{"name", "echo"}, {"arguments", bj::object{{"text", text}}}};
    auto result = rt_.block_on(c.request("tools/call", std::move(params), 20s));
    return std::string(result.at("content").at(0).at("text").as_string());
  }

  // Declared first and so destroyed last: client_ is built on this runtime's executor and must not
  // outlive it.
  base::async::Runtime rt_{2};
  test::TempDir dir_;
  std::filesystem::path record_ = dir_.path() / "record.jsonl";
  std::shared_ptr<http::Client> client_;
  std::unique_ptr<mcp::testing::NodePeer> server_;
  std::string url_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

TEST_F(ClientHttpTest, EachRequestCarriesWhatTheServerNeedsInBothAnswerForms) {
  // Catches: an Accept without one of the two forms (the SDK server refuses
  // it), a later request without the session or the protocol version, no
  // standing GET for the server's own messages, no DELETE at the end, and
  // answers of either form not read.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON bodies" : "event streams");
    // Both rounds write to the same record. Left in place, the first round's requests would head
    // the second round's list, and seen[0] would be the wrong initialize.
    std::filesystem::remove(record_);
    start_server(json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
    auto client = connect();
    EXPECT_EQ(echo(*client, "over https"), "over https");
    // The client opens the GET on its own, apart from the tool call, so its arrival is not ordered
    // with echo's answer. Closing too early could leave a record with no GET in it.
    ASSERT_TRUE(test::eventually([&] {
      for (auto& r : requests())
        if (r.at("http") == "GET") return true;
      return false;
    })) << "no standing GET";
    rt_.block_on(client->close());
    const auto seen = requests();
    ASSERT_GE(seen.size(), 4u);
    const auto& first = seen[0];
    EXPECT_EQ(first.at("http"), "POST");
    EXPECT_TRUE(first.at("session").is_null());
    EXPECT_EQ(first.at("accept"), "application/json, text/event-stream");
    EXPECT_EQ(first.at("content_type"), "application/json");
    const auto session = first.at("session");
    bj::value sid;
    bool deleted = false;
    // The id is issued in the answer to initialize, so request 0 cannot have one. Request 1 sets
    // sid and each later one must repeat it, whether it is a POST, the GET or the DELETE.
    for (std::size_t i = 1; i < seen.size(); ++i) {
      const auto& r = seen[i];
      SCOPED_TRACE(bj::serialize(r));
      EXPECT_FALSE(r.at("session").is_null()) << "a later request without the session";
      if (sid.is_null()) sid = r.at("session");
      EXPECT_EQ(r.at("session"), sid);
      EXPECT_EQ(r.at("version"), "2025-11-25");
      if (r.at("http") == "GET") {
        EXPECT_EQ(r.at("accept"), "text/event-stream");
      }
      deleted = deleted || r.at("http") == "DELETE";
    }
    EXPECT_TRUE(deleted) << "no DELETE at the end";
    // The assignment in start_server destroys the old peer only after the new one is built, so it
    // is dropped here first to keep two from sharing the record.
    server_.reset();
  }
}

TEST_F(ClientHttpTest, ServerWithoutItsOwnStreamIsAskedOnce) {
  // Catches: a refused standing GET retried in a loop, or taken as the end
  // of the session.
  start_server({"--modes", "no-get"});
  auto client = connect();
  // The absence of a retry cannot be polled for, so the test leaves time for one to show up before
  // it counts.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(echo(*client, "still fine"), "still fine");
  int gets = 0;
  for (auto& r : requests()) gets += r.at("http") == "GET";
  EXPECT_EQ(gets, 1);
  rt_.block_on(client->close());
}

TEST_F(ClientHttpTest, ForgottenSessionEndsTheConnection) {
  // Catches: a 404 for a session id taken as one failed request, leaving a
  // connection that can never work again looking healthy.
  start_server({});
  auto client = connect();
  bj::value params = bj::object{{"name", "expire"}, {"arguments", bj::object{}}};
  // This call stands outside the try: it has to succeed, and only the next request meets the
  // missing session.
  rt_.block_on(client->request("tools/call", std::move(params), 20s));
  RequestError::Kind kind{};
  try {
    echo(*client, "gone?");
  } catch (const RequestError& e) {
    kind = e.kind();
  }
  EXPECT_EQ(kind, RequestError::Kind::Closed);
  EXPECT_TRUE(test::eventually([&] { return client->closed(); }, 5s));
  rt_.block_on(client->close());
}

TEST_F(ClientHttpTest, RefusedAuthorizationSaysWhichRefusal) {
  struct Case {
    const char* fault;
    const char* token;  // empty: none sent
    RequestError::Kind kind;
    std::optional<std::string> scope;
  };
  const Case cases[] = {
      {"401 not told apart from other failures (no login asked for)", "", RequestError::Kind::AuthorizationRequired,
       std::nullopt},
      {"403 insufficient_scope not told apart, or its scope lost", "narrow", RequestError::Kind::InsufficientScope,
       std::string("mcp")},
  };
  start_server({"--oauth", "--narrow-token", "narrow"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::optional<RequestError> error;
    try {
      std::shared_ptr<HttpSender> sender;
      // With an empty token sender stays null and connect uses the plain one, so no Authorization
      // header is added.
      if (*c.token) sender = std::make_shared<BearerSender>(client_, c.token);
      // The refusal meets the handshake, so connect itself throws. If it returned, error would
      // stay empty and the assert below would end the test.
      auto client = connect(sender);
      rt_.block_on(client->close());
    } catch (const RequestError& e) {
      error = e;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind) << error->message();
    EXPECT_EQ(error->scope(), c.scope);
  }
}

TEST(InsufficientScopeChallenge, ReadsOnlyThatChallenge) {
  struct Case {
    const char* fault;
    const char* header;
    // Two levels: the outer one is empty when the header is not an insufficient_scope Bearer
    // challenge, the inner one when it is but names no scope. So scope="a" gives "a", a challenge
    // without a scope gives a set outer value holding an empty inner one, and invalid_token gives
    // nullopt.
    std::optional<std::optional<std::string>> want;
  };
  const Case cases[] = {
      {"scope not read", R"(Bearer error="insufficient_scope", scope="read write")",
       std::optional<std::string>("read write")},
      {"a challenge without a scope not taken as one", R"(Bearer error="insufficient_scope")",
       std::optional<std::string>()},
      {"scheme matched case-sensitively", R"(bearer realm="x", error="insufficient_scope", scope="a")",
       std::optional<std::string>("a")},
      {"another error taken as insufficient scope", R"(Bearer error="invalid_token", scope="a")", std::nullopt},
      {"another scheme taken as Bearer", R"(Basic error="insufficient_scope")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(insufficient_scope_challenge(c.header), c.want);
  }
}

}  // namespace
}  // namespace velmar::mcp::protocol
