// The registration's reply operation and card reaper: a reply reaches the
// open platform through the registered operation, and in mode Card the
// answer's card is finalized by the reaper start-up spawned.
#include <boost/json.hpp>

#include <chrono>
#include <string>

#include "base/async/watch.hpp"
#include "gateway/src/adapters/feishu/registration.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/tests/adapters/feishu/reply_fixture.hpp"
#include "test/support/eventually.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

using namespace std::chrono_literals;

class ReplyRegistrationFixture : public ReplyFixture {
 protected:
  // Works on its own copy of the config, so forcing webhook mode does not alter the caller's.
  std::shared_ptr<lib::AppState> state(FeishuConfig c) {
    auto st = std::make_shared<lib::AppState>();
    c.connection_mode = ConnectionMode::Webhook;  // no long connection among the tasks
    st->feishu = make_adapter(std::move(c));
    st->event_tx = tap.channel;
    return st;
  }
  // Sets neither a command nor reply_to, so the text goes out as a new message to the chat in
  // channel.id, which the tests see as receive_id_type=chat_id.
  schema::GatewayReply answer(std::string text) {
    schema::GatewayReply r;
    r.platform = "feishu";
    r.channel.id = "oc_chat";
    r.content.text = std::move(text);
    return r;
  }
  EventTap tap;
};

TEST_F(ReplyRegistrationFixture, TheReplyOperationDelivers) {
  const auto reg = feishu_registration();
  // Stops here if the operation is unset, since calling an empty one below would only obscure the
  // cause.
  ASSERT_TRUE(reg.reply) << "no reply operation registered";
  auto st = state(config());
  const auto reply = answer("hello");
  lib::ReplyInputs in;
  in.state = st;
  const auto reported = rt.block_on(reg.reply(reply, std::move(in)));
  EXPECT_FALSE(reported) << "the reply reported an outcome to the dispatch";
  EXPECT_EQ(calls(), std::vector<std::string>{"POST /open-apis/im/v1/messages?receive_id_type=chat_id"});
}

TEST_F(ReplyRegistrationFixture, ModeCardAnswerIsFinalizedAfterTheThreshold) {
  auto c = config();
  c.card_streaming_mode = StreamingMode::Card;
  // Counted on the manual clock, so the test does not spend three real seconds waiting.
  c.card_idle_finalize_ms = 3000;
  auto st = state(c);
  st->feishu->bot_identity().open_id = "ou_bot";  // no identity lookup, no retry task
  LogLines logs;
  base::async::Watch<bool> shutdown(false);
  lib::TaskInputs in{rt.executor(), st, shutdown.subscribe(), ""};
  const auto reg = feishu_registration();
  auto tasks = rt.block_on(reg.start_tasks(std::move(in)));
  EXPECT_TRUE(logs.has("unified: feishu card-streaming idle reaper started idle_ms=3000")) << logs.all();
  ASSERT_TRUE(tasks.tasks && tasks.stop);
  // With the long connection and the identity retry ruled out, the one task is the reaper.
  EXPECT_EQ(tasks.tasks->size_approx(), 1u);
  fake().reset();  // the start-up identity lookup

  lib::ReplyInputs rin;
  rin.state = st;
  const auto reply = answer("the answer");
  rt.block_on(reg.reply(reply, std::move(rin)));
  ASSERT_EQ(calls(), (std::vector<std::string>{"POST /open-apis/cardkit/v1/cards",
                                               "POST /open-apis/im/v1/messages?receive_id_type=chat_id"}));
  // Clears the two creation calls, so the first request recorded from here on is the one that
  // finishes the card.
  fake().reset();
  // The reaper runs on the runtime's thread. Its sleep has to be registered on the manual clock
  // first, because time advanced earlier would not count towards that sleep.
  ASSERT_TRUE(test::eventually([&] { return clock.pending() >= 1; }));
  // Single steps with a short real pause give the reaper time to wake, look at the card and sleep
  // again before the next tick. One jump of 4 s could leave it with a single wake-up.
  for (int i = 0; i < 4; ++i) {  // 4 ticks of 1 s: past the 3 s threshold
    clock.advance(1s);
    std::this_thread::sleep_for(20ms);
  }
  // The clock has moved far enough by now, but the request is sent on another thread, so the check
  // polls in real time for up to 5 s.
  ASSERT_TRUE(test::eventually([&] { return !api_requests().empty(); }, 5s, 20ms)) << "the card was never finalized";
  const auto finish = api_requests().at(0);
  EXPECT_TRUE(method_target(finish).starts_with("PUT /open-apis/cardkit/v1/cards/card_")) << method_target(finish);
  // The fake records the body as raw text, so it needs parsing of its own after the request object
  // has been read.
  const auto body = boost::json::parse(finish.at("body").as_string());
  EXPECT_EQ(body.at("sequence"), 1) << "a card never updated was not finished with sequence 1";
  tasks.stop->send(true);
  rt.block_on(base::async::with_timeout(tasks.tasks->join(), 5s));
  EXPECT_EQ(tasks.tasks->size_approx(), 0u) << "the reaper outlived the platform's stop";
}

TEST_F(ReplyRegistrationFixture, ModeOffStartsNoReaper) {
  auto c = config();
  c.card_streaming_mode = StreamingMode::Off;
  auto st = state(c);
  // Presetting the identity rules out a retry task, so the count of zero below speaks for the
  // reaper alone.
  st->feishu->bot_identity().open_id = "ou_bot";
  LogLines logs;
  base::async::Watch<bool> shutdown(false);
  lib::TaskInputs in{rt.executor(), st, shutdown.subscribe(), ""};
  auto tasks = rt.block_on(feishu_registration().start_tasks(std::move(in)));
  // The log line and the task count are checked separately: a reaper that started silently would
  // still raise the count.
  EXPECT_FALSE(logs.has("idle reaper started"));
  ASSERT_TRUE(tasks.tasks);
  EXPECT_EQ(tasks.tasks->size_approx(), 0u);
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu
