// The Streamable HTTP server transport against raw requests: the Host
// check, media types, sizes, sessions, the standing stream and DELETE.
#include "mcp/src/protocol/http_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include <boost/json/parse.hpp>

#include "base/async/runtime.hpp"
#include "base/async/signals.hpp"
#include "base/http/client.hpp"
#include "base/http/server.hpp"
#include "base/net/address.hpp"
#include "mcp/src/protocol/errors.hpp"

namespace velmar::mcp::protocol {
namespace {

namespace bj = boost::json;

// The handler behind the transport under test. It advertises tools but lists none, and every
// method except tools/list ends in kInvalidParams, so a method-not-found answer seen by a test
// comes from the service and not from here.
class OneToolHandler final : public ServerHandler {
 public:
  ServerInfo get_info() const override { return ServerInfo{"t", "1", bj::object{{"tools", bj::object{}}}, {}}; }
  boost::asio::awaitable<bj::value> handle_request(std::string method, bj::value, RequestContext) override {
    if (method == "tools/list") co_return bj::object{{"tools", bj::array{}}};
    throw RpcError(RpcError::kInvalidParams, "no tools here");
  }
};

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"raw","version":"1"}}})";

// Each test gets a real server on a loopback port. The service puts its routes into the router
// before the server takes the router over, and base_ is built only after bind, because port 0
// leaves the choice of port to the system.
class HttpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::async::ignore_sigpipe();
    McpHttpOptions options;
    options.listen_host = "127.0.0.1";
    service_.emplace(rt_.executor(), [] { return std::make_shared<OneToolHandler>(); }, options);
    base::http::Router router;
    service_->mount(router, "/mcp");
    server_.emplace(rt_.executor(), std::move(router));
    rt_.block_on(server_->bind(base::net::parse_listen_address("127.0.0.1:0")));
    server_->start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  // The server goes first: its router holds the routes mounted by service_, so it is stopped and
  // destroyed before the service. Both need rt_, which outlives them as a member declared earlier.
  void TearDown() override {
    rt_.block_on(server_->stop(std::chrono::milliseconds(100)));
    server_.reset();
    service_.reset();
  }
  base::http::Request post(std::string body, std::vector<base::http::Header> extra = {}) {
    base::http::Request r;
    r.method = "POST";
    r.url = base_ + "/mcp";
    // The positions matter: RequestsOfTheWrongFormAreRefusedWithTheirStatus overwrites entry 0 or
    // 1 to send a wrong Content-Type or Accept. Extra headers are appended after them and replace
    // nothing in this list.
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    for (auto& h : extra) r.headers.push_back(std::move(h));
    r.body = std::move(body);
    r.timeout = std::chrono::seconds(10);
    return r;
  }
  base::http::Response send(base::http::Request r) { return rt_.block_on(client_.fetch(std::move(r))); }
  std::string open_session() {
    auto response = send(post(kInitialize));
    EXPECT_EQ(response.status, 200) << response.body;
    return std::string(response.header("Mcp-Session-Id").value_or(""));
  }

  base::async::Runtime rt_{2};
  std::optional<McpHttpService> service_;
  std::optional<base::http::Server> server_;
  base::http::Client client_{rt_.executor()};
  std::string base_;
};

TEST_F(HttpServiceTest, HostHeadersOfOtherNamesAreRefusedFirst) {
  // Catches: a prefix or suffix match of an allowed name, the port not
  // stripped, the listen address not admitted, a refusal that is not 403.
  const auto port = std::to_string(server_->port());
  struct Row {
    std::string host;
    int status;
  };
  const Row rows[] = {{"evil.example", 403},       {"127.0.0.1.nip.io", 403},  {"localhost.evil", 403},
                      {"127.0.0.1:" + port, 200},  {"localhost:" + port, 200}, {"LocalHost:" + port, 200},
                      {"[::1]:" + port, 200},      {"127.0.0.2:" + port, 403}, {"[::1]x", 403}};
  for (const auto& row : rows) {
    auto response = send(post(kInitialize, {{"Host", row.host}}));
    EXPECT_EQ(response.status, row.status) << row.host;
    if (row.status == 403) {
      EXPECT_EQ(response.body, "Forbidden: Host header is not allowed") << row.host;
    }
  }
  EXPECT_FALSE(host_allowed(std::nullopt, "127.0.0.1"));
  // The address refused in the rows above passes here because it is now the listen host, which is
  // admitted besides the fixed loopback names. An IPv6 listen host is given without brackets and
  // still matches the bracketed form.
  EXPECT_TRUE(host_allowed("127.0.0.2:9", "127.0.0.2"));
  EXPECT_TRUE(host_allowed("[::1]:9", "::1"));
}

TEST_F(HttpServiceTest, RequestsOfTheWrongFormAreRefusedWithTheirStatus) {
  // Catches: a one-sided Accept taken, any Content-Type taken, a batch or
  // broken JSON handled, the 4 MiB cap missing, session checks skipped.
  const auto session = open_session();
  ASSERT_FALSE(session.empty());
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  struct Row {
    const char* fault;
    base::http::Request request;
    int status;
    const char* body_part;
  };
  auto with = [&](std::string body, std::vector<base::http::Header> headers) { return post(std::move(body), std::move(headers)); };
  auto only_json = post(ping, {{"Mcp-Session-Id", session}});
  only_json.headers[1] = {"Accept", "application/json"};
  auto text_type = post(ping, {{"Mcp-Session-Id", session}});
  text_type.headers[0] = {"Content-Type", "text/plain"};
  std::vector<Row> rows;
  rows.push_back({"Accept without event streams", only_json, 406, "Not Acceptable"});
  rows.push_back({"a foreign Content-Type", text_type, 415, "Unsupported Media Type"});
  // One byte over the cap: 4 * 1024 * 1024 + 1 = 4194305. Spaces alone are not valid JSON either,
  // so 413 rather than 400 shows that size is judged before content.
  rows.push_back({"no body cap", with(std::string(4 * 1024 * 1024 + 1, ' '), {{"Mcp-Session-Id", session}}), 413, ""});
  rows.push_back({"a batch", with("[" + ping + "]", {{"Mcp-Session-Id", session}}), 400, "-32600"});
  rows.push_back({"broken JSON", with("{\"jsonrpc\":", {{"Mcp-Session-Id", session}}), 400, "-32700"});
  rows.push_back({"no session id", with(ping, {}), 400, "Mcp-Session-Id"});
  rows.push_back({"an unknown session", with(ping, {{"Mcp-Session-Id", "nope"}}), 404, "-32001"});
  rows.push_back({"initialize inside a session", with(kInitialize, {{"Mcp-Session-Id", session}}), 400, "-32600"});
  rows.push_back({"an unsupported version",
                  with(ping, {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "2024-11-05"}}), 400,
                  "Unsupported protocol version"});
  // The rows run in order on one session, so this 200 also shows that the refusals before it did
  // not end the session.
  rows.push_back({"a ping not answered", with(ping, {{"Mcp-Session-Id", session}}), 200, R"("result":{})"});
  rows.push_back({"a notification answered",
                  with(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {{"Mcp-Session-Id", session}}),
                  202, ""});
  for (auto& row : rows) {
    auto response = send(std::move(row.request));
    EXPECT_EQ(response.status, row.status) << row.fault << ": " << response.body;
    EXPECT_NE(response.body.find(row.body_part), std::string::npos) << row.fault << ": " << response.body;
  }
}

TEST_F(HttpServiceTest, AnswersAreShortStreamsWithoutEventIds) {
  // Catches: event ids (the SDK client would resume after an error answer),
  // no retry, an unknown method answered, a path below /mcp not served.
  auto first = send(post(kInitialize));
  EXPECT_EQ(first.header("Content-Type").value_or(""), "text/event-stream");
  EXPECT_NE(first.body.find("retry: 3000\n"), std::string::npos) << first.body;
  // The leading newline ties the match to an SSE field at the start of a line; the "id" member of
  // the JSON in the data line does not match it.
  EXPECT_EQ(first.body.find("\nid:"), std::string::npos) << first.body;
  EXPECT_NE(first.body.find(R"("protocolVersion":"2025-06-18")"), std::string::npos) << first.body;
  const std::string session(first.header("Mcp-Session-Id").value_or(""));
  auto below = post(R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", {{"Mcp-Session-Id", session}});
  below.url = base_ + "/mcp/below";
  const auto unknown = send(std::move(below));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_NE(unknown.body.find("-32601"), std::string::npos) << unknown.body;
  auto other = post(kInitialize);
  other.url = base_ + "/other";
  EXPECT_EQ(send(std::move(other)).status, 404);
  const auto bad_call = send(post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":1}})",
                                  {{"Mcp-Session-Id", session}}));
  EXPECT_NE(bad_call.body.find("-32602"), std::string::npos) << bad_call.body;
}

TEST_F(HttpServiceTest, OneStandingStreamPerSessionAndDeleteEndsTheSession) {
  // Catches: a second GET stream admitted, DELETE leaving the session, a GET
  // without event streams in Accept.
  const auto session = open_session();
  base::http::Request get;
  get.url = base_ + "/mcp";
  get.headers = {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}};
  get.timeout = std::chrono::seconds(10);
  // open gives the response while its body is still streaming, where the fetch in send collects
  // the whole body. standing has to stay open for the next GET to be a second one.
  auto standing = rt_.block_on(client_.open(get));
  ASSERT_EQ(standing->status(), 200);
  EXPECT_EQ(send(get).status, 409);
  auto wrong = get;
  wrong.headers[0] = {"Accept", "application/json"};
  // The standing stream is still open, so 406 instead of 409 shows that Accept is judged before
  // the one-stream rule.
  EXPECT_EQ(send(wrong).status, 406);
  base::http::Request del;
  del.method = "DELETE";
  del.url = base_ + "/mcp";
  del.headers = {{"Mcp-Session-Id", session}};
  EXPECT_EQ(send(del).status, 200);
  EXPECT_EQ(send(del).status, 404);
  EXPECT_EQ(send(post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", {{"Mcp-Session-Id", session}})).status, 404);
  // The standing stream ended with its session.
  bool ended = false;
  // Events sent before the DELETE may still be waiting, so up to five chunks are read to reach the
  // end, which next_chunk reports as an empty optional.
  for (int i = 0; i < 5 && !ended; ++i) ended = !rt_.block_on(standing->next_chunk()).has_value();
  EXPECT_TRUE(ended);
}

// What a raw connection to the port gets back for one request, read to the
// end, from a child process running as `uid`.
std::string answer_as_user(std::uint16_t port, uid_t uid) {
  int out[2];
  if (::pipe(out) != 0) return "(pipe)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // The user is changed before the socket exists, so the connection belongs to uid from the
    // start. _exit leaves without running the atexit handlers or flushing the stdio buffers copied
    // from the parent.
    if (::setuid(uid) != 0) ::_exit(2);
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    // Connection: close asks the server to end the connection after its answer, which is what ends
    // the child's read loop. The request carries no session id, hence the 400 for an admitted
    // user.
    const std::string request = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nConnection: close\r\n\r\n";
    (void)!::write(c, request.data(), request.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) (void)!::write(out[1], buf, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  // The parent has just closed its own write end; with it open, the read below would never see the
  // end of the pipe, even after the child exits.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // Waiting comes after the pipe is drained: the other way round, a child blocked on a full pipe
  // would never exit. It also reaps the child.
  int status = 0;
  ::waitpid(child, &status, 0);
  return got;
}

TEST(SameUserFilter, AnotherUsersConnectionIsClosedUnanswered) {
  // Catches: the filter not installed or not consulted, a refusal that
  // answers (a 403 would tell another user the server is there).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  base::async::ignore_sigpipe();
  base::async::Runtime rt{1};
  McpHttpService service(rt.executor(), [] { return std::make_shared<OneToolHandler>(); }, McpHttpOptions{});
  base::http::Router router;
  service.mount(router, "/mcp");
  base::http::ServerOptions options;
  // The filter is an option of the HTTP server, not of the MCP service, and it judges the
  // connection, so no Host or session check is involved in the refusal.
  options.accept_filter = accept_same_user;
  base::http::Server server(rt.executor(), std::move(router), std::move(options));
  rt.block_on(server.bind(base::net::parse_listen_address("127.0.0.1:0")));
  server.start();
  EXPECT_EQ(answer_as_user(server.port(), 65534), "");
  // This user's own connection is served (400: no session id).
  EXPECT_TRUE(answer_as_user(server.port(), ::geteuid()).starts_with("HTTP/1.1 400")) << answer_as_user(server.port(), ::geteuid());
  rt.block_on(server.stop(std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace velmar::mcp::protocol
