// The shipped `velmar run` with LINE WORKS from the LINEWORKS_ variables,
// reaching the platform the way the product does: the Bot API, the
// authentication server and the file storage at their fixed hosts through
// HTTPS_PROXY (the CONNECT proxy serves www.worksapis.com,
// auth.worksmobile.com and apis-storage.worksmobile.com with certificates of
// the test CA and hands the streams to the Node fake), trusted through
// SSL_CERT_FILE. Another bot's callback is refused, a direct message reaches
// the scripted agent and its Markdown answer goes out as Flex after one token
// exchange whose assertion jose verifies, a plain answer goes out as text,
// an image fetched through a redirect to the storage is stored; an invalid
// key leaves LINE WORKS off. SIGTERM ends each run with 0.
#include <vips/vips.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/signature.hpp"
#include "core/src/media/image.hpp"
#include "gateway/tests/adapters/fake_service.hpp"
#include "src/tests/loopback_netns.hpp"
#include "gateway/tests/media/test_image.hpp"
#include "src/tests/running_program.hpp"
#include "src/tests/webhook_run.hpp"
#include "test/support/eventually.hpp"
#include "test/support/peers.hpp"
#include "test/support/program.hpp"
#include "test/support/tls.hpp"
#include "test/support/tls_proxy.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;
using gateway::adapters::test_fakes::FakeService;
using gateway::adapters::test_fakes::requests_to;
using testing::RunningProgram;

constexpr std::string_view kSecret = "lw-bot-secret";

// A signed callback to the LINE WORKS route for `bot`.
testing::PostAnswer lw_post(RunningProgram& p, const std::string& body, const std::string& bot = "bot-1") {
  const std::string sig = base::crypto::base64_encode(base::crypto::hmac_sha256(kSecret, body));
  return testing::post_json(p, "/webhook/lineworks", {{"X-WORKS-Signature", sig}, {"X-WORKS-BotId", bot}}, body);
}

std::string lw_message(std::string_view content) {
  return R"({"type":"message","source":{"userId":"u-1"},"content":)" + std::string(content) + "}";
}

// One prompt answer of the scripted agent: `text`, then the turn's end.
std::string lw_answer(std::string_view text) {
  return R"([{"notify": {"method": "session/update", "params": {"sessionId": "sess_fake1", "update":
      {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": ")" +
         std::string(text) + R"("}}}}}, {"reply": {"stopReason": "end_turn"}}])";
}

testing::Env lw_env(const std::string& key_file) {
  return {{"LINEWORKS_BOT_ID", "bot-1"},          {"LINEWORKS_BOT_SECRET", std::string(kSecret)},
          {"LINEWORKS_CLIENT_ID", "client-1"},    {"LINEWORKS_CLIENT_SECRET", "lw-client-secret"},
          {"LINEWORKS_SERVICE_ACCOUNT", "sa@example"}, {"LINEWORKS_PRIVATE_KEY_FILE", key_file},
          {"LINEWORKS_ALLOWED_USERS", "u-1"}};
}

std::string lw_config(const test::TempDir& home, const std::string& script) {
  test::write_file(home / "agent.json", script);
  const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
  test::write_file(home / "config.toml", "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" +
                                             (home / "agent.json").string() + "\"]\nworking_dir = \"" +
                                             home.path().string() + "\"\n");
  return (home / "config.toml").string();
}

TEST(RunLineWorks, AnswersAsFlexAndTextAndStoresARedirectedImage) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  if (testing::ran_in_loopback_namespace()) return;
  FakeService fake("lineworks/fake_lineworks.mjs");
  ASSERT_TRUE(fake.up());
  auto proxy = testing::proxy_to(fake.port(),
                                 {"www.worksapis.com", "auth.worksmobile.com", "apis-storage.worksmobile.com"});
  // See run_googlechat_test.cpp: LeakSanitizer and the image job's dlopen'ed TLS.
  const char* asan = std::getenv("ASAN_OPTIONS");
  test::ScopedEnv asan_env("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                               "intercept_tls_get_addr=0");
  const auto key = base::crypto::PrivateKey::generate_rsa(2048);
  fake.call("/__key", boost::json::object{{"public_pem", key.public_key().to_pem()},
                                          {"client_id", "client-1"},
                                          {"service_account", "sa@example"}});
  RunningProgram program;
  const auto& home = program.home();
  const std::string key_file = (home / "key.pem").string();
  test::write_file(key_file, key.to_pem());
  const std::string dump = (home / "agent.dump").string();
  const std::string config = lw_config(
      home, R"({"dump": ")" + dump + R"(", "on": {"session/prompt": [)" + lw_answer("# Result\\n\\n- **pong**") + ", " +
                lw_answer("plain pong") + ", " + lw_answer("seen") + "]}}");
  auto env = lw_env(key_file);
  for (auto& e : testing::outside_through(*proxy)) env.push_back(std::move(e));
  program.start(config, std::move(env));
  ASSERT_TRUE(program.healthy()) << program.log();
  EXPECT_NE(program.log().find("lineworks adapter configured"), std::string::npos);
  EXPECT_NE(program.log().find("unified: lineworks adapter enabled path=/webhook/lineworks"), std::string::npos);

  // Another bot's callback, signed with the right secret.
  const std::string hello = lw_message(R"({"type":"text","text":"hello lineworks"})");
  const auto refused = lw_post(program, hello, "bot-2");
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(refused.body.empty());
  EXPECT_TRUE(test::eventually([&] {
    return program.log().find("lineworks webhook rejected: bot id mismatch got=bot-2 expected=bot-1") != std::string::npos;
  }));

  // A body past the route's 2 MiB limit, whatever its signature: 413, or the
  // connection closed while the rest is still being sent; the program runs on.
  try {
    EXPECT_EQ(lw_post(program, std::string(2 * 1024 * 1024 + 1, ' ')).status, 413);
  } catch (const base::http::TransportError&) {
  }

  // A direct message: the Markdown answer as one Flex message.
  EXPECT_EQ(lw_post(program, hello).status, 200);
  const std::string to_user = "/v1.0/bots/bot-1/users/u-1/messages";
  ASSERT_TRUE(test::eventually([&] { return !requests_to(fake.requests(), "POST", to_user).empty(); }, 60s))
      << program.log();
  EXPECT_NE(test::read_file(home / "agent.dump").find("hello lineworks"), std::string::npos);
  auto all = fake.requests();
  auto sent = requests_to(all, "POST", to_user);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("host"), "www.worksapis.com");
  const auto flex = boost::json::parse(std::string(sent[0].at("body").as_string())).at("content").as_object();
  EXPECT_EQ(flex.at("type"), "flex");
  EXPECT_EQ(flex.at("contents").at("type"), "bubble");
  const auto tokens = requests_to(all, "POST", "/oauth2/v2.0/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].at("host"), "auth.worksmobile.com");
  EXPECT_TRUE(tokens[0].at("assertion").at("ok").as_bool()) << tokens[0].at("assertion");

  // A plain answer as text.
  EXPECT_EQ(lw_post(program, lw_message(R"({"type":"text","text":"again"})")).status, 200);
  ASSERT_TRUE(test::eventually([&] { return requests_to(fake.requests(), "POST", to_user).size() == 2; }, 60s))
      << program.log();
  sent = requests_to(fake.requests(), "POST", to_user);
  EXPECT_EQ(boost::json::parse(std::string(sent[1].at("body").as_string())),
            boost::json::parse(R"({"content":{"text":"plain pong","type":"text"}})"));

  // An image: the API redirects to the platform's storage, which gets the token too.
  fake.call("/__file", boost::json::object{{"id", "IMG1"},
                                           {"b64", base::crypto::base64_encode(gateway::testing::make_image(3000, 1500, "png"))},
                                           {"type", "image/png"},
                                           {"mode", "exact"}});
  fake.script(boost::json::object{
      {"attachment", boost::json::array{"302:https://apis-storage.worksmobile.com/storage/{file}"}}});
  EXPECT_EQ(lw_post(program, lw_message(R"({"type":"image","fileId":"IMG1"})")).status, 200);
  const auto inbound = home.path() / ".velmar" / "media" / "inbound";
  ASSERT_TRUE(test::eventually(
      [&] {
        if (!std::filesystem::exists(inbound)) return false;
        for (const auto& f : std::filesystem::directory_iterator(inbound)) {
          if (!f.path().filename().string().starts_with(".")) return true;
        }
        return false;
      },
      60s))
      << program.log();
  const auto storage = requests_to(fake.requests(), "GET", "/storage/IMG1");
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(storage[0].at("host"), "apis-storage.worksmobile.com");
  EXPECT_TRUE(storage[0].at("headers").as_object().contains("authorization"));
  EXPECT_EQ(requests_to(fake.requests(), "POST", "/oauth2/v2.0/token").size(), 1u)
      << "the adapter's one token not shared by its sends and downloads";

  const std::string log = program.log();
  for (const std::string& secret : {std::string(kSecret), std::string("lw-client-secret"), std::string("lw-token-"),
                                   std::string("PRIVATE KEY")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log";
  }
}

TEST(RunLineWorks, AnInvalidKeyLeavesLineWorksOff) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  if (testing::ran_in_loopback_namespace()) return;
  RunningProgram program;
  const auto& home = program.home();
  const std::string key_file = (home / "key.pem").string();
  test::write_file(key_file, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const std::string config = lw_config(home, "{}");
  auto env = lw_env(key_file);
  env.push_back({"VELMAR_ACP_ENABLED", "1"});
  program.start(config, std::move(env));
  ASSERT_TRUE(program.healthy()) << program.log();
  EXPECT_NE(program.log().find("lineworks: private key is not valid RS256 PEM material \u2014 adapter disabled"),
            std::string::npos)
      << program.log();
  EXPECT_EQ(program.log().find("unified: lineworks adapter enabled"), std::string::npos);
  EXPECT_EQ(lw_post(program, lw_message(R"({"type":"text","text":"hi"})")).status, 404) << "a route mounted";
}

// A webhook path that is no absolute route stops start-up naming the
// platform and the setting's value.
TEST(RunLineWorks, AWebhookPathThatIsNoRouteStopsStartUp) {
  test::TempDir home;
  test::write_file(home / "config.toml", "[agent]\ncommand = \"true\"\n");
  const std::string key_file = (home / "key.pem").string();
  test::write_file(key_file, base::crypto::PrivateKey::generate_rsa(2048).to_pem());
  const auto port = test::free_loopback_port();
  for (const char* value : {"hooks", "/hooks/{x}"}) {
    std::vector<std::string> env = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                    "GATEWAY_LISTEN=127.0.0.1:" + std::to_string(port)};
    for (const auto& [name, v] : lw_env(key_file)) env.push_back(name + "=" + v);
    env.push_back(std::string("LINEWORKS_WEBHOOK_PATH=") + value);
    for (auto& e : test::sanitizer_environment()) env.push_back(e);
    const auto run = test::run_program({VELMAR_PROGRAM, "run", "--config", (home / "config.toml").string()}, env, 60s);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(std::string("Error: lineworks webhook path \"") + value +
                           "\" must begin with \"/\" and contain no \"{\" or \"}\""),
              std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace velmar::app
