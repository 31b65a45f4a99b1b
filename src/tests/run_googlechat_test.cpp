// The shipped `velmar run` with Google Chat from the GOOGLE_CHAT_ variables,
// reaching Google the way the product does: the key set, the token endpoint
// and the Chat API at their fixed hosts through HTTPS_PROXY (the CONNECT
// proxy serves www.googleapis.com, oauth2.googleapis.com and
// chat.googleapis.com with certificates of the test CA and hands the streams
// to the Node fake of Google's services), trusted through SSL_CERT_FILE. The
// webhook refuses what Google's own library refuses, a message reaches the
// scripted agent, the answer reaches its thread after one token exchange
// whose assertion jose verifies, an uploaded image is stored as a JPEG of
// 1200 pixels, a streamed answer makes no edit; SIGTERM ends the run with 0.
#include <vips/vips.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto/encoding.hpp"
#include "base/http/client.hpp"
#include "core/src/media/image.hpp"
#include "gateway/tests/adapters/fake_service.hpp"
#include "src/tests/loopback_netns.hpp"
#include "gateway/tests/media/test_image.hpp"
#include "src/tests/running_program.hpp"
#include "src/tests/webhook_run.hpp"
#include "test/support/env.hpp"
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

constexpr std::string_view kGchatAudience = "https://bot.example/googlechat";

int gchat_jpeg_width(const std::string& bytes) {
  VipsImage* im = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!im) return 0;
  const char* loader = nullptr;
  vips_image_get_string(im, VIPS_META_LOADER, &loader);
  const int w = std::string_view(loader ? loader : "") == "jpegload_buffer" ? vips_image_get_width(im) : -1;
  g_object_unref(im);
  return w;
}

// A POST to the Google Chat route.
testing::PostAnswer gchat_post(RunningProgram& p, std::vector<base::http::Header> headers, std::string body) {
  return testing::post_json(p, "/webhook/googlechat", std::move(headers), std::move(body));
}

TEST(RunGoogleChat, VerifiesTokensAnswersInTheThreadAndStoresImages) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  if (testing::ran_in_loopback_namespace()) return;
  FakeService google("googlechat/fake_google.mjs");
  ASSERT_TRUE(google.up());
  auto proxy = testing::proxy_to(google.port(), {"www.googleapis.com", "oauth2.googleapis.com", "chat.googleapis.com"});
  // g++ 12's LeakSanitizer crashes at the program's exit reading the dynamic
  // TLS that the libraries it opens with dlopen (libvips, GLib) gave the
  // thread of the image job ("Tracer caught signal 11" on a bogus DTLS range);
  // without that tracking the program is checked for leaks all the same.
  const char* asan = std::getenv("ASAN_OPTIONS");
  test::ScopedEnv asan_env("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                               "intercept_tls_get_addr=0");
  RunningProgram program;
  const auto& home = program.home();
  const std::string key_file = (home / "sa.json").string();
  test::write_file(key_file, boost::json::serialize(google.call("/__sa_key")));
  // Three chunks two seconds apart: the streaming edits (every 1.5 s) have their turns.
  test::write_file(home / "agent.json", testing::streamed_agent_script((home / "agent.dump").string(),
                                                                       {"pong **bold** ", "and more ", "done"}, 2000));
  const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
  test::write_file(home / "config.toml", "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" +
                                             (home / "agent.json").string() + "\"]\nworking_dir = \"" +
                                             home.path().string() + "\"\n");
  testing::Env env{{"GOOGLE_CHAT_ENABLED", "1"},
                   {"GOOGLE_CHAT_AUDIENCE", std::string(kGchatAudience)},
                   {"GOOGLE_CHAT_SA_KEY_FILE", key_file},
                   {"GOOGLE_CHAT_ALLOWED_USERS", "users/1"}};
  for (auto& e : testing::outside_through(*proxy)) env.push_back(std::move(e));
  program.start((home / "config.toml").string(), std::move(env));
  ASSERT_TRUE(program.healthy()) << program.log();
  EXPECT_NE(program.log().find("unified: googlechat adapter enabled path=/webhook/googlechat"), std::string::npos);

  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto mint = [&](std::string email) {
    boost::json::object claims{{"aud", kGchatAudience}, {"iss", "https://accounts.google.com"},
                               {"email", email},        {"iat", now - 5},
                               {"exp", now + 600}};
    return google.mint(boost::json::object{{"claims", claims}});
  };
  auto oracle = [&](const std::string& token) {
    return google
        .call("/__oracle", boost::json::object{{"token", token}, {"audience", kGchatAudience}, {"now", now}})
        .at("ok")
        .as_bool();
  };
  const std::string good = mint("chat@system.gserviceaccount.com");
  const std::string other = mint("someone@example.com");
  const std::string message = R"({"message":{"name":"spaces/S/messages/M1","text":"hello from chat",
      "thread":{"name":"spaces/S/threads/T1"},"space":{"name":"spaces/S","type":"ROOM"},
      "sender":{"name":"users/1","displayName":"Ann","type":"HUMAN"}}})";

  // Refused: no token, a bad one, one for another account, each with its line.
  struct Refusal {
    std::vector<base::http::Header> headers;
    std::string log;
    std::string token;  // for the oracle
  };
  const std::vector<Refusal> refusals = {
      {{}, "googlechat webhook: missing authorization header", ""},
      {{{"Authorization", "Bearer not.a.token"}}, "googlechat webhook JWT verification failed error=invalid JWT header",
       "not.a.token"},
      {{{"Authorization", "Bearer " + other}},
       "googlechat webhook JWT verification failed error=email claim mismatch: expected "
       "chat@system.gserviceaccount.com, got someone@example.com",
       other},
  };
  for (const auto& r : refusals) {
    const auto answer = gchat_post(program, r.headers, message);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, "unauthorized");
    EXPECT_TRUE(test::eventually([&] { return program.log().find(r.log) != std::string::npos; })) << r.log;
    if (!r.token.empty()) {
      EXPECT_FALSE(oracle(r.token));
    }
  }
  EXPECT_TRUE(oracle(good));
  // A body past the server's 2 MiB limit, whatever its token.
  EXPECT_EQ(gchat_post(program, {{"Authorization", "Bearer " + good}}, std::string(2 * 1024 * 1024 + 1, ' ')).status,
            413);

  // A valid message: answered at once, then the agent's answer in its thread.
  const auto accepted = gchat_post(program, {{"Authorization", "Bearer " + good}}, message);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "{}");
  ASSERT_TRUE(test::eventually(
      [&] { return !requests_to(google.requests(), "POST", "/v1/spaces/S/messages").empty(); }, 60s))
      << program.log();
  EXPECT_NE(test::read_file(home / "agent.dump").find("hello from chat"), std::string::npos);
  std::this_thread::sleep_for(1s);  // any edit the stream would still send
  const auto all = google.requests();
  const auto sent = requests_to(all, "POST", "/v1/spaces/S/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("target"), "/v1/spaces/S/messages?messageReplyOption=REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD");
  EXPECT_EQ(boost::json::parse(std::string(sent[0].at("body").as_string())),
            boost::json::parse(R"({"text":"pong *bold* and more done","thread":{"name":"spaces/S/threads/T1"}})"));
  EXPECT_TRUE(requests_to(all, "PATCH", "/v1/").empty()) << "a streamed answer edited a message";
  const auto tokens = requests_to(all, "POST", "/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_TRUE(tokens[0].at("assertion").at("ok").as_bool()) << tokens[0].at("assertion");
  EXPECT_EQ(tokens[0].at("host"), "oauth2.googleapis.com");

  // Google's JWT client through the same proxy asks for the same token.
  google.reset();
  const auto reference = test::run_program(
      {"node", test::peers_dir() + "/googlechat/reference_token.mjs", key_file},
      {"PATH=/usr/bin:/bin", "HTTPS_PROXY=" + proxy->url(), "https_proxy=" + proxy->url(),
       "NODE_EXTRA_CA_CERTS=" + test::test_pki().ca_cert},
      60s);
  EXPECT_NE(reference.out.find("\"ok\":true"), std::string::npos) << reference.out << reference.err;
  const auto ref = requests_to(google.requests(), "POST", "/token");
  ASSERT_EQ(ref.size(), 1u);
  auto fields = [](const boost::json::object& r) {
    std::vector<std::string> names;
    std::string body(r.at("body").as_string());
    for (std::size_t pos = 0; pos < body.size();) {
      const auto amp = body.find('&', pos);
      const std::string pair = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      names.push_back(pair.substr(0, pair.find('=')) + (pair.starts_with("grant_type") ? pair.substr(pair.find('=')) : ""));
      pos = amp == std::string::npos ? body.size() : amp + 1;
    }
    return names;
  };
  EXPECT_EQ(fields(ref[0]), fields(tokens[0]));
  auto claims = [](const boost::json::object& r) {
    auto c = r.at("assertion").at("claims").as_object();
    c.erase("iat");
    c.erase("exp");
    return c;
  };
  EXPECT_TRUE(ref[0].at("assertion").at("ok").as_bool());
  EXPECT_EQ(claims(ref[0]), claims(tokens[0]));

  // An uploaded image is fetched with the token, shrunk and stored.
  google.call("/__media", boost::json::object{{"resource", "spaces/S/attachments/A1"},
                                              {"b64", base::crypto::base64_encode(gateway::testing::make_image(4000, 3000, "png"))},
                                              {"mode", "exact"}});
  const std::string with_image = R"({"message":{"name":"spaces/S/messages/M2","text":"",
      "space":{"name":"spaces/S"},"sender":{"name":"users/1","displayName":"Ann","type":"HUMAN"},
      "attachment":[{"contentName":"photo.png","contentType":"image/png","source":"UPLOADED_CONTENT",
      "attachmentDataRef":{"resourceName":"spaces/S/attachments/A1"}}]}})";
  EXPECT_EQ(gchat_post(program, {{"Authorization", "Bearer " + good}}, with_image).status, 200);
  const auto inbound = home.path() / ".velmar" / "media" / "inbound";
  std::string stored;
  ASSERT_TRUE(test::eventually(
      [&] {
        if (!std::filesystem::exists(inbound)) return false;
        for (const auto& f : std::filesystem::directory_iterator(inbound)) {
          if (f.path().filename().string().starts_with(".")) continue;
          stored = test::read_file(f.path());
          if (gchat_jpeg_width(stored) == 1200) return true;
        }
        return false;
      },
      60s))
      << program.log();
  EXPECT_TRUE(test::eventually([&] { return program.log().find("googlechat → gateway space=spaces/S sender=1 "
                                                               "attachment_count=1") != std::string::npos; }));

  // No key, assertion or token in any line, at the trace level.
  const std::string log = program.log();
  EXPECT_EQ(log.find("ya29.fake-"), std::string::npos);
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(log.find(std::string(tokens[0].at("body").as_string()).substr(100, 40)), std::string::npos);
  EXPECT_EQ(log.find(good.substr(good.rfind('.') + 1, 40)), std::string::npos);
}

}  // namespace
}  // namespace velmar::app
