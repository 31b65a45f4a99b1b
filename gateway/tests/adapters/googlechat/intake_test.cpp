/*
 * Checks the path of a Google Chat attachment from the event to the published record: choosing a
 * reference, building its media URL, downloading it from the fake and storing or rejecting it. The
 * plain tests at the top need no service. The fixture tests first put bytes on the fake with
 * serve(), then either call one downloader through download() or run the whole intake and read the
 * published event from the tap. Both ways share one adapter and one temporary inbox per test.
 * Requests add up in the fake during a test, so checks on their number cover everything sent since
 * SetUp.
 */
#include "gateway/src/adapters/googlechat/intake.hpp"

#include <vips/vips.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto/encoding.hpp"
#include "core/src/media/image.hpp"
#include "gateway/tests/adapters/googlechat/googlechat_fixture.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

using schema::Attachment;
using Kind = GoogleChatMediaRef::Kind;

// An attachment gives a reference only if its source is exactly UPLOADED_CONTENT, it has a data
// reference and it is no video. The type prefix then picks image or audio, case-sensitively, and
// anything else becomes a file. Only audio keeps its content type.
TEST(GchatAttachments, ReferencesByKindAndSource) {
  auto att = [](std::optional<std::string> name, std::optional<std::string> type, std::optional<std::string> source,
                bool with_ref = true) {
    GoogleChatAttachment a;
    a.content_name = std::move(name);
    a.content_type = std::move(type);
    a.source = std::move(source);
    if (with_ref) a.attachment_data_ref = AttachmentDataRef{"res"};
    return a;
  };
  struct Case {
    // Worded as the mistake a failing row would show, and printed through SCOPED_TRACE.
    const char* fault;
    GoogleChatAttachment in;
    std::optional<Kind> kind;  // nullopt: no reference
    std::string content_name, content_type;
  };
  const std::vector<Case> cases = {
      {"an uploaded image missed", att("a.png", "image/png", "UPLOADED_CONTENT"), Kind::Image, "a.png", ""},
      {"a Drive file fetched", att("a.png", "image/png", "DRIVE_FILE"), std::nullopt, "", ""},
      {"the source compared without case", att("a.png", "image/png", "uploaded_content"), std::nullopt, "", ""},
      {"an attachment without a data reference fetched", att("a.png", "image/png", "UPLOADED_CONTENT", false),
       std::nullopt, "", ""},
      {"a video fetched", att("v.mp4", "video/mp4", "UPLOADED_CONTENT"), std::nullopt, "", ""},
      {"audio without its content type", att("v.ogg", "audio/ogg; codecs=opus", "UPLOADED_CONTENT"), Kind::Audio,
       "v.ogg", "audio/ogg; codecs=opus"},
      {"the kind compared without case", att("a.png", "Image/png", "UPLOADED_CONTENT"), Kind::File, "a.png", ""},
      {"a nameless, typeless attachment dropped", att(std::nullopt, std::nullopt, "UPLOADED_CONTENT"), Kind::File,
       "file", ""},
      {"a short type read past its end", att("x", "image", "UPLOADED_CONTENT"), Kind::File, "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto refs = parse_attachments({c.in});
    // ASSERT, because refs[0] is read below and must exist.
    ASSERT_EQ(refs.size(), c.kind ? 1u : 0u);
    if (!c.kind) continue;
    EXPECT_EQ(refs[0].kind, *c.kind);
    EXPECT_EQ(refs[0].resource_name, "res");
    EXPECT_EQ(refs[0].content_name, c.content_name);
    EXPECT_EQ(refs[0].content_type, c.content_type);
  }
}

TEST(GchatAttachments, MediaUrlEncodesBytesAndKeepsSlashes) {
  // Encoding works on UTF-8 bytes, so é becomes %C3%A9. Slashes stay as path separators and ~-._
  // stay as they are, while ? and # must be encoded or they would end the path early.
  EXPECT_EQ(media_url("https://chat.googleapis.com/v1", "spaces/A B/attachments/é~-._x?#"),
            "https://chat.googleapis.com/v1/media/spaces/A%20B/attachments/%C3%A9~-._x%3F%23?alt=media");
}

// Returns a black three-band image, encoded as GIF when saver is "gif" and as PNG for any other
// name.
std::string make_image(int w, int h, const char* saver) {
  // libvips has to be initialised before its first operation, and this helper may be the first to
  // use it.
  core::media::image::init_vips();
  VipsImage* img = nullptr;
  EXPECT_EQ(vips_black(&img, w, h, "bands", 3, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  const int rc = std::string_view(saver) == "gif" ? vips_gifsave_buffer(img, &buf, &len, nullptr)
                                                  : vips_pngsave_buffer(img, &buf, &len, nullptr);
  g_object_unref(img);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  // Copied out before g_free, since the saver hands over a buffer that the caller must release.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Also checks the loader libvips chose from the bytes, so a PNG stored under a JPEG type fails
// here. Bytes that cannot be opened give {0, 0}.
std::pair<int, int> jpeg_size(const std::string& bytes) {
  // libvips does not copy the buffer, so bytes has to stay alive until the image is released.
  VipsImage* im = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!im) return {0, 0};
  const char* loader = nullptr;
  vips_image_get_string(im, VIPS_META_LOADER, &loader);
  EXPECT_EQ(std::string_view(loader ? loader : ""), "jpegload_buffer");
  std::pair<int, int> out{vips_image_get_width(im), vips_image_get_height(im)};
  g_object_unref(im);
  return out;
}

// Adds an adapter with the fake's key, an application state whose event channel ends in tap, and
// an inbox directory for the stored files.
class GchatIntake : public GchatFixture {
 protected:
  void SetUp() override {
    GchatFixture::SetUp();
    // A fatal failure or a skip in the base SetUp returns from that function only. Without this
    // check, adapter(sa_key()) would go on to call a fake that is not there.
    if (HasFatalFailure() || IsSkipped()) return;
    chat = adapter(sa_key());
    auto s = std::make_shared<lib::AppState>();
    s->google_chat = chat;
    s->event_tx = tap.channel;
    // Filled through the mutable s first, because the member points to a const state.
    state = std::move(s);
  }

  // The bytes go as base64, since a JSON string cannot carry arbitrary binary data. `mode` selects
  // how the fake presents the body's length, and `declared` is the length to announce in the
  // "over" case.
  void serve(const std::string& resource, const std::string& bytes, std::string mode = "exact",
             std::uint64_t declared = 0) {
    fake().call("/__media", boost::json::object{{"resource", resource},
                                                {"b64", base::crypto::base64_encode(bytes)},
                                                {"mode", mode},
                                                {"declared", declared}});
  }

  GoogleChatMediaRef ref(Kind kind, std::string resource, std::string name, std::string type = "") {
    return GoogleChatMediaRef{kind, std::move(resource), std::move(name), std::move(type)};
  }

  // Fetches a token and calls the downloader for the reference's kind, without the caps that
  // intake puts on a whole event. `limit` reaches the file downloader only; a non-empty api_base
  // replaces the adapter's own.
  Attachment download(const GoogleChatMediaRef& r, std::uint64_t limit = kTextFileLimit,
                      std::string api_base = "") {
    return rt.block_on([&]() -> boost::asio::awaitable<Attachment> {
      auto token = co_await chat->get_token();
      // base and dir are locals of the coroutine, so they last until the awaited download is done.
      const std::string base = api_base.empty() ? chat->api_base() : api_base;
      const std::string dir = inbox.path().string();
      DownloadInputs in{chat->client(), base, *token, dir};
      in.timeout = std::chrono::seconds(20);
      if (r.kind == Kind::Image) co_return co_await download_googlechat_image(in, r);
      if (r.kind == Kind::Audio) co_return co_await download_googlechat_audio(in, r);
      co_return co_await download_googlechat_file(in, r, limit);
    }());
  }

  // Runs the intake to its end and then takes the next event from the tap. The callers test
  // is_object() before they read it.
  boost::json::value intake(std::vector<GoogleChatMediaRef> refs, std::string text) {
    GoogleChatEventValues v{"spaces/S", "ROOM", std::nullopt, "users/1", "1", "Ann", std::move(text), "M"};
    rt.block_on(run_intake(state, inbox.path().string(), std::move(refs), std::move(v)));
    return tap.next(rt);
  }

  std::shared_ptr<GoogleChatAdapter> chat;
  std::shared_ptr<const lib::AppState> state;
  test_fakes::EventTap tap;
  velmar::test::TempDir inbox;
};

// Each row is one download and the record it must give. An accepted file has a path and no status;
// a rejected one has a status and no path, and still reports the size known at that point.
TEST_F(GchatIntake, EachDownloadOutcomeIsOneRecord) {
  // 4000x3000 must come back as 1200x900, scaled by 0.3 so that the longer side is 1200. The
  // 800x600 image keeps its size but is still re-encoded as JPEG.
  const std::string big_png = make_image(4000, 3000, "png");
  const std::string small_png = make_image(800, 600, "png");
  std::string gif = make_image(64, 48, "gif");
  // 9 MiB is 9,437,184 bytes, still under the download limit of 10,485,760, so the size alone does
  // not reject it.
  gif.resize(9 * 1024 * 1024, '\0');  // a GIF larger than 5 MiB, past its trailer
  serve("img/big", big_png);
  serve("img/small", small_png);
  serve("img/gif", gif);
  serve("img/junk", "hello");
  // Exactly the limit: it must pass the size check and fail only later, as bytes that are no
  // image.
  serve("img/limit", std::string(10'485'760, 'x'));
  // One byte over, but only as an announced length with an empty body, so the refusal has to come
  // from the header.
  serve("img/declared", "", "over", 10'485'761);
  // No length is announced here, so the limit can take effect only by counting bytes while
  // reading.
  serve("img/chunked", std::string(10'485'761, 'x'), "absent");
  serve("img/short", "abc", "short");
  // 22 MiB is 23,068,672 bytes. The audio download lets it through and the store refuses it, which
  // gives a storage error with the full size.
  serve("audio/big", std::string(22 * 1024 * 1024, 'a'));
  serve("audio/ok", "OggS-audio");
  serve("text/ok", "hello text");
  struct Case {
    const char* fault;
    GoogleChatMediaRef ref;
    std::string mime;
    std::string status;  // "" when accepted
    // For a rejected row 0 is an expected value, not a wildcard: nothing usable had arrived when
    // the download failed.
    std::uint64_t size;  // 0: the stored file's size, when accepted
    std::pair<int, int> jpeg;
  };
  const std::vector<Case> cases = {
      {"a large image stored unshrunk", ref(Kind::Image, "img/big", "big.png"), "image/jpeg", "", 0, {1200, 900}},
      {"a small image stored without re-encoding", ref(Kind::Image, "img/small", "s.png"), "image/jpeg", "", 0,
       {800, 600}},
      {"a GIF over 5 MiB decoded or refused", ref(Kind::Image, "img/gif", "g.gif"), "image/gif", "", 9437184, {}},
      {"bytes that are no image stored", ref(Kind::Image, "img/junk", "j.png"), "image/jpeg",
       "processing failed: image encoding error", 5, {}},
      {"an image of exactly the limit refused for its size", ref(Kind::Image, "img/limit", "l.png"), "image/jpeg",
       "processing failed: image encoding error", 10'485'760, {}},
      {"a declared length over the limit read", ref(Kind::Image, "img/declared", "d.png"), "image/jpeg",
       "size exceeded: 10.0 MB exceeds 10.0 MB", 10'485'761, {}},
      {"a body over the limit kept", ref(Kind::Image, "img/chunked", "c.png"), "image/jpeg",
       "size exceeded: 10.0 MB exceeds 10.0 MB", 10'485'761, {}},
      {"a body cut short taken as the file", ref(Kind::Image, "img/short", "t.png"), "image/jpeg",
       "download failed: body read error", 0, {}},
      {"a 404 stored", ref(Kind::Image, "img/none", "n.png"), "image/jpeg", "download failed: HTTP 404", 0, {}},
      {"audio past the store's cap reported as stored", ref(Kind::Audio, "audio/big", "a.ogg", "audio/ogg"),
       "audio/ogg", "processing failed: storage error", 23'068'672, {}},
      {"audio stored without its content type", ref(Kind::Audio, "audio/ok", "a.m4a", "audio/mp4"), "audio/mp4", "", 0,
       {}},
      {"a text file stored as another type", ref(Kind::File, "text/ok", "n.txt"), "text/plain", "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const Attachment a = download(c.ref);
    EXPECT_EQ(a.filename, c.ref.content_name);
    EXPECT_EQ(a.mime_type, c.mime);
    EXPECT_EQ(a.status.value_or(""), c.status);
    EXPECT_TRUE(a.data.empty());
    // The size of a rejection depends on where it happened: the bytes received, such as 5 for
    // "hello", the length announced, or 0 for an HTTP error or a body cut short.
    if (!c.status.empty()) {
      EXPECT_EQ(a.size, c.size);
      EXPECT_FALSE(a.path);
      continue;
    }
    // ASSERT, because the path is dereferenced from here on.
    ASSERT_TRUE(a.path);
    ASSERT_TRUE(std::filesystem::exists(*a.path));
    EXPECT_EQ(a.size, std::filesystem::file_size(*a.path));
    if (c.size) {
      EXPECT_EQ(a.size, c.size);
    }
    if (c.jpeg.first) {
      EXPECT_EQ(jpeg_size(velmar::test::read_file(*a.path)), c.jpeg);
    }
    if (c.mime == "image/gif") {
      // Stored byte for byte, padding included, with no decoding. Plain == inside EXPECT_TRUE
      // keeps 9 MiB of bytes out of the failure message.
      EXPECT_TRUE(velmar::test::read_file(*a.path) == gif);
    }
  }
  // Each request carried the token, and a 403 from the media endpoint is its own reason.
  fake().script(boost::json::object{{"media", boost::json::array{"403"}}});
  // The same resource was accepted in the table above, so the status comes from the scripted
  // answer alone.
  EXPECT_EQ(download(ref(Kind::Image, "img/small", "s.png")).status, "download failed: HTTP 403");
  const auto media = test_fakes::requests_to(fake().requests(), "GET", "/v1/media/");
  ASSERT_FALSE(media.empty());
  EXPECT_TRUE(std::string_view(media[0].at("headers").at("authorization").as_string()).starts_with("Bearer ya29."));
  // Nothing listens: a network error.
  EXPECT_EQ(download(ref(Kind::File, "text/ok", "n.txt"), kTextFileLimit, "http://127.0.0.1:1/v1").status,
            "download failed: network error");
}

// Two caps apply to the text files of one event: five files, and 1 MiB of accepted bytes together.
TEST_F(GchatIntake, TextFilesCountFiveAndAMebibyteOfAcceptedFiles) {
  LogLines logs;
  serve("t/100k", std::string(100 * 1024, 't'));
  serve("t/400k", std::string(400 * 1024, 'u'));
  std::vector<GoogleChatMediaRef> six;
  for (int i = 0; i < 6; ++i) six.push_back(ref(Kind::File, "t/100k", "f" + std::to_string(i) + ".md"));
  // The seventh reference. The count cap comes before the format check, so the PDF is skipped with
  // a log line and gets no "unsupported format" record.
  six.push_back(ref(Kind::File, "t/100k", "paper.pdf"));
  auto event = intake(six, "");
  ASSERT_TRUE(event.is_object());
  const auto& records = event.at("content").at("attachments").as_array();
  EXPECT_EQ(records.size(), 5u);
  // f5.md and paper.pdf.
  EXPECT_EQ(logs.count("googlechat text file count cap reached, skipping"), 2u);
  for (const auto& r : records) EXPECT_FALSE(r.as_object().contains("status"));

  // Two files of 400 KB leave 1024 - 800 = 224 KB, so the third is rejected. The 100 KB file after
  // it still fits, because a rejection takes nothing from the room. Its upper-case extension
  // counts as txt.
  auto second = intake({ref(Kind::File, "t/400k", "a.txt"), ref(Kind::File, "t/400k", "b.txt"),
                        ref(Kind::File, "t/400k", "c.txt"), ref(Kind::File, "t/100k", "d.TXT"),
                        ref(Kind::File, "t/100k", "archive.tar.gz"), ref(Kind::File, "t/100k", "dot.")},
                       "see");
  ASSERT_TRUE(second.is_object());
  const auto& r2 = second.at("content").at("attachments").as_array();
  // More than five records are allowed here, because rejected files do not use up the count: only
  // a, b and d were accepted.
  ASSERT_EQ(r2.size(), 6u);
  EXPECT_EQ(r2[2].at("status"), "size exceeded: 400.0 KB exceeds 224.0 KB");
  EXPECT_EQ(r2[2].at("size"), 409600);
  EXPECT_EQ(r2[3].at("size"), 102400) << "a file rejected for its size used up room";
  EXPECT_FALSE(r2[3].as_object().contains("status"));
  // The part after the last dot decides, so archive.tar.gz is "gz" and a name ending in a dot has
  // an empty extension. Size 0 fits a refusal by name, before any bytes count.
  EXPECT_EQ(r2[4].at("status"), "unsupported format: gz");
  EXPECT_EQ(r2[4].at("size"), 0);
  EXPECT_EQ(r2[5].at("status"), "unsupported format: ");
  EXPECT_EQ(r2[5].at("type"), "text_file");
}

TEST_F(GchatIntake, AtMostTwentyReferencesAreHandled) {
  LogLines logs;
  serve("t/small", "abc");
  std::vector<GoogleChatMediaRef> refs;
  // Audio, because text files would already stop at their own cap of five.
  for (int i = 0; i < 25; ++i) refs.push_back(ref(Kind::Audio, "t/small", "a.ogg", "audio/ogg"));
  auto event = intake(refs, "");
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(event.at("content").at("attachments").as_array().size(), 20u);
  EXPECT_TRUE(logs.has("googlechat: attachment cap reached, skipping the rest space=spaces/S cap=20 skipped=5"))
      << logs.all();
  // The five references over the cap are not even requested: the limit holds before the download.
  EXPECT_EQ(test_fakes::requests_to(fake().requests(), "GET", "/v1/media/").size(), 20u);
}

// Failed attachments do not hold back the message: the event is published with its text in both
// cases.
TEST_F(GchatIntake, WhatIsPublishedWithoutATokenOrWithOnlyRejections) {
  {
    LogLines logs;
    // Without a token no download is tried, so the event has no attachments key at all rather than
    // a list of rejections.
    fake().script(boost::json::object{{"token", boost::json::array{"error"}}});
    auto event = intake({ref(Kind::Image, "img/none", "x.png")}, "caption");
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event.at("content").at("text"), "caption");
    EXPECT_FALSE(event.at("content").as_object().contains("attachments"));
    EXPECT_TRUE(logs.has("googlechat: no token available for attachment download"));
  }
  // The scripted token error was for one request, so this run gets a token and reaches the 404. A
  // rejected record is enough to publish an event with blank text, and the blanks are passed on
  // untrimmed.
  auto rejected = intake({ref(Kind::Image, "img/none", "x.png")}, "  ");
  ASSERT_TRUE(rejected.is_object());
  ASSERT_EQ(rejected.at("content").at("attachments").as_array().size(), 1u);
  EXPECT_EQ(rejected.at("content").at("attachments").at(0).at("status"), "download failed: HTTP 404");
  EXPECT_EQ(rejected.at("content").at("text"), "  ");
}

// Compares the request target with that of a reference client run by the fake, for a path with a
// space and a non-ASCII letter.
TEST_F(GchatIntake, MediaRequestsMatchGooglesClient) {
  serve("spaces/A B/attachments/é", "x");
  download(ref(Kind::File, "spaces/A B/attachments/é", "x.txt"));
  fake().call("/__reference", boost::json::object{{"op", "download"}, {"resource", "spaces/A B/attachments/é"},
                                                  {"token", "t"}});
  const auto media = test_fakes::requests_to(fake().requests(), "GET", "/v1/media/");
  // The adapter's request comes first and the reference's second; both must be there before they
  // are indexed.
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].at("target"), media[1].at("target"));
  // Pins the literal target too, so the test does not rest on the two requests agreeing with each
  // other.
  EXPECT_EQ(media[0].at("target"), "/v1/media/spaces/A%20B/attachments/%C3%A9?alt=media");
}

}  // namespace
}  // namespace velmar::gateway::adapters::googlechat
