// Downloads against a loopback server: the image path, text files, any-file
// uploads and in-memory uploads, with the file store on an in-memory S3.
#include <boost/asio.hpp>

#include "base/tests/http/client_fixture.hpp"
#include "core/src/filestore/filestore.hpp"
#include "core/tests/filestore/fake_s3.hpp"
#include "core/tests/media/media_fixture.hpp"

namespace velmar::core::media::testing {
namespace {

namespace th = velmar::test::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using filestore::testing::FakeS3;
using O = std::optional<std::string>;

const std::string& png_small() {
  static const std::string png = make_image(200, 100, 3, "png");
  return png;
}

std::string text_of(const acp::ContentBlock& b) { return std::get<acp::TextBlock>(b.block).text; }

std::size_t number_after(std::string_view target, std::string_view prefix) {
  return std::stoul(std::string(target.substr(prefix.size())));
}

// Every path the tests fetch.
asio::awaitable<void> serve(const th::Req& req, th::Conn& c) {
  const std::string t(req.target());
  std::string out;
  if (t == "/png") {
    out = th::response(200, png_small(), {{"Content-Type", "image/png"}});
  } else if (t == "/html") {
    out = th::response(200, png_small(), {{"Content-Type", "Text/HTML; charset=utf-8"}});
  } else if (t == "/bmp") {
    out = th::response(200, std::string("BM\x36\x00\x00\x00\x00\x00", 8), {{"Content-Type", "image/bmp"}});
  } else if (t == "/gif6") {
    out = th::response(200, "GIF89a", {{"Content-Type", "image/gif"}});
  } else if (t == "/empty") {
    out = th::response(200, "");
  } else if (t == "/404") {
    out = th::response(404, "nope");
  } else if (t == "/403") {
    out = th::response(403, "nope");
  } else if (t == "/599") {
    out = th::response(599, "odd");
  } else if (t.starts_with("/sized/")) {
    out = th::response(200, std::string(number_after(t, "/sized/"), 'a'));
  } else if (t.starts_with("/chunked/")) {
    const std::string body(number_after(t, "/chunked/"), 'b');
    out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t off = 0; off < body.size(); off += 65536) {
      const auto part = std::string_view(body).substr(off, 65536);
      out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    out += "0\r\n\r\n";
  } else if (t.starts_with("/text/")) {
    // The body is the rest of the path, percent-decoded by hand for two cases.
    std::string body = t.substr(6);
    if (body == "fence") body = "a ``` b";
    if (body == "badutf8") body = "ok\xff\xfe!";
    out = th::response(200, body, {{"Content-Type", "text/plain"}});
  } else if (t.starts_with("/r/")) {
    const std::size_t n = number_after(t, "/r/");
    out = n == 0 ? th::response(200, png_small(), {{"Content-Type", "image/png"}})
                 : th::redirect(302, "/r/" + std::to_string(n - 1));
  } else if (t == "/auth") {
    const bool has_auth = req.find("Authorization") != req.end();
    out = has_auth ? th::response(404, "saw a token") : th::response(200, png_small(), {{"Content-Type", "image/png"}});
  } else if (t.starts_with("/drip/")) {
    // Declares a length, then sends one byte per 100 ms.
    const std::size_t n = number_after(t, "/drip/");
    const std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: image/png\r\n\r\n", n);
    co_await c.write(head);
    for (std::size_t i = 0; i < n; ++i) {
      co_await th::sleep_for(100ms);
      co_await c.write("x");
    }
    co_return;
  } else {
    out = th::response(500, "unknown path");
  }
  co_await c.write(out);
}

class FetchTest : public MediaTest {
 protected:
  ImageResult image(std::string url, O hint, std::string name, std::uint64_t size = 0,
                    Bearer bearer = std::nullopt) {
    return run(download_and_encode_image(ctx_, std::move(url), std::move(hint), std::move(name), size,
                                         std::move(bearer)));
  }
  static const MediaFetchError* error(const ImageResult& r) { return std::get_if<MediaFetchError>(&r); }

  // A store on the in-memory S3 (the configured limit in MiB).
  std::unique_ptr<filestore::Filestore> store(std::uint64_t max_mb = 250) {
    config::FilestoreConfig cfg;
    cfg.bucket = "bkt";
    cfg.region = "us-east-1";
    cfg.max_file_size_mb = max_mb;
    return std::make_unique<filestore::Filestore>(cfg, s3_, rt_.executor(),
                                                  filestore::FilestoreTimings{30000ms, 30000ms});
  }
  std::optional<TextFileBlock> text_file(std::string url, std::string name, std::uint64_t size,
                                         const filestore::Filestore* st) {
    return run(download_and_read_text_file(ctx_, std::move(url), std::move(name), size, std::nullopt, st));
  }

  th::FakeServer server_{serve};
  std::shared_ptr<FakeS3> s3_ = std::make_shared<FakeS3>();
};

TEST_F(FetchTest, ImageOutcomes) {
  struct Case {
    const char* name;
    std::string url;
    O hint;
    std::string filename;
    std::uint64_t size;
    std::optional<MediaFetchError::Kind> kind;  // nullopt: an image block
    std::string text;                           // the error's display text, when it matters
    int requests;                               // the server's request count after the case
  };
  using K = MediaFetchError::Kind;
  const Case cases[] = {
      {"empty url", "", O("image/png"), "a.png", 0, K::NotAnImage, "not an image attachment", 0},
      {"upper-case hint", server_.url("/png"), O("IMAGE/PNG"), "a.png", 0, K::NotAnImage, "", 0},
      {"no hint, not an image name", server_.url("/png"), std::nullopt, "archive.tar.gz", 0, K::NotAnImage, "", 0},
      {"declared size over the limit", server_.url("/png"), O("image/png"), "a.png", 10'485'761, K::TooLarge,
       "file size 10485761 exceeds limit 10485760", 0},
      {"png with parameters", server_.url("/png"), O("image/png; charset=utf-8"), "a.png", 10'485'760, std::nullopt,
       "", 1},
      {"name without a dot", server_.url("/png"), std::nullopt, "png", 0, std::nullopt, "", 1},
      {"upper-case extension", server_.url("/png"), std::nullopt, "Photo.JPEG", 0, std::nullopt, "", 1},
      {"404", server_.url("/404"), O("image/png"), "a.png", 0, K::HttpStatus, "HTTP 404 Not Found", 1},
      {"599", server_.url("/599"), O("image/png"), "a.png", 0, K::HttpStatus, "HTTP 599 <unknown status code>", 1},
      {"sign-in page", server_.url("/html"), O("image/png"), "a.png", 0, K::UnexpectedContentType,
       "server returned unexpected content type (actual: text/html)", 1},
      {"bmp", server_.url("/bmp"), O("image/bmp"), "a.bmp", 0, K::InvalidImage,
       "response body is not a valid image (first 8 bytes: 424d360000000000)", 1},
      {"svg passes the gate then fails", server_.url("/bmp"), O("image/svg+xml"), "a.svg", 0, K::InvalidImage, "", 1},
      {"six-byte gif", server_.url("/gif6"), O("image/gif"), "a.gif", 0, K::InvalidImage, "", 1},
      {"empty body", server_.url("/empty"), O("image/png"), "a.png", 0, K::InvalidImage,
       "response body is not a valid image (first 8 bytes: )", 1},
      {"body over the limit", server_.url("/chunked/10485761"), O("image/png"), "a.png", 100, K::TooLarge,
       "file size 10485761 exceeds limit 10485760", 1},
      {"ten redirects", server_.url("/r/10"), O("image/png"), "a.png", 0, std::nullopt, "", 11},
      {"eleven redirects", server_.url("/r/11"), O("image/png"), "a.png", 0, K::Network, "", 11},
  };
  int before = server_.requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageResult r = image(c.url, c.hint, c.filename, c.size);
    if (c.kind) {
      ASSERT_NE(error(r), nullptr);
      EXPECT_EQ(error(r)->kind(), *c.kind) << error(r)->message();
      if (!c.text.empty()) {
        EXPECT_EQ(error(r)->message(), c.text);
      }
    } else {
      ASSERT_EQ(error(r), nullptr) << error(r)->message();
      const auto& img = std::get<acp::ImageBlock>(std::get<acp::ContentBlock>(r).block);
      EXPECT_EQ(img.mime_type, "image/jpeg");
      EXPECT_FALSE(img.data.empty());
    }
    EXPECT_EQ(server_.requests() - before, c.requests);
    before = server_.requests();
  }
  EXPECT_EQ(logs_.count({"GIF validation failed"}), 1u) << logs_.all();
  EXPECT_EQ(logs_.count({"image validation failed — body is not a supported image", "content_type=none"}), 1u);
  EXPECT_EQ(logs_.count({"HTTP error downloading image", "404 Not Found"}), 1u);
  EXPECT_EQ(logs_.count({"downloaded image exceeds limit", "size=10485761"}), 1u);
  EXPECT_EQ(logs_.count({"download failed", "too many redirects"}), 1u) << logs_.all();
}

TEST_F(FetchTest, ImageRedirectToAnotherPortDropsTheToken) {
  th::FakeServer other(serve);
  th::FakeServer hop([&](const th::Req&, th::Conn& c) -> asio::awaitable<void> {
    const std::string out = th::redirect(302, other.url("/auth"));
    co_await c.write(out);
  });
  const ImageResult r = image(hop.url("/x"), O("image/png"), "a.png", 0, base::log::Secret("xoxb-secret"));
  EXPECT_EQ(error(r), nullptr) << error(r)->message();
  EXPECT_EQ(logs_.all().find("xoxb-secret"), std::string::npos);
}

TEST_F(FetchTest, ImageBodyStillArrivingAtTheLimitIsAReadFailure) {
  ctx_.timings.request = 400ms;
  const ImageResult r = image(server_.url("/drip/50?sig=abc"), O("image/png"), "a.png");
  ASSERT_NE(error(r), nullptr);
  EXPECT_EQ(error(r)->kind(), MediaFetchError::Kind::Network);
  EXPECT_EQ(logs_.count({"read failed"}), 1u) << logs_.all();
  // The signed query value never reaches the log.
  EXPECT_EQ(logs_.all().find("abc"), std::string::npos) << logs_.all();
}

TEST_F(FetchTest, TextFilesInlineAndSkip) {
  auto r = text_file(server_.url("/text/fence"), "a\tb.txt", 7, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(r->block), "[File: ab.txt]\n````\na ``` b\n````");
  EXPECT_EQ(r->inlined_bytes, 7u);
  EXPECT_EQ(logs_.count({"text file inlined", "a\tb.txt"}), 1u) << logs_.all();

  r = text_file(server_.url("/text/badutf8"), "bad.txt", 0, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(r->block), "[File: bad.txt]\n```\nok\xEF\xBF\xBD\xEF\xBF\xBD!\n```");
  EXPECT_EQ(r->inlined_bytes, 5u);  // the raw length, while the log shows the decoded one
  EXPECT_EQ(logs_.count({"text file inlined", "bytes=9"}), 1u) << logs_.all();

  // Exactly the inline limit is inlined; a longer body without a store is skipped.
  r = text_file(server_.url("/chunked/524288"), "a.txt", 0, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->inlined_bytes, 524288u);
  EXPECT_FALSE(text_file(server_.url("/chunked/2097152"), "big.txt", 0, nullptr));
  EXPECT_EQ(logs_.count({"downloaded text file exceeds inline limit, skipping", "size=2097152"}), 1u);

  const int before = server_.requests();
  EXPECT_FALSE(text_file(server_.url("/text/x"), "big.txt", 524289, nullptr));
  EXPECT_EQ(server_.requests(), before);
  EXPECT_EQ(logs_.count({"text file exceeds inline limit, skipping", "size=524289"}), 1u);

  EXPECT_FALSE(text_file(server_.url("/404"), "a.txt", 0, nullptr));
  EXPECT_EQ(logs_.count({"text file download failed", "404 Not Found"}), 1u);
}

TEST_F(FetchTest, TextFilesThroughTheStore) {
  auto st = store(1);  // max_bytes 1 MiB

  // Declared small, but the Content-Length is over the inline limit: streamed.
  auto r = text_file(server_.url("/sized/600000"), "log.txt", 0, st.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->inlined_bytes, 0u);
  EXPECT_NE(text_of(r->block).find("This file (585 KB) exceeds the 512 KB inline limit."), std::string::npos)
      << text_of(r->block);
  EXPECT_EQ(logs_.count({"Content-Length exceeds inline limit, routing to streaming upload"}), 1u);
  EXPECT_EQ(logs_.count({"text file streamed to filestore (inline fallback)", "size=600000"}), 1u);

  // No length and one byte over the inline limit: held once, then uploaded whole.
  r = text_file(server_.url("/chunked/524289"), "log2.txt", 0, st.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->inlined_bytes, 0u);
  EXPECT_EQ(logs_.count({"text file uploaded to filestore", "size=524289"}), 1u) << logs_.all();
  bool stored = false;
  for (auto& [key, obj] : s3_->objects()) stored = stored || (obj.data.size() == 524289 && obj.content_type == "text/plain; charset=utf-8");
  EXPECT_TRUE(stored);

  // No length and over the store's limit: the counted size is logged, nothing stored.
  EXPECT_FALSE(text_file(server_.url("/chunked/1048577"), "huge.txt", 0, st.get()));
  EXPECT_EQ(logs_.count({"file exceeds filestore size limit, skipping upload", "size=1048577"}), 1u) << logs_.all();

  // The store route.
  r = text_file(server_.url("/sized/700000"), "s.txt", 700000, st.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(logs_.count({"text file streamed to filestore", "size=700000"}), 1u);
  EXPECT_FALSE(text_file(server_.url("/404"), "s.txt", 700000, st.get()));
  EXPECT_EQ(logs_.count({"text file download failed (filestore path)", "404 Not Found"}), 1u);
  EXPECT_FALSE(text_file(server_.url("/sized/1048577"), "s.txt", 700000, st.get()));
  EXPECT_EQ(logs_.count({"Content-Length exceeds filestore size limit, skipping download", "content_length=1048577"}),
            1u);
  const int before = server_.requests();
  EXPECT_FALSE(text_file(server_.url("/sized/10"), "s.txt", 1048577, st.get()));
  EXPECT_EQ(server_.requests(), before);
  EXPECT_EQ(s3_->incomplete(), 0);
}

TEST_F(FetchTest, StreamingUploadTimeOutsGiveTheirNoticesAndAbort) {
  auto st = store(1);
  ctx_.timings.stream_upload = 400ms;
  auto r = text_file(server_.url("/drip/600000"), "slow\n.txt", 600000, st.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(r->block),
            "[File: slow.txt]\nThis file (585 KB) could not be uploaded to temporary storage (upload timed out). The "
            "file content is unavailable.");
  EXPECT_EQ(logs_.count({"filestore stream upload timed out (600s)"}), 1u);

  r = text_file(server_.url("/drip/600000"), "slow.txt", 0, st.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(r->block), "[File: slow.txt]\nThis file (585 KB) upload timed out. The file content is unavailable.");
  EXPECT_EQ(logs_.count({"filestore stream upload timed out (inline fallback)"}), 1u);

  // Both given-up uploads are aborted by the detached task.
  for (int i = 0; i < 200 && s3_->incomplete() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s3_->incomplete(), 0);
  EXPECT_EQ(s3_->uploads().size(), 2u);
}

TEST_F(FetchTest, AnyFileUploads) {
  auto st = store();
  auto any = [&](std::string url, O mime, std::string name, std::uint64_t size) {
    return run(download_and_upload_any_file(ctx_, std::move(url), std::move(mime), std::move(name), size,
                                            std::nullopt, *st));
  };
  auto r = any(server_.url("/sized/1023"), O("application/pdf; name=\"x\""), "re\tport.pdf", 1023);
  ASSERT_TRUE(r);
  const std::string t = text_of(*r);
  EXPECT_TRUE(t.starts_with("[File: report.pdf]\nType: application/pdf; name=x\nSize: 0 KB\nThis file has been "
                            "uploaded to temporary storage. Fetch the contents using the URL below:\nhttps://s3.test/bkt/incoming/"))
      << t;
  EXPECT_TRUE(t.ends_with("\nNote: this URL expires in 60 minutes.")) << t;
  EXPECT_EQ(logs_.count({"file uploaded to filestore (any-file path)", "mime=application/pdf; name=\"x\"", "size=1023"}),
            1u)
      << logs_.all();
  // The presigned link is never logged.
  EXPECT_EQ(logs_.all().find("X-Amz-Signature"), std::string::npos);

  r = any(server_.url("/empty"), std::nullopt, "e.bin", 2048);
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(*r), "[File: e.bin]\nType: application/octet-stream\nThis file (2 KB) could not be uploaded to "
                         "temporary storage. The file content is unavailable.");
  EXPECT_EQ(logs_.count({"filestore upload failed (any-file path)", "stream produced no data"}), 1u) << logs_.all();

  EXPECT_FALSE(any(server_.url("/403"), std::nullopt, "x.bin", 0));
  EXPECT_EQ(logs_.count({"file download failed (filestore any-file path)", "403 Forbidden"}), 1u);

  const int before = server_.requests();
  EXPECT_FALSE(any(server_.url("/sized/1"), std::nullopt, "x.bin", 262'144'001));
  EXPECT_EQ(server_.requests(), before);
  EXPECT_EQ(logs_.count({"file exceeds filestore size limit, skipping", "max=262144000"}), 1u);

  ctx_.timings.stream_upload = 300ms;
  r = any(server_.url("/drip/100"), O("video/x"), "v.bin", 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(*r), "[File: v.bin]\nType: video/x\nThis file upload timed out. The file content is unavailable.");
}

TEST_F(FetchTest, InMemoryUploadsAtTheLimit) {
  auto st = store(1);
  auto r = run(upload_bytes_to_filestore_public("exact.txt", std::string(1'048'576, 'z'), *st));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->inlined_bytes, 0u);
  EXPECT_NE(text_of(r->block).find("This file (1024 KB) exceeds the 512 KB inline limit."), std::string::npos);
  EXPECT_FALSE(run(upload_bytes_to_filestore("over.txt", std::string(1'048'577, 'z'), *st)));

  s3_->fail_put = true;
  r = run(upload_bytes_to_filestore("fail\x01.txt", std::string(4096, 'z'), *st));
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(r->block), "[File: fail.txt]\nThis file (4 KB) could not be uploaded to temporary storage (upload "
                               "failed). The file content is unavailable.");
  EXPECT_EQ(logs_.count({"velmar_core::media", "filestore upload failed", "filestore upload failed: PutObject refused"}),
            1u)
      << logs_.all();
}

}  // namespace
}  // namespace velmar::core::media::testing
