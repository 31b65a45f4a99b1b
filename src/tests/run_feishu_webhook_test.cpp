// The shipped `velmar run` with Feishu in webhook mode, reaching the open
// platform the way the product does: open.feishu.cn through HTTPS_PROXY (the
// CONNECT proxy serves it with a certificate of the test CA and hands the
// streams to the Node fake of test/peers/feishu/open_api.mjs), trusted
// through SSL_CERT_FILE. Signatures and encrypted bodies are made by Node's
// crypto in the fake. The route answers the URL verification, refuses a
// wrong signature, an undecryptable body, a body over 1 MiB and a client's
// 121st request in a minute; a signed and an encrypted event each reach the
// agent once, and the answer goes out as the post the platform's SDK sends
// for the same call, with the status reactions on the user's message. In
// mode Card the answer is a CardKit card, finished after the idle threshold.
// With the platform unreachable the reply is lost with its line. No
// credential shows in any log line, at the trace level.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "gateway/tests/adapters/fake_service.hpp"
#include "src/tests/loopback_netns.hpp"
#include "src/tests/running_program.hpp"
#include "src/tests/webhook_run.hpp"
#include "test/support/eventually.hpp"
#include "test/support/free_port.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/tls_proxy.hpp"

namespace velmar::app::feishu_webhook_run {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using gateway::adapters::test_fakes::FakeService;
using gateway::adapters::test_fakes::requests_to;
using testing::RunningProgram;

constexpr const char* kAppSecret = "feishu-app-secret-value";
constexpr const char* kEncryptKey = "feishu-encrypt-key-value";
constexpr const char* kVerificationToken = "feishu-verification-token-value";
constexpr const char* kTenantToken = "t-fake-token";  // what open_api.mjs hands out
constexpr const char* kRoute = "/webhook/feishu";
constexpr const char* kAnswer = "pong from feishu";
constexpr std::size_t kBodyLimit = 1'048'576;

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

using Posts = std::vector<std::pair<std::vector<base::http::Header>, std::string>>;

// POSTs each body to the Feishu route in turn, on one client, within 30 s each.
std::vector<Answer> post_all(RunningProgram& p, const Posts& posts) {
  return p.runtime().block_on([&]() -> boost::asio::awaitable<std::vector<Answer>> {
    base::http::Client c(co_await boost::asio::this_coro::executor);
    std::vector<Answer> out;
    for (const auto& [headers, body] : posts) {
      base::http::Request req;
      req.method = "POST";
      req.url = p.origin() + kRoute;
      req.headers = headers;
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = body;
      req.timeout = 30s;
      auto res = co_await c.fetch(std::move(req));
      out.push_back(Answer{res.status, std::string(res.header("content-type").value_or("")), res.body});
    }
    co_return out;
  }());
}

Answer post(RunningProgram& p, std::vector<base::http::Header> headers, std::string body) {
  return post_all(p, {{std::move(headers), std::move(body)}}).at(0);
}

// The signature headers over `body`, computed by Node's crypto.
std::vector<base::http::Header> signed_by(FakeService& fake, const std::string& body,
                                          const std::string& key = kEncryptKey) {
  const std::string ts = "1700000000", nonce = "n0nce";
  const auto sig =
      fake.call("/__sign", json::object{{"timestamp", ts}, {"nonce", nonce}, {"key", key}, {"body", body}});
  return {{"X-Lark-Request-Timestamp", ts},
          {"X-Lark-Request-Nonce", nonce},
          {"X-Lark-Signature", std::string(sig.at("signature").as_string())}};
}

// `plain` as the platform encrypts it: {"encrypt": Base64(IV, AES-256-CBC)}.
std::string sealed(FakeService& fake, const std::string& plain) {
  const auto e = fake.call("/__encrypt", json::object{{"key", kEncryptKey}, {"plain", plain}});
  return json::serialize(json::object{{"encrypt", e.at("encrypt")}});
}

// A direct text message of the admitted user, as the platform delivers it.
std::string message_event(const std::string& event_id, const std::string& message_id, const std::string& chat,
                          const std::string& text) {
  const json::object message{{"message_id", message_id},
                             {"chat_id", chat},
                             {"chat_type", "p2p"},
                             {"message_type", "text"},
                             {"content", json::serialize(json::object{{"text", text}})}};
  const json::object sender{{"sender_id", {{"open_id", "ou_user"}}}, {"sender_type", "user"}};
  return json::serialize(json::object{
      {"schema", "2.0"},
      {"header",
       {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}, {"token", kVerificationToken}}},
      {"event", {{"sender", sender}, {"message", message}}}});
}

std::string url_verification(const std::string& challenge) {
  return json::serialize(
      json::object{{"challenge", challenge}, {"token", kVerificationToken}, {"type", "url_verification"}});
}

// How often `text` was in what the agent was prompted with.
int times_prompted(const std::filesystem::path& dump, const std::string& text) {
  std::ifstream in(dump);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    const auto record = json::parse(line, ec);
    if (ec || !record.is_object() || !record.as_object().contains("line")) continue;
    const auto request = json::parse(record.at("line").as_string(), ec);
    if (ec || !request.is_object() || request.as_object().if_contains("method") == nullptr ||
        request.at("method") != "session/prompt")
      continue;
    const std::string params = json::serialize(request.at("params"));
    for (auto at = params.find(text); at != std::string::npos; at = params.find(text, at + text.size())) ++n;
  }
  return n;
}

// `velmar run` with Feishu from its variables (webhook mode, ou_user
// admitted) and `extra`, the outside reached through `proxy`; the scripted
// agent answers every prompt with kAnswer.
void start_feishu(RunningProgram& program, const test::ConnectProxy& proxy, testing::Env extra) {
  const auto& home = program.home();
  test::write_file(home / "agent.json", testing::streamed_agent_script((home / "agent.dump").string(), {kAnswer}, 0));
  const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
  test::write_file(home / "config.toml", "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" +
                                             (home / "agent.json").string() + "\"]\nworking_dir = \"" +
                                             home.path().string() + "\"\n");
  testing::Env env{{"FEISHU_APP_ID", "cli_a1b2c3d4e5f60718"},
                   {"FEISHU_APP_SECRET", kAppSecret},
                   {"FEISHU_ENCRYPT_KEY", kEncryptKey},
                   {"FEISHU_VERIFICATION_TOKEN", kVerificationToken},
                   {"FEISHU_CONNECTION_MODE", "webhook"},
                   {"FEISHU_ALLOWED_USERS", "ou_user"}};
  for (auto& e : testing::outside_through(proxy)) env.push_back(std::move(e));
  for (auto& e : extra) env.push_back(std::move(e));
  program.start((home / "config.toml").string(), std::move(env));
}

void expect_no_credential(const std::string& log) {
  EXPECT_NE(log.find(" DEBUG "), std::string::npos) << "the log was not at the trace level";
  for (const char* secret : {kAppSecret, kEncryptKey, kVerificationToken, kTenantToken}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log";
  }
}

// The one request the platform's SDK makes for `call` (with the fake's
// token), the fake's records cleared first.
json::object sdk_request(FakeService& fake, json::object call) {
  fake.reset();
  call["token"] = kTenantToken;
  const auto outcome = fake.call("/__reference", call);
  EXPECT_EQ(outcome.at("ok"), true) << json::serialize(outcome);
  const auto theirs = fake.requests();
  EXPECT_EQ(theirs.size(), 1u);
  return theirs.empty() ? json::object{} : theirs[0].as_object();
}

// No credential in the log, and SIGTERM ends the run with 0.
void expect_clean_end(RunningProgram& program) {
  expect_no_credential(program.log());
  const auto status = program.stop();
  EXPECT_TRUE(status && status->success()) << program.log();
}

TEST(RunFeishuWebhook, GuardsTheRouteAndHandsEachEventToTheAgentOnce) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  if (testing::ran_in_loopback_namespace()) return;
  FakeService fake("feishu/open_api.mjs");
  ASSERT_TRUE(fake.up());
  auto proxy = testing::proxy_to(fake.port(), {"open.feishu.cn"});
  RunningProgram program;
  start_feishu(program, *proxy, {});
  ASSERT_TRUE(program.healthy()) << program.log();
  EXPECT_NE(program.log().find("unified: feishu adapter enabled path=/webhook/feishu"), std::string::npos)
      << program.log();

  // The platform's URL verification, encrypted as it comes with an encrypt key.
  const std::string verification = sealed(fake, url_verification("challenge-7f3a"));
  const auto verified = post(program, signed_by(fake, verification), verification);
  EXPECT_EQ(verified.status, 200) << program.log();
  EXPECT_TRUE(verified.content_type.starts_with("application/json")) << verified.content_type;
  EXPECT_EQ(verified.body, R"({"challenge":"challenge-7f3a"})");

  // A signed body of exactly the limit is read whole; one byte more is refused for its size.
  std::string at_limit = url_verification("challenge-at-limit");
  at_limit.resize(kBodyLimit, ' ');
  const std::string over_limit = at_limit + " ";
  const std::string refused_event = message_event("ev_refused", "om_refused", "oc_refused", "never delivered");
  const std::string undecryptable = R"({"encrypt":"bm90IGEgY2lwaGVydGV4dCBhdCBhbGw="})";
  struct Refusal {
    const char* fault;
    std::vector<base::http::Header> headers;
    std::string body;
    int status;
  };
  const std::vector<Refusal> refusals = {
      {"a signature under another key accepted", signed_by(fake, refused_event, "another-key"), refused_event, 401},
      {"an unsigned event accepted", {}, refused_event, 401},
      {"an undecryptable body accepted", signed_by(fake, undecryptable), undecryptable, 400},
      {"a body one byte over 1 MiB accepted", signed_by(fake, over_limit), over_limit, 413},
  };
  for (const auto& r : refusals) EXPECT_EQ(post(program, r.headers, r.body).status, r.status) << r.fault;
  const auto whole = post(program, signed_by(fake, at_limit), at_limit);
  EXPECT_EQ(whole.status, 200) << "a body of exactly 1 MiB refused";
  EXPECT_EQ(whole.body, R"({"challenge":"challenge-at-limit"})");

  // One client's 121st request within the minute; another client is still heard.
  Posts flood(121, {{{"X-Forwarded-For", "198.51.100.7"}}, "{}"});
  flood.push_back({{{"X-Forwarded-For", "198.51.100.8"}}, "{}"});
  const auto flooded = post_all(program, flood);
  for (std::size_t i = 0; i < 120; ++i) ASSERT_EQ(flooded[i].status, 401) << "request " << i + 1 << " of the client";
  EXPECT_EQ(flooded[120].status, 429) << "the 121st request of one client in a minute served";
  EXPECT_EQ(flooded[120].body, "rate limit exceeded");
  EXPECT_EQ(flooded[121].status, 401) << "another client limited with the flooding one";

  // A signed event and an encrypted one, each delivered twice under its event id.
  const std::string plain = message_event("ev_signed_1", "om_signed_1", "oc_signed", "hello signed feishu");
  const std::string secret =
      sealed(fake, message_event("ev_sealed_1", "om_sealed_1", "oc_sealed", "hello sealed feishu"));
  for (const auto* body : {&plain, &plain, &secret, &secret}) {
    EXPECT_EQ(post(program, signed_by(fake, *body), *body).status, 200) << program.log();
  }
  const auto posts_to = [&](const json::array& all, const std::string& chat) {
    std::vector<json::object> out;
    for (const auto& r : requests_to(all, "POST", "/open-apis/im/v1/messages?receive_id_type=chat_id")) {
      if (json::parse(r.at("body").as_string()).at("receive_id").as_string() == chat) out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto all = fake.requests();
        return !posts_to(all, "oc_signed").empty() && !posts_to(all, "oc_sealed").empty();
      },
      60s))
      << program.log() << json::serialize(fake.requests());
  // Time for a redelivered event to have made a turn of its own.
  std::this_thread::sleep_for(2s);
  const auto dump = program.home() / "agent.dump";
  EXPECT_EQ(times_prompted(dump, "hello signed feishu"), 1) << "the signed event not handed over exactly once";
  EXPECT_EQ(times_prompted(dump, "hello sealed feishu"), 1) << "the encrypted event not handed over exactly once";
  EXPECT_EQ(times_prompted(dump, "never delivered"), 0) << "a refused event reached the agent";

  const auto all = fake.requests();
  for (const char* chat : {"oc_signed", "oc_sealed"}) {
    EXPECT_EQ(posts_to(all, chat).size(), 1u) << chat << ": " << json::serialize(all);
  }
  for (const auto& r : all) EXPECT_EQ(r.at("host"), "open.feishu.cn") << "not through the proxy: " << r.at("target");
  // Every reaction call is on the user's own message, and its status reactions came.
  std::map<std::string, std::vector<json::object>> added;
  for (const auto& r : all) {
    const std::string target(r.at("target").as_string());
    const auto at = target.find("/reactions");
    if (at == std::string::npos) continue;
    const std::string message = target.substr(0, at);
    EXPECT_TRUE(message == "/open-apis/im/v1/messages/om_signed_1" ||
                message == "/open-apis/im/v1/messages/om_sealed_1")
        << "a reaction call on another message: " << target;
    if (r.at("method") == "POST") added[message].push_back(r.as_object());
  }
  EXPECT_FALSE(added["/open-apis/im/v1/messages/om_sealed_1"].empty()) << json::serialize(all);
  const auto& reactions = added["/open-apis/im/v1/messages/om_signed_1"];
  ASSERT_FALSE(reactions.empty()) << json::serialize(all);
  const auto reaction = json::parse(reactions[0].at("body").as_string());
  const auto their_reaction = sdk_request(fake, {{"op", "reaction_create"},
                                                 {"message_id", "om_signed_1"},
                                                 {"emoji_type", reaction.at("reaction_type").at("emoji_type")}});
  ASSERT_FALSE(their_reaction.empty());
  EXPECT_EQ(reactions[0].at("target"), their_reaction.at("target"));
  EXPECT_EQ(reaction, json::parse(their_reaction.at("body").as_string())) << "the reaction differs from the SDK's";

  // The answer's post against the platform's SDK making the same call.
  ASSERT_FALSE(posts_to(all, "oc_signed").empty());
  const auto mine = posts_to(all, "oc_signed")[0];
  const std::string expected_post = R"({"zh_cn":{"content":[[{"tag":"text","text":"pong from feishu"}]]}})";
  const auto theirs = sdk_request(
      fake, {{"op", "message_create"}, {"receive_id", "oc_signed"}, {"msg_type", "post"}, {"content", expected_post}});
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(mine.at("target"), theirs.at("target"));
  EXPECT_EQ(json::parse(mine.at("body").as_string()), json::parse(theirs.at("body").as_string()))
      << "the post differs from the SDK's";
  EXPECT_EQ(mine.at("headers").at("authorization"), theirs.at("headers").at("authorization"));
  EXPECT_EQ(mine.at("headers").at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(proxy->refused(), std::vector<std::string>{});

  expect_clean_end(program);
}

// Mode Card: the answer is a CardKit card shown by a card message, finished
// with sequence 1 once it has been idle for the threshold.
TEST(RunFeishuWebhook, ModeCardSendsACardAndFinishesItAfterTheIdleThreshold) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  if (testing::ran_in_loopback_namespace()) return;
  FakeService fake("feishu/open_api.mjs");
  ASSERT_TRUE(fake.up());
  auto proxy = testing::proxy_to(fake.port(), {"open.feishu.cn"});
  RunningProgram program;
  constexpr int kIdleMs = 400;
  start_feishu(program, *proxy,
               {{"FEISHU_CARD_STREAMING_MODE", "card"}, {"FEISHU_CARD_IDLE_FINALIZE_MS", std::to_string(kIdleMs)}});
  ASSERT_TRUE(program.healthy()) << program.log();
  EXPECT_NE(program.log().find("unified: feishu card-streaming idle reaper started"), std::string::npos);

  const std::string event = message_event("ev_card_1", "om_card_1", "oc_card", "hello card feishu");
  EXPECT_EQ(post(program, signed_by(fake, event), event).status, 200);
  const auto finishes = [&](const json::array& all) {
    std::vector<json::object> out;
    for (const auto& r : requests_to(all, "PUT", "/open-apis/cardkit/v1/cards/")) {
      if (std::string_view(r.at("target").as_string()).find("/elements/") == std::string_view::npos) out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(test::eventually([&] { return !finishes(fake.requests()).empty(); }, 60s))
      << program.log() << json::serialize(fake.requests());
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kIdleMs));
  const auto all = fake.requests();
  const auto created = requests_to(all, "POST", "/open-apis/cardkit/v1/cards");
  ASSERT_EQ(created.size(), 1u) << json::serialize(all);
  const auto card_doc = json::parse(json::parse(created[0].at("body").as_string()).at("data").as_string());
  EXPECT_NE(json::serialize(card_doc).find(kAnswer), std::string::npos) << json::serialize(card_doc);

  const auto sent = requests_to(all, "POST", "/open-apis/im/v1/messages?receive_id_type=chat_id");
  ASSERT_EQ(sent.size(), 1u) << "not one card message: " << json::serialize(all);
  const auto message = json::parse(sent[0].at("body").as_string());
  EXPECT_EQ(message.at("msg_type"), "interactive");
  EXPECT_EQ(message.at("receive_id"), "oc_card");
  const auto shown = json::parse(message.at("content").as_string());
  EXPECT_EQ(shown.at("type"), "card");
  const std::string card_id(shown.at("data").at("card_id").as_string());

  const auto finished = finishes(all);
  ASSERT_EQ(finished.size(), 1u) << "the card finished more than once: " << json::serialize(all);
  EXPECT_EQ(finished[0].at("target").as_string(), "/open-apis/cardkit/v1/cards/" + card_id);
  const std::string body(finished[0].at("body").as_string());
  EXPECT_NE(body.find(R"("sequence":1)"), std::string::npos) << body;
  const auto idle_for = finished[0].at("at").to_number<std::int64_t>() - created[0].at("at").to_number<std::int64_t>();
  EXPECT_GE(idle_for, kIdleMs - 10) << "finished before the card was idle for the threshold";
  EXPECT_NE(json::serialize(json::parse(body)).find(kAnswer), std::string::npos) << "the finished card lost the text";
  for (const auto& r : requests_to(all, "POST", "/open-apis/im/v1/messages")) {
    if (std::string_view(r.at("target").as_string()).find("/reactions") != std::string_view::npos) continue;
    EXPECT_EQ(json::parse(r.at("body").as_string()).at("msg_type"), "interactive") << "a post besides the card";
  }

  // The finish against the SDK's card update of the same card, text and sequence.
  const std::string data(json::parse(body).at("card").at("data").as_string());
  const auto theirs =
      sdk_request(fake, {{"op", "card_update"}, {"card_id", card_id}, {"data", data}, {"sequence", 1}});
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(finished[0].at("target"), theirs.at("target"));
  EXPECT_EQ(json::parse(body), json::parse(theirs.at("body").as_string())) << "the finish differs from the SDK's";

  expect_clean_end(program);
}

// With the open platform unreachable (the proxy's target refuses every
// connection) the event still reaches the agent, the reply is lost with its
// ERROR line, and no credential shows in any line, at the trace level.
TEST(RunFeishuWebhook, AnUnreachablePlatformLosesTheReplyWithItsLineAndNoCredential) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  if (testing::ran_in_loopback_namespace()) return;
  FakeService signer("feishu/open_api.mjs");  // signs and encrypts only: the program never reaches it
  ASSERT_TRUE(signer.up());
  auto proxy = testing::proxy_to(test::free_loopback_port(), {"open.feishu.cn"});
  RunningProgram program;
  start_feishu(program, *proxy, {});
  ASSERT_TRUE(program.healthy()) << program.log();
  const std::string event = sealed(signer, message_event("ev_lost_1", "om_lost_1", "oc_lost", "hello lost feishu"));
  EXPECT_EQ(post(program, signed_by(signer, event), event).status, 200) << program.log();
  EXPECT_TRUE(test::eventually(
      [&] { return program.log().find("feishu: cannot get token for reply") != std::string::npos; }, 60s))
      << program.log();
  EXPECT_EQ(times_prompted(program.home() / "agent.dump", "hello lost feishu"), 1)
      << "the event did not reach the agent";
  EXPECT_TRUE(signer.requests().empty()) << json::serialize(signer.requests());
  expect_clean_end(program);
}

}  // namespace
}  // namespace velmar::app::feishu_webhook_run
