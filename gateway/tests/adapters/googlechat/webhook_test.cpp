/*
 * Posts requests to the Google Chat webhook and checks the three things it leaves behind: the HTTP
 * answer, the log lines and the event published on the channel. Each request goes through a state
 * built around an adapter, whose verifier judges the bearer token before the body is parsed. The
 * event tap is wired into that state and shared by the cases of a test, so an event has to be
 * taken out before the next request is posted. A dropped message gets the same 200 answer as a
 * published one, which is why the tap is checked as well.
 */
#include "gateway/src/adapters/googlechat/webhook.hpp"

#include <gtest/gtest.h>

#include "base/async/broadcast.hpp"
#include "gateway/tests/adapters/googlechat/googlechat_fixture.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

namespace http = base::http;

class GchatWebhook : public GchatFixture {
 protected:
  // Sets the members these tests rely on and leaves the others at their defaults. The channel is
  // the tap's, so what the webhook publishes can be read through next_event.
  std::shared_ptr<const lib::AppState> state(std::shared_ptr<GoogleChatAdapter> a) {
    auto s = std::make_shared<lib::AppState>();
    s->google_chat = std::move(a);
    s->event_tx = tap.channel;
    s->shutting_down = std::make_shared<std::atomic<bool>>(false);
    return s;
  }

  // Returns once the response is ready. Work on attachments may still be running then, so a test
  // of it has to wait for its log lines.
  http::ServerResponse post(std::shared_ptr<const lib::AppState> s, std::vector<http::Header> headers,
                            std::string body) {
    return rt.block_on(webhook(std::move(s), std::move(headers), std::move(body), inbox.path().string()));
  }

  // Mints a new token for each call, so a case's outcome does not hang on an earlier token.
  std::vector<http::Header> bearer() { return {{"Authorization", "Bearer " + mint(claims())}}; }

  // Yields null when nothing was published, which the tests use as proof of a dropped message.
  boost::json::value next_event() { return tap.next(rt); }

  test_fakes::EventTap tap;
  velmar::test::TempDir inbox;
};

TEST_F(GchatWebhook, RefusalsAnswerTheirStatusAndLogTheirLine) {
  auto verified = state(adapter(std::nullopt));
  // Without an audience there is nothing to verify a token against, so even a valid bearer is
  // answered 401, with no warning logged.
  auto unverified = state(adapter(std::nullopt, std::nullopt, std::nullopt));
  // A complete envelope, so the 401 cases that use it can fail at authorization alone and not at
  // parsing.
  const std::string ok_body = R"({"message":{"name":"spaces/S/messages/M","text":"hi"}})";
  struct Case {
    const char* fault;
    std::shared_ptr<const lib::AppState> state;
    std::vector<http::Header> headers;
    std::string body;
    int status;
    std::string answer;
    std::string log;  // "" when nothing above INFO
  };
  // A header with a non-ASCII byte is treated like an absent one and gets the same log line.
  // "x.y.z" has the three parts a token needs, so it gets as far as decoding the header and fails
  // there. "{}" is a valid envelope without a message: it is answered 200 and publishes nothing.
  const std::vector<Case> cases = {
      {"a request without an audience accepted", unverified, bearer(), ok_body, 401, "unauthorized", ""},
      {"a request without Authorization accepted", verified, {}, ok_body, 401, "unauthorized",
       "WARN velmar_gateway::adapters::googlechat: googlechat webhook: missing authorization header"},
      {"a header byte above 0x7E read as text", verified, {{"Authorization", "Bearer \xc3\xa9"}}, ok_body, 401,
       "unauthorized", "googlechat webhook: missing authorization header"},
      {"a bad token accepted", verified, {{"Authorization", "Bearer x.y.z"}}, ok_body, 401, "unauthorized",
       "googlechat webhook JWT verification failed error=invalid JWT header: header is not base64url JSON"},
      {"a body that is no envelope accepted", verified, bearer(), R"({"message":{"text":"no name"}})", 400,
       "bad request", "ERROR velmar_gateway::adapters::googlechat: googlechat webhook parse error: message: missing "
                      "field `name`"},
      {"a user without displayName accepted", verified, bearer(),
       R"({"message":{"name":"m","text":"x","sender":{"name":"users/1","type":"HUMAN"}}})", 400, "bad request",
       "missing field `displayName`"},
      {"an envelope without message not answered", verified, bearer(), "{}", 200, "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Created anew for each case, so a line from an earlier case cannot satisfy this one.
    LogLines logs;
    const auto res = post(c.state, c.headers, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
    const auto type = http::find_header(res.headers, "content-type");
    // Success answers JSON and each refusal plain text, so the type follows from the status.
    EXPECT_EQ(type.value_or(""), c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
    if (c.log.empty()) {
      EXPECT_EQ(logs.count("WARN"), 0u) << logs.all();
      EXPECT_EQ(logs.count("ERROR"), 0u) << logs.all();
    } else {
      EXPECT_TRUE(logs.has(c.log)) << logs.all();
    }
    // Holds for each case in the table, the one answered 200 included.
    EXPECT_TRUE(next_event().is_null()) << "published";
  }
}

TEST_F(GchatWebhook, TheParseErrorLineHoldsTheBodyCutAtACharacterWithBadBytesReplaced) {
  LogLines logs;
  auto s = state(adapter(std::nullopt));
  // The opening is 11 bytes, so with 4,090 spaces the euro sign starts at offset 4,101, past the
  // 4,096 bytes that may be logged. Neither it nor the run of x may appear. The bytes after the
  // spaces are no JSON value, which gives the 400.
  std::string body = "{\"message\":" + std::string(4090, ' ') + "\xe2\x82\xac\xff" + std::string(5000, 'x');
  EXPECT_EQ(post(s, bearer(), body).status, 400);
  const auto lines = logs.lines();
  const auto it = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.find("googlechat webhook parse error") != l.npos; });
  // Has to stop the test on a miss, since the checks below dereference the iterator.
  ASSERT_NE(it, lines.end());
  EXPECT_NE(it->find("body="), std::string::npos);
  EXPECT_EQ(it->find("xxxx"), std::string::npos) << "more than 4,096 bytes logged";
  EXPECT_EQ(it->find("\xe2\x82\xac"), std::string::npos) << "a character cut in two or kept past the limit";
}

TEST_F(GchatWebhook, ValuesOfThePublishedEvent) {
  auto s = state(adapter(std::nullopt));
  // Has no type, so the first case also shows the default, "ROOM".
  const std::string space = R"("space":{"name":"spaces/S"})";
  struct Case {
    const char* fault;
    std::string body;
    // Lists just the members a case is about; those left out are not compared.
    boost::json::value event;  // null: nothing published; else the members checked
  };
  auto expect = [](std::string_view json) { return boost::json::parse(json); };
  // Ids are cut in two ways. The message id is the part after the last slash:
  // "spaces/S/messages/M1" gives "M1", and "m" stays "m". The sender's name loses a leading
  // "users/" and nothing else, so "users/123" gives "123" but "robots/7" stays whole. An
  // argumentText that is present wins over text even when empty, which drops the message, and the
  // ideographic space U+3000 counts as blank.
  const std::vector<Case> cases = {
      {"the flat form misread",
       R"({"message":{"name":"spaces/S/messages/M1","text":" hi ","thread":{"name":"spaces/S/threads/T"},)" + space +
           R"(,"sender":{"name":"users/123","displayName":"Ann","type":"HUMAN"}}})",
       expect(R"({"channel":{"id":"spaces/S","type":"ROOM","thread_id":"spaces/S/threads/T"},
                  "sender":{"id":"users/123","name":"123","display_name":"Ann","is_bot":false},
                  "text":" hi ","message_id":"M1"})")},
      {"the top-level message read beside chat",
       R"({"message":{"name":"x/top","text":"top"},"chat":{"user":{"name":"users/9","displayName":"Cy","type":"HUMAN"},
          "messagePayload":{"space":{"name":"spaces/C","type":"DM"},"message":{"name":"spaces/C/messages/N","text":"nested"}}}})",
       expect(R"({"channel":{"id":"spaces/C","type":"DM","thread_id":null},
                  "sender":{"id":"users/9","name":"9","display_name":"Cy","is_bot":false},
                  "text":"nested","message_id":"N"})")},
      {"chat without its payload handed on",
       R"({"chat":{"user":{"name":"users/9","displayName":"Cy","type":"HUMAN"}},"message":{"name":"m","text":"t"}})",
       nullptr},
      {"an empty argumentText passed over for text", R"({"message":{"name":"m","argumentText":"","text":"hi"}})",
       nullptr},
      {"blank text handed on", R"({"message":{"name":"m","text":" \n\t\u3000"}})", nullptr},
      {"a BOT sender handed on",
       R"({"message":{"name":"m","text":"hi","sender":{"name":"users/b","displayName":"B","type":"BOT"}}})", nullptr},
      {"the bot type compared without case",
       R"({"message":{"name":"m","text":"hi","sender":{"name":"users/b","displayName":"B","type":"bot"}}})",
       expect(R"({"sender":{"id":"users/b","name":"b","display_name":"B","is_bot":false},"message_id":"m"})")},
      {"a name without the users/ prefix cut",
       R"({"message":{"name":"m","text":"hi","sender":{"name":"robots/7","displayName":"R","type":"HUMAN"}}})",
       expect(R"({"sender":{"id":"robots/7","name":"robots/7","display_name":"R","is_bot":false}})")},
      {"the form's user not taken without a sender",
       R"({"user":{"name":"users/5","displayName":"Eve","type":"HUMAN"},"message":{"name":"a/b/c","text":"hi"}})",
       expect(R"({"sender":{"id":"users/5","name":"5","display_name":"Eve","is_bot":false},"message_id":"c",
                  "channel":{"id":"","type":"ROOM","thread_id":null}})")},
      {"a missing sender not made Unknown", R"({"message":{"name":"m","text":"hi"}})",
       expect(R"({"sender":{"id":"","name":"","display_name":"Unknown","is_bot":false}})")},
      {"the envelope's space preferred to the message's",
       R"({"space":{"name":"spaces/OUT"},"message":{"name":"m","text":"hi","space":{"name":"spaces/IN","type":"DM"}}})",
       expect(R"({"channel":{"id":"spaces/IN","type":"DM","thread_id":null}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto res = post(s, bearer(), c.body);
    // Dropped messages are answered like published ones, so these two checks hold for the whole
    // table.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{}");
    // Read in each case, even when nothing is expected, so that a stray event is blamed on the
    // case that caused it.
    const auto got = next_event();
    if (c.event.is_null()) {
      EXPECT_TRUE(got.is_null()) << got;
      continue;
    }
    ASSERT_TRUE(got.is_object());
    const auto& e = got.as_object();
    EXPECT_EQ(e.at("platform"), "googlechat");
    EXPECT_EQ(e.at("event_type"), "message");
    EXPECT_TRUE(e.at("mentions").as_array().empty());
    // Walks the expected members and not the event's. A nested object such as sender is compared
    // whole, so an extra or missing field in it fails.
    for (const auto& kv : c.event.as_object()) {
      // The table lists text at the top level, while the event holds it under content.
      if (kv.key() == "text") {
        EXPECT_EQ(e.at("content").at("text"), kv.value());
      } else {
        EXPECT_EQ(e.at(kv.key()), kv.value()) << kv.key();
      }
    }
  }
}

TEST_F(GchatWebhook, BlankTextWithAnAttachmentGoesToTheIntake) {
  LogLines logs;
  auto s = state(adapter(std::nullopt));  // no token: the intake logs and drops it
  // The text is blank, which alone would drop the message silently; the attachment is what sends
  // it on.
  const auto res = post(s, bearer(), R"({"message":{"name":"m","text":" \n ","space":{"name":"spaces/S"},"attachment":[
      {"contentName":"a.txt","contentType":"text/plain","source":"UPLOADED_CONTENT","attachmentDataRef":{"resourceName":"r"}}]}})");
  EXPECT_EQ(res.status, 200);
  // Polls because the intake may finish after the response has been returned.
  EXPECT_TRUE(velmar::test::eventually(
      [&] { return logs.has("googlechat: empty text + all attachments failed, dropping event space=spaces/S"); }));
  // Needs no wait: the missing token is what makes the attachment fail, so its line comes before
  // the drop line already seen.
  EXPECT_TRUE(logs.has("googlechat: no token available for attachment download"));
  EXPECT_TRUE(next_event().is_null());
}

}  // namespace
}  // namespace velmar::gateway::adapters::googlechat
