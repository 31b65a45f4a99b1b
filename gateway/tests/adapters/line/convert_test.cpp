// The event conversion: the filter, the source table, the mention gate
// before any download, and every outcome of the content download against
// the fake's scripted answers, with images made by libvips.
#include "gateway/src/adapters/line/convert.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "gateway/tests/adapters/line/line_fixture.hpp"
#include "gateway/tests/media/test_image.hpp"

namespace velmar::gateway::adapters::line {
namespace {

using schema::Attachment;

using gateway::testing::make_image;

// Sends the event through the webhook body reader, so the tests use the same parsed form as a real
// delivery. at(0) throws if the reader yields no event.
LineEvent read_one(const std::string& event_json) {
  auto body = read_line_webhook_body(R"({"events":[)" + event_json + "]}");
  return body.events.at(0);
}

class LineConvert : public LineFixture {
 protected:
  // Nullopt means the event was filtered out. With with_token false the content API has no access
  // token, which the configuration cases need.
  std::optional<schema::GatewayEvent> convert(const std::string& event_json, bool with_token = true) {
    const auto api = content_api(with_token);
    const auto e = read_one(event_json);
    return rt.block_on(build_gateway_event_from_line_event(api, e));
  }
  // Calls the download functions directly, without an event or the mention gate.
  Attachment download(bool image, std::string id, ContentApi api) {
    // The coroutine lambda captures by reference, which is sound here because block_on runs it to
    // its end before the temporary closure and the parameters go away.
    return rt.block_on([&]() -> boost::asio::awaitable<Attachment> {
      if (image) co_return co_await download_line_image(api, id);
      co_return co_await download_line_audio(api, id);
    }());
  }
  // Matches the path prefix common to all message ids, so it counts each content request made so
  // far in the test.
  std::size_t content_requests() {
    return test_fakes::requests_to(fake().requests(), "GET", "/v2/bot/message/").size();
  }
};

TEST_F(LineConvert, SourcesFiltersAndTheMentionGate) {
  struct Case {
    const char* fault;
    std::string event;
    std::string channel;  // "id/type", "" : skipped
    std::string sender;
    std::string mentions;  // joined with ","
    std::string log;       // a line that must appear ("" : none above INFO)
  };
  // The first mentionee is the bot itself, which opens the gate. The "all" entry has no userId and
  // leaves no trace in the event, so three mentionees give "Ub,Uc".
  const std::string mention_self = R"("mention":{"mentionees":[{"userId":"Ub","isSelf":true},{"type":"all"},{"userId":"Uc"}]})";
  // Group and room texts need the bot's mention; direct ones do not. A source of an unknown type
  // that has a userId is handled as a direct chat, so "U7/user" comes out with no mention asked
  // for. An empty id counts like a missing one and is logged as a warning, whereas a group sender
  // without userId is kept as "unknown". Blank texts, stickers and follow events are dropped
  // without a warning.
  const std::vector<Case> cases = {
      {"a direct text dropped", R"({"type":"message","source":{"type":"user","userId":"U1"},"message":{"id":"1","type":"text","text":"  hi "}})",
       "U1/user", "U1", "", ""},
      {"a group text passed without a mention",
       R"({"type":"message","source":{"type":"group","groupId":"G1","userId":"U1"},"message":{"id":"1","type":"text","text":"hi"}})",
       "", "", "", "INFO velmar_gateway::adapters::line: line group message dropped (@mention gating: bot not mentioned) channel=G1"},
      {"a group text with the bot's mention dropped",
       R"({"type":"message","source":{"type":"group","groupId":"G1","userId":"U1"},"message":{"id":"1","type":"text","text":"@bot hi",)" +
           mention_self + "}}",
       "G1/group", "U1", "Ub,Uc", ""},
      {"a room text passed without a mention",
       R"({"type":"message","source":{"type":"room","roomId":"R1","userId":"U1"},"message":{"id":"1","type":"text","text":"hi"}})",
       "", "", "", "line group message dropped (@mention gating: bot not mentioned) channel=R1"},
      {"a group sender without user id dropped",
       R"({"type":"message","source":{"type":"group","groupId":"G1"},"message":{"id":"1","type":"text","text":"hi",)" + mention_self + "}}",
       "G1/group", "unknown", "Ub,Uc", ""},
      {"an unknown source type not read as a user",
       R"({"type":"message","source":{"type":"other","userId":"U7"},"message":{"id":"1","type":"text","text":"hi"}})", "U7/user",
       "U7", "", ""},
      {"a group without groupId passed", R"({"type":"message","source":{"type":"group","groupId":""},"message":{"id":"1","type":"text","text":"hi"}})",
       "", "", "", "WARN velmar_gateway::adapters::line: LINE group event missing groupId, skipping"},
      {"a room without roomId passed", R"({"type":"message","source":{"type":"room"},"message":{"id":"1","type":"text","text":"hi"}})",
       "", "", "", "LINE room event missing roomId, skipping"},
      {"a user without userId passed", R"({"type":"message","source":{"type":"user","userId":""},"message":{"id":"1","type":"text","text":"hi"}})",
       "", "", "", "LINE user event missing userId, skipping"},
      {"an event without source passed", R"({"type":"message","message":{"id":"1","type":"text","text":"hi"}})", "", "", "",
       "LINE event missing source, skipping"},
      {"a blank text passed", R"({"type":"message","source":{"type":"user","userId":"U1"},"message":{"id":"1","type":"text","text":" \n\t"}})",
       "", "", "", ""},
      {"a text without text passed", R"({"type":"message","source":{"type":"user","userId":"U1"},"message":{"id":"1","type":"text"}})", "",
       "", "", ""},
      {"a sticker passed", R"({"type":"message","source":{"type":"user","userId":"U1"},"message":{"id":"1","type":"sticker"}})", "", "",
       "", ""},
      {"a follow event passed", R"({"type":"follow","source":{"type":"user","userId":"U1"}})", "", "", "", ""},
      {"a message event without message passed", R"({"type":"message","source":{"type":"user","userId":"U1"}})", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    auto e = convert(c.event);
    if (c.channel.empty()) {
      EXPECT_FALSE(e);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->platform, "line");
      EXPECT_EQ(e->channel.id + "/" + e->channel.type, c.channel);
      EXPECT_FALSE(e->channel.thread_id);
      EXPECT_EQ(e->sender.id, c.sender);
      // The same id is expected in all three places, as the event brings no other name for the
      // sender.
      EXPECT_EQ(e->sender.name, c.sender);
      EXPECT_EQ(e->sender.display_name, c.sender);
      EXPECT_FALSE(e->sender.is_bot);
      std::string joined;
      // Joins in order, so the comparison also fixes the order of the mentions.
      for (const auto& m : e->mentions) joined += (joined.empty() ? "" : ",") + m;
      EXPECT_EQ(joined, c.mentions);
      EXPECT_EQ(e->message_id, "1");
      EXPECT_TRUE(e->content.attachments.empty());
    }
    // An empty log column asserts the absence of warnings; an INFO line would not fail it.
    if (c.log.empty()) {
      EXPECT_EQ(logs.count("WARN"), 0u) << logs.all();
    } else {
      EXPECT_TRUE(logs.has(c.log)) << logs.all();
    }
  }
  // Checked apart from the table, which has no column for the text. Blankness is judged without
  // the surrounding spaces, but the published text keeps them.
  auto spaced = convert(R"({"type":"message","source":{"type":"user","userId":"U1"},"message":{"id":"1","type":"text","text":"  hi "}})");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->content.text, "  hi ") << "the text trimmed";
}

TEST_F(LineConvert, MediaTheGateDropsIsNeverFetched) {
  // The content is really there for g1, so the zero below means that no request was made and not
  // that one failed.
  serve_content({{"id", "g1"}, {"b64", b64(make_image(20, 20, "png"))}, {"type", "image/png"}});
  for (const char* type : {"image", "audio"}) {
    SCOPED_TRACE(type);
    auto e = convert(std::string(R"({"type":"message","source":{"type":"group","groupId":"G1","userId":"U1"},"message":{"id":"g1","type":")") +
                     type + R"("}})");
    EXPECT_FALSE(e);
  }
  EXPECT_EQ(content_requests(), 0u) << "a message the gate drops was downloaded";
  EXPECT_TRUE(std::filesystem::is_empty(inbox.path())) << "a dropped message's media stored";
  // The same id sent by a single user is fetched, once. This shows that the gate, and not the
  // fake's setup, kept the count at zero.
  auto kept = convert(R"({"type":"message","source":{"type":"user","userId":"U1"},"message":{"id":"g1","type":"image"}})");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->content.attachments.size(), 1u);
  EXPECT_EQ(kept->content.text, "");
  EXPECT_EQ(content_requests(), 1u);
}

TEST_F(LineConvert, RejectionsBeforeAnyRequest) {
  struct Case {
    const char* fault;
    std::string message;
    bool token;
    std::string filename, mime, status, log;
  };
  const std::vector<Case> cases = {
      {"an external image fetched",
       R"({"id":"e1","type":"image","contentProvider":{"type":"external","originalContentUrl":"https://u:p@CDN.Example.com:8443/x?sig=SECRET"}})",
       true, "line_e1.jpg", "image/jpeg", "unsupported format: external content not supported",
       "LINE external image content is not supported yet message_id=e1 external_content_host=cdn.example.com"},
      {"an external audio without URL logged with a host",
       R"({"id":"e2","type":"audio","contentProvider":{"type":"external"}})", true, "line_e2.audio", "audio/ogg",
       "unsupported format: external content not supported",
       "LINE external audio content is not supported yet message_id=e2 external_content_host=invalid-or-missing-host"},
      {"an unparsable external URL logged", R"({"id":"e3","type":"image","contentProvider":{"type":"external","originalContentUrl":"/rel?x"}})",
       true, "line_e3.jpg", "image/jpeg", "unsupported format: external content not supported",
       "LINE external image content is not supported yet message_id=e3 external_content_host=invalid-or-missing-host"},
      {"an image fetched without a token", R"({"id":"n1","type":"image"})", false, "line_n1.jpg", "image/jpeg",
       "configuration error: service not configured",
       "LINE image received but LINE_CHANNEL_ACCESS_TOKEN is not configured message_id=n1"},
      {"an audio fetched without a token", R"({"id":"n2","type":"audio","contentProvider":{"type":"line"}})", false, "line_n2.audio",
       "audio/ogg", "configuration error: service not configured",
       "LINE audio received but LINE_CHANNEL_ACCESS_TOKEN is not configured message_id=n2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    auto e = convert(R"({"type":"message","source":{"type":"user","userId":"U1"},"message":)" + c.message + "}", c.token);
    // The event is still built although it has no text: the failed attachment travels with it and
    // its status says why.
    ASSERT_TRUE(e);
    ASSERT_EQ(e->content.attachments.size(), 1u);
    const auto& a = e->content.attachments[0];
    EXPECT_EQ(a.filename, c.filename);
    EXPECT_EQ(a.mime_type, c.mime);
    EXPECT_EQ(a.status.value_or(""), c.status);
    EXPECT_EQ(a.size, 0u);
    EXPECT_FALSE(a.path);
    EXPECT_TRUE(logs.has("WARN velmar_gateway::adapters::line: " + c.log)) << logs.all();
    EXPECT_FALSE(logs.has("SECRET")) << "more than the host of an outside URL logged";
  }
  // Counted over all cases: each rejection was decided from the event and the configuration alone.
  EXPECT_EQ(content_requests(), 0u);
}

TEST_F(LineConvert, DownloadOutcomes) {
  const std::string png = make_image(3000, 1500, "png");
  const std::string gif = make_image(40, 30, "gif");
  std::string big_gif = gif;
  // Padding with zeros keeps the GIF header but makes the body 6,000,000 bytes, above 5 MiB
  // (5,242,880) and below the download limit of 10,485,760. The download therefore succeeds and
  // the failure comes from the image step.
  big_gif.resize(6'000'000, '\0');
  const std::string audio(5000, 'a');
  struct Case {
    const char* fault;
    bool image;
    boost::json::object answer;  // without its id
    std::string filename, mime, status;
    // Two values are markers and not sizes: UINT64_MAX stands for the stored file's size, and 1
    // for a range just above the limit.
    std::uint64_t size;  // UINT64_MAX: the kept file's own size
    std::string log;
  };
  constexpr auto kKept = UINT64_MAX;
  // The limit itself, 10,485,760, passes the length check and then fails because the body is
  // shorter than declared. One byte more is refused from the header alone, which the stalled body
  // shows. That size still prints as "10.0 MB" because of rounding. A length too large for 64 bits
  // is ignored and the body is read. An audio refused by HTTP status keeps the defaults ".audio"
  // and "audio/ogg"; once the body is being read, name and type come from the response, even if
  // reading fails.
  const std::vector<Case> cases = {
      {"a large PNG kept as it came", true, {{"b64", b64(png)}, {"type", "image/png"}}, "line_{id}.jpg", "image/jpeg", "", kKept, ""},
      {"a GIF not named .gif", true, {{"b64", b64(gif)}, {"type", "image/gif"}}, "line_{id}.gif", "image/gif", "", kKept, ""},
      {"a GIF above 5 MiB kept", true, {{"b64", b64(big_gif)}, {"chunked", true}}, "line_{id}.jpg", "image/jpeg",
       "processing failed: image encoding error", 0, "LINE image resize/compress failed message_id={id} error="},
      {"bytes that are no image kept", true, {{"b64", b64("no image")}}, "line_{id}.jpg", "image/jpeg",
       "processing failed: image encoding error", 0, "LINE image resize/compress failed"},
      {"an HTTP error kept", true, {{"status", 404}, {"b64", b64("{}")}}, "line_{id}.jpg", "image/jpeg", "download failed: HTTP 404", 0,
       "LINE image download failed message_id={id} status=404"},
      {"an audio HTTP error named by its type", false, {{"status", 500}, {"type", "audio/mpeg"}}, "line_{id}.audio", "audio/ogg",
       "download failed: HTTP 500", 0, "LINE audio download failed message_id={id} status=500"},
      {"a declared length at the limit refused", true, {{"length", "10485760"}, {"b64", b64(png)}}, "line_{id}.jpg", "image/jpeg",
       "download failed: body read error", 0, "LINE image download failed while reading body"},
      {"a declared length over the limit read", true, {{"length", "10485761"}, {"stall", true}}, "line_{id}.jpg", "image/jpeg",
       "size exceeded: 10.0 MB exceeds 10.0 MB", 10'485'761, "LINE image Content-Length exceeds limit message_id={id} size=10485761"},
      {"a leading plus not read", true, {{"length", "+10485761"}, {"stall", true}}, "line_{id}.jpg", "image/jpeg",
       "size exceeded: 10.0 MB exceeds 10.0 MB", 10'485'761, "Content-Length exceeds limit"},
      {"a body past the limit held whole", true, {{"b64", b64(std::string(10'485'761 + 1'000'000, 'x'))}, {"chunked", true}},
       "line_{id}.jpg", "image/jpeg", "size exceeded: *", 1, "LINE image exceeds limit message_id={id} size="},
      {"a leading plus refused", false, {{"length", "+5000"}, {"b64", b64(audio)}, {"type", "audio/mpeg"}}, "line_{id}.mp3",
       "audio/mpeg", "", kKept, ""},
      {"a length above 64 bits trusted", false, {{"length", "99999999999999999999999"}, {"b64", b64(audio)}, {"type", "audio/mp4"}},
       "line_{id}.m4a", "audio/mp4", "", kKept, ""},
      {"an audio without Content-Type not ogg", false, {{"b64", b64(audio)}, {"type", nullptr}}, "line_{id}.ogg", "audio/ogg", "", kKept,
       ""},
      {"an empty Content-Type replaced", false, {{"b64", b64(audio)}, {"type", ""}}, "line_{id}.ogg", "", "", kKept, ""},
      {"Content-Type parameters dropped", false, {{"b64", b64(audio)}, {"type", "audio/mpeg; rate=44100"}}, "line_{id}.mp3",
       "audio/mpeg; rate=44100", "", kKept, ""},
      {"a body cut short counted as whole", false, {{"b64", b64(audio)}, {"length", "over"}, {"type", "audio/aac"}}, "line_{id}.ogg",
       "audio/aac", "download failed: body read error", 0, "LINE audio download failed while reading body"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each case gets its own id, so an answer served for an earlier case cannot be taken for this
    // one.
    const std::string id = "d" + std::to_string(++n);
    auto answer = c.answer;
    answer["id"] = id;
    serve_content(answer);
    LogLines logs;
    const Attachment a = download(c.image, id, content_api());
    // Fills in the id that is known only at run time. The loop ends because an id such as "d7"
    // does not contain the pattern itself.
    auto subst = [&](std::string s) {
      for (auto at = s.find("{id}"); at != std::string::npos; at = s.find("{id}")) s.replace(at, 4, id);
      return s;
    };
    EXPECT_EQ(a.type, c.image ? "image" : "audio");
    EXPECT_EQ(a.filename, subst(c.filename));
    EXPECT_EQ(a.mime_type, c.mime);
    // A trailing "*" marks a status whose middle is open: the size in it depends on how much had
    // arrived when reading stopped, so the start and the end are checked.
    if (c.status.ends_with("*")) {
      EXPECT_TRUE(a.status.value_or("").starts_with(c.status.substr(0, c.status.size() - 1))) << a.status.value_or("");
      EXPECT_TRUE(a.status.value_or("").ends_with(" exceeds 10.0 MB")) << a.status.value_or("");
    } else {
      EXPECT_EQ(a.status.value_or(""), c.status);
    }
    // An empty status means the media was stored. A path goes with it, and a failed download must
    // leave none.
    if (c.status.empty()) {
      ASSERT_TRUE(a.path);
      EXPECT_EQ(std::filesystem::file_size(*a.path), a.size);
      if (!c.image) {
        // Audio is stored unchanged, so its size must be the 5,000 bytes served. Images may be
        // re-encoded, so they are checked against the file alone.
        EXPECT_EQ(a.size, audio.size());
      }
    } else {
      EXPECT_FALSE(a.path);
      // The reader may overshoot by the chunk that crosses the limit, so the size has to lie above
      // 10,485,760 and at most 524,288 bytes beyond it.
      if (c.size == 1) {
        EXPECT_GT(a.size, kImageLimit);
        EXPECT_LE(a.size, kImageLimit + 524'288) << "more than a chunk past the limit read";
      } else {
        EXPECT_EQ(a.size, c.size);
      }
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.has(subst(c.log))) << logs.all();
    }
    // Checked in every case, since the failure lines are where a request's details could slip into
    // the log.
    EXPECT_FALSE(logs.has(kAccessToken));
  }
  // "d1" is the id of the first case. One request also means that the download was not repeated.
  const auto reqs = test_fakes::requests_to(fake().requests(), "GET", "/v2/bot/message/d1/content");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(std::string(reqs[0].at("headers").at("authorization").as_string()), std::string("Bearer ") + kAccessToken);
}

TEST_F(LineConvert, TransportAndStoreFailures) {
  auto dead = content_api();
  // Nothing is expected to listen on port 1, so the connection fails before any response. With no
  // Content-Type to go by, the file name keeps ".audio".
  dead.content_base = "http://127.0.0.1:1";
  LogLines logs;
  const Attachment net = download(false, "x1", dead);
  EXPECT_EQ(net.status.value_or(""), "download failed: network error");
  EXPECT_EQ(net.filename, "line_x1.audio");
  EXPECT_TRUE(logs.has("WARN velmar_gateway::adapters::line: LINE audio download failed message_id=x1 error=")) << logs.all();

  auto slow = content_api();
  // Short enough to end the stalled body quickly. The headers do arrive, so the name is already
  // ".mp3" and the failure counts as one of reading the body, not of the network.
  slow.request_timeout = std::chrono::milliseconds(500);
  serve_content({{"id", "s1"}, {"length", "100"}, {"stall", true}, {"type", "audio/mpeg"}});
  const Attachment stalled = download(false, "s1", slow);
  EXPECT_EQ(stalled.status.value_or(""), "download failed: body read error") << "a stalled body waited for";
  EXPECT_EQ(stalled.filename, "line_s1.mp3");

  // A regular file where the inbound directory should be makes storing fail whatever the
  // permissions are, even for a privileged user.
  velmar::test::write_file(inbox / "file", "x");
  auto unwritable = content_api();
  unwritable.inbound_dir = (inbox / "file").string();
  serve_content({{"id", "w1"}, {"b64", b64(std::string(300, 'a'))}, {"type", "audio/ogg"}});
  serve_content({{"id", "w2"}, {"b64", b64(make_image(10, 10, "png"))}});
  // Both downloads succeed and just the store fails. The audio attachment then still reports the
  // 300 bytes received, while the image reports 0.
  const Attachment audio = download(false, "w1", unwritable);
  EXPECT_EQ(audio.status.value_or(""), "processing failed: storage error");
  EXPECT_EQ(audio.size, 300u) << "a failed audio store not sized by its body";
  const Attachment image = download(true, "w2", unwritable);
  EXPECT_EQ(image.status.value_or(""), "processing failed: storage error");
  EXPECT_EQ(image.size, 0u);
  EXPECT_TRUE(logs.has("LINE audio store failed message_id=w1"));
  EXPECT_TRUE(logs.has("LINE image store failed message_id=w2"));
}

TEST_F(LineConvert, TheContentRequestIsTheOneTheSdkMakes) {
  serve_content({{"id", "ref1"}, {"b64", b64("abc")}, {"type", "audio/ogg"}});
  (void)download(false, "ref1", content_api());
  // Has the fake issue the reference request for the same id and token. It has to come after the
  // download, because the comparison takes the first logged request as the adapter's and the
  // second as the reference.
  fake().call("/__reference", boost::json::object{{"op", "content"}, {"token", kAccessToken}, {"id", "ref1"}});
  const auto reqs = test_fakes::requests_to(fake().requests(), "GET", "/v2/bot/message/ref1/content");
  ASSERT_EQ(reqs.size(), 2u);
  // Target and authorization are compared, so other headers may differ between the two.
  EXPECT_EQ(reqs[0].at("target"), reqs[1].at("target"));
  EXPECT_EQ(reqs[0].at("headers").at("authorization"), reqs[1].at("headers").at("authorization"));
}

}  // namespace
}  // namespace velmar::gateway::adapters::line
