// The pure rules: the boundary mention, the message endpoint, the text
// splitter, the callback signature, the callback records and their
// classification, the token rule of redirected downloads.
#include <gtest/gtest.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/http/whatwg_url.hpp"
#include "gateway/src/adapters/lineworks/download.hpp"
#include "gateway/src/adapters/lineworks/process.hpp"
#include "gateway/src/adapters/lineworks/records.hpp"
#include "gateway/src/adapters/lineworks/reply.hpp"
#include "gateway/src/adapters/lineworks/webhook.hpp"
#include "gateway/tests/adapters/fake_service.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

// An occurrence counts only if the character after it is not alphanumeric; the one before it does
// not matter. In "@Botty @Bot" the first hit is followed by "t" and passed over, the second ends
// the text and is cut, and trimming the rest leaves "@Botty".
TEST(LineWorksMention, OnlyAnOccurrenceNoAlphanumericFollowsIsAMention) {
  const struct {
    const char* text;
    // No value means that the bot was not mentioned, an empty string that the mention was the
    // whole text. Callers must keep the two apart.
    std::optional<std::string> out;
    const char* fault;
  } cases[] = {
      {"@Bot hello", "hello", "a leading mention kept"},
      {"hi @Bot", "hi", "a trailing mention kept"},
      {"@Bot, hi", ", hi", "punctuation after the name taken for part of it"},
      {"@Botty hi", std::nullopt, "a longer name taken for the mention"},
      {"@bot hi", std::nullopt, "the name compared without regard to case"},
      {"@Bot_x", "_x", "\"_\" taken for alphanumeric"},
      {"@Botty @Bot", "@Botty", "the scan stopped at the first occurrence"},
      {"@Bot", "", "a text of the mention alone not emptied"},
      {"a@Bot b", "a b", "the character before the name examined"},
      {"@Bot\u00e9", std::nullopt, "a non-ASCII letter after the name not alphanumeric"},
      {"@Bot\u2167 x", std::nullopt, "a letter number (Nl) after the name not alphanumeric"},
      {"@Bot\u00bd x", std::nullopt, "an other number (No) after the name not alphanumeric"},
      {"@Bot\u0663", std::nullopt, "an Arabic-Indic digit after the name not alphanumeric"},
      {"@Bot\u0301x", "\u0301x", "a combining mark after the name taken for alphanumeric"},
      {"\u3000@Bot \u00a0 x\u2003", "x", "only ASCII blanks trimmed"},
      {"x  @Bot  y", "x    y", "inner spacing changed"},
      {"no mention", std::nullopt, "a text without the name passed"},
  };
  // The name is passed with its "@". Cutting it leaves the blanks on both sides in place, so "x
  // @Bot  y" keeps four in the middle; only the ends of the result are trimmed.
  for (const auto& c : cases) EXPECT_EQ(strip_boundary_mention(c.text, "@Bot"), c.out) << c.fault << ": " << c.text;
  EXPECT_EQ(strip_boundary_mention("@@Bot hi", "@@Bot"), "hi") << "a name beginning with \"@\" trimmed";
}

// Just the exact, lower-case prefix "user:" selects the users path, and it is taken off the id.
// Any other target goes whole into the channels path, even one that looks much like the prefix.
TEST(LineWorksReply, TheEndpointAddressesUsersAndChannels) {
  const struct {
    const char* target;
    const char* url;
    const char* fault;
  } cases[] = {
      {"user:u-1", "https://api/v1.0/bots/b/users/u-1/messages", "a direct chat sent to the channels"},
      {"c-1", "https://api/v1.0/bots/b/channels/c-1/messages", "a channel sent to the users"},
      {"users:u", "https://api/v1.0/bots/b/channels/users:u/messages", "a near prefix taken for \"user:\""},
      {"USER:u", "https://api/v1.0/bots/b/channels/USER:u/messages", "the prefix compared without case"},
  };
  for (const auto& c : cases) EXPECT_EQ(send_endpoint("https://api/v1.0", "b", c.target), c.url) << c.fault;
}

// Chunks are cut strictly by count, without regard to words or lines, so joining them gives the
// text back. With a limit of 2, "a b\nc d" becomes "a ", "b\n", "c " and "d".
TEST(LineWorksReply, TheSplitterCountsCharactersNotBytes) {
  const std::string e = "\u00e9";  // two bytes
  const struct {
    std::string text;
    std::size_t limit;
    std::vector<std::string> chunks;
    const char* fault;
  } cases[] = {
      {"", 3, {}, "an empty text gave a chunk"},
      {"abc", 3, {"abc"}, "a text of the limit split"},
      {"abcd", 3, {"abc", "d"}, "a chunk longer than the limit"},
      {e + e + e + e, 3, {e + e + e, e}, "bytes counted for characters"},
      {"a b\nc d", 2, {"a ", "b\n", "c ", "d"}, "a word or line boundary sought"},
      {"\xf0\x9f\x98\x80x", 1, {"\xf0\x9f\x98\x80", "x"}, "a four-byte character cut"},
  };
  for (const auto& c : cases) EXPECT_EQ(split_text(c.text, c.limit), c.chunks) << c.fault;
  // Ties the splitter to the limit used for real messages: 25,000 characters give 10,000, 10,000
  // and 5,000.
  const auto big = split_text(std::string(25'000, 'a'), kMessageChars);
  // Must stop the test on failure, since the next line indexes the third chunk.
  ASSERT_EQ(big.size(), 3u);
  EXPECT_EQ(big[2].size(), 5'000u);
}

// The signature is compared as text with the padded, standard base64 of the HMAC. Spellings that a
// lenient decoder would take for the same bytes must therefore fail too.
TEST(LineWorksWebhook, OnlyTheExactEncodingOfTheBodysHmacVerifies) {
  const std::string body = R"({"type":"message"})";
  const std::string good = base::crypto::base64_encode(base::crypto::hmac_sha256("secret", body));
  // A SHA-256 HMAC has 32 bytes, which base64 writes as 44 characters ending in one "=". The case
  // without padding relies on this: it cuts off that sign and no part of the value.
  ASSERT_EQ(good.back(), '=');
  // The re-spaced body is the same JSON but other bytes. It fails because the HMAC covers the body
  // as received, so a handler must verify before it parses and never sign a re-serialised form.
  const struct {
    std::string body;
    std::string signature;
    bool ok;
    const char* fault;
  } cases[] = {
      {body, good, true, "the right signature refused"},
      {body, good.substr(0, good.size() - 1), false, "a signature without its padding accepted"},
      {body, " " + good, false, "a leading blank skipped"},
      {body, good + "x", false, "characters after the signature ignored"},
      {body, base::crypto::base64_encode(base::crypto::hmac_sha256("secret", body), base::crypto::Base64Variant::UrlSafeNoPad),
       false, "the URL-safe alphabet accepted"},
      {R"({"type": "message"})", good, false, "a re-spaced body accepted"},
      {body, base::crypto::base64_encode(base::crypto::hmac_sha256("other", body)), false, "another secret's signature"},
      {body, "", false, "an empty signature accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_signature("secret", c.body, c.signature), c.ok) << c.fault;
}

// Parsing is strict about the fields it knows: a wrong type, a repeated key or an array in place
// of an object throws base::Error, and the message names the field or record at fault. Unknown
// keys are passed over.
TEST(LineWorksRecords, ABodyOfTheWrongShapeIsRefusedWithTheRecordsName) {
  const struct {
    const char* body;
    // Matched as a substring, so position details around it may change freely.
    const char* error;  // a part of the message
    const char* fault;
  } cases[] = {
      {R"({"source":{}})", "missing field `type`", "a callback without a type read"},
      {R"({"type":"message","type":"x"})", "duplicate field `type`", "a repeated key read"},
      {R"({"type":"message","content":{"type":1}})", "content.type: invalid type", "a number read as a text"},
      {R"({"type":"message","content":["text"]})", "expected struct LineWorksContent", "the array form of a content"},
      {R"({"type":"message","source":"u"})", "expected struct LineWorksSource", "a source given as a text"},
      {R"(["message"])", "expected struct LineWorksEvent", "the array form of a callback"},
      {R"({"type":"message"} x)", "extra data", "text after the value"},
  };
  for (const auto& c : cases) {
    try {
      (void)read_callback(c.body);
      // Reached only if nothing was thrown. It records the failure without leaving the loop, so
      // the remaining bodies are still tried.
      ADD_FAILURE() << c.fault;
    } catch (const base::Error& e) {
      EXPECT_NE(e.message().find(c.error), std::string::npos) << c.fault << ": " << e.message();
    }
  }
  // Seventy arrays inside the outer object, well past the limit of 64. They sit under a key the
  // record does not know, so the depth limit has to hold for skipped values as well.
  std::string deep = R"({"type":"message","x":)" + std::string(70, '[') + std::string(70, ']') + "}";
  EXPECT_THROW((void)read_callback(deep), base::Error) << "nesting past 64 levels read";
  // The counterpart to the refusals: an unknown member is skipped, and a null source reads the
  // same as a missing one.
  auto ok = read_callback(R"({"type":"message","extra":{"a":[1]},"source":null,"content":{"type":"text","text":"hi"}})");
  EXPECT_FALSE(ok.source) << "a null source read as present";
  ASSERT_TRUE(ok.content);
  EXPECT_EQ(ok.content->text, "hi");
}

// Classification turns a parsed callback into a gateway event, plus a pending download if the
// content is a file of some kind, or into nothing. A channel id makes it a channel message;
// without one, or with an empty one, the event is addressed to "user:" and the sender's id.
TEST(LineWorksWebhook, ClassifyKeepsMessagesWithAUserAndAKnownContent) {
  test_fakes::LogLines logs;
  const struct {
    const char* body;
    bool kept;
    const char* channel;  // id and type
    const char* type;
    const char* text;
    // A file that has no id gets "unknown" in its place, while a missing name stays absent and
    // shows here as an empty last part.
    const char* pending;  // kind/file id/name, "" for none
    // Empty where no particular line is expected; the loop then checks nothing about the log.
    const char* log;
    const char* fault;
  } cases[] = {
      {R"({"type":"join","source":{"userId":"u"},"content":{"type":"text","text":"hi"}})", false, "", "", "", "", "",
       "a callback that is no message kept"},
      {R"({"type":"message","content":{"type":"text","text":"hi"}})", false, "", "", "", "", "",
       "a message without a source kept"},
      {R"({"type":"message","source":{"userId":"u"}})", false, "", "", "", "", "", "a message without content kept"},
      {R"({"type":"message","source":{"userId":""},"content":{"type":"text","text":"hi"}})", false, "", "", "", "",
       "lineworks message event missing userId, skipping", "an empty user id kept"},
      {R"({"type":"message","source":{"userId":"u"},"content":{"type":"text","text":"   "}})", false, "", "", "", "",
       "", "a blank text kept"},
      {R"({"type":"message","source":{"userId":"u"},"content":{"type":"sticker"}})", false, "", "", "", "",
       "lineworks: ignoring unsupported message content type kind=sticker", "an unknown content kept"},
      {R"({"type":"message","source":{"userId":"u"},"content":{"type":"text","text":" hi "}})", true, "user:u user",
       "text", " hi ", "", "", "a text trimmed or a direct chat addressed wrongly"},
      {R"({"type":"message","source":{"userId":"u","channelId":""},"content":{"type":"text","text":"x"}})", true,
       "user:u user", "text", "x", "", "", "an empty channel id taken for a channel"},
      {R"({"type":"message","source":{"userId":"u","channelId":"c"},"content":{"type":"image","fileId":"f"}})", true,
       "c channel", "image", "", "image/f/", "", "a channel message addressed to the user"},
      {R"({"type":"message","source":{"userId":"u"},"content":{"type":"file","fileName":"a.txt","text":"t"}})", true,
       "user:u user", "file", "", "file/unknown/a.txt", "", "a file without an id not named \"unknown\""},
  };
  for (const auto& c : cases) {
    auto r = classify_event(read_callback(c.body));
    // Fatal, because the checks below read through the result. A wrongly dropped event would
    // otherwise be dereferenced.
    ASSERT_EQ(r.has_value(), c.kept) << c.fault;
    // One log collects the lines of all cases, which works because each expected text belongs to a
    // single case.
    if (*c.log) {
      EXPECT_TRUE(logs.has(c.log)) << c.fault << ": " << logs.all();
    }
    if (!r) continue;
    EXPECT_EQ(r->event.platform, "lineworks");
    EXPECT_EQ(r->event.channel.id + " " + r->event.channel.type, c.channel) << c.fault;
    EXPECT_FALSE(r->event.channel.thread_id);
    // For a file or an image the text is empty, even if the callback's content had a text member,
    // as in the last case.
    EXPECT_EQ(r->event.content.text, c.text) << c.fault;
    EXPECT_EQ(r->event.sender.id, "u");
    // The callbacks carry only a user id, so it serves as the display name too.
    EXPECT_EQ(r->event.sender.display_name, "u");
    EXPECT_FALSE(r->event.sender.is_bot);
    EXPECT_EQ(r->event.message_id, r->event.event_id) << "the message id is not the event's id";
    std::string pending;
    if (r->pending) pending = r->pending->kind + "/" + r->pending->file_id + "/" + r->pending->file_name.value_or("");
    EXPECT_EQ(pending, c.pending) << c.fault;
  }
}

// Decides for a URL, such as a redirect target, whether the download may send the access token
// there. Over https the platform's domains and their subdomains qualify. Otherwise the URL must
// share the API base's origin, meaning scheme, host and port together.
TEST(LineWorksDownload, TheTokenGoesOnlyToThePlatformsOwnHosts) {
  const auto api = base::http::parse_whatwg_url("https://www.worksapis.com/v1.0");
  const auto test_api = base::http::parse_whatwg_url("http://127.0.0.1:9000/v1.0");
  const struct {
    const char* url;
    // The expected answers with the public API base and with the loopback base. They differ only
    // for the URL on the loopback base's own origin.
    bool with_api;
    bool with_test_api;
    const char* fault;
  } cases[] = {
      {"https://www.worksapis.com/v1.0/bots/b/attachments/f", true, true, "the API itself without the token"},
      {"https://apis-storage.worksmobile.com/f", true, true, "the platform's storage without the token"},
      {"https://x.worksapis.com/f", true, true, "a host under the API's domain without the token"},
      {"https://WWW.WorksAPIs.com:8443/f", true, true, "the API host judged before normalisation"},
      {"https://cdn.example.com/f", false, false, "the token handed to another host"},
      {"https://evilworksmobile.com/f", false, false, "a host that only ends in the domain's letters"},
      {"https://worksmobile.com.evil/f", false, false, "a host that begins with the domain"},
      {"http://www.worksapis.com/f", false, false, "the token sent over plain http"},
      {"http://localhost:9000/f", false, false, "the token sent to a loopback redirect"},
      {"http://127.0.0.1:9000/v1.0/bots/b/attachments/f", false, true, "the API base's own origin without the token"},
      {"http://127.0.0.1:9001/f", false, false, "another port of the API base's host given the token"},
  };
  for (const auto& c : cases) {
    const auto url = base::http::parse_whatwg_url(c.url);
    EXPECT_EQ(carries_token(url, api), c.with_api) << c.fault << ": " << c.url;
    EXPECT_EQ(carries_token(url, test_api), c.with_test_api) << c.fault << " (test base): " << c.url;
  }
}

}  // namespace
}  // namespace velmar::gateway::adapters::lineworks
