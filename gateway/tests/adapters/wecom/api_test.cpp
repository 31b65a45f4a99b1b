// The WeCom API client against the fake: the token cache, the refresh on
// 42001, the send, the splitter, and reply delivery with its pending replies
// on a manual clock.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/wecom/api.hpp"
#include "gateway/src/adapters/wecom/reply.hpp"
#include "gateway/tests/adapters/wecom/wecom_support.hpp"
#include "test/support/eventually.hpp"

namespace velmar::gateway::adapters::wecom {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Wires an adapter to a fake WeCom server, a hand-moved clock and a two-thread runtime. A test
// scripts the fake's answers, runs a coroutine to its end and reads back the requests the fake
// recorded. Token age runs on clock_, the request timeout on real time.
class ApiTest : public ::testing::Test {
 protected:
  std::shared_ptr<WecomAdapter> adapter(WecomConfig config = test_config()) {
    WecomOptions o;
    o.api_base = fake_.base();
    o.clock = &clock_;
    // Read when the adapter is built, so a test that wants another timeout has to set timeout_
    // before it calls adapter().
    o.timings.request_timeout = timeout_;
    return WecomAdapter::create(std::move(config), rt_.executor(), std::move(o));
  }
  template <class T>
  T run(asio::awaitable<T> body) {
    return rt_.block_on(std::move(body));
  }
  std::string error_of(asio::awaitable<std::string> body) {
    try {
      run(std::move(body));
    } catch (const base::Error& e) {
      return e.message();
    }
    return "<no error>";
  }
  // Lists attempts, not successes: a request that the fake answers with an error code is in it
  // too.
  std::vector<std::string> sent_texts() {
    std::vector<std::string> out;
    for (const auto& c : fake_.calls("/cgi-bin/message/send")) out.emplace_back(c.json().at("text").at("content").as_string());
    return out;
  }

  // Members are destroyed in reverse order. The adapter has a bare pointer to this clock, so
  // clock_ has to stay above rt_ and outlive the tasks that run there.
  base::time::ManualClock clock_;
  std::chrono::milliseconds timeout_{30'000};
  base::async::Runtime rt_{2};
  FakeWecom fake_;
};

// Without expires_in the lifetime counts as 7200 s, and 300 s are taken off, which leaves 6900 s.
// At 6899 s the cached token is still used; one second later, at exactly 6900 s, a new one is
// fetched.
TEST_F(ApiTest, TheTokenIsReusedUntilFiveMinutesBeforeItExpires) {
  fake_.script("/cgi-bin/gettoken", json_answer(R"({"errcode":0,"access_token":"AT-1"})"));  // no expires_in: 7200
  auto a = adapter();
  EXPECT_EQ(run(a->send_text("u1", "one")), "M-1");
  clock_.advance(6899s);
  run(a->send_text("u1", "two"));
  EXPECT_EQ(fake_.calls("/cgi-bin/gettoken").size(), 1u) << "a fresh token fetched again";
  clock_.advance(1s);
  run(a->send_text("u1", "three"));
  EXPECT_EQ(fake_.calls("/cgi-bin/gettoken").size(), 2u) << "a token used past its lifetime less 300 s";
  const auto token = fake_.calls("/cgi-bin/gettoken")[0].target;
  EXPECT_EQ(token, "/cgi-bin/gettoken?corpid=ww-test-corp&corpsecret=corp-secret-value");
  const auto send = fake_.calls("/cgi-bin/message/send")[0];
  EXPECT_EQ(send.target, "/cgi-bin/message/send?access_token=AT-1");
  // Compared as parsed JSON, so the order of the keys does not matter but the types do: agentid
  // has to be a number, although the settings hold it as text.
  EXPECT_EQ(send.json(), boost::json::parse(R"({"touser":"u1","msgtype":"text","agentid":1000002,)"
                                            R"("text":{"content":"one"}})"));
}

TEST_F(ApiTest, GettokenRefusalsNameTheirCodeAndMessage) {
  struct Case {
    std::string answer;
    std::string error;
    const char* fault;
  };
  // An errcode that is absent or not an integer, such as 1.5, reads as -1 and so as a failure, and
  // an absent errmsg prints as null. An empty expected text means that the wording of the error is
  // left open.
  const std::vector<Case> cases = {
      {R"({})", "wecom gettoken failed: errcode=-1, errmsg=null", "a missing errcode taken as success"},
      {R"({"errcode":40013,"errmsg":"invalid corpid"})", R"(wecom gettoken failed: errcode=40013, errmsg="invalid corpid")",
       "the errmsg not in its JSON form"},
      {R"({"errcode":0,"access_token":12})", "missing access_token in response", "a numeric token taken"},
      {"<html>", "", "a body that is not JSON taken"},
      {R"({"errcode":1.5})", "wecom gettoken failed: errcode=-1, errmsg=null", "a fraction read as an errcode"},
  };
  for (const auto& c : cases) {
    fake_.script("/cgi-bin/gettoken", json_answer(c.answer));
    auto a = adapter();
    const std::string got = error_of(a->send_text("u", "t"));
    if (c.error.empty()) {
      EXPECT_NE(got, "<no error>") << c.fault;
    } else {
      EXPECT_EQ(got, c.error) << c.fault;
    }
  }
  EXPECT_TRUE(fake_.calls("/cgi-bin/message/send").empty()) << "a message sent without a token";
}

TEST_F(ApiTest, StaleTokenCallersShareOneGettoken) {
  auto a = adapter();
  // The adapter is a parameter, so the coroutine frame holds its own reference. Asio awaitables
  // are lazy: neither send starts before the co_await, which then runs the two together and waits
  // for both.
  auto both = [](std::shared_ptr<WecomAdapter> a) -> asio::awaitable<void> {
    using asio::experimental::awaitable_operators::operator&&;
    auto one = a->send_text("u", "a");
    auto two = a->send_text("u", "b");
    co_await (std::move(one) && std::move(two));
  };
  run(both(a));
  // Both sends start with no token. The one that gets the lock second has to look again and use
  // the token just stored, or the count would be 2.
  EXPECT_EQ(fake_.calls("/cgi-bin/gettoken").size(), 1u) << "the write lock's second test missing";
  EXPECT_EQ(fake_.calls("/cgi-bin/message/send").size(), 2u);
}

// On 42001 the send fetches a new token and posts once more. First the retry succeeds, then it is
// refused and the error carries the second answer, and last another code, 45009, fails without a
// retry.
TEST_F(ApiTest, AnExpiredTokenIsRefreshedOnceAndNoMore) {
  auto a = adapter();
  fake_.script("/cgi-bin/message/send", json_answer(R"({"errcode":42001,"errmsg":"expired"})"));
  fake_.then("/cgi-bin/message/send", json_answer(R"({"errcode":0})"));
  EXPECT_EQ(run(a->send_text("u", "x")), "") << "a missing msgid not the empty id";
  EXPECT_EQ(fake_.calls("/cgi-bin/gettoken").size(), 2u) << "no refresh after 42001";

  std::vector<std::string> lines;
  // The log keeps a pointer to this local vector, so the capture has to be cleared before the
  // vector goes out of scope.
  base::log::set_capture(&lines);
  fake_.script("/cgi-bin/message/send", json_answer(R"({"errcode":42001,"errmsg":"first"})"));
  fake_.then("/cgi-bin/message/send", json_answer(R"({"errcode":42001,"errmsg":"second"})"));
  const std::string got = error_of(a->send_text("u", "x"));
  base::log::set_capture(nullptr);
  EXPECT_EQ(got, R"(wecom /cgi-bin/message/send retry failed: errcode=42001, errmsg="second")");
  // Two posts from the first part of the test and two from this one.
  EXPECT_EQ(fake_.calls("/cgi-bin/message/send").size(), 4u) << "a second retry made";
  int warns = 0;
  for (const auto& l : lines) warns += l.find("access_token expired, refreshing and retrying") != std::string::npos;
  EXPECT_EQ(warns, 1);
  fake_.script("/cgi-bin/message/send", json_answer(R"({"errcode":45009,"errmsg":"limit"})"));
  EXPECT_EQ(error_of(a->send_text("u", "x")), R"(wecom /cgi-bin/message/send failed: errcode=45009, errmsg="limit")");
}

TEST_F(ApiTest, AHungGettokenTimesOutAndReleasesTheLock) {
  // Half a second of real time runs out well within the 5 s for which the fake holds its answer
  // back.
  timeout_ = 500ms;
  fake_.script("/cgi-bin/gettoken", [](th::Conn&) -> asio::awaitable<void> { co_await th::sleep_for(5s); });
  auto a = adapter();
  const std::string got = error_of(a->send_text("u", "x"));
  EXPECT_NE(got.find("timed out"), std::string::npos) << got;
  // The gettoken request carries the secret in its query string, so an error text that quoted the
  // target would show it.
  EXPECT_EQ(got.find("corp-secret-value"), std::string::npos) << "the secret in an error text";
  fake_.script("/cgi-bin/gettoken", json_answer(R"({"errcode":0,"access_token":"AT-2"})"));
  EXPECT_EQ(run(a->send_text("u", "y")), "M-1") << "the write lock kept after a failed gettoken";
}

// Sizes are in bytes. Lines share a piece while they fit, and the newline at a cut is dropped:
// 1500 + 1 + 1500 is over 2048 and gives two pieces of 1500. A cut that would fall inside a
// character moves back, so 2047 bytes and a 3-byte character give 2047 and 3.
TEST(SplitTextLines, PiecesOfAtMostTheLimitNeverInsideACharacter) {
  struct Case {
    std::string text;
    std::vector<std::size_t> sizes;
    const char* fault;
  };
  const std::string a1500(1500, 'a');
  const std::vector<Case> cases = {
      {std::string(2048, 'x'), {2048}, "a text at the limit split"},
      {a1500 + "\n" + a1500, {1500, 1500}, "two lines that do not fit joined"},
      {std::string(5000, 'x'), {2048, 2048, 904}, "a long line not cut at the limit"},
      {std::string(2047, 'x') + "\xE4\xBD\xA0", {2047, 3}, "a character split"},
      {"\n\n" + std::string(3000, 'y'), {2048, 952}, "leading empty lines kept"},
      {"", {0}, "the empty text not one piece"},
  };
  for (const auto& c : cases) {
    const auto pieces = split_text_lines(c.text, 2048);
    std::vector<std::size_t> sizes;
    for (const auto& p : pieces) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.sizes) << c.fault;
  }
  // With a limit of 8, the first three lines take 6 bytes and stay together. The ten e's do not
  // fill the room left but start a new piece, cut into 8 and 2.
  EXPECT_EQ(split_text_lines("ab\n\ncd\n" + std::string(10, 'e'), 8),
            (std::vector<std::string>{"ab\n\ncd", "eeeeeeee", "ee"}))
      << "blank lines inside a piece lost";
}

// Adds reply delivery. A reply without a request id goes out at once; one with a request id opens
// a pending entry for its channel, and a background task sends the text gathered from later edits
// after a quiet period, or gives up when no text comes.
class ReplyTest : public ApiTest {
 protected:
  schema::GatewayReply reply(std::string text, std::optional<std::string> command = std::nullopt,
                             std::optional<std::string> request_id = std::nullopt) {
    schema::GatewayReply r;
    r.platform = "wecom";
    r.channel.id = "wecom:corp1:user7";
    r.content.text = std::move(text);
    r.command = std::move(command);
    r.request_id = std::move(request_id);
    return r;
  }
  void deliver(const std::shared_ptr<WecomAdapter>& a, const schema::GatewayReply& r) {
    run(a->handle_reply(r, events_));
  }
  // Takes what has arrived without waiting, so a second call gives just the newer responses.
  std::vector<boost::json::value> responses() {
    std::vector<boost::json::value> out;
    while (auto r = rx_.try_receive()) {
      if (auto* t = std::get_if<std::string>(&*r)) out.push_back(boost::json::parse(*t));
    }
    return out;
  }
  // Moves the clock on by `step` whenever a task sleeps on it, until `done`
  // holds; the number of steps it took (nullopt when `limit` steps did not do).
  template <class Pred>
  std::optional<int> advance_until(Pred done, std::chrono::seconds step, int limit) {
    for (int i = 0; i < limit; ++i) {
      if (done()) return i;
      // A step taken before the task has begun its sleep would not count towards that sleep, so
      // the loop first waits for a sleeper. The 30 s are real time and end a run that is stuck.
      if (!test::eventually([&] { return done() || clock_.pending() > 0; }, 30s)) return std::nullopt;
      if (done()) return i;
      clock_.advance(step);
    }
    return test::eventually(done, 30s) ? std::optional<int>(limit) : std::nullopt;
  }
  EventSender events_ = std::make_shared<base::async::BroadcastChannel<std::string>>(64);
  // Subscribed before a reply is delivered, so that no response is missed. It is built from
  // events_ and has to be declared below it.
  base::async::BroadcastReceiver<std::string> rx_ = events_->subscribe();
};

TEST(WecomUser, TheTextAfterTheLastColon) {
  EXPECT_EQ(to_user_of("wecom:corp1:user7"), "user7");
  EXPECT_EQ(to_user_of("user7"), "user7");
  EXPECT_EQ(to_user_of("wecom:corp1:"), "");
}

TEST_F(ReplyTest, DirectRepliesGoOutInPiecesAndAFailedPieceStopsNothing) {
  auto a = adapter();
  fake_.script("/cgi-bin/message/send", json_answer(R"({"errcode":0,"msgid":"A"})"));
  fake_.then("/cgi-bin/message/send", json_answer(R"({"errcode":40001,"errmsg":"bad"})"));
  fake_.then("/cgi-bin/message/send", json_answer(R"({"errcode":0,"msgid":"C"})"));
  // 5000 bytes make pieces of 2048, 2048 and 904. The middle one is refused with 40001, and the
  // third still goes out.
  deliver(a, reply(std::string(5000, 'z'), "delete_message"));
  const auto sent = sent_texts();
  ASSERT_EQ(sent.size(), 3u) << "a failed piece stopped the rest, or another command not sent as text";
  EXPECT_EQ(sent[0].size(), 2048u);
  EXPECT_EQ(sent[2].size(), 904u);
  EXPECT_EQ(fake_.calls("/cgi-bin/message/send")[0].json().at("touser"), "user7");
  for (const char* command : {"add_reaction", "remove_reaction", "create_topic"}) deliver(a, reply("x", command));
  deliver(a, reply(""));
  EXPECT_EQ(sent_texts().size(), 3u) << "an unsupported command or an empty text sent";
}

TEST_F(ReplyTest, APendingReplyShowsThePlaceholderAndSendsTheLastEditAfterTheQuiet) {
  WecomConfig c = test_config();
  c.streaming_enabled = true;
  c.debounce_secs = 3;
  auto a = adapter(c);
  fake_.script("/cgi-bin/message/send", json_answer(R"({"errcode":0,"msgid":"PH"})"));
  fake_.then("/cgi-bin/message/send", json_answer(R"({"errcode":0,"msgid":"F"})"));
  // The request id opens the pending entry. With streaming on, a placeholder is sent and its id
  // comes back in the response.
  deliver(a, reply("ignored own text", std::nullopt, "req-1"));
  EXPECT_EQ(sent_texts(), std::vector<std::string>{"\u23F3..."});
  auto rs = responses();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].at("message_id"), "PH") << "the response does not carry the placeholder's id";
  EXPECT_EQ(rs[0].at("success"), true);

  deliver(a, reply("  ", "edit_message"));  // ignored
  deliver(a, reply("draft one", "edit_message"));
  deliver(a, reply("draft two", "edit_message"));
  // While the entry exists, a second request id gets no placeholder of its own: its text goes on a
  // new line after the last edit, and its response carries a null id.
  deliver(a, reply("joined", std::nullopt, "req-2"));  // joins the pending text
  EXPECT_EQ(sent_texts().size(), 1u) << "a reply sent at once while one is pending";
  rs = responses();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].at("message_id").is_null());
  const auto steps = advance_until([&] { return sent_texts().size() == 2; }, 1s, 20);
  ASSERT_TRUE(steps) << "the final text never sent";
  EXPECT_GE(*steps, 3) << "sent before the quiet period of 3 s";
  EXPECT_EQ(sent_texts()[1], "draft two\njoined") << "not the last text sent after the quiet period";
  const auto recalls = fake_.calls("/cgi-bin/message/recall");
  // Read without waiting, so the check counts on the recall being made before the final text is
  // sent.
  ASSERT_EQ(recalls.size(), 1u);
  EXPECT_EQ(recalls[0].json().at("msgid"), "PH");
  ASSERT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(a->pending()->mu);
        return a->pending()->entries.empty();
      },
      10s));
}

TEST_F(ReplyTest, ANewerPendingReplyIsNotEndedByTheTaskItReplaced) {
  auto a = adapter();  // streaming off: no placeholder, no recall
  deliver(a, reply("x", std::nullopt, "req-1"));
  auto rs = responses();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].at("message_id").is_null());
  deliver(a, reply("first text", "edit_message"));
  // A newer pending reply of the channel replaces the entry (as two replies
  // with request ids that both found none would): the first task's channel
  // closes while the lock is held; it then flushes its own text.
  {
    std::lock_guard lock(a->pending()->mu);
    // Assigning over the entry destroys the first task's Watch, which closes its channel. The id
    // 999 tells the new entry from the old one. The lock is released before the wait below, so
    // that the task can get at the entries.
    a->pending()->entries["wecom:corp1:user7"] =
        PendingStream{std::make_unique<base::async::Watch<std::string>>(std::string()), 999};
  }
  // The clock is not moved in this test, so the text goes out because the channel closed and not
  // because a quiet period ended.
  ASSERT_TRUE(test::eventually([&] { return sent_texts().size() == 1; }, 30s)) << "the replaced task sent nothing";
  EXPECT_EQ(sent_texts()[0], "first text");
  std::lock_guard lock(a->pending()->mu);
  // Both entries have the same channel key, so the task has to compare ids before it removes one.
  const auto it = a->pending()->entries.find("wecom:corp1:user7");
  ASSERT_NE(it, a->pending()->entries.end()) << "the replaced task removed the newer pending reply";
  EXPECT_EQ(it->second.id, 999u);
}

TEST_F(ReplyTest, EditsFeedThePendingReplyWithoutAPlaceholder) {
  auto a = adapter();
  deliver(a, reply("x", std::nullopt, "req-1"));
  deliver(a, reply("final text", "edit_message"));
  ASSERT_TRUE(advance_until([&] { return sent_texts().size() == 1; }, 1s, 20));
  EXPECT_EQ(sent_texts()[0], "final text");
  EXPECT_TRUE(fake_.calls("/cgi-bin/message/recall").empty()) << "a recall without a placeholder";
}

TEST_F(ReplyTest, APendingReplyWithoutTextGivesUpAfterFiveMinutes) {
  std::vector<std::string> lines;
  base::log::set_capture(&lines);
  auto a = adapter();
  deliver(a, reply("x", std::nullopt, "req-1"));
  // 200 steps of 3 s cover 600 s. The first 100 bring the clock to 300 s, so a count above 100
  // means that the entry was still there at that point.
  const auto steps = advance_until(
      [&] {
        std::lock_guard lock(a->pending()->mu);
        return a->pending()->entries.empty();
      },
      3s, 200);
  ASSERT_TRUE(steps);
  EXPECT_GT(*steps, 100) << "given up before 300 s without text";
  base::log::set_capture(nullptr);
  bool warned = false;
  for (const auto& l : lines) warned = warned || l.find("debounce task timed out after 5 minutes") != std::string::npos;
  EXPECT_TRUE(warned);
  // The opening reply's own text is not sent in place of the edits that did not come.
  EXPECT_TRUE(sent_texts().empty());
}

}  // namespace
}  // namespace velmar::gateway::adapters::wecom
