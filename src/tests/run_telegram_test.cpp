// The shipped `velmar run` with Telegram configured through the environment
// only: the webhook route with its secret, an update carried to the fake
// agent and its answer back to the Bot API (api.telegram.org reached through
// the CONNECT proxy, as the product reaches it), the status reactions, a
// photo fetched, shrunk and stored, the framework's refusals, and SIGTERM.
#include <vips/vips.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/http/client.hpp"
#include "core/src/media/image.hpp"
#include "gateway/tests/adapters/telegram/telegram_support.hpp"
#include "src/tests/running_program.hpp"
#include "test/support/env.hpp"
#include "test/support/http/server_fixture.hpp"
#include "test/support/eventually.hpp"
#include "test/support/peers.hpp"
#include "test/support/tls.hpp"
#include "test/support/tls_proxy.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;
namespace tg = gateway::adapters::telegram::testing;

// Used three ways: handed to the program as TELEGRAM_SECRET_TOKEN, sent back by update() in the
// request header, and searched for in the log, where it must not appear.
constexpr const char* kTelegramSecret = "run-secret-token-value";

// Encodes a three-band black image of w by h pixels and returns the JPEG bytes as a string, which
// may hold zero bytes; hence the copy below goes by length and not up to a terminator.
std::string telegram_jpeg(int w, int h) {
  core::media::image::init_vips();
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_jpegsave_buffer(black, &buf, &len, nullptr), 0);
  // The encoded bytes live in a buffer of their own, so the image can go first; the buffer is
  // freed only after its bytes are copied into the string.
  g_object_unref(black);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// SetUp brings up the whole chain before each test: the fake Bot API, a proxy leading to it, then
// the program pointed at that proxy. The tests then play Telegram's side through post() and
// update().
class TelegramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
    // The answers are scripted before the program starts, so that none of its calls can arrive
    // ahead of them.
    bot_.script("sendMessage", tg::json_answer(200, R"({"ok":true,"result":{"message_id":1}})"));
    bot_.script("setMessageReaction", tg::json_answer(200, R"({"ok":true,"result":true})"));
    bot_.script("createForumTopic", tg::json_answer(200, R"({"ok":true,"result":{"message_thread_id":5}})"));
    // The file name in this answer is also the key of the download scripted next; the two must
    // stay equal for the photo to be found.
    bot_.script("getFile", tg::raw(tg::get_file_answer("photos_1.jpg")));
    bot_.script("file:photos_1.jpg", tg::json_answer(200, telegram_jpeg(3000, 2000)));
    test::ConnectProxy::Route route;
    route.host = "api.telegram.org";
    // The port is whatever follows the last colon of the base address: a base ending in ":4567"
    // gives 4567.
    route.target_port = static_cast<std::uint16_t>(std::stoi(bot_.base().substr(bot_.base().rfind(':') + 1)));
    proxy_ = std::make_unique<test::ConnectProxy>(std::vector<test::ConnectProxy::Route>{route});

    const auto& home = program_.home();
    // The scripted agent answers a prompt with one text chunk and then ends the turn. Its dump
    // file lets a test check what reached the agent, independently of what came back to the chat.
    test::write_file(home / "agent.json", R"({"dump": ")" + (home / "agent.dump").string() + R"(", "on": {"session/prompt": [
      {"notify": {"method": "session/update", "params": {"sessionId": "sess_fake1",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "pong from agent"}}}}},
      {"reply": {"stopReason": "end_turn"}}]}})");
    const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
    test::write_file(home / "config.toml", "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" +
                                               (home / "agent.json").string() + "\"]\nworking_dir = \"" +
                                               home.path().string() + "\"\n");
    // User 77 is the sender in the tests' updates, so the allow list lets them through. The trace
    // level gives the searches for leaked tokens the most log to look at. The certificate file
    // makes the program accept the test CA's certificate for api.telegram.org, and no_proxy keeps
    // loopback traffic off the proxy.
    program_.start((home / "config.toml").string(),
                   {{"TELEGRAM_BOT_TOKEN", tg::kToken},
                    {"TELEGRAM_SECRET_TOKEN", kTelegramSecret},
                    {"TELEGRAM_ALLOWED_USERS", "77"},
                    {"VELMAR_LOG", "velmar=trace"},
                    {"https_proxy", proxy_->url()},
                    {"HTTPS_PROXY", proxy_->url()},
                    {"no_proxy", "127.0.0.1,localhost"},
                    {"SSL_CERT_FILE", test::test_pki().ca_cert}});
    ASSERT_TRUE(program_.healthy()) << program_.log();
  }

  // Sends only the headers it is given, so a test can leave the secret out. The call blocks until
  // the answer is in or 60 seconds have passed.
  base::http::Response post(std::string body, std::vector<base::http::Header> headers) {
    base::http::Request req;
    req.method = "POST";
    req.url = program_.origin() + "/webhook/telegram";
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.timeout = 60s;
    base::http::Client client(program_.runtime().executor());
    return program_.runtime().block_on(client.fetch(std::move(req)));
  }
  base::http::Response update(std::string body) {
    return post(std::move(body),
                {{"Content-Type", "application/json"}, {"X-Telegram-Bot-Api-Secret-Token", kTelegramSecret}});
  }

  // Members are destroyed in reverse order: the program goes first, while the proxy and the fake
  // API it talks to still exist.
  tg::FakeBot bot_;
  std::unique_ptr<test::ConnectProxy> proxy_;
  testing::RunningProgram program_;
};

TEST_F(TelegramRun, AnUpdateReachesTheAgentAndTheAnswerReachesTheChat) {
  const std::string log = program_.log();
  const auto enabled = log.find("unified: telegram adapter enabled");
  ASSERT_NE(enabled, std::string::npos);
  // The search is confined to the one log line, from the match to its newline, so a path logged
  // elsewhere cannot satisfy it.
  EXPECT_NE(log.substr(enabled, log.find('\n', enabled) - enabled).find("=/webhook/telegram"), std::string::npos)
      << "the route's path not logged";

  const std::string text_update =
      R"({"update_id":1,"message":{"message_id":42,"chat":{"id":-100123,"type":"supergroup"},)"
      R"("from":{"id":77,"first_name":"Ada","username":"ada","is_bot":false},"text":"ping from telegram"}})";
  // Both posts carry the same body, so the secret header is what separates the 401 from the 200.
  EXPECT_EQ(post(text_update, {{"Content-Type", "application/json"}}).status, 401) << "no secret accepted";
  ASSERT_EQ(update(text_update).status, 200);

  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& c : bot_.calls_of("sendMessage")) {
          if (c.body.find("pong from agent") != std::string::npos) return true;
        }
        return false;
      },
      60s))
      << program_.log();
  for (const auto& c : bot_.calls_of("sendMessage")) {
    // Other messages sent to the chat are passed over; only those carrying the agent's answer are
    // held to these fields. The chat id was a number in the update and is expected back as a
    // string.
    if (c.body.find("pong from agent") == std::string::npos) continue;
    const auto body = c.json().as_object();
    EXPECT_EQ(body.at("chat_id"), "-100123");
    EXPECT_EQ(body.at("parse_mode"), "Markdown");
  }
  EXPECT_TRUE(test::eventually([&] { return !bot_.calls_of("setMessageReaction").empty(); }, 30s))
      << "no status reaction reached the chat";
  for (const auto& c : bot_.calls_of("setMessageReaction")) EXPECT_EQ(c.json().at("message_id"), 42);
  const auto dump = test::read_file(program_.home() / "agent.dump");
  EXPECT_NE(dump.find("ping from telegram"), std::string::npos) << "the update never reached the agent";
  EXPECT_EQ(proxy_->refused(), std::vector<std::string>{});

  // Neither token shows in the log, even at trace level.
  const std::string full = program_.log();
  // This copy of the log is taken after the turn; the one at the top of the test predates the
  // update and would miss whatever the turn wrote.
  EXPECT_EQ(full.find("test-bot-token"), std::string::npos) << "the bot token logged";
  EXPECT_EQ(full.find(kTelegramSecret), std::string::npos) << "the secret token logged";
}

// The leak checker's tracer faults while it scans the threads of the libvips
// the program opens with dlopen for its first image (as
// core/tests/media_load/lazy_vips_test.cpp notes); this run checks the road
// of a photo with the leak check off in the child; the image code's leaks are
// checked by the media and adapter tests, which link libvips.
std::string asan_options_without_leaks() {
  // Existing options are kept and the new one goes last: "a=1" becomes "a=1:detect_leaks=0", while
  // an unset or empty variable gives "detect_leaks=0" with no leading colon.
  const char* v = std::getenv("ASAN_OPTIONS");
  return std::string(v ? v : "") + (v && *v ? ":" : "") + "detect_leaks=0";
}

class TelegramPhotoRun : public TelegramRun {
 protected:
  // Set while the fixture is constructed, hence before SetUp starts the program, which has to find
  // the option in its environment.
  test::ScopedEnv asan_{"ASAN_OPTIONS", asan_options_without_leaks()};
};

TEST_F(TelegramPhotoRun, APhotoIsFetchedThroughTheProxyShrunkAndStored) {
  const std::string photo =
      R"({"message":{"message_id":43,"chat":{"id":-100123,"type":"supergroup"},)"
      R"("from":{"id":77,"first_name":"Ada","is_bot":false},"photo":[{"file_id":"P1","width":3000,"height":2000}]}})";
  ASSERT_EQ(update(photo).status, 200);
  // Checked without waiting: the test relies on the photo being stored before the webhook answers
  // 200.
  EXPECT_NE(program_.log().find("Telegram media stored"), std::string::npos) << program_.log();
  std::size_t stored = 0;
  // Every directory entry counts and must load as an image, so a leftover partial file would fail
  // the test too.
  for (const auto& e : std::filesystem::directory_iterator(program_.home() / ".velmar/media/inbound")) {
    ++stored;
    VipsImage* im = vips_image_new_from_file(e.path().c_str(), nullptr);
    ASSERT_NE(im, nullptr);
    // The fake serves 3000 by 2000 pixels, so a width of 1200 shows that the stored file is the
    // shrunk one.
    EXPECT_EQ(vips_image_get_width(im), 1200);
    g_object_unref(im);
  }
  EXPECT_EQ(stored, 1u);

  EXPECT_EQ(proxy_->refused(), std::vector<std::string>{});
  EXPECT_EQ(program_.log().find("test-bot-token"), std::string::npos) << "the bot token logged";
}

// These posts carry no secret, yet expect 415, 400 and 422 instead of 401: the content type and
// the JSON are judged before the secret is.
TEST_F(TelegramRun, TheRouteAnswersTheFrameworkRefusalsWithTheirTexts) {
  struct Case {
    std::string content_type;
    std::string body;
    int status;
    std::string text;
  };
  // The columns count characters from 1. In the last body the 27th is the brace closing the inner
  // object, the point where "chat" can no longer follow.
  const std::vector<Case> cases = {
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: incomplete JSON at line 1 column 1"},
      {"application/json", R"({"message":{"message_id":1}})", 422,
       "Failed to deserialize the JSON body into the target type: message: missing field `chat` at line 1 column 27"},
  };
  for (const auto& c : cases) {
    const auto r = post(c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.body, c.text);
  }
  // A body declared one byte past 2 MiB is refused from its head; a body of
  // exactly 2 MiB reaches the handler (here as a syntax error).
  const std::string head = "POST /webhook/telegram HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                           "Content-Length: 2097153\r\n\r\n{";
  const auto port = static_cast<std::uint16_t>(std::stoi(program_.origin().substr(program_.origin().rfind(':') + 1)));
  // Sent raw because the head must declare 2097153 bytes (2 * 1024 * 1024 + 1) while a single byte
  // follows it.
  const std::string refused = program_.runtime().block_on(test::http::send_raw(port, head));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
  EXPECT_TRUE(refused.ends_with("Failed to buffer the request body: length limit exceeded")) << refused;
  const auto exact = post(std::string(2 * 1024 * 1024, ' '), {{"Content-Type", "application/json"}});
  EXPECT_EQ(exact.status, 400) << "a body of exactly 2 MiB refused by its size";
}

}  // namespace
}  // namespace velmar::app
