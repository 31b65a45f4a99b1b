// The shipped `velmar run` with LINE from the LINE_ variables, reaching the
// Messaging API the way the product does: api.line.me and api-data.line.me
// through HTTPS_PROXY (the CONNECT proxy serves both with certificates of the
// test CA and hands the streams to the Node fake), trusted through
// SSL_CERT_FILE. The webhook accepts what @line/bot-sdk's validateSignature
// accepts and refuses a re-spaced body, a missing signature and a body that
// is no webhook body; a message reaches the scripted agent and its answer
// goes out through the Reply API with the cached token, the rest through the
// Push API; a group image without a mention is never fetched; SIGTERM ends
// the run with 0.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "gateway/tests/adapters/fake_service.hpp"
#include "src/tests/loopback_netns.hpp"
#include "src/tests/running_program.hpp"
#include "src/tests/webhook_run.hpp"
#include "test/support/eventually.hpp"
#include "test/support/free_port.hpp"
#include "test/support/peers.hpp"
#include "test/support/program.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;
using gateway::adapters::test_fakes::FakeService;
using gateway::adapters::test_fakes::requests_to;
using testing::RunningProgram;

constexpr const char* kLineSecret = "run-line-channel-secret";
constexpr const char* kLineToken = "run-line-access-token-XYZ";

std::string line_signature(std::string_view body) {
  return base::crypto::base64_encode(base::crypto::hmac_sha256(kLineSecret, body));
}

// `velmar run` with LINE from its variables, U1 admitted, the outside reached
// through `proxy`; the scripted agent answers every prompt with `answer`.
void start_with_line(RunningProgram& program, const test::ConnectProxy& proxy, const std::string& answer) {
  const auto& home = program.home();
  test::write_file(home / "agent.json", testing::streamed_agent_script((home / "agent.dump").string(), {answer}, 0));
  const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
  test::write_file(home / "config.toml", "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" +
                                             (home / "agent.json").string() + "\"]\nworking_dir = \"" +
                                             home.path().string() + "\"\n");
  testing::Env env{{"LINE_CHANNEL_SECRET", kLineSecret},
                   {"LINE_CHANNEL_ACCESS_TOKEN", kLineToken},
                   {"LINE_ALLOWED_USERS", "U1"}};
  for (auto& e : testing::outside_through(proxy)) env.push_back(std::move(e));
  program.start((home / "config.toml").string(), std::move(env));
}

TEST(RunLine, VerifiesSignaturesRepliesWithTheCachedTokenAndPushesTheRest) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  if (testing::ran_in_loopback_namespace()) return;
  FakeService line("line/fake_line.mjs");
  ASSERT_TRUE(line.up());
  auto proxy = testing::proxy_to(line.port(), {"api.line.me", "api-data.line.me"});
  RunningProgram program;
  const auto& home = program.home();
  // An answer longer than one message: the adapter sends it in two.
  const std::string first(4000, 'a');
  const std::string rest(1000, 'b');
  start_with_line(program, *proxy, first + " " + rest);
  ASSERT_TRUE(program.healthy()) << program.log();
  EXPECT_NE(program.log().find("unified: line adapter enabled path=/webhook/line"), std::string::npos)
      << program.log();

  const std::string message =
      R"({"destination":"Ubot","events":[{"type":"message","replyToken":"rt-e2e","webhookEventId":"W1",)"
      R"("source":{"type":"user","userId":"U1"},"message":{"id":"m1","type":"text","text":"hello from line"}}]})";
  const std::string respaced = message.substr(0, 1) + " " + message.substr(1);
  auto oracle = [&](const std::string& body, const std::string& signature) {
    boost::json::object o{{"body_b64", base::crypto::base64_encode(body)}, {"secret", kLineSecret}, {"signature", signature}};
    return line.call("/__validate", o).at("ok").as_bool();
  };
  const std::string good = line_signature(message);
  ASSERT_TRUE(oracle(message, good));
  ASSERT_FALSE(oracle(respaced, good));
  struct Refusal {
    const char* fault;
    std::vector<base::http::Header> headers;
    std::string body;
    int status;
  };
  const std::string not_a_body = R"({"events":[{"replyToken":"r"}]})";
  const std::vector<Refusal> refusals = {
      {"a re-spaced body accepted", {{"x-line-signature", good}}, respaced, 401},
      {"a body without signature accepted", {}, message, 401},
      {"a signed body that is no webhook body accepted", {{"x-line-signature", line_signature(not_a_body)}}, not_a_body,
       400},
  };
  for (const auto& r : refusals) {
    const auto answer = testing::post_json(program, "/webhook/line", r.headers, r.body);
    EXPECT_EQ(answer.status, r.status) << r.fault;
    EXPECT_EQ(answer.body, "") << r.fault;
  }

  const auto accepted = testing::post_json(program, "/webhook/line", {{"x-line-signature", good}}, message);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "");
  ASSERT_TRUE(test::eventually(
      [&] { return !requests_to(line.requests(), "POST", "/v2/bot/message/push").empty(); }, 60s))
      << program.log();
  EXPECT_NE(test::read_file(home / "agent.dump").find("hello from line"), std::string::npos);
  const auto all = line.requests();
  const auto replies = requests_to(all, "POST", "/v2/bot/message/reply");
  const auto pushes = requests_to(all, "POST", "/v2/bot/message/push");
  ASSERT_EQ(replies.size(), 1u) << program.log();
  ASSERT_EQ(pushes.size(), 1u) << program.log();
  EXPECT_EQ(replies[0].at("host"), "api.line.me");
  EXPECT_EQ(std::string(replies[0].at("headers").at("authorization").as_string()), std::string("Bearer ") + kLineToken);
  const auto reply_body = boost::json::parse(std::string(replies[0].at("body").as_string()));
  EXPECT_EQ(reply_body.at("replyToken"), "rt-e2e") << "the cached token not used";
  const auto push_body = boost::json::parse(std::string(pushes[0].at("body").as_string()));
  EXPECT_EQ(push_body.at("to"), "U1");
  const std::string sent = std::string(reply_body.at("messages").at(0).at("text").as_string()) +
                           std::string(push_body.at("messages").at(0).at("text").as_string());
  EXPECT_NE(sent.find(first.substr(0, 100)), std::string::npos);
  EXPECT_NE(sent.find(rest.substr(0, 100)), std::string::npos);

  // A group image without a mention of the bot: answered, never fetched.
  line.reset();
  const std::string group_image =
      R"({"events":[{"type":"message","replyToken":"rt-g","source":{"type":"group","groupId":"G1","userId":"U1"},)"
      R"("message":{"id":"img1","type":"image","contentProvider":{"type":"line"}}}]})";
  EXPECT_EQ(testing::post_json(program, "/webhook/line", {{"x-line-signature", line_signature(group_image)}}, group_image)
                .status,
            200);
  EXPECT_TRUE(test::eventually([&] {
    return program.log().find("line group message dropped (@mention gating: bot not mentioned) channel=G1") !=
           std::string::npos;
  })) << program.log();
  EXPECT_TRUE(requests_to(line.requests(), "GET", "/v2/bot/message/").empty()) << "a dropped image was fetched";
  EXPECT_EQ(proxy->refused(), std::vector<std::string>{});

  // Neither credential in any line, at the trace level.
  const std::string log = program.log();
  EXPECT_EQ(log.find(kLineSecret), std::string::npos) << "the channel secret logged";
  EXPECT_EQ(log.find(kLineToken), std::string::npos) << "the access token logged";
  const auto status = program.stop();
  EXPECT_TRUE(status && status->success()) << program.log();
}

// With the Messaging API unreachable (the proxy's target refuses every
// connection) the reply is lost with its ERROR line, and neither credential
// shows in any line, at the trace level.
TEST(RunLine, AnUnreachableApiLosesTheReplyWithItsLineAndNoCredential) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  if (testing::ran_in_loopback_namespace()) return;
  auto proxy = testing::proxy_to(test::free_loopback_port(), {"api.line.me", "api-data.line.me"});
  RunningProgram program;
  start_with_line(program, *proxy, "an answer");
  ASSERT_TRUE(program.healthy()) << program.log();
  const std::string message =
      R"({"events":[{"type":"message","replyToken":"rt-lost","source":{"type":"user","userId":"U1"},)"
      R"("message":{"id":"m9","type":"text","text":"hello"}},{"type":"message","source":{"type":"user","userId":"U1"},)"
      R"("message":{"id":"m10","type":"image"}}]})";
  EXPECT_EQ(testing::post_json(program, "/webhook/line", {{"x-line-signature", line_signature(message)}}, message).status,
            200);
  EXPECT_TRUE(test::eventually(
      [&] {
        return program.log().find("LINE Reply API network error, NOT falling back to Push (possible duplicate risk)") !=
               std::string::npos;
      },
      60s))
      << program.log();
  EXPECT_NE(program.log().find("LINE image download failed message_id=m10 error="), std::string::npos) << program.log();
  const std::string log = program.log();
  EXPECT_EQ(log.find(kLineSecret), std::string::npos) << "the channel secret logged";
  EXPECT_EQ(log.find(kLineToken), std::string::npos) << "the access token logged";
}

// A LINE path that is no absolute route stops start-up naming it.
TEST(RunLine, AWebhookPathThatIsNoRouteStopsStartUp) {
  test::TempDir home;
  test::write_file(home / "config.toml", "[agent]\ncommand = \"true\"\n");
  const auto port = test::free_loopback_port();
  for (const char* value : {"hooks/line", "/hooks/{x}"}) {
    std::vector<std::string> env = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                    "GATEWAY_LISTEN=127.0.0.1:" + std::to_string(port),
                                    std::string("LINE_CHANNEL_SECRET=") + kLineSecret,
                                    std::string("LINE_WEBHOOK_PATH=") + value};
    for (auto& s : test::sanitizer_environment()) env.push_back(s);
    const auto run = test::run_program({VELMAR_PROGRAM, "run", "--config", (home / "config.toml").string()}, env, 60s);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(std::string("Error: line webhook path \"") + value +
                           "\" must begin with \"/\" and contain no \"{\" or \"}\""),
              std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace velmar::app
