// Message files through the media operations: which operation runs for which
// file, in which order, with which token, and what reaches the prompt, the
// user and the echo. The media operations are the recording fake; Slack is
// the fake Slack.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/log/log.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "base/http/client.hpp"
#include "core/src/filestore/filestore.hpp"
#include "core/src/media/media.hpp"
#include "core/src/slack/intake.hpp"
#include "core/tests/dispatch/fake_target.hpp"
#include "core/tests/media/recording_media_ops.hpp"
#include "core/tests/slack/fake_slack.hpp"
#include "test/support/env.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/tls.hpp"
#include "test/support/tls_proxy.hpp"

namespace velmar::core::slack {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

using namespace std::chrono_literals;
using media::MediaFetchError;
using media::testing::RecordingMediaOps;
using testing::FakeSlack;
using testing::on_workers;

struct FilesLogCapture {
  FilesLogCapture() {
    base::log::Options o;
    o.filter = "debug";
    base::log::init(o);
    lines.reserve(1 << 16);  // never reallocated while the sink writes
    base::log::set_capture(&lines);
  }
  ~FilesLogCapture() {
    base::log::set_capture(nullptr);
    base::log::init();
  }
  bool has(std::string_view text) const {
    const auto n = base::log::captured_count();
    for (std::size_t i = 0; i < n; ++i) {
      if (lines[i].find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

struct FilesFixture {
  explicit FilesFixture(bool stt_enabled = true, bool with_store = false) {
    SlackAdapterOptions o;
    o.api_base = fake.api_base();
    o.clock = &clock;
    auto cache = trust::MultibotCache::load(dir.path() / "threads.json", rt.blocking_executor(), clock);
    slack = SlackAdapter::create(rt.executor(), base::log::Secret("xoxb-BOT-SECRET"), std::chrono::hours(4), false,
                                 std::move(cache), false, std::move(o));
    auto router = std::make_shared<adapter::AdapterRouter>(nullptr, config::ReactionsConfig{}, config::TableMode::Off,
                                                           0, 0, config::StringMap{}, dir.path().string());
    trust::PlatformTrustConfigs t;
    std::vector<std::string> none;
    t.insert("slack", trust::TrustConfig(true, none, true, true, none));
    router->with_trust(t);
    target = std::make_shared<dispatch::testing::FakeTarget>();
    // No status reactions: a turn's reaction still in flight when the
    // fixture shuts the dispatcher down would be cancelled mid-request.
    target->reactions.enabled = false;
    dispatcher = dispatch::Dispatcher::with_idle_timeout(target, 1, 24000, false, 10s);
    auto settings = std::make_shared<SlackSettings>();
    settings->stt.enabled = stt_enabled;
    settings->stt.echo_transcript = true;
    settings->stt.model = "whisper-x";
    services = SlackServices{slack, router, dispatcher, nullptr, settings, media, nullptr};
    if (with_store) {
      config::FilestoreConfig fc;
      fc.bucket = "bkt";
      services.filestore = std::make_shared<filestore::Filestore>(fc, nullptr, rt.executor());
    }
  }
  ~FilesFixture() {
    dispatcher->shutdown();
    std::weak_ptr<void> alive = slack;
    services = SlackServices{};
    slack.reset();
    testing::wait_released(alive);
  }

  // One message with these files, handled to the end.
  void handle(json::array files, std::string text = "look") {
    json::object ev{{"type", "message"}, {"channel", "D1"}, {"user", "U1"}, {"text", text}, {"ts", "1.5"}};
    ev["files"] = std::move(files);
    MessageInputs in;
    in.event = std::move(ev);
    in.team_id = "T1";
    in.services = services;
    in.bot_token = slack->bot_token();
    on_workers(rt, [](MessageInputs in) -> asio::awaitable<int> {
      co_await handle_message(std::move(in));
      co_return 0;
    }(std::move(in)));
  }
  // The one turn's text blocks, after the sender context.
  std::vector<std::string> prompt() {
    EXPECT_TRUE(target->wait_turns(1));
    auto t = target->turns();
    if (t.empty()) return {};
    return std::vector<std::string>(t[0].texts.begin() + 1, t[0].texts.end());
  }

  // The clock and the directory outlive the runtime, so a task still
  // running while the fixture goes never reaches a dead one.
  test::TempDir dir;
  base::time::ManualClock clock;
  base::async::Runtime rt{2};
  FakeSlack fake{rt};
  std::shared_ptr<RecordingMediaOps> media = std::make_shared<RecordingMediaOps>();
  std::shared_ptr<SlackAdapter> slack;
  std::shared_ptr<dispatch::testing::FakeTarget> target;
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  SlackServices services;
};

json::object file(std::string name, std::string mime, std::uint64_t size,
                  std::string url = "https://files.slack.com/files-pri/T1-F1/x") {
  return json::object{{"name", name}, {"mimetype", mime}, {"size", size}, {"url_private_download", url}};
}

media::TextFileBlock text_block(std::string text, std::uint64_t bytes) {
  return media::TextFileBlock{acp::ContentBlock::text(std::move(text)), bytes};
}

std::vector<std::string> ops_of(const RecordingMediaOps& m) {
  std::vector<std::string> out;
  for (const auto& c : m.calls()) out.push_back(c.op + ":" + c.filename);
  return out;
}

TEST(SlackFiles, EachKindGoesToItsOperationInFileOrder) {
  FilesFixture f;
  f.media->download_transcribe_answers = {std::string("first words"), std::string("second words")};
  f.media->text_file_answers = {text_block("[File: notes.txt]", 9)};
  f.media->image_answers = {acp::ContentBlock::image("image/jpeg", "QUJD")};
  json::object only_private{{"name", "old.png"}, {"mimetype", "image/png"}, {"url_private", "https://files.slack.com/o"}};
  json::object no_url{{"name", "none.png"}, {"mimetype", "image/png"}};
  f.handle(json::array{
      file("a.ogg", "audio/ogg; codecs=opus", 10),
      file("notes.txt", "text/plain; charset=utf-8", 9),
      file("b.m4a", "audio/mp4", 10),
      file("pic.png", "image/png", 100),
      file("clip.mp4", "video/mp4", 4096, "https://files.slack.com/v"),
      file("doc.pdf", "application/pdf", 50),  // no file store: skipped
      only_private,
      no_url,
      file("ftp.png", "image/png", 1, "ftp://files.slack.com/x"),  // not http(s): skipped
      json::value("not an object"),
  });
  EXPECT_EQ(ops_of(*f.media),
            (std::vector<std::string>{"download_transcribe:a.ogg", "text_file:notes.txt", "download_transcribe:b.m4a",
                                      "image:pic.png", "image:clip.mp4", "image:doc.pdf", "image:old.png", "echo:"}));
  const auto calls = f.media->calls();
  EXPECT_EQ(calls[0].mime, "audio/ogg");  // parameters cut
  EXPECT_EQ(calls[0].model, "whisper-x");
  EXPECT_EQ(calls[1].store, false);
  EXPECT_EQ(calls[3].size, 100u);
  EXPECT_EQ(calls[6].url, "https://files.slack.com/o");
  // Transcripts first, the newest in front; then the others in file order
  // (the prompt puts images after the message text).
  EXPECT_EQ(f.prompt(),
            (std::vector<std::string>{"[Voice message transcript]: second words",
                                      "[Voice message transcript]: first words", "[File: notes.txt]",
                                      "[Video attachment]\nfilename: clip.mp4\ncontent_type: video/mp4\nsize_bytes: "
                                      "4096\nurl: https://files.slack.com/v",
                                      "look", "<image>"}));
  // The echo goes to the reply thread, under the trigger message.
  const auto echo = f.media->calls_of("echo").at(0);
  EXPECT_EQ(echo.channel_id, "D1");
  EXPECT_EQ(echo.message_id, "1.5");
  EXPECT_EQ(echo.entries, (std::vector<stt::EchoEntry>{{std::string("first words")}, {std::string("second words")}}));
  EXPECT_EQ(f.fake.count("chat.postMessage"), 0u);
}

TEST(SlackFiles, TheBotTokenGoesOnlyToHttpsSlackHosts) {
  FilesLogCapture logs;
  FilesFixture f;
  const struct {
    const char* url;
    bool token;
  } cases[] = {
      {"https://files.slack.com/a", true},
      {"HTTPS://Files.SLACK.com/a", true},
      {"https://slack.com/a", true},
      {"http://files.slack.com/a", false},             // clear text
      {"https://files.slack.com.evil.example/a", false},  // a look-alike suffix
      {"https://evilslack.com/a", false},
      {"https://127.0.0.1/a", false},  // an address, never a name
      {"https://[::1]/a", false},
  };
  json::array files;
  for (const auto& c : cases) files.push_back(file("p.png", "image/png", 1, c.url));
  f.handle(std::move(files));
  const auto images = f.media->calls_of("image");
  ASSERT_EQ(images.size(), std::size(cases));
  for (std::size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(images[i].url, cases[i].url);
    if (cases[i].token) {
      EXPECT_EQ(images[i].bearer, "xoxb-BOT-SECRET") << cases[i].url;
    } else {
      EXPECT_EQ(images[i].bearer, std::nullopt) << cases[i].url;
    }
  }
  EXPECT_TRUE(logs.has("Slack file URL is not an https Slack host; downloading without the bot token"));
  EXPECT_TRUE(logs.has("host=files.slack.com.evil.example"));
  // Only the lines already written: the sink may still be appending.
  for (std::size_t i = 0; i < base::log::captured_count(); ++i) {
    EXPECT_EQ(logs.lines[i].find("xoxb-BOT-SECRET"), std::string::npos) << logs.lines[i];
    EXPECT_EQ(logs.lines[i].find("evil.example/a"), std::string::npos) << logs.lines[i];  // never the URL
  }
}

TEST(SlackFiles, ImageFailuresAreLoggedAndReportedInOneWarning) {
  FilesLogCapture logs;
  FilesFixture f;
  f.media->image_answers = {MediaFetchError::invalid_image("3c68746d"), MediaFetchError::too_large(20, 10),
                            MediaFetchError::http_status(403), MediaFetchError::http_status(500),
                            MediaFetchError::network("connection reset"), MediaFetchError::image_processing("bad")};
  f.handle(json::array{file("a.png", "image/png", 1), file("b.png", "image/png", 1),
                       file("c`<d>&.png", "image/png", 1), file("e.png", "image/png", 1),
                       file("f.png", "image/png", 1), file("g.png", "image/png", 1)},
           "");
  for (const char* line : {"image validation failed; server may have returned non-image content",
                           "image exceeds size limit", "actual=20", "limit=10", "image download denied", "status=403",
                           "image download failed", "error=HTTP 500", "error=network error: connection reset",
                           "image post-processing failed"}) {
    EXPECT_TRUE(logs.has(line)) << line;
  }
  const auto posts = f.fake.requests("chat.postMessage");
  ASSERT_EQ(posts.size(), 1u);
  const auto body = json::parse(posts[0].body).as_object();
  EXPECT_EQ(body.at("thread_ts"), "1.5");
  const std::string text(body.at("blocks").at(0).at("text").as_string());
  EXPECT_NE(text.find("(`a.png`, `b.png`, `c'(d)&amp;.png`, `e.png`, `f.png`, `g.png`)"), std::string::npos) << text;
  // The message is queued even with an empty text and every file failed.
  EXPECT_EQ(f.prompt(), std::vector<std::string>{});
}

TEST(SlackFiles, TextFilesKeepTheCountAndByteCaps) {
  const struct {
    std::vector<std::uint64_t> declared;
    std::vector<std::uint64_t> actual;  // the byte count each download returns
    std::vector<std::string> downloaded;
    std::size_t blocks;
  } cases[] = {
      // Six small files: five are taken, the sixth meets the count cap.
      {{1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {"t0", "t1", "t2", "t3", "t4"}, 5},
      // The 1 MiB budget by declared sizes skips the third; the smaller fourth still fits.
      {{409600, 409600, 307200, 102400}, {409600, 409600, 102400}, {"t0", "t1", "t3"}, 3},
      // An unknown size is downloaded; the real count then decides.
      {{1048576, 0}, {1048576, 1}, {"t0", "t1"}, 1},
  };
  for (const auto& c : cases) {
    FilesFixture f;
    json::array files;
    for (std::size_t i = 0; i < c.declared.size(); ++i) {
      files.push_back(file("t" + std::to_string(i), "text/plain", c.declared[i]));
      if (i < c.actual.size()) f.media->text_file_answers.push_back(text_block("T" + std::to_string(i), c.actual[i]));
    }
    f.handle(std::move(files), "");
    std::vector<std::string> names;
    for (const auto& call : f.media->calls_of("text_file")) names.push_back(call.filename);
    EXPECT_EQ(names, c.downloaded);
    EXPECT_EQ(f.prompt().size(), c.blocks);
  }
}

TEST(SlackFiles, TheFileStoreTakesLargeTextAndOtherFiles) {
  FilesFixture f(true, true);
  f.media->any_file_answers = {acp::ContentBlock::text("[stored: doc.pdf]")};
  f.media->text_file_answers = {text_block("[stored: big.log]", 0)};
  // Over the budget by declared size, yet downloaded: the store takes it.
  f.handle(json::array{file("big.log", "text/plain", 4'000'000), file("doc.pdf", "application/pdf", 50)});
  EXPECT_EQ(ops_of(*f.media), (std::vector<std::string>{"text_file:big.log", "image:doc.pdf", "any_file:doc.pdf"}));
  EXPECT_TRUE(f.media->calls_of("text_file").at(0).store);
  EXPECT_EQ(f.media->calls_of("any_file").at(0).bearer, "xoxb-BOT-SECRET");
  EXPECT_EQ(f.prompt(), (std::vector<std::string>{"[stored: big.log]", "[stored: doc.pdf]", "look"}));
}

TEST(SlackFiles, VoiceWithSpeechToTextOffGetsTheMicrophoneAndNoDownload) {
  FilesFixture f(false);
  f.handle(json::array{file("a.ogg", "audio/ogg", 10)});
  EXPECT_EQ(f.media->count(), 0u);
  EXPECT_EQ(f.prompt(), std::vector<std::string>{"look"});
  // The dispatcher's own marks may go there too; the microphone once.
  std::size_t microphones = 0;
  for (const auto& r : f.fake.requests("reactions.add")) {
    if (r.body.find("\"name\":\"microphone\"") != std::string::npos) ++microphones;
  }
  EXPECT_EQ(microphones, 1u);
}

TEST(SlackFiles, AFailedTranscriptIsAFailedEchoEntry) {
  FilesLogCapture logs;
  FilesFixture f;
  f.handle(json::array{file("a.ogg", "audio/ogg", 10)});
  EXPECT_TRUE(logs.has("STT failed for voice attachment"));
  EXPECT_EQ(f.media->calls_of("echo").at(0).entries, std::vector<stt::EchoEntry>{stt::EchoEntry{}});
  EXPECT_EQ(f.prompt(), std::vector<std::string>{"look"});
}

// The real download code against the fake's file routes, reached the way the
// product reaches any outside host: https_proxy names the CONNECT proxy, which
// serves files.slack.com with a certificate of the test CA (trusted through
// SSL_CERT_FILE) and hands the stream to the fake; no_proxy keeps loopback
// direct. The https Slack host gets the bot token, the http route none.
TEST(SlackFiles, RealDownloadsThroughTheProxyGiveTheTokenOnlyToTheHttpsSlackHost) {
  VELMAR_REQUIRE_PEER(velmar::test::node_peers_available(), "node peers not installed");
  FilesLogCapture logs;
  FilesFixture f;
  f.fake.require_bearer("xoxb-BOT-SECRET");
  velmar::test::ConnectProxy::Route route;
  route.host = "files.slack.com";
  route.target_port = f.fake.port();
  velmar::test::ConnectProxy proxy({route});
  velmar::test::ScopedEnv https_proxy("https_proxy", proxy.url());
  velmar::test::ScopedEnv https_proxy_upper("HTTPS_PROXY", std::nullopt);
  velmar::test::ScopedEnv http_proxy("http_proxy", std::nullopt);
  velmar::test::ScopedEnv no_proxy("no_proxy", std::string("127.0.0.1,localhost"));
  velmar::test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  velmar::test::ScopedEnv ca("SSL_CERT_FILE", velmar::test::test_pki().ca_cert);
  // Built after the variables, as the product's client is built after start-up read them.
  auto client = std::make_unique<base::http::Client>(f.rt.executor());
  media::MediaContext context;
  context.client = client.get();
  f.services.media = media::make_media_ops(context);

  const std::string plain = "http://127.0.0.1:" + std::to_string(f.fake.port()) + "/pub/T1-F2/plain.txt";
  f.handle(json::array{file("secret.txt", "text/plain", 22, "https://files.slack.com/files-pri/T1-F1/secret.txt"),
                       file("plain.txt", "text/plain", 21, plain)});
  const auto blocks = f.prompt();
  ASSERT_EQ(blocks.size(), 3u) << ::testing::PrintToString(blocks);
  EXPECT_NE(blocks[0].find("contents of secret.txt"), std::string::npos) << blocks[0];
  EXPECT_NE(blocks[1].find("contents of plain.txt"), std::string::npos) << blocks[1];

  const auto downloads = f.fake.requests("files");
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].target, "/files-pri/T1-F1/secret.txt");
  EXPECT_EQ(downloads[0].header("Host"), "files.slack.com");
  EXPECT_EQ(downloads[0].header("Authorization"), "Bearer xoxb-BOT-SECRET");
  EXPECT_EQ(downloads[1].target, "/pub/T1-F2/plain.txt");
  EXPECT_EQ(downloads[1].header("Authorization"), "");
  EXPECT_EQ(proxy.connects(), std::vector<std::string>{"files.slack.com:443"});
  EXPECT_TRUE(logs.has("Slack file URL is not an https Slack host; downloading without the bot token"));
  EXPECT_TRUE(logs.has("host=127.0.0.1"));
  for (std::size_t i = 0; i < base::log::captured_count(); ++i) {
    EXPECT_EQ(logs.lines[i].find("xoxb-BOT-SECRET"), std::string::npos) << logs.lines[i];
  }
  // Nothing of the fixture holds the client past this point.
  f.services.media = f.media;
}

}  // namespace
}  // namespace velmar::core::slack
