#include <gtest/gtest.h>

#include <vips/vips.h>

#include <filesystem>

#include "base/crypto/encoding.hpp"
#include "core/src/media/image.hpp"
#include "gateway/src/adapters/lineworks/download.hpp"
#include "gateway/tests/adapters/lineworks/lineworks_fixture.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

std::string make_image(int w, int h, bool gif) {
  core::media::image::init_vips();
  VipsImage* img = nullptr;
  EXPECT_EQ(vips_black(&img, w, h, "bands", 3, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  const int rc = gif ? vips_gifsave_buffer(img, &buf, &len, nullptr) : vips_pngsave_buffer(img, &buf, &len, nullptr);
  g_object_unref(img);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

class LineWorksDownloads : public LineWorksFixture {
 protected:
  void put(std::string id, std::string_view bytes, std::optional<std::string> type = std::nullopt,
           std::string mode = "exact", std::uint64_t declared = 0) {
    boost::json::object o{{"id", id}, {"b64", base::crypto::base64_encode(bytes)}, {"mode", mode}, {"declared", declared}};
    if (type) o["type"] = *type;
    fake().call("/__file", o);
  }
  std::variant<FetchedFile, std::string> fetch(std::string id, std::uint64_t limit = kFileLimit) {
    return rt.block_on(fetch_attachment_bytes(*lw, std::move(id), limit));
  }
  std::string error_of(std::variant<FetchedFile, std::string> r) {
    auto* e = std::get_if<std::string>(&r);
    return e ? *e : "fetched";
  }
  schema::Attachment download(std::string kind, std::string id, std::optional<std::string> name = std::nullopt) {
    return rt.block_on(download_attachment(*lw, PendingAttachment{std::move(kind), std::move(id), std::move(name)},
                                           inbox.path().string()));
  }
  std::string local() { return "http://localhost:" + std::to_string(fake().port()); }
  std::shared_ptr<LineWorksAdapter> lw = adapter();
};

TEST_F(LineWorksDownloads, RedirectsAreFollowedByHandUnderTheirRules) {
  put("F", "hello");
  const std::string storage = local() + "/storage/{file}";
  const std::string storage_f = local() + "/storage/F";
  const struct {
    std::vector<std::string> attachment;  // the API's answers
    std::vector<std::string> storage;     // the storage's answers
    std::string outcome;                  // "fetched" or the error
    std::size_t requests;                 // to the API and the storage together
    const char* fault;
    bool storage_token = false;  // the storage is the API base's own origin
  } cases[] = {
      {{"serve"}, {}, "fetched", 1, "a plain answer not read"},
      {{"302:" + storage}, {}, "fetched", 2, "a loopback http redirect refused"},
      {{"302:http://127.1:" + std::to_string(fake().port()) + "/storage/F"}, {}, "fetched", 2,
       "a loopback address judged before normalisation", true},
      {{"302:HTTP://LOCALHOST:" + std::to_string(fake().port()) + "/storage/F"}, {}, "fetched", 2,
       "the scheme or host compared with case"},
      {{"302:" + storage}, {"302:" + storage_f, "302:" + storage_f}, "fetched", 4, "a third redirect refused"},
      {{"302:" + storage}, {"302:" + storage_f, "302:" + storage_f, "302:" + storage_f}, "too many redirects", 4,
       "more than four requests sent"},
      {{"302:http://cdn.example.com/x"}, {}, "insecure redirect target refused: http://cdn.example.com", 1,
       "plain http to another host followed"},
      {{"302:http://localhost.evil/x"}, {}, "insecure redirect target refused: http://localhost.evil", 1,
       "a host that begins with localhost followed"},
      {{"302:ftp://localhost/x"}, {}, "insecure redirect target refused: ftp://localhost", 1,
       "a scheme other than http(s) followed"},
      {{"302:/storage/F"}, {}, "bad redirect URL: relative URL without a base", 1, "a relative Location resolved"},
      {{"304"}, {}, "redirect without Location header", 1, "a 3xx without Location taken for the file"},
      {{"404"}, {}, "HTTP 404", 1, "an error status taken for the file"},
  };
  for (const auto& c : cases) {
    fake().reset();
    SetUp();
    put("F", "hello");
    fake().script(boost::json::object{{"attachment", boost::json::value_from(c.attachment)},
                                      {"storage", boost::json::value_from(c.storage)}});
    const auto r = fetch("F");
    EXPECT_EQ(error_of(r), c.outcome) << c.fault;
    if (c.outcome == "fetched") {
      EXPECT_EQ(std::get<FetchedFile>(r).bytes, "hello") << c.fault;
    }
    const auto api = requests("GET", "/v1.0/bots/bot-1/attachments/F");
    const auto stored = requests("GET", "/storage/");
    EXPECT_EQ(api.size() + stored.size(), c.requests) << c.fault;
    ASSERT_FALSE(api.empty());
    EXPECT_TRUE(api[0].at("headers").as_object().contains("authorization")) << c.fault << ": the API got no token";
    for (const auto& s : stored) {
      EXPECT_EQ(s.at("headers").as_object().contains("authorization"), c.storage_token)
          << c.fault << ": the token sent to a loopback redirect, or not to the API's own origin";
    }
  }
  fake().reset();
  SetUp();
  fake().script(boost::json::object{{"attachment", boost::json::array{"302:https://127.0.0.1:1/x"}}});
  EXPECT_EQ(error_of(fetch("F")).rfind("download request error: ", 0), 0u) << "an https redirect not followed";
}

TEST_F(LineWorksDownloads, TheSizeLimitHoldsForDeclaredAndCountedBodies) {
  const struct {
    std::string body;
    std::string mode;
    std::uint64_t declared;
    std::string outcome;
    const char* fault;
  } cases[] = {
      {"hello", "exact", 0, "fetched", "a body of exactly the limit refused"},
      {"hello!", "exact", 0, "size exceeded: 6 B exceeds 5 B", "a declared length over the limit read"},
      {"hello!", "absent", 0, "size exceeded: 6 B exceeds 5 B", "an undeclared body read past the limit"},
      {"", "over", 12'582'912, "size exceeded: 12.0 MB exceeds 5 B", "a lying length not refused before the body"},
  };
  for (const auto& c : cases) {
    put("S", c.body, std::nullopt, c.mode, c.declared);
    EXPECT_EQ(error_of(fetch("S", 5)), c.outcome) << c.fault;
  }
  put("I", "", "image/png", "over", 12'582'912);
  const auto a = download("image", "I");
  EXPECT_EQ(a.status, "size exceeded: 12.0 MB exceeds 10.0 MB");
  EXPECT_EQ(a.filename, "lineworks_I.jpg");
  EXPECT_EQ(a.mime_type, "image/jpeg");
}

TEST_F(LineWorksDownloads, EachKindIsNamedTypedAndStoredByItsRules) {
  LogLines logs;
  put("P", make_image(3000, 1500, false), "image/png");
  put("G", make_image(20, 20, true), "image/gif");
  put("X", "no image here", "image/png");
  put("A", "ogg bytes", "audio/mpeg");
  put("T", "some text", "application/pdf");
  struct Case {
    std::string kind;
    std::string id;
    std::optional<std::string> name;
    std::string type;
    std::string filename;
    std::string mime;
    std::optional<std::string> status;
    const char* fault;
  };
  const Case cases[] = {
      {"image", "P", std::nullopt, "image", "lineworks_P.jpg", "image/jpeg", std::nullopt, "a large image not shrunk"},
      {"image", "G", std::nullopt, "image", "lineworks_G.gif", "image/gif", std::nullopt, "a GIF not passed on"},
      {"image", "X", std::nullopt, "image", "lineworks_X.jpg", "image/jpeg", "processing failed: image encoding error",
       "bytes that are no image stored"},
      {"audio", "A", std::nullopt, "audio", "lineworks_A.mp3", "audio/mpeg", std::nullopt,
       "the audio extension not taken from the content type"},
      {"file", "T", "NOTES.TXT", "text_file", "NOTES.TXT", "text/plain", std::nullopt,
       "an upper-case text extension refused, or the server's type kept"},
      {"file", "B", "tool.exe", "text_file", "tool.exe", "application/octet-stream",
       "unsupported format: only text files are supported", "a binary file fetched"},
      {"file", "N", std::nullopt, "text_file", "lineworks_N", "application/octet-stream",
       "unsupported format: only text files are supported", "a file without a name fetched"},
      {"audio", "missing", std::nullopt, "audio", "lineworks_missing.audio", "audio/ogg", "download failed: HTTP 404",
       "a failed download not rejected"},
  };
  for (const auto& c : cases) {
    const auto a = download(c.kind, c.id, c.name);
    EXPECT_EQ(a.type, c.type) << c.fault;
    EXPECT_EQ(a.filename, c.filename) << c.fault;
    EXPECT_EQ(a.mime_type, c.mime) << c.fault;
    EXPECT_EQ(a.status, c.status) << c.fault;
    if (c.status) {
      EXPECT_FALSE(a.path) << c.fault;
      EXPECT_EQ(a.size, 0u) << c.fault;
    } else {
      ASSERT_TRUE(a.path) << c.fault;
      EXPECT_TRUE(std::filesystem::exists(*a.path)) << c.fault;
      EXPECT_EQ(std::filesystem::file_size(*a.path), a.size) << c.fault;
    }
  }
  EXPECT_TRUE(requests("GET", "/v1.0/bots/bot-1/attachments/B").empty()) << "an unsupported file fetched";
  EXPECT_TRUE(requests("GET", "/v1.0/bots/bot-1/attachments/N").empty()) << "an unnamed file fetched";
  EXPECT_TRUE(logs.has("WARN velmar_gateway::adapters::lineworks: lineworks audio download failed file_id=missing "
                       "reason=HTTP 404"))
      << logs.all();
}

}  // namespace
}  // namespace velmar::gateway::adapters::lineworks
