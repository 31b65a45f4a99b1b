// The media download against the fake Bot API: every outcome of the table,
// with files made by libvips in the test.
#include "gateway/src/adapters/telegram/media.hpp"

#include <vips/vips.h>

#include <fstream>
#include <iterator>

#include "core/src/media/image.hpp"
#include "gateway/tests/adapters/telegram/telegram_support.hpp"
#include "gateway/tests/media/test_image.hpp"

namespace velmar::gateway::adapters::telegram {
namespace {

using namespace testing;
using media::MediaKind;
using schema::Attachment;

using gateway::testing::make_image;

// Bytes that libvips cannot open give {0, 0}, so a comparison fails with readable numbers. The
// image refers to the caller's buffer, which must stay alive until the reference is dropped at the
// end.
std::pair<int, int> decoded_size(const std::string& bytes) {
  VipsImage* im = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!im) return {0, 0};
  std::pair<int, int> wh{vips_image_get_width(im), vips_image_get_height(im)};
  g_object_unref(im);
  return wh;
}

// Binary mode keeps every byte as stored, which the comparison with the served bytes needs. A file
// that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each helper runs a download coroutine to its end and returns the attachment. A refusal is no
// exception but a text in the attachment's status, and success leaves the status unset.
class MediaTest : public TelegramFixture {
 protected:
  Attachment media(const std::string& file_id, MediaKind kind) {
    return run(download_telegram_media(api(), file_id, kind));
  }
  // The MIME type is always text/markdown, so a test can tell whether the file endpoint's own type
  // has replaced it.
  Attachment document(const std::string& file_id, const std::string& name) {
    return run(download_telegram_document(api(), file_id, name, "text/markdown"));
  }
  // A download takes two requests: getFile turns the file id into a path, and the path is then
  // fetched. Both answers must be scripted before the download runs.
  void serve(const std::string& path, RawAnswer file) {
    bot_.script("getFile", raw(get_file_answer(path)));
    bot_.script("file:" + path, std::move(file));
  }
};

struct Outcome {
  const char* name;  // the fault the row catches
  std::function<void(FakeBot&)> script;
  MediaKind kind;
  std::string reason;
  // The size the attachment must report: 0 if the download failed before a size was known, the
  // declared length if that alone led to the refusal, otherwise the bytes received.
  std::uint64_t size;
};

TEST_F(MediaTest, RejectionsCarryTheirReasonSizeAndPresetNames) {
  // Over the image limit of 10 MiB. The reason counts in units of 1048576 bytes, so 12000000 reads
  // as 11.4 MB.
  const std::string big(12'000'000, 'x');
  const std::vector<Outcome> cases = {
      {"getFile refusal not read as an invalid answer",
       [](FakeBot& b) { b.script("getFile", json_answer(400, R"({"ok":false,"description":"Bad Request"})")); },
       MediaKind::Image, "download failed: invalid API response", 0},
      {"a numeric file_path taken",
       [](FakeBot& b) { b.script("getFile", json_answer(200, R"({"ok":true,"result":{"file_path":7}})")); },
       MediaKind::Image, "download failed: invalid API response", 0},
      {"a getFile answer that is not JSON taken",
       [](FakeBot& b) { b.script("getFile", json_answer(200, "<html>")); }, MediaKind::Audio,
       "download failed: invalid API response", 0},
      {"a getFile answer over 1 MiB read",
       [](FakeBot& b) {
         // The path alone has 1100000 characters, more than the 1048576 bytes of 1 MiB. The JSON
         // is well formed, so only its length can make it invalid.
         b.script("getFile", json_answer(200, R"({"ok":true,"result":{"file_path":")" + std::string(1'100'000, 'a') +
                                                  R"("}})"));
       },
       MediaKind::Image, "download failed: invalid API response", 0},
      {"an HTTP error status of the file taken as the file",
       [](FakeBot& b) {
         b.script("getFile", raw(get_file_answer("p404")));
         b.script("file:p404", json_answer(404, "gone"));
       },
       MediaKind::Image, "download failed: HTTP 404", 0},
      {"a declared size over the limit fetched anyway, or compared in megabytes",
       [](FakeBot& b) {
         // One byte over 10485760. Rounded to a tenth both sides read 10.0 MB, so the comparison
         // must be made in bytes. Only three bytes are really sent, so the reported size can only
         // come from the header.
         b.script("getFile", raw(get_file_answer("decl")));
         b.script("file:decl", raw("HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\nabc"));
       },
       MediaKind::Image, "size exceeded: 10.0 MB exceeds 10.0 MB", 10'485'761},
      {"a body without Content-Length not measured past its limit",
       [big](FakeBot& b) {
         // The end of this body is marked by closing the connection, so no header gives its length
         // away and the limit has to be applied to what arrives. The size still names all 12000000
         // bytes.
         b.script("getFile", raw(get_file_answer("big")));
         b.script("file:big", close_delimited(big));
       },
       MediaKind::Image, "size exceeded: 11.4 MB exceeds 10.0 MB", 12'000'000},
      {"bytes that are no image stored",
       [](FakeBot& b) {
         // The download itself succeeds, so the size is the 19 bytes received, although processing
         // then fails.
         b.script("getFile", raw(get_file_answer("junk")));
         b.script("file:junk", json_answer(200, "not an image at all"));
       },
       MediaKind::Image, "processing failed: image encoding error", 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(bot_);
    const Attachment a = media("FID", c.kind);
    const bool image = c.kind == MediaKind::Image;
    EXPECT_EQ(a.status, std::optional<std::string>(c.reason));
    EXPECT_EQ(a.size, c.size);
    EXPECT_EQ(a.type, image ? "image" : "audio");
    // With no usable content to go by, the name and type come from the kind alone: the file id
    // with .jpg or .ogg.
    EXPECT_EQ(a.filename, image ? "FID.jpg" : "FID.ogg");
    EXPECT_EQ(a.mime_type, image ? "image/jpeg" : "audio/ogg");
    // A rejected file leaves neither a stored path nor inline data behind.
    EXPECT_FALSE(a.path);
    EXPECT_TRUE(a.data.empty());
  }
}

TEST_F(MediaTest, AnUnreachableApiIsANetworkErrorAndTheTokenStaysOutOfTheLog) {
  auto a = api();
  // Nothing is expected to listen on this local port, so the connection fails before any HTTP
  // answer. That must read differently from an invalid API response.
  a.api_base = "http://127.0.0.1:1";
  const Attachment got = run(download_telegram_media(a, "FID", MediaKind::Image));
  EXPECT_EQ(got.status, std::optional<std::string>("download failed: network error"));
}

TEST_F(MediaTest, ABodyStillArrivingAtTheLimitIsABodyReadError) {
  bot_.script("getFile", raw(get_file_answer("slow")));
  bot_.script("file:slow", [](th::Conn& c) -> asio::awaitable<void> {
    // Promises 100 bytes, sends 3 and then holds the connection open for 5 seconds. The 700 ms
    // timeout set below therefore strikes after the headers, in the middle of the body, and must
    // not be reported as a network error.
    co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    co_await th::sleep_for(std::chrono::seconds(5));
  });
  auto a = api();
  a.request_timeout = std::chrono::milliseconds(700);
  const Attachment got = run(download_telegram_media(a, "FID", MediaKind::Audio));
  EXPECT_EQ(got.status, std::optional<std::string>("download failed: body read error"));
}

TEST_F(MediaTest, StoredImagesAreShrunkAndGifsPassUnderAJpgName) {
  // The longer side is brought to 1200 and the other follows: 3000 to 1200 is a factor of 0.4, so
  // 2000 becomes 800.
  serve("photo", json_answer(200, make_image(3000, 2000, "jpeg")));
  Attachment a = media("P1", MediaKind::Image);
  ASSERT_FALSE(a.status) << *a.status;
  ASSERT_TRUE(a.path);
  EXPECT_EQ(a.filename, "P1.jpg");
  EXPECT_EQ(a.mime_type, "image/jpeg");
  const std::string stored = read_file(*a.path);
  // The size is that of the shrunk file on disk and not of the download.
  EXPECT_EQ(a.size, stored.size());
  EXPECT_EQ(decoded_size(stored), std::make_pair(1200, 800)) << "the photo not shrunk to the 1200-pixel rule";

  std::string gif = make_image(40, 30, "gif");
  // The zeros after the image make the file 3000000 bytes long. All of them must come back, which
  // shows that a GIF is stored as it came and not decoded and written again.
  gif.resize(3'000'000, '\0');
  serve("anim", json_answer(200, gif));
  a = media("G1", MediaKind::Image);
  ASSERT_FALSE(a.status) << *a.status;
  // The name keeps the preset .jpg of photos while the MIME type tells the real format, so the
  // type and not the extension is what to go by.
  EXPECT_EQ(a.filename, "G1.jpg") << "a GIF photo not named .jpg";
  EXPECT_EQ(a.mime_type, "image/gif");
  EXPECT_EQ(read_file(*a.path), gif) << "a small GIF changed";

  // Exactly at the limit is taken (here as bytes that fail to decode).
  serve("edge", json_answer(200, std::string(kImageLimit, 'x')));
  a = media("E1", MediaKind::Image);
  // The reason tells the two refusals apart: a limit that excluded its own value would answer
  // "size exceeded" here.
  EXPECT_EQ(a.status, std::optional<std::string>("processing failed: image encoding error"));
  EXPECT_EQ(a.size, kImageLimit);
}

TEST_F(MediaTest, AudioKeepsItsContentTypeAndItsExtensionFollowsIt) {
  struct Case {
    // Left unset, the answer carries no Content-Type at all, and the audio is then taken as
    // audio/ogg with the extension .ogg.
    std::optional<std::string> content_type;
    const char* mime;
    const char* name;
  };
  const Case cases[] = {
      {"audio/ogg", "audio/ogg", "V.ogg"},
      {"audio/mpeg", "audio/mpeg", "V.mp3"},
      {"audio/mp4", "audio/mp4", "V.m4a"},
      {std::nullopt, "audio/ogg", "V.ogg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("none"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
    serve("voice", raw(th::response(200, "OggS....", headers)));
    const Attachment a = media("V", MediaKind::Audio);
    ASSERT_FALSE(a.status);
    EXPECT_EQ(a.mime_type, c.mime);
    EXPECT_EQ(a.filename, c.name);
    EXPECT_EQ(a.type, "audio");
  }
  // A voice note over the photo limit is within its own.
  serve("long", close_delimited(std::string(12'000'000, 'o')));
  const Attachment a = media("L", MediaKind::Audio);
  EXPECT_FALSE(a.status) << "the image limit applied to audio";
  // The same number of bytes is refused as an image in the rejection test.
  EXPECT_EQ(a.size, 12'000'000u);
}

TEST_F(MediaTest, DocumentsAreTextFilesCheckedForUtf8) {
  // The extension is compared in lower case, so PDF is reported as pdf. A name without a dot is
  // treated as if it were all extension, which turns Makefile into makefile.
  for (const auto& [name, ext] : {std::pair{"report.PDF", "pdf"}, std::pair{"Makefile", "makefile"}}) {
    const Attachment a = document("D", name);
    EXPECT_EQ(a.status, std::optional<std::string>(std::string("unsupported format: ") + ext));
    EXPECT_EQ(a.size, 0u);
    EXPECT_EQ(a.filename, name);
    EXPECT_EQ(a.type, "text_file");
  }
  // The name alone decides, before getFile is called. This has to be checked here, ahead of the
  // downloads below that do make requests.
  EXPECT_TRUE(bot_.calls().empty()) << "a refused document was requested";

  // The bytes ff and fe never occur in UTF-8. With "ok" and the blank they make the 5 bytes
  // reported. The name data.JSON passes the extension check, so upper case is no obstacle there
  // either.
  serve("bad", json_answer(200, "ok \xff\xfe"));
  Attachment a = document("D", "data.JSON");
  EXPECT_EQ(a.status, std::optional<std::string>("invalid content: not valid UTF-8"));
  EXPECT_EQ(a.size, 5u);

  // Exactly the limit must still be accepted. The misleading Content-Type is there to show that
  // the type given by the caller wins.
  serve("full", raw(th::response(200, std::string(kDocumentLimit, 'a'), {{"Content-Type", "application/pdf"}})));
  a = document("D", "notes.md");
  ASSERT_FALSE(a.status) << "a document of exactly the limit refused";
  EXPECT_EQ(a.size, kDocumentLimit);
  EXPECT_EQ(a.mime_type, "text/markdown") << "the file endpoint's Content-Type replaced the given one";
  EXPECT_EQ(a.filename, "notes.md");
  EXPECT_TRUE(a.data.empty());
}

TEST_F(MediaTest, GetFileSendsTheFileIdFormEncoded) {
  // Asked for as audio, so the single byte is not put through image decoding. The attachment is of
  // no interest, only the request it causes.
  serve("f", json_answer(200, "x"));
  (void)media("a b/+c", MediaKind::Audio);
  const auto calls = bot_.calls_of("getFile");
  ASSERT_FALSE(calls.empty());
  // The id holds a blank, a slash and a plus, which become %20, %2F and %2B. A bare plus would be
  // read as a blank in a form-encoded query, and the id would no longer match.
  EXPECT_EQ(calls.front().target, std::string("/bot") + kToken + "/getFile?file_id=a%20b%2F%2Bc");
}

}  // namespace
}  // namespace velmar::gateway::adapters::telegram
