// Speech-to-text against the Node fake (busboy reads the multipart body back),
// the request shape cross-checked with the openai client, downloads against a
// loopback server, and the echo through a recording adapter.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "base/tests/http/client_fixture.hpp"
#include "core/src/stt/stt.hpp"
#include "core/tests/chat/recording_adapter.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::stt {
namespace {

namespace th = velmar::test::http;
namespace json = boost::json;
using namespace std::chrono_literals;

class Logs {
 public:
  Logs() {
    base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar_core=debug,velmar=info")});
    base::log::set_capture(&lines_);
  }
  ~Logs() { base::log::set_capture(nullptr); }
  std::size_t count(std::initializer_list<std::string_view> parts) const {
    std::size_t n = 0;
    for (const auto& line : lines_) {
      bool all = true;
      for (auto p : parts) all = all && line.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  std::size_t size() const { return lines_.size(); }

 private:
  std::vector<std::string> lines_;
};

std::string str(const json::value& v) { return json::value_to<std::string>(v); }

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

TEST(SttText, UrlEchoAndRedaction) {
  EXPECT_EQ(transcription_url("https://api.example/openai/v1///"), "https://api.example/openai/v1/audio/transcriptions");
  EXPECT_EQ(transcription_url("http://127.0.0.1:9"), "http://127.0.0.1:9/audio/transcriptions");

  EXPECT_EQ(format_echo_message({}), std::nullopt);
  EXPECT_EQ(format_echo_message({{std::string("one\r\ntwo\nthree")}, {std::nullopt}}),
            "> 🎤 one  two three\n> 🎤 (transcription failed)");

  EXPECT_EQ(redact_error_body("bad key sk-123 (sk-123)", "sk-123"), "bad key [redacted] ([redacted])");
  const std::string long_body = std::string(2047, 'a') + "é" + "tail";
  const std::string shown = redact_error_body(long_body, "");
  EXPECT_EQ(shown, std::string(2047, 'a') + "…");  // cut before the split character
  EXPECT_EQ(redact_error_body("short", "k"), "short");

  const std::pair<const char*, bool> urls[] = {
      {"http://stt.example/v1", true},     {"HTTP://10.0.0.5:8000/v1", true}, {"https://stt.example/v1", false},
      {"http://localhost:8000/v1", false}, {"http://127.8.9.1/v1", false},    {"http://[::1]:9/v1", false},
      {"http://LOCALHOST/v1", false},      {"http://127.example/v1", true},
  };
  for (const auto& [u, warn] : urls) EXPECT_EQ(is_plain_http_off_loopback(u), warn) << u;
}

TEST(SttEcho, PostsOnceAndReactsOnFailure) {
  Logs logs;
  base::async::Runtime rt(2);
  chat::ChannelRef ch{"test", "C1"};
  chat::MessageRef msg{ch, "M1"};
  config::SttConfig cfg;
  cfg.echo_transcript = true;
  auto echo = [&](chat::testing::RecordingAdapter& a, config::SttConfig c, std::vector<EchoEntry> e) {
    rt.block_on(post_echo(a, ch, msg, std::move(c), std::move(e)));
  };
  {
    chat::testing::RecordingAdapter a;
    echo(a, cfg, {{std::string("hi")}, {std::nullopt}, {std::nullopt}});
    EXPECT_EQ(a.calls(), (std::vector<chat::testing::Call>{{"send", "C1", "> 🎤 hi\n> 🎤 (transcription failed)\n> 🎤 (transcription failed)"},
                                                           {"add", "M1", "⚠️"}}));
  }
  {
    chat::testing::RecordingAdapter a;
    a.fail_sends = 1;
    a.fail_reactions = 1;
    echo(a, cfg, {{std::nullopt}});
    EXPECT_EQ(a.calls_of("add").size(), 1u);  // attempted after the failed send
    EXPECT_EQ(logs.count({"failed to send STT echo message", "platform=test"}), 1u) << logs.all();
    EXPECT_EQ(logs.count({"failed to add STT failure reaction", "platform=test"}), 1u);
  }
  {
    chat::testing::RecordingAdapter a;
    config::SttConfig off = cfg;
    off.echo_transcript = false;
    echo(a, off, {{std::nullopt}});
    echo(a, cfg, {});
    EXPECT_TRUE(a.calls().empty());
  }
}

// The Node fake of the service, one per test suite.
class SttFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velmar::test::node_peers_available()) return;
    dir_ = new velmar::test::TempDir();
    const auto port_file = (*dir_ / "port").string();
    const std::string cmd =
        "cd '" + velmar::test::peers_dir() + "' && exec node stt/fake_stt.mjs '" + port_file + "' >/dev/null";
    pipe_ = popen(cmd.c_str(), "w");
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      if (std::FILE* f = std::fopen(port_file.c_str(), "r")) {
        if (std::fscanf(f, "{\"port\":%d", &port_) != 1) port_ = 0;
        std::fclose(f);
      }
    }
  }
  static void TearDownTestSuite() {
    if (pipe_) pclose(pipe_);
    pipe_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (port_ == 0) {
      if (under_ci()) FAIL() << "the speech-to-text fake (node test/peers/stt) is not available";
      GTEST_SKIP() << "node peers not available";
    }
    cfg_.enabled = true;
    cfg_.api_key = base::log::Secret("sk-test-key-123");
    cfg_.model = "whisper-test";
    cfg_.base_url = base() + "/openai/v1/";
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void script(const std::string& mode) { get("/__script/" + mode); }
  json::array requests() { return json::parse(get("/__requests")).as_array(); }
  std::string get(const std::string& path) {
    return rt_.block_on([&]() -> boost::asio::awaitable<std::string> {
      base::http::Request req;
      req.url = base() + path;
      auto r = co_await client_.fetch(std::move(req));
      co_return r.body;
    }());
  }
  std::optional<std::string> transcribe_now(std::string audio, std::string name, std::string mime,
                                            std::chrono::milliseconds limit = 30000ms) {
    return rt_.block_on(transcribe(client_, cfg_, std::move(audio), std::move(name), std::move(mime), limit));
  }

  base::async::Runtime rt_{2};
  base::http::Client client_{rt_.executor(), base::http::Client::Options{.user_agent = "", .default_accept = false}};
  config::SttConfig cfg_;
  Logs logs_;
  static inline velmar::test::TempDir* dir_ = nullptr;
  static inline std::FILE* pipe_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(SttFake, RequestShapeAndTranscript) {
  script("ok");
  const std::string audio("OggS\0\x01\x02audio", 12);
  EXPECT_EQ(transcribe_now(audio, "voice \"1\"\r\n.ogg", "audio/ogg; codecs=opus"), "hello world");
  EXPECT_EQ(logs_.count({"STT transcription complete", "chars=11"}), 1u) << logs_.all();
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0].as_object();
  EXPECT_EQ(r.at("path").as_string(), "/openai/v1/audio/transcriptions");
  EXPECT_EQ(r.at("headers").at("authorization").as_string(), "Bearer sk-test-key-123");
  EXPECT_FALSE(r.at("headers").as_object().contains("user-agent"));
  const auto& parts = r.at("parts").as_array();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].at("name").as_string(), "file");
  // CR, LF and '"' are percent-escaped in the part's file name.
  EXPECT_EQ(parts[0].at("filename").as_string(), "voice %221%22%0D%0A.ogg");
  EXPECT_EQ(parts[0].at("content_type").as_string(), "audio/ogg");
  EXPECT_EQ(base::crypto::base64_decode(str(parts[0].at("bytes"))).size(), audio.size());
  EXPECT_EQ(parts[1].at("name").as_string(), "model");
  EXPECT_EQ(base::crypto::base64_decode(str(parts[1].at("bytes"))).size(), 12u);
  EXPECT_EQ(parts[2].at("name").as_string(), "response_format");
  // The key never reaches a log line.
  EXPECT_EQ(logs_.all().find("sk-test-key-123"), std::string::npos);
}

TEST_F(SttFake, SameShapeAsTheOpenAiClient) {
  script("ok");
  const std::size_t before = requests().size();
  EXPECT_EQ(transcribe_now("RIFFfakeaudio", "memo.wav", "audio/wav"), "hello world");
  const std::string cmd = "cd '" + velmar::test::peers_dir() + "' && node stt/openai_request.mjs '" + base() +
                          "/openai/v1' memo.wav audio/wav whisper-test >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), before + 2);
  auto shape = [](const json::value& r) {
    std::vector<std::string> out{str(r.at("path"))};
    for (const auto& p : r.at("parts").as_array()) {
      out.push_back(str(p.at("name")) + "|" +
                    (p.at("filename").is_null() ? std::string("-") : str(p.at("filename"))) + "|" +
                    (p.at("name").as_string() == "file" ? str(p.at("content_type")) : std::string("")) + "|" +
                    str(p.at("bytes")));
    }
    return out;
  };
  EXPECT_EQ(shape(reqs[before]), shape(reqs[before + 1]));
}

TEST_F(SttFake, AnswersThatGiveNoTranscript) {
  struct Case {
    const char* mode;
    std::string log;  // "" : no log line at all
  };
  const Case cases[] = {
      {"blank", ""},
      {"missing", ""},
      {"notjson", "STT response parse failed"},
      {"huge", "response body exceeds 1048576 bytes"},
      {"500", "upstream exploded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    script(c.mode);
    const std::size_t lines = logs_.size();
    EXPECT_EQ(transcribe_now("a", "a.ogg", "audio/ogg"), std::nullopt);
    if (c.log.empty()) {
      EXPECT_EQ(logs_.size(), lines) << logs_.all();
    } else {
      EXPECT_EQ(logs_.count({c.log}), 1u) << logs_.all();
    }
  }
  // A 401 whose body echoes the key: redacted and cut.
  script("401");
  EXPECT_EQ(transcribe_now("a", "a.ogg", "audio/ogg"), std::nullopt);
  EXPECT_EQ(logs_.count({"STT API error", "401 Unauthorized", "[redacted]", "…"}), 1u) << logs_.all();
  EXPECT_EQ(logs_.all().find("sk-test-key-123"), std::string::npos);

  // A MIME type that does not parse: no request, no line.
  const std::size_t before = requests().size();
  const std::size_t lines = logs_.size();
  EXPECT_EQ(transcribe_now("a", "a.ogg", ""), std::nullopt);
  EXPECT_EQ(transcribe_now("a", "a.ogg", "audio"), std::nullopt);
  EXPECT_EQ(requests().size(), before);
  EXPECT_EQ(logs_.size(), lines);

  script("hang");
  EXPECT_EQ(transcribe_now("a", "a.ogg", "audio/ogg", 300ms), std::nullopt);
  EXPECT_EQ(logs_.count({"STT request failed"}), 1u) << logs_.all();
}

TEST_F(SttFake, DownloadsAreBoundedThenTranscribed) {
  th::FakeServer files([](const th::Req& req, th::Conn& c) -> boost::asio::awaitable<void> {
    const std::string target(req.target());
    const std::string t = target.substr(0, target.find('?'));
    std::string out;
    if (t == "/voice") out = th::response(200, "OggSvoice", {{"Content-Type", "audio/ogg"}});
    if (t == "/big") out = th::response(200, std::string(26'214'401, 'a'));
    if (t == "/404") out = th::response(404, "no");
    co_await c.write(out);
  });
  script("text:" + std::string("%20transcribed%20"));
  auto dl = [&](std::string url, std::uint64_t size) {
    return rt_.block_on(download_and_transcribe(client_, std::move(url), "v.ogg", "audio/ogg", size, std::nullopt,
                                                cfg_, 30000ms));
  };
  EXPECT_EQ(dl(files.url("/voice?token=s3cr3t"), 26'214'400), "transcribed");
  const int before = files.requests();
  EXPECT_EQ(dl(files.url("/voice"), 26'214'401), std::nullopt);
  EXPECT_EQ(files.requests(), before);
  EXPECT_EQ(logs_.count({"audio exceeds 25MB limit", "size=26214401"}), 1u);
  EXPECT_EQ(dl(files.url("/big"), 10), std::nullopt);
  EXPECT_EQ(logs_.count({"downloaded audio exceeds 25MB limit", "size=26214401"}), 1u);
  EXPECT_EQ(dl(files.url("/404"), 10), std::nullopt);
  EXPECT_EQ(logs_.count({"audio download failed", "404 Not Found"}), 1u);
  EXPECT_EQ(dl("http://127.0.0.1:1/x", 10), std::nullopt);
  EXPECT_EQ(logs_.count({"audio download request failed"}), 1u);
  EXPECT_EQ(logs_.all().find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace velmar::core::stt
