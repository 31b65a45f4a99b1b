#include "gateway/src/adapters/feishu/process.hpp"

#include <gtest/gtest.h>

#include <vips/vips.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/crypto/encoding.hpp"
#include "core/src/media/image.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/tests/adapters/feishu/feishu_fixture.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

using namespace std::chrono_literals;

std::string make_png(int w, int h, int bands = 3) {
  core::media::image::init_vips();
  VipsImage* img = nullptr;
  EXPECT_EQ(vips_black(&img, w, h, "bands", bands, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_pngsave_buffer(img, &buf, &len, nullptr), 0) << vips_error_buffer();
  g_object_unref(img);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

std::pair<int, int> jpeg_size(const std::string& bytes) {
  VipsImage* im = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!im) return {0, 0};
  const char* loader = nullptr;
  vips_image_get_string(im, VIPS_META_LOADER, &loader);
  EXPECT_EQ(std::string_view(loader ? loader : ""), "jpegload_buffer");
  std::pair<int, int> out{vips_image_get_width(im), vips_image_get_height(im)};
  EXPECT_EQ(vips_image_get_bands(im), 3) << "the alpha channel survived";
  g_object_unref(im);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A resource answer of the fake.
boost::json::object bytes_answer(const std::string& bytes, boost::json::value cl = "exact", boost::json::value ct = "image/png") {
  return {{"status", 200}, {"base64", base::crypto::base64_encode(bytes)}, {"cl", cl}, {"ct", ct}};
}
boost::json::object size_answer(std::uint64_t size, boost::json::value cl = "exact") {
  return {{"status", 200}, {"size", size}, {"cl", cl}};
}

class FeishuDownloads : public FeishuFixture {
 protected:
  void serve(boost::json::object answer) { fake().script(boost::json::object{{"resource", boost::json::array{answer}}}); }

  schema::Attachment run(const MediaRef& ref) {
    auto a = adapter();
    return rt.block_on([&]() -> boost::asio::awaitable<schema::Attachment> {
      Secret token("t-x");
      const std::string base = a->api_base();
      const std::string dir = inbound.path().string();
      if (auto* i = std::get_if<ImageRef>(&ref)) co_return co_await download_feishu_image(*a, token, base, dir, *i);
      if (auto* f = std::get_if<FileRef>(&ref)) co_return co_await download_feishu_file(*a, token, base, dir, *f);
      co_return co_await download_feishu_audio(*a, token, base, dir, std::get<AudioRef>(ref));
    }());
  }

  velmar::test::TempDir inbound;
};

TEST_F(FeishuDownloads, TheRequestPathEncodesItsSegments) {
  serve(size_answer(3));
  const auto a = run(FileRef{"om_1/../x", "file key/?#", "a.txt"});
  EXPECT_FALSE(a.status) << *a.status;
  const auto reqs = test_fakes::requests_to(fake().requests(), "GET", "/open-apis/im/v1/messages/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("target").as_string(), "/open-apis/im/v1/messages/om_1%2F..%2Fx/resources/file%20key%2F%3F%23?type=file");
  EXPECT_EQ(reqs[0].at("headers").at("authorization").as_string(), "Bearer t-x");
  serve(size_answer(3));
  run(ImageRef{"om_2", "img_k"});
  EXPECT_EQ(test_fakes::requests_to(fake().requests(), "GET", "/open-apis/im/v1/messages/om_2/resources/img_k?type=image").size(),
            1u);
}

TEST_F(FeishuDownloads, OutcomesOfEachKind) {
  struct Case {
    const char* fault;
    MediaRef ref;
    std::optional<boost::json::object> answer;  // nullopt: no request expected
    std::string type, filename, mime;
    std::uint64_t size;
    std::optional<std::string> status;  // nullopt: stored
    std::string log;
  };
  const auto kb512 = kFileLimit;
  const std::vector<Case> cases = {
      {"a text file not stored", FileRef{"om", "fk", "notes.TXT"}, size_answer(10), "text_file", "notes.TXT", "text/plain", 10,
       std::nullopt, ""},
      {"an env file refused", FileRef{"om", "fk", "prod.env"}, size_answer(4), "text_file", "prod.env", "text/plain", 4,
       std::nullopt, ""},
      {"a binary file requested", FileRef{"om", "fk", "a.tar.gz"}, std::nullopt, "text_file", "a.tar.gz",
       "application/octet-stream", 0, "unsupported format: gz", "skipping non-text file attachment"},
      {"a name without period judged by its extension", FileRef{"om", "fk", "Makefile"}, std::nullopt, "text_file",
       "Makefile", "application/octet-stream", 0, "unsupported format: makefile", ""},
      {"exactly 512 KiB refused", FileRef{"om", "fk", "a.md"}, size_answer(kb512), "text_file", "a.md", "text/plain", kb512,
       std::nullopt, ""},
      {"one byte over 512 KiB stored", FileRef{"om", "fk", "a.md"}, size_answer(kb512 + 1, "absent"), "text_file", "a.md",
       "application/octet-stream", kb512 + 1, "size exceeded: 512.0 KB exceeds 512.0 KB", "feishu file exceeds 512KB limit"},
      {"an announced oversize read", FileRef{"om", "fk", "a.md"}, size_answer(kb512 + 1), "text_file", "a.md",
       "application/octet-stream", kb512 + 1, "size exceeded: 512.0 KB exceeds 512.0 KB",
       "feishu file Content-Length exceeds 512KB limit, skipping download"},
      {"a lying small Content-Length trusted for the size", FileRef{"om", "fk", "a.md"},
       size_answer(kb512 + 10, static_cast<std::int64_t>(kb512 + 20)), "text_file", "a.md", "application/octet-stream",
       kb512 + 20, "size exceeded: 512.0 KB exceeds 512.0 KB", "feishu file Content-Length exceeds 512KB limit"},
      {"a cut body stored", FileRef{"om", "fk", "a.md"}, size_answer(100, "over"), "text_file", "a.md",
       "application/octet-stream", 0, "download failed: body read error", "feishu file body read failed"},
      {"a 404 stored", ImageRef{"om", "ik"}, boost::json::object{{"status", 404}, {"size", 2}}, "image", "ik.jpg",
       "application/octet-stream", 0, "download failed: HTTP 404", "feishu image download failed"},
      {"an image over 10 MiB read", ImageRef{"om", "ik"}, size_answer(kImageLimit + 1), "image", "ik.jpg",
       "application/octet-stream", kImageLimit + 1, "size exceeded: 10.0 MB exceeds 10.0 MB",
       "feishu image Content-Length exceeds 10MB limit, skipping download"},
      {"an unannounced oversize image stored", ImageRef{"om", "ik"}, size_answer(kImageLimit + 1, "absent"), "image",
       "ik.jpg", "application/octet-stream", kImageLimit + 1, "size exceeded: 10.0 MB exceeds 10.0 MB",
       "feishu image exceeds 10MB limit"},
      {"bytes that are no image stored", ImageRef{"om", "ik"}, size_answer(50), "image", "ik.jpg", "application/octet-stream",
       50, "processing failed: image encoding error", "feishu image resize failed"},
      {"audio without Content-Type not ogg", AudioRef{"om", "ak"}, bytes_answer("OggS....", "exact", nullptr), "audio",
       "ak.ogg", "audio/ogg", 8, std::nullopt, "feishu audio downloaded"},
      {"the audio Content-Type ignored", AudioRef{"om", "ak"}, bytes_answer("ID3.", "exact", "audio/mpeg"), "audio", "ak.ogg",
       "audio/mpeg", 4, std::nullopt, ""},
      {"audio past the store limit stored", AudioRef{"om", "ak"}, size_answer(21'000'000), "audio", "ak.ogg", "audio/ogg",
       21'000'000, "processing failed: storage error", "feishu audio store failed"},
      {"audio over 25 MiB read", AudioRef{"om", "ak"}, size_answer(kAudioLimit + 1), "audio", "ak.ogg", "audio/ogg",
       kAudioLimit + 1, "size exceeded: 25.0 MB exceeds 25.0 MB", "feishu audio exceeds 25MB limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    fake().reset();
    if (c.answer) serve(*c.answer);
    const auto a = run(c.ref);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.filename, c.filename);
    EXPECT_EQ(a.mime_type, c.mime);
    EXPECT_EQ(a.size, c.size);
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(a.data.empty());
    if (c.status) {
      EXPECT_FALSE(a.path);
    } else {
      ASSERT_TRUE(a.path);
      EXPECT_EQ(std::filesystem::file_size(*a.path), c.size);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.has(c.log)) << logs.all();
    }
    EXPECT_EQ(test_fakes::requests_to(fake().requests(), "GET", "/open-apis/im/v1/").size(), c.answer ? 1u : 0u);
  }
}

TEST_F(FeishuDownloads, ImagesAreShrunkAndGifsPassUnchanged) {
  serve(bytes_answer(make_png(3000, 1500)));
  auto big = run(ImageRef{"om", "wide"});
  ASSERT_TRUE(big.path) << big.status.value_or("");
  EXPECT_EQ(big.mime_type, "image/jpeg");
  EXPECT_EQ(big.filename, "wide.jpg");
  EXPECT_EQ(jpeg_size(read_file(*big.path)), (std::pair<int, int>{1200, 600}));

  serve(bytes_answer(make_png(200, 100, 4)));
  auto alpha = run(ImageRef{"om", "alpha"});
  ASSERT_TRUE(alpha.path);
  EXPECT_EQ(jpeg_size(read_file(*alpha.path)), (std::pair<int, int>{200, 100}));

  std::string gif = "GIF89a";
  gif += std::string(6'000'000, '\x01');  // over the shared routine's 5 MiB pass-through
  serve(bytes_answer(gif, "exact", "image/gif"));
  auto g = run(ImageRef{"om", "anim"});
  ASSERT_TRUE(g.path) << g.status.value_or("");
  EXPECT_EQ(g.mime_type, "image/gif");
  EXPECT_EQ(g.filename, "anim.gif");
  EXPECT_EQ(read_file(*g.path), gif) << "a GIF is passed byte for byte";
}

TEST_F(FeishuDownloads, ANetworkFailureIsARejectedAttachment) {
  auto o = options();
  o.api_base = "http://127.0.0.1:1";
  auto a = std::make_shared<FeishuAdapter>(test_config(), rt.executor(), o);
  LogLines logs;
  const auto att = rt.block_on(download_feishu_audio(*a, Secret("t"), "http://127.0.0.1:1", inbound.path().string(),
                                                     AudioRef{"om", "ak"}));
  EXPECT_EQ(att.status, "download failed: network error");
  EXPECT_EQ(att.mime_type, "audio/ogg");
  EXPECT_TRUE(logs.has("feishu audio download failed"));
}

// The whole processing: the state's broadcast, the adapter at the fake.
class FeishuProcess : public FeishuFixture {
 protected:
  std::shared_ptr<FeishuAdapter> make(FeishuConfig cfg = test_config()) {
    auto a = adapter(std::move(cfg));
    rt.block_on([&]() -> boost::asio::awaitable<void> {
      auto g = co_await a->bot_identity().lock.write();
      a->bot_identity().open_id = "ou_bot";
    }());
    return a;
  }
  void process(std::shared_ptr<FeishuAdapter> a, const std::string& doc, IntakePath path = IntakePath::Webhook) {
    ProcessInputs in{a, tap.channel, inbound.path().string(), path};
    rt.block_on(process_message_event(std::move(in), read_envelope(doc)));
  }
  static std::string doc(std::string type, std::string content, std::string message_id = "om_1",
                         std::string sender = "ou_user", std::string chat_type = "p2p") {
    boost::json::object m{{"message_id", message_id}, {"chat_id", "oc_1"}, {"chat_type", chat_type},
                          {"message_type", type}, {"content", content}};
    boost::json::object e{{"header", {{"event_id", "ev_" + message_id}}},
                          {"event", {{"sender", {{"sender_id", {{"open_id", sender}}}, {"sender_type", "user"}}}, {"message", m}}}};
    return boost::json::serialize(e);
  }
  test_fakes::EventTap tap;
  velmar::test::TempDir inbound;
};

TEST_F(FeishuProcess, ATextMessageIsPublishedWithTheSendersName) {
  LogLines logs;
  auto a = make();
  process(a, doc("text", R"({"text":"hello"})"));
  const auto ev = tap.next(rt);
  ASSERT_TRUE(ev.is_object());
  EXPECT_EQ(ev.at("platform").as_string(), "feishu");
  EXPECT_EQ(ev.at("sender").at("id").as_string(), "ou_user");
  EXPECT_EQ(ev.at("sender").at("name").as_string(), "Alice");
  EXPECT_EQ(ev.at("sender").at("display_name").as_string(), "Alice");
  EXPECT_EQ(ev.at("content").at("text").as_string(), "hello");
  EXPECT_TRUE(logs.has("feishu webhook → gateway channel=oc_1 sender=ou_user")) << logs.all();
  const auto contact = test_fakes::requests_to(fake().requests(), "GET", "/open-apis/contact/v3/users/");
  ASSERT_EQ(contact.size(), 1u);
  EXPECT_EQ(contact[0].at("target").as_string(), "/open-apis/contact/v3/users/ou_user?user_id_type=open_id");

  process(a, doc("text", R"({"text":"again"})", "om_2"));
  ASSERT_TRUE(tap.next(rt).is_object());
  EXPECT_EQ(test_fakes::requests_to(fake().requests(), "GET", "/open-apis/contact/v3/users/").size(), 1u)
      << "the cached name was looked up again";

  process(a, doc("text", R"({"text":"hello"})"));
  EXPECT_TRUE(tap.next(rt).is_null()) << "a repeated message id was published";
}

TEST_F(FeishuProcess, NameLookupFallbacks) {
  struct Case {
    const char* fault;
    const char* mode;
    std::string name;
    bool cached;
  };
  const std::vector<Case> cases = {
      {"an error status with a name ignored", "errname", "Forbidden Fran", true},
      {"a missing name not falling back", "noname", "ou_user", false},
      {"a non-JSON answer not falling back", "notjson", "ou_user", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    fake().reset();
    fake().script(boost::json::object{{"contact", boost::json::array{c.mode}}});
    auto a = make();
    EXPECT_EQ(rt.block_on(resolve_user_name(*a, "ou_user")), c.name);
    EXPECT_EQ(a->user_names().entries.count("ou_user"), c.cached ? 1u : 0u);
  }
  auto a = make();
  for (std::size_t i = 0; i < UserNames::kMax; ++i) a->user_names().entries.emplace("ou_" + std::to_string(i), "n");
  EXPECT_EQ(rt.block_on(resolve_user_name(*a, "ou_new")), "Alice");
  EXPECT_EQ(a->user_names().entries.size(), UserNames::kMax) << "a full cache grew";
}

TEST_F(FeishuProcess, ATokenFailureRejectsEveryReference) {
  LogLines logs;
  fake().script(boost::json::object{{"token", boost::json::array{"notjson", "notjson", "notjson"}}});
  auto a = make();
  process(a, doc("image", R"({"image_key":"ik"})"));
  const auto ev = tap.next(rt);
  ASSERT_TRUE(ev.is_object()) << "an image-only message was dropped";
  const auto& atts = ev.at("content").at("attachments").as_array();
  ASSERT_EQ(atts.size(), 1u);
  EXPECT_EQ(atts[0].at("status").as_string(), "download failed: token error");
  EXPECT_EQ(atts[0].at("filename").as_string(), "ik.jpg");
  EXPECT_TRUE(logs.has("feishu media skipped: tenant access token unavailable")) << logs.all();
  EXPECT_TRUE(logs.has("count=1"));

  process(a, doc("file", R"({"file_key":"fk","file_name":"x.exe"})", "om_2"));
  const auto f = tap.next(rt);
  ASSERT_TRUE(f.is_object());
  EXPECT_EQ(f.at("content").at("attachments").at(0).at("status").as_string(), "unsupported format: exe");
}

TEST_F(FeishuProcess, AtMostTwentyReferencesPerMessage) {
  LogLines logs;
  boost::json::array para;
  for (int i = 0; i < 23; ++i) para.push_back(boost::json::object{{"tag", "img"}, {"image_key", "k" + std::to_string(i)}});
  const auto content = boost::json::serialize(boost::json::object{{"content", boost::json::array{para}}});
  auto a = make();
  process(a, doc("post", content));
  const auto ev = tap.next(rt);
  ASSERT_TRUE(ev.is_object());
  const auto& atts = ev.at("content").at("attachments").as_array();
  ASSERT_EQ(atts.size(), 20u);
  EXPECT_EQ(atts[19].at("filename").as_string(), "k19.jpg");
  EXPECT_EQ(test_fakes::requests_to(fake().requests(), "GET", "/open-apis/im/v1/messages/").size(), 20u);
  EXPECT_TRUE(logs.has("feishu media reference cap reached, skipping the rest")) << logs.all();
  EXPECT_TRUE(logs.has("skipped=3"));
}

TEST_F(FeishuProcess, TheBotTurnLimitRunsOnBothPaths) {
  LogLines logs;
  auto cfg = test_config();
  cfg.trusted_bot_ids = {"ou_otherbot"};
  cfg.allow_bots = AllowBots::All;
  cfg.max_bot_turns = 2;
  auto a = make(cfg);
  for (int i = 0; i < 3; ++i) process(a, doc("text", R"({"text":"hi"})", "om_b" + std::to_string(i), "ou_otherbot"));
  EXPECT_TRUE(tap.next(rt).is_object());
  EXPECT_TRUE(tap.next(rt).is_object());
  EXPECT_TRUE(tap.next(rt).is_null()) << "the third bot message in a row was published";
  EXPECT_TRUE(logs.has("feishu: bot turn limit reached, dropping message channel=oc_1 count=3 max=2")) << logs.all();
  process(a, doc("text", R"({"text":"human"})", "om_h"), IntakePath::WebSocket);
  EXPECT_TRUE(tap.next(rt).is_object());
  EXPECT_TRUE(logs.has("feishu → gateway channel=oc_1 thread_id= sender=ou_user")) << logs.all();
  process(a, doc("text", R"({"text":"bot again"})", "om_b9", "ou_otherbot"), IntakePath::WebSocket);
  EXPECT_TRUE(tap.next(rt).is_object()) << "a human's message did not reset the count";
}

TEST_F(FeishuProcess, APostWithTwoImagesKeepsTheirOrder) {
  const std::string png = make_png(10, 10);
  fake().script(boost::json::object{{"resource", boost::json::array{bytes_answer(png), bytes_answer("not an image")}}});
  auto a = make();
  process(a, doc("post", R"({"content":[[{"tag":"text","text":"see"},{"tag":"img","image_key":"a"}],[{"tag":"img","image_key":"b"}]]})"));
  const auto ev = tap.next(rt);
  ASSERT_TRUE(ev.is_object());
  EXPECT_EQ(ev.at("content").at("text").as_string(), "see");
  const auto& atts = ev.at("content").at("attachments").as_array();
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[0].at("filename").as_string(), "a.jpg");
  EXPECT_FALSE(atts[0].as_object().contains("status"));
  EXPECT_EQ(atts[1].at("filename").as_string(), "b.jpg");
  EXPECT_EQ(atts[1].at("status").as_string(), "processing failed: image encoding error");
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu
