// The WeCom callback routes: the URL verification, the POST's checks in
// their order, the repeat filter, the image and file downloads, and the
// event they publish.
#include <vips/vips.h>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/http/server.hpp"
#include "base/text/uri.hpp"
#include "core/src/media/image.hpp"
#include "gateway/src/adapters/wecom/crypto.hpp"
#include "gateway/src/adapters/wecom/files.hpp"
#include "gateway/src/adapters/wecom/webhook.hpp"
#include "gateway/tests/adapters/wecom/wecom_support.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/tls.hpp"

namespace velmar::gateway::adapters::wecom {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace http = base::http;

// Returns an all-black RGB image as PNG bytes. The buffer comes from GLib's allocator, so it is
// copied into a string before g_free releases it. The checks are EXPECT rather than ASSERT because
// a fatal assertion needs a function that returns void.
std::string make_png(int w, int h) {
  core::media::image::init_vips();
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_pngsave_buffer(black, &buf, &len, "compression", 1, nullptr), 0);
  g_object_unref(black);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Pastes its arguments in as they stand, so a caller escapes markup itself, as the test with "hi
// &amp;amp; bye" does. An empty id leaves out the whole MsgId element instead of writing an empty
// one.
std::string message_xml(const std::string& type, const std::string& id, const std::string& extra) {
  return "<xml><ToUserName><![CDATA[" + std::string(kCorp) + "]]></ToUserName><FromUserName>user7</FromUserName>"
         "<MsgType>" + type + "</MsgType>" + extra + (id.empty() ? "" : "<MsgId>" + id + "</MsgId>") + "</xml>";
}

// Calls the two handlers directly, with no HTTP server in front of them. Requests are built by
// hand, the handler's coroutine runs to its end on rt_, and what it published is read back from
// rx_.
class WebhookTest : public ::testing::Test {
 protected:
  WebhookTest() {
    WecomOptions o;
    o.api_base = fake_.base();
    // The adapter reads the manual clock, so message ages and the repeat window move only when a
    // test advances it.
    o.clock = &clock_;
    // The image test serves HTTPS with a certificate of the test PKI, which the client can verify
    // only if it is given this CA.
    o.ca_file = test::test_pki().ca_cert;
    auto s = std::make_shared<lib::AppState>();
    s->wecom = WecomAdapter::create(test_config(), rt_.executor(), o);
    // The same channel that rx_ listens to. rx_ subscribes while the members are initialised,
    // before any request is sent, so no event is missed.
    s->event_tx = events_;
    s->shutting_down = std::make_shared<std::atomic<bool>>(false);
    state_ = s;
    ctx_ = std::make_shared<WecomRouteContext>();
    ctx_->state = state_;
    ctx_->inbound_dir = dir_.path().string();
  }
  // Taken from the manual clock, so a message posted with the default timestamp has an age of
  // zero.
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now_system().time_since_epoch()).count();
  }
  // A signed POST of `message` (encrypted for `corp`) at `ts`.
  http::ServerResponse post(const std::string& message, std::optional<std::int64_t> ts = {},
                            std::string to = kCorp, std::string corp = kCorp, bool good_signature = true) {
    // The receiver sealed in the ciphertext is `corp`, while `to` goes into the plain envelope
    // below. A test can therefore make either one wrong and keep the other right.
    const std::string encrypted = encrypt(message, corp);
    const std::string t = std::to_string(ts.value_or(now()));
    std::string sig = compute_signature(kToken, t, "n1", encrypted);
    // Replaces the first character by one that is sure to differ: 'a' becomes 'b', anything else
    // becomes 'a'. The length stays the same, so only the comparison of contents can refuse it.
    if (!good_signature) sig[0] = sig[0] == 'a' ? 'b' : 'a';
    std::string body = "<xml>" + (to.empty() ? std::string() : "<ToUserName><![CDATA[" + to + "]]></ToUserName>") +
                       "<Encrypt><![CDATA[" + encrypted + "]]></Encrypt></xml>";
    // The nonce must be the "n1" that was signed above, and the timestamp the same string.
    return send_post("/webhook/wecom?msg_signature=" + sig + "&timestamp=" + t + "&nonce=n1", std::move(body));
  }
  // Sends target and body as given, which lets a test post envelopes that post() would never
  // build.
  http::ServerResponse send_post(std::string target, std::string body) {
    http::ServerRequest req;
    req.method = "POST";
    req.target = std::move(target);
    req.body = std::move(body);
    return rt_.block_on(webhook(ctx_, std::move(req)));
  }
  http::ServerResponse get(std::string target) {
    http::ServerRequest req;
    req.method = "GET";
    req.target = std::move(target);
    return rt_.block_on(verify(ctx_, std::move(req)));
  }
  // Takes out all that is waiting and does not block. Each call therefore returns only the events
  // since the call before, and an empty result means nothing was published.
  std::vector<boost::json::value> events() {
    std::vector<boost::json::value> out;
    while (auto r = rx_.try_receive()) {
      if (auto* t = std::get_if<std::string>(&*r)) out.push_back(boost::json::parse(*t));
    }
    return out;
  }

  // The adapter in state_ holds a pointer to clock_ and the executor of rt_. Both are declared
  // before state_, so they are destroyed after it.
  base::time::ManualClock clock_;
  base::async::Runtime rt_{2};
  FakeWecom fake_;
  test::TempDir dir_;
  std::shared_ptr<base::async::BroadcastChannel<std::string>> events_ =
      std::make_shared<base::async::BroadcastChannel<std::string>>(64);
  // Needs events_ to be constructed already, so the two declarations must stay in this order.
  base::async::BroadcastReceiver<std::string> rx_ = events_->subscribe();
  std::shared_ptr<lib::AppState> state_;
  std::shared_ptr<WecomRouteContext> ctx_;
};

TEST_F(WebhookTest, TheUrlVerificationAnswersTheHiddenText) {
  const std::string echostr = encrypt("1234567890123456789");
  const std::string sig = compute_signature(kToken, "1700000000", "nonce", echostr);
  // "+" in a query value is a space: the nonce "a b" is written "a+b".
  const std::string sig_space = compute_signature(kToken, "1700000000", "a b", echostr);
  // Base64 may hold "+", "/" and "=". Without the encoding a "+" in the ciphertext would arrive as
  // a space and the signature would no longer match.
  auto r = get("/webhook/wecom?msg_signature=" + sig + "&timestamp=1700000000&nonce=nonce&echostr=" +
               base::text::uri_encode(echostr, false));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "1234567890123456789");
  r = get("/webhook/wecom?msg_signature=" + sig_space + "&timestamp=1700000000&nonce=a+b&echostr=" +
          base::text::uri_encode(echostr, false));
  EXPECT_EQ(r.status, 200) << "a plus in the query not read as a space";
  // The signature was made for 1700000000 and is sent with 1700000001, which shows that the
  // timestamp is covered by it. A refusal has an empty body, so nothing of the plaintext gets out.
  r = get("/webhook/wecom?msg_signature=" + sig + "&timestamp=1700000001&nonce=nonce&echostr=" +
          base::text::uri_encode(echostr, false));
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(r.body.empty());
  // This request is correctly signed with the right token and key. Only the receiver inside the
  // decrypted text differs, so it is that check which answers 403.
  const std::string other = encrypt("x", "other-corp");
  r = get("/webhook/wecom?msg_signature=" + compute_signature(kToken, "1", "n", other) + "&timestamp=1&nonce=n&echostr=" +
          base::text::uri_encode(other, false));
  EXPECT_EQ(r.status, 403) << "another corporation's echostr answered";
  // ctx_ shares this state object, so the handler sees the adapter gone. The request has no query
  // either, and 503 shows that the missing adapter is noticed first.
  state_->wecom.reset();
  EXPECT_EQ(get("/webhook/wecom").status, 503);
}

// The cases run one after another on one fixture and so share one repeat filter. Each message that
// may pass the checks has its own id, m2 to m5; otherwise a missing event could be the filter's
// doing.
TEST_F(WebhookTest, ThePostChecksComeInOrder) {
  const std::string text = message_xml("text", "m1", "<Content>hello</Content>");
  struct Case {
    // A function and not a ready response, so that each request is sent only when its turn comes
    // and its events are counted alone.
    std::function<http::ServerResponse()> send;
    int status;
    bool event;
    const char* fault;
  };
  // The age limit is inclusive: 300 s passes and 301 s fails, in the past as in the future. With
  // the smallest int64 the plain difference now - ts would be now + 2^63, beyond the type's range.
  // The envelope without Encrypt also has the timestamp "x", and its 400 instead of 403 shows
  // which check speaks first. Messages that pass the signature but cannot be used get 200 and no
  // event.
  const std::vector<Case> cases = {
      {[&] { return post(text, now() - 301); }, 403, false, "a timestamp 301 s old accepted"},
      {[&] { return post(text, now() + 301); }, 403, false, "a timestamp 301 s ahead accepted"},
      {[&] { return post(message_xml("text", "m2", "<Content>a</Content>"), now() - 300); }, 200, true,
       "a timestamp exactly 300 s old refused"},
      {[&] { return post(text, std::numeric_limits<std::int64_t>::min()); }, 403, false,
       "an extreme timestamp overflowed the age"},
      {[&] { return post(text, {}, ""); }, 403, false, "an envelope without ToUserName accepted"},
      {[&] { return post(text, {}, kCorp, kCorp, false); }, 403, false, "a wrong signature accepted"},
      {[&] { return post(message_xml("text", "m3", "<Content>x</Content>"), {}, kCorp, "other-corp"); }, 200, false,
       "another corporation's ciphertext published"},
      {[&] { return send_post("/webhook/wecom?timestamp=x", "<xml><Encrypt></Encrypt></xml>"); }, 400, false,
       "an envelope without Encrypt not refused"},
      {[&] { return send_post("/webhook/wecom", "<xml>\xff</xml>"); }, 400, false, "a body that is not UTF-8 read"},
      {[&] { return post(message_xml("voice", "m4", "")); }, 200, false, "a voice message published"},
      {[&] { return post(message_xml("text", "m5", "<Content>   </Content>")); }, 200, false,
       "a text of spaces published"},
  };
  for (const auto& c : cases) {
    const auto r = c.send();
    EXPECT_EQ(r.status, c.status) << c.fault;
    // A message that is accepted but ignored gets the same "success" as a published one. Refusals
    // are checked by status only.
    if (r.status == 200) {
      EXPECT_EQ(r.body, "success") << c.fault;
    }
    // Also empties the receiver, so an event of this case cannot be counted in the next.
    EXPECT_EQ(events().size(), c.event ? 1u : 0u) << c.fault;
  }
}

// Follows one message id through the filter: published, held back while the clock stands still,
// published again after 30 s.
TEST_F(WebhookTest, ATextBecomesOneEventAndRepeatsAreFilteredFor30Seconds) {
  const std::string text = message_xml("text", "dup", "<Content>hi &amp; bye</Content>");
  ASSERT_EQ(post(text).status, 200);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  const auto& e = evs[0].as_object();
  EXPECT_EQ(e.at("platform"), "wecom");
  // Made of the platform, the corporation and the sender, so the same user id in two corporations
  // gives two channels.
  EXPECT_EQ(e.at("channel").at("id"), "wecom:ww-test-corp:user7");
  EXPECT_EQ(e.at("channel").at("type"), "direct");
  EXPECT_EQ(e.at("sender").at("id"), "user7");
  EXPECT_EQ(e.at("sender").at("display_name"), "user7");
  EXPECT_EQ(e.at("content").at("text"), "hi & bye");
  EXPECT_EQ(e.at("message_id"), "dup");
  ASSERT_EQ(post(text).status, 200);
  EXPECT_TRUE(events().empty()) << "a repeat within 30 s published";
  // Exactly 30 s, so the window's end is already outside it. post() signs with the advanced clock,
  // which keeps the message's own age at zero and leaves the filter as the only thing tested.
  clock_.advance(30s);
  ASSERT_EQ(post(text).status, 200);
  EXPECT_EQ(events().size(), 1u) << "the id still filtered 30 s after its first acceptance";
  // Without MsgId every message shares the empty id.
  ASSERT_EQ(post(message_xml("text", "", "<Content>a</Content>")).status, 200);
  ASSERT_EQ(post(message_xml("text", "", "<Content>b</Content>")).status, 200);
  // The one event belongs to "a". The text "b" differs, but its id is the same empty string, so it
  // counts as a repeat.
  EXPECT_EQ(events().size(), 1u);
  events_.reset();
  state_ = nullptr;
}

// Whatever happens to the picture, the message is answered with 200 and gives one event. A failed
// download shows only in the attachment's status.
TEST_F(WebhookTest, ImagesAreFetchedOverHttpsOnlyAndShrunk) {
  const auto& cert = test::test_pki();
  std::string png = make_png(4000, 3000);
  // The handler refers to png, which is declared earlier and so outlives the server.
  th::FakeServer host(
      [&](const th::Req& req, th::Conn& c) -> asio::awaitable<void> {
        const std::string target(req.target());
        // Declares 10 * 1024 * 1024 + 1 = 10485761 bytes but sends three. The expected size is the
        // declared one, so the refusal must come from the header. "/edge" really sends 10485760
        // bytes, which pass the size limit and then fail because they are no image.
        if (target == "/big") co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\nabc");
        else if (target == "/edge") co_await c.write(th::response(200, std::string(10'485'760, 'x')));
        else co_await c.write(th::response(200, png));
      },
      th::TlsFiles{cert.server_cert, cert.server_key});
  const std::string base = "https://127.0.0.1:" + std::to_string(host.port());
  struct Case {
    std::string url;
    std::optional<std::string> status;
    std::uint64_t size;
    const char* fault;
  };
  // The first two URLs have no port and no server behind them; the scheme check must refuse them
  // before a connection is tried. It compares exactly, so "HTTPS" in capitals is refused too. In
  // the "/big" text both figures read 10.0 MB, because one byte over the limit vanishes in the
  // rounding to one decimal.
  const std::vector<Case> cases = {
      {"http://127.0.0.1/x.jpg", "security rejected: URL must use HTTPS", 0, "a plain-HTTP image fetched"},
      {"HTTPS://127.0.0.1/x.jpg", "security rejected: URL must use HTTPS", 0, "the scheme compared without case"},
      {base + "/big", "size exceeded: 10.0 MB exceeds 10.0 MB", 10'485'761, "a declared size over 10 MiB fetched"},
      {base + "/edge", "processing failed: image encoding error", 10'485'760, "a body of exactly 10 MiB refused"},
      {base + "/ok.png", std::nullopt, 0, "a good image not stored"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The clock does not move in this test, so a repeated id would be filtered and give no event.
    const std::string id = "img" + std::to_string(n++);
    ASSERT_EQ(post(message_xml("image", id, "<PicUrl>" + c.url + "</PicUrl>")).status, 200);
    auto evs = events();
    ASSERT_EQ(evs.size(), 1u) << c.fault;
    EXPECT_EQ(evs[0].at("content").at("text"), "Describe this image.");
    const auto& a = evs[0].at("content").at("attachments").as_array();
    ASSERT_EQ(a.size(), 1u) << c.fault;
    // A failed attachment keeps a fixed file name and tells its size: 0 if nothing was fetched,
    // otherwise the declared or received number of bytes.
    if (c.status) {
      EXPECT_EQ(a[0].at("status").as_string(), *c.status) << c.fault;
      EXPECT_EQ(a[0].at("size"), c.size) << c.fault;
      EXPECT_EQ(a[0].at("filename"), "wecom_image.jpg");
      continue;
    }
    EXPECT_FALSE(a[0].as_object().contains("status")) << c.fault;
    EXPECT_EQ(a[0].at("mime_type"), "image/jpeg");
    EXPECT_TRUE(std::string(a[0].at("filename").as_string()).ends_with(".jpg"));
    // Opening the stored path shows that the file exists and is a readable image. Both sides are
    // scaled by the same factor: 4000 * 0.3 = 1200 and 3000 * 0.3 = 900.
    VipsImage* im = vips_image_new_from_file(std::string(a[0].at("path").as_string()).c_str(), nullptr);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(vips_image_get_width(im), 1200) << "a 4000 x 3000 image not shrunk to 1200 x 900";
    EXPECT_EQ(vips_image_get_height(im), 900);
    g_object_unref(im);
  }
  ASSERT_EQ(post(message_xml("image", "nopic", "")).status, 200);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_FALSE(evs[0].at("content").as_object().contains("attachments")) << "an image without PicUrl got an attachment";
}

TEST_F(WebhookTest, FilesAreTextFilesFromTheMediaApi) {
  // The name ends in ".CSV" and the server says text/csv, yet the attachment is expected as
  // text/plain: the extension is matched without case, and the server's type is not passed on.
  fake_.script("/cgi-bin/media/get", raw(th::response(200, std::string(10240, 'a'), {{"Content-Type", "text/csv"}})));
  ASSERT_EQ(post(message_xml("file", "f1", "<MediaId>MID</MediaId><FileName>Report.CSV</FileName>")).status, 200);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].at("content").at("text"), "User sent a file: Report.CSV");
  auto a = evs[0].at("content").at("attachments").as_array();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].at("type"), "text_file");
  EXPECT_EQ(a[0].at("mime_type"), "text/plain");
  EXPECT_EQ(a[0].at("size"), 10240);
  // AT-1 is the token from the fake's default gettoken answer, so the download fetched a token
  // first.
  EXPECT_EQ(fake_.calls("/cgi-bin/media/get")[0].target, "/cgi-bin/media/get?access_token=AT-1&media_id=MID");

  // Without a MediaId there is nothing to ask the API for. The event is still published, only
  // without an attachment.
  ASSERT_EQ(post(message_xml("file", "f2", "<FileName>notes.txt</FileName>")).status, 200);
  evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_FALSE(evs[0].at("content").as_object().contains("attachments")) << "a file without MediaId fetched";
}

// One row of the test below. `name` is worded as the fault a failing row reveals, and an empty
// `status` means the file was stored.
struct FileOutcome {
  const char* name;
  std::function<void(FakeWecom&)> script;
  std::string file_name;
  std::optional<std::string> status;
  std::uint64_t size;
};

// Calls the download function directly, so neither the callback's XML nor its repeat filter plays
// a part.
TEST_F(WebhookTest, FileOutcomes) {
  // For photo.png the size is 4, the length of "png!", so the expected attachment tells the size
  // even of a refused format. The size limit is 20 * 1024 * 1024 = 20971520, and the header
  // declares one byte more. Error 40007 comes with HTTP status 200, so it has to be recognised
  // from the JSON body.
  const std::vector<FileOutcome> cases = {
      {"a binary name stored", [](FakeWecom& f) { f.script("/cgi-bin/media/get", raw(th::response(200, "png!"))); },
       "photo.png", "unsupported format: png", 4},
      {"a whole-name text file refused", [](FakeWecom& f) { f.script("/cgi-bin/media/get", raw(th::response(200, "all:"))); },
       "Makefile", std::nullopt, 4},
      {".env refused", [](FakeWecom& f) { f.script("/cgi-bin/media/get", raw(th::response(200, "A=1"))); }, ".env",
       std::nullopt, 3},
      {"a declared size over 20 MiB read",
       [](FakeWecom& f) { f.script("/cgi-bin/media/get", raw("HTTP/1.1 200 OK\r\nContent-Length: 20971521\r\n\r\nx")); },
       "a.txt", "size exceeded: 20.0 MB exceeds 20.0 MB", 20'971'521},
      {"a WeCom error answer taken as the file",
       [](FakeWecom& f) { f.script("/cgi-bin/media/get", json_answer(R"({"errcode":40007,"errmsg":"invalid media_id"})")); },
       "a.txt", "download failed: network error", 0},
      {"no refresh after 42001",
       [](FakeWecom& f) {
         // Two answers in turn: the first request gets 42001, the next one the file. The expected
         // size 5 is the length of "fresh", so the row passes only if the download is tried again.
         f.script("/cgi-bin/media/get", json_answer(R"({"errcode":42001})"));
         f.then("/cgi-bin/media/get", raw(th::response(200, "fresh")));
       },
       "a.txt", std::nullopt, 5},
      {"a file that is not UTF-8 stored",
       [](FakeWecom& f) { f.script("/cgi-bin/media/get", raw(th::response(200, "\xff\xfe"))); }, "a.txt",
       "invalid content: not valid UTF-8", 2},
      {"an HTTP error taken as the file",
       [](FakeWecom& f) { f.script("/cgi-bin/media/get", raw(th::response(500, "oops"))); }, "a.txt",
       "download failed: HTTP 500", 0},
  };
  for (const auto& c : cases) {
    // script() replaces the path's whole queue, so no answer left over from one row reaches the
    // next.
    c.script(fake_);
    const auto& cfg = state_->wecom->config();
    const auto a = rt_.block_on(download_wecom_file(state_->wecom->client(), state_->wecom->token_cache(), cfg.corp_id,
                                                    cfg.secret, "MID", c.file_name, dir_.path().string()));
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.size, c.size) << c.name;
    EXPECT_EQ(a.filename, c.file_name);
    // Only a stored file is called text/plain; every failure falls back to the generic type.
    EXPECT_EQ(a.mime_type, c.status ? "application/octet-stream" : "text/plain") << c.name;
  }
}

TEST(WecomFiles, TextFileRuleAndImagePolicy) {
  struct Case {
    const char* name;
    bool text;
  };
  // Only the last extension counts, so "main.rs.bak" is judged by "bak". Some names count as a
  // whole, such as "Makefile" and ".env". "a.r" is text by its extension, but a bare "r" has none
  // and is no known name.
  const Case cases[] = {{"Report.CSV", true}, {"photo.png", false}, {"Makefile", true},   {".env", true},
                        {".gitignore", true}, {"archive.tar.gz", false}, {"x.PS1", true}, {"r", false},
                        {"a.r", true},        {"Dockerfile", true},  {"main.rs.bak", false}};
  for (const auto& c : cases) EXPECT_EQ(is_text_file(c.name), c.text) << c.name;
  core::media::image::init_vips();
  // Only the signature is real and the 8000000 zero bytes after it hold no picture. Success
  // therefore means that a GIF is passed on as it is, without being decoded.
  std::string gif = "GIF89a" + std::string(8'000'000, '\0');
  const auto r = resize_and_compress(gif);
  ASSERT_TRUE(std::holds_alternative<media::CompressedImage>(r)) << "an 8 MB GIF refused";
  EXPECT_EQ(std::get<media::CompressedImage>(r).mime_type, "image/gif");
  // Already at the 1200 limit, so nothing has to shrink, and still the result must be a JPEG.
  const auto square = resize_and_compress(make_png(1200, 1200));
  ASSERT_TRUE(std::holds_alternative<media::CompressedImage>(square));
  EXPECT_EQ(std::get<media::CompressedImage>(square).mime_type, "image/jpeg") << "a 1200 x 1200 PNG not re-encoded";
}

}  // namespace
}  // namespace velmar::gateway::adapters::wecom
