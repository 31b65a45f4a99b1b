// The shipped `velmar run` with WeCom configured through the environment:
// the URL verification and an encrypted text callback made by WeCom's own
// crypto library (@wecom/crypto), the answer delivered through gettoken and
// message/send of the fake WeCom API (qyapi.weixin.qq.com reached through
// the CONNECT proxy), the settings that mount no route, and SIGTERM.
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/http/client.hpp"
#include "base/text/uri.hpp"
#include "gateway/tests/adapters/wecom/wecom_support.hpp"
#include "src/tests/running_program.hpp"
#include "test/support/eventually.hpp"
#include "test/support/peers.hpp"
#include "test/support/program.hpp"
#include "test/support/tls.hpp"
#include "test/support/tls_proxy.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;
namespace wc = gateway::adapters::wecom::testing;

// One answer of test/peers/wecom/callback.mjs.
boost::json::object wecom_crypto(const boost::json::object& request) {
  // The request is the script's only argument and the answer is read from its standard output. The
  // child gets just these two environment entries, so nothing from the test's own environment
  // changes the result.
  const auto run = test::run_program({"node", test::source_dir() + "/test/peers/wecom/callback.mjs",
                                      boost::json::serialize(request)},
                                     {"PATH=/usr/bin:/bin", "NODE_PATH=" + test::peers_dir() + "/node_modules"}, 30s);
  // A failed run is recorded here with its error output. The parse below then throws if nothing
  // usable was printed, which ends the test instead of returning an empty answer.
  EXPECT_EQ(run.status, 0) << run.err;
  return boost::json::parse(run.out).as_object();
}

// The program with WeCom settings, the fake API and the proxy.
class WecomProgram {
 public:
  // The assertions here return only from this helper, so a caller checks HasFatalFailure before it
  // goes on. Entries of `extra` win over the defaults below.
  void start(const testing::Env& extra) {
    VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
    test::ConnectProxy::Route route;
    // The program keeps using the public host name. The proxy's route carries that connection to
    // the local API's port, so no test address has to be configured.
    route.host = "qyapi.weixin.qq.com";
    route.target_port = api_.port();
    proxy_ = std::make_unique<test::ConnectProxy>(std::vector<test::ConnectProxy::Route>{route});
    const auto& home = program_.home();
    // The agent's script for a prompt sends the text chunk first and the reply second, because the
    // reply ends the turn and the text has to belong to it.
    test::write_file(home / "agent.json", R"({"on": {"session/prompt": [
      {"notify": {"method": "session/update", "params": {"sessionId": "sess_fake1",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "pong from agent"}}}}},
      {"reply": {"stopReason": "end_turn"}}]}})");
    const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
    test::write_file(home / "config.toml", "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" +
                                               (home / "agent.json").string() + "\"]\nworking_dir = \"" +
                                               home.path().string() + "\"\n");
    // A complete, valid set, so that a test can spoil one setting at a time. Trace logging makes
    // the later search for secrets cover the most detailed log, `no_proxy` keeps loopback calls
    // away from the proxy, and the test CA is what lets the program accept the certificate
    // presented for the API's host.
    testing::Env env = {{"WECOM_CORP_ID", wc::kCorp},
                        {"WECOM_SECRET", "run-corp-secret-value"},
                        {"WECOM_TOKEN", wc::kToken},
                        {"WECOM_ENCODING_AES_KEY", wc::test_key()},
                        {"WECOM_AGENT_ID", "1000002"},
                        {"WECOM_ALLOWED_USERS", "user7"},
                        {"VELMAR_LOG", "velmar=trace"},
                        {"https_proxy", proxy_->url()},
                        {"HTTPS_PROXY", proxy_->url()},
                        {"no_proxy", "127.0.0.1,localhost"},
                        {"SSL_CERT_FILE", test::test_pki().ca_cert}};
    // Replaces in place or appends. With WECOM_AGENT_ID=1000002x the default 1000002 is
    // overwritten, while VELMAR_ACP_ENABLED, which has no default here, is added at the end.
    for (const auto& [k, v] : extra) {
      bool replaced = false;
      for (auto& e : env) {
        if (e.first == k) e.second = v, replaced = true;
      }
      if (!replaced) env.emplace_back(k, v);
    }
    program_.start((home / "config.toml").string(), std::move(env));
    ASSERT_TRUE(program_.healthy()) << program_.log();
  }

  // Blocks the calling thread until the answer is there, with a new client for each call. `target`
  // is appended to the origin unchanged, so it needs its leading slash and an already encoded
  // query.
  base::http::Response call(std::string method, std::string target, std::string body) {
    base::http::Request req;
    req.method = std::move(method);
    req.url = program_.origin() + target;
    req.body = std::move(body);
    req.timeout = 60s;
    base::http::Client client(program_.runtime().executor());
    return program_.runtime().block_on(client.fetch(std::move(req)));
  }

  // The order matters at the end: members are destroyed in reverse, so the program is stopped by
  // SIGTERM, and its exit status checked, while the proxy and the API still serve it.
  wc::FakeWecom api_;
  std::unique_ptr<test::ConnectProxy> proxy_;
  testing::RunningProgram program_;
};

// Takes the two callbacks in WeCom's order, first the GET that proves the URL, then the POST with
// a message, and follows the message through the agent to the API. The log is searched for secrets
// last, when all of that has been written.
TEST(WecomRun, VerifiesTheUrlAndAnswersAnEncryptedTextThroughTheApi) {
  WecomProgram w;
  w.start({});
  if (::testing::Test::HasFatalFailure()) return;
  auto& program_ = w.program_;
  auto& api_ = w.api_;
  auto call = [&](std::string m, std::string t, std::string b) { return w.call(std::move(m), std::move(t), std::move(b)); };
  const std::string log = program_.log();
  const auto enabled = log.find("unified: wecom adapter enabled");
  ASSERT_NE(enabled, std::string::npos) << log;
  // Looks only at the line that reports the adapter, from the match to its line break. No path is
  // configured, so this is the default one. Were the line break not there yet, substr would cut
  // the oversized count to the end of the log.
  EXPECT_NE(log.substr(enabled, log.find('\n', enabled) - enabled).find("=/webhook/wecom"), std::string::npos);

  // The signature covers the timestamp, so the same string goes to the crypto library and into
  // both queries.
  const std::string ts = std::to_string(std::time(nullptr));
  // The nonce holds a space on purpose. It is signed as "n 1" but sent as "n+1", so the signature
  // matches only if the program decodes the query before it verifies.
  boost::json::object v{{"op", "verify"}, {"key", wc::test_key()}, {"token", wc::kToken}, {"corp", wc::kCorp},
                        {"timestamp", ts}, {"nonce", "n 1"}, {"message", "echo-4711"}};
  const auto verify = wecom_crypto(v);
  // The echo string is Base64 and may contain "+", which would be read as a space if it were not
  // encoded.
  const std::string query = "?msg_signature=" + std::string(verify.at("signature").as_string()) + "&timestamp=" + ts +
                            "&nonce=n+1&echostr=" +
                            base::text::uri_encode(std::string(verify.at("echostr").as_string()), false);
  auto r = call("GET", "/webhook/wecom" + query, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "echo-4711") << "the URL verification not answered with its plain text";

  // The sender is the one user in WECOM_ALLOWED_USERS, and the corp and agent ids equal the
  // configured ones.
  const std::string message = "<xml><ToUserName><![CDATA[" + std::string(wc::kCorp) +
                              "]]></ToUserName><FromUserName><![CDATA[user7]]></FromUserName><CreateTime>1</CreateTime>"
                              "<MsgType><![CDATA[text]]></MsgType><Content><![CDATA[ping from wecom]]></Content>"
                              "<MsgId>7001</MsgId><AgentID>1000002</AgentID></xml>";
  boost::json::object e{{"op", "envelope"}, {"key", wc::test_key()}, {"token", wc::kToken}, {"corp", wc::kCorp},
                        {"timestamp", ts}, {"nonce", "n2"}, {"message", message}};
  const auto envelope = wecom_crypto(e);
  // The callback is answered with a bare "success". The agent's text does not come back in this
  // response but through a separate API call, hence the polling below.
  r = call("POST", "/webhook/wecom?msg_signature=" + std::string(envelope.at("signature").as_string()) +
                       "&timestamp=" + ts + "&nonce=n2",
           std::string(envelope.at("body").as_string()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "success");
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& c : api_.calls("/cgi-bin/message/send")) {
          if (c.body.find("pong from agent") != std::string::npos) return true;
        }
        return false;
      },
      60s))
      << program_.log();
  // Read after the wait has succeeded, so the list is not empty and back() is valid.
  const auto sends = api_.calls("/cgi-bin/message/send");
  EXPECT_EQ(sends.back().json().at("touser"), "user7");
  EXPECT_EQ(sends.back().target, "/cgi-bin/message/send?access_token=AT-1");
  // One token request, however many messages were sent: the token is kept and used again.
  EXPECT_EQ(api_.calls("/cgi-bin/gettoken").size(), 1u);

  // The library's decrypt agrees with what the broker accepted.
  boost::json::object d{{"op", "decrypt"}, {"key", wc::test_key()}, {"encrypt", envelope.at("encrypt")}};
  EXPECT_EQ(wecom_crypto(d).at("id"), wc::kCorp);

  // Fetched again because the first copy of the log was taken before any callback.
  const std::string full = program_.log();
  for (const char* secret : {"run-corp-secret-value", wc::kToken, "AT-1"}) {
    EXPECT_EQ(full.find(secret), std::string::npos) << secret << " logged";
  }
  EXPECT_EQ(full.find(wc::test_key()), std::string::npos) << "the AES key logged";
}

// Each case spoils one setting. The program still starts and is healthy, but it warns and leaves
// the adapter out.
TEST(WecomRun, ABadKeyOrAgentIdMountsNoRoute) {
  // The valid key has 43 characters, so the added "=" gives the 44 named in the warning. The
  // second value is numeric except for its last character.
  for (const auto& [name, value, warn] :
       {std::tuple{"WECOM_ENCODING_AES_KEY", wc::test_key() + "=", "WECOM_ENCODING_AES_KEY must be 43 characters, got 44"},
        std::tuple{"WECOM_AGENT_ID", std::string("1000002x"), "WECOM_AGENT_ID must be a numeric value, got '1000002x'"}}) {
    SCOPED_TRACE(name);
    // A new program for each case, since settings are read from the environment at start. It is
    // stopped at the end of the iteration.
    WecomProgram run;
    run.start({{name, value}, {"VELMAR_ACP_ENABLED", "1"}});
    if (::testing::Test::HasFatalFailure()) return;
    const std::string log = run.program_.log();
    EXPECT_NE(log.find(warn), std::string::npos) << log;
    EXPECT_EQ(log.find("unified: wecom adapter enabled"), std::string::npos);
    EXPECT_EQ(run.call("GET", "/webhook/wecom", "").status, 404) << "a route mounted without an adapter";
  }
}

}  // namespace
}  // namespace velmar::app

namespace velmar::app {
namespace {

// A webhook path that is no absolute route stops start-up naming the
// platform and the setting's value.
TEST(WecomRun, AWebhookPathThatIsNoRouteStopsStartUp) {
  // The program is run to its end here rather than through RunningProgram, whose destructor
  // expects a successful exit.
  test::TempDir home;
  test::write_file(home / "config.toml", "[agent]\ncommand = \"true\"\n");
  const auto port = test::free_loopback_port();
  // One value for each half of the rule: "hooks/wecom" lacks the leading slash, and "/hooks/{x}"
  // has it but contains braces.
  for (const auto& [value, shown] : {std::pair{"hooks/wecom", "hooks/wecom"}, std::pair{"/hooks/{x}", "/hooks/{x}"}}) {
    // The remaining WeCom settings are filled in, so that the path is what start-up stops at.
    std::vector<std::string> env = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                    "GATEWAY_LISTEN=127.0.0.1:" + std::to_string(port),
                                    "WECOM_CORP_ID=corp", "WECOM_SECRET=s", "WECOM_TOKEN=t",
                                    "WECOM_ENCODING_AES_KEY=" + wc::test_key(), "WECOM_AGENT_ID=1",
                                    std::string("WECOM_WEBHOOK_PATH=") + value};
    for (auto& s : test::sanitizer_environment()) env.push_back(s);
    const auto run = test::run_program({VELMAR_PROGRAM, "run", "--config", (home / "config.toml").string()}, env, 60s);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(std::string("Error: wecom webhook path \"") + shown +
                           "\" must begin with \"/\" and contain no \"{\" or \"}\""),
              std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace velmar::app
