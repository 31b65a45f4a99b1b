// The dispatcher against a fake target: queues and back-pressure, batching by
// count and tokens, lanes, idle exit, cancel and shutdown; and one batch's
// road to its turn (directives, session failures, stops, reactions, the
// summary line).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "test/support/eventually.hpp"
#include "base/log/log.hpp"
#include "base/log/redact.hpp"
#include "core/src/acp/errors.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/tests/chat/recording_adapter.hpp"
#include "core/tests/dispatch/fake_target.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::dispatch {
namespace {

namespace asio = boost::asio;
using ::velmar::test::eventually;
using namespace std::chrono_literals;
using chat::testing::Call;
using testing::FakeTarget;

// Adds to the recording adapter the calls that dispatch makes on threads, terminal messages and
// failed turns. They go into the same record, so tests read them back with calls_of; name and
// assistant can be changed in the middle of a test.
class Adapter : public chat::testing::RecordingAdapter {
 public:
  std::string platform() const override { return name; }
  bool uses_assistant_status() const override { return assistant; }
  Task<std::string> rename_thread(const chat::ChannelRef& channel, std::string_view n) override {
    record("rename", channel.channel_id, n);
    co_return std::string(n);
  }
  Task<chat::MessageRef> send_terminal_message(const chat::ChannelRef& channel, std::string_view text,
                                               std::optional<std::string> reason) override {
    // Text and reason share one field, so a single Call comparison covers both. A cancelled turn
    // with no text reads "|cancelled"; a missing reason reads "-".
    record("terminal", channel.channel_id, std::string(text) + "|" + reason.value_or("-"));
    co_return chat::MessageRef{channel, "term"};
  }
  Task<void> fail_agent_turn(const chat::ChannelRef& channel, std::string_view, std::string_view error,
                             std::optional<boost::json::value> data) override {
    // Records only whether data came along, not what it holds.
    record("fail_turn", channel.channel_id, std::string(error) + "|" + (data ? "data" : "none"));
    co_return;
  }
  std::string name = "test";
  bool assistant = false;
};

// Captures log lines for one test.
class LogCapture {
 public:
  explicit LogCapture(std::string filter = "velmar=debug") {
    base::log::init(base::log::Options{.colour = false, .filter = std::move(filter)});
    base::log::set_capture(&lines_);
  }
  ~LogCapture() {
    // The capture points at lines_, so it is detached before that member is destroyed. The filter
    // then goes back to velmar=info for the tests that follow.
    base::log::set_capture(nullptr);
    base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar=info")});
  }
  std::vector<std::string> matching(std::string_view needle) const {
    // An empty needle is found in any string, so matching("") returns the whole capture.
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

chat::ChannelRef channel(std::string id, std::optional<std::string> thread = std::nullopt) {
  return chat::ChannelRef{"test", std::move(id), std::move(thread), std::nullopt, std::nullopt};
}

// The token estimate is set by hand, not computed from the text, so batching tests can pick exact
// sums. The trigger names channel c1 whatever channel the message is submitted for; id is what
// tells triggers apart in reaction checks.
BufferedMessage message(std::string text, std::size_t tokens = 1, std::string id = "m") {
  BufferedMessage m;
  m.text = std::move(text);
  m.sender_name = "alice";
  m.estimated_tokens = tokens;
  m.trigger = chat::MessageRef{channel("c1"), std::move(id)};
  m.arrived_at = std::chrono::steady_clock::now();
  return m;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Aborted consumers unwind on the workers: let them go before the runtime.
  void TearDown() override {
    // Frees turns still held by the fake, then waits for the fixture to own the last reference to
    // the target. A higher count means a dispatcher or consumer is still using it.
    target->release(1000);
    eventually([&] { return target.use_count() == 1; }, 5s);
  }
  // The default idle time of 10s is far longer than these tests need, so a consumer does not leave
  // by itself unless a test asks for a short one.
  std::shared_ptr<Dispatcher> make(std::size_t capacity, std::uint64_t max_tokens = 24000, bool lanes = false,
                                   std::chrono::nanoseconds idle = 10s) {
    return Dispatcher::with_idle_timeout(target, capacity, max_tokens, lanes, idle);
  }
  // Starts a submit on the workers; the counter goes up when it returned.
  void submit(const std::shared_ptr<Dispatcher>& d, std::string key, chat::ChannelRef ch, BufferedMessage m) {
    // Each call spawns its own coroutine, and two of them may reach the queue in either order. A
    // test that depends on order must wait for submitted to rise before it submits again.
    asio::co_spawn(
        rt.executor(),
        [this, d, key = std::move(key), ch = std::move(ch), m = std::move(m)]() mutable -> asio::awaitable<void> {
          try {
            // Returns once the message has a place in the queue, not when its turn has run; with a
            // full queue it stays suspended here. So submitted counts accepted messages.
            co_await d->submit(std::move(key), std::move(ch), adapter, std::move(m));
            ++submitted;
          } catch (const DispatchError&) {
            ++refused;
          }
        },
        asio::detached);
  }
  std::vector<std::vector<std::string>> batches() const {
    std::vector<std::vector<std::string>> out;
    for (auto& t : target->turns()) out.push_back(t.texts);
    return out;
  }

  // Declared first and so destroyed last: the workers outlive the other members. Coroutines that
  // still use those members must therefore be finished by the end of TearDown.
  base::async::Runtime rt{2};
  std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>();
  std::shared_ptr<Adapter> adapter = std::make_shared<Adapter>();
  // Raised on the workers and read on the test thread, hence atomic.
  std::atomic<int> submitted{0};
  std::atomic<int> refused{0};
};

TEST(DispatchKeys, TokensAndKeys) {
  struct Case {
    std::string text;
    std::vector<acp::ContentBlock> blocks;
    std::size_t tokens;
  };
  // The figures agree with bytes / 4, rounded down, plus 1 for each text, and 512 for an image.
  // Ten bytes and an image: 2 + 1 + 512 = 515. Seven and eight bytes: (1 + 1) + (2 + 1) = 5, so
  // each text is rounded separately. The last text is 4 bytes and gives 2; counted as 2 characters
  // it would give 1.
  const std::vector<Case> cases = {
      {"", {}, 1},
      {"0123456789", {acp::ContentBlock::image("image/png", "AAAA")}, 515},
      {"1234567", {acp::ContentBlock::text("12345678")}, 5},
      {"\u00e9\u00e9", {}, 2},  // bytes, not characters
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text, c.blocks), c.tokens) << c.text;

  auto target = std::make_shared<FakeTarget>();
  auto plain = Dispatcher::with_idle_timeout(target, 1, 100, false, 1s);
  auto lanes = Dispatcher::with_idle_timeout(target, 4, 100, true, 1s);
  // The sender takes part in the key only when lanes are on; otherwise all senders of a thread
  // share one queue.
  EXPECT_EQ(plain->key("discord", "t1", "u9"), "discord:t1");
  EXPECT_EQ(lanes->key("discord", "t1", "u9"), "discord:t1:u9");
  // The thread id wins over the channel id, which is used only when there is no thread.
  EXPECT_EQ(session_key(chat::ChannelRef{"slack", "C1", "T1", std::nullopt, std::nullopt}), "slack:T1");
  EXPECT_EQ(session_key(chat::ChannelRef{"slack", "C1", std::nullopt, std::nullopt, std::nullopt}), "slack:C1");
  // A queue without places could accept nothing, so capacity 0 is refused at construction.
  EXPECT_THROW(Dispatcher::with_idle_timeout(target, 0, 100, false, 1s), base::Error);
}

TEST_F(DispatcherTest, CapacityOneHoldsOneWaitingMessageAndMakesTheNextSubmitWait) {
  target->hold = true;
  auto d = make(1);
  submit(d, "test:c1", channel("c1"), message("one"));
  // Once the turn has begun, "one" is out of the queue and its only place is free for "two".
  ASSERT_TRUE(target->wait_turns(1));
  submit(d, "test:c1", channel("c1"), message("two"));
  ASSERT_TRUE(eventually([&] { return submitted == 2; }));
  submit(d, "test:c1", channel("c1"), message("three"));
  // Something that must not happen cannot be polled for, so the test gives the third submit time
  // to return wrongly before it looks.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(submitted, 2) << "the third submit waits for a free place";
  // Ends only the turn of "one". The consumer then takes "two", which frees the place the third
  // submit is waiting for.
  target->release();
  ASSERT_TRUE(eventually([&] { return submitted == 3; }));
  target->release(2);
  ASSERT_TRUE(target->wait_turns(3));
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"one"}, {"two"}, {"three"}}));
}

TEST_F(DispatcherTest, BatchesByCountAndTokensWithTheHeldBackMessageFirst) {
  struct Case {
    std::size_t capacity;
    std::uint64_t max_tokens;
    std::vector<std::size_t> queued;
    std::vector<std::vector<std::string>> expected;  // after the blocker's own batch
  };
  // With a limit of 100, 60 + 30 = 90 fits, but 20 more would make 110, so that message is held
  // back and opens the next batch. A message over the limit by itself, 5000 against 4000, still
  // goes out, alone.
  const std::vector<Case> cases = {
      {10, 100, {60, 30, 20}, {{"60", "30"}, {"20"}}},
      {10, 4000, {5000, 10}, {{"5000"}, {"10"}}},
      {2, 24000, {1, 1}, {{"1", "1"}}},
      {10, 100, {50, 50, 1}, {{"50", "50"}, {"1"}}},  // reaching the limit exactly is allowed
  };
  for (const auto& c : cases) {
    // A new target for each case starts the turn count at zero. It has to be set before make,
    // which hands the current target to the dispatcher.
    target = std::make_shared<FakeTarget>();
    target->hold = true;
    auto d = make(c.capacity, c.max_tokens);
    submitted = 0;
    // Its estimate is above the limit in each case, so nothing can join its batch. While its turn
    // is held, the messages under test pile up in the queue and are batched together afterwards.
    submit(d, "test:c1", channel("c1"), message("blocker", 1'000'000));
    ASSERT_TRUE(target->wait_turns(1));
    for (auto t : c.queued) {
      // Waiting for each submit to return keeps the queue in the order of the list.
      const int before = submitted;
      submit(d, "test:c1", channel("c1"), message(std::to_string(t), t));
      ASSERT_TRUE(eventually([&] { return submitted == before + 1; }));
    }
    target->release(10);
    ASSERT_TRUE(target->wait_turns(1 + c.expected.size()));
    // Leaves time for a surplus batch to show up before the lists are compared.
    std::this_thread::sleep_for(20ms);
    auto got = batches();
    got.erase(got.begin());
    EXPECT_EQ(got, c.expected) << "capacity " << c.capacity << " max " << c.max_tokens;
    d->shutdown();
  }
}

TEST_F(DispatcherTest, LanesGetOwnQueuesAndCancelDropsEveryLaneOfTheThreadOnly) {
  target->hold = true;
  auto d = make(5, 24000, true);
  // "test:t10" begins with "test:t1", so a cancel that compared bare prefixes would drop the other
  // thread as well.
  const auto a = d->key("test", "t1", "u1"), b = d->key("test", "t1", "u2"), other = d->key("test", "t10", "u1");
  // All three keys are submitted with the same channel, thread t1. The key picks the queue and the
  // channel gives the session, which is why even the t10 lane reports session test:t1 below.
  for (const auto& k : {a, b, other}) submit(d, k, channel("c1", "t1"), message("first " + k));
  ASSERT_TRUE(target->wait_turns(3));
  submit(d, a, channel("c1", "t1"), message("a2"));
  submit(d, a, channel("c1", "t1"), message("a3"));
  submit(d, b, channel("c1", "t1"), message("b2"));
  submit(d, other, channel("c1", "t1"), message("o2"));
  // Three messages are in running turns and four are queued.
  ASSERT_TRUE(eventually([&] { return submitted == 7; }));
  // Lanes of one thread feed one session.
  for (const auto& t : target->turns()) EXPECT_EQ(t.session_key, "test:t1");

  // Counts the queued a2, a3 and b2; the two running turns of the thread are stopped but not
  // counted.
  EXPECT_EQ(d->cancel_buffered_thread("test", "t1"), 3u);
  EXPECT_EQ(d->live_keys(), 1u);
  EXPECT_TRUE(eventually([&] { return target->running == 1; })) << "the cancelled turns were abandoned";
  target->release(10);
  // The fourth turn is o2, from the lane that was left alone. The pause and the second count show
  // that no cancelled message follows it.
  ASSERT_TRUE(target->wait_turns(4));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(target->turns().size(), 4u);
  EXPECT_EQ(target->turns().back().texts, std::vector<std::string>{"o2"});
}

TEST_F(DispatcherTest, IdleConsumerEndsAndTheNextSubmitStartsAnother) {
  auto d = make(1, 24000, false, 30ms);
  submit(d, "test:c1", channel("c1"), message("one"));
  ASSERT_TRUE(target->wait_turns(1));
  // The idle exit leaves a finished handle for the sweep.
  std::this_thread::sleep_for(150ms);
  // The sweep returns how many finished handles it removed. The key counts as live until then.
  EXPECT_EQ(d->sweep_stale(), 1u);
  EXPECT_EQ(d->live_keys(), 0u);
  submit(d, "test:c1", channel("c1"), message("two"));
  ASSERT_TRUE(target->wait_turns(2));
  // A batch longer than the idle time does not count as idle: the time runs
  // from the next wait.
  d = make(1, 24000, false, 150ms);
  target->hold = true;
  submit(d, "test:c9", channel("c9"), message("long"));
  // The target is shared by the dispatchers of this test, so its turn count goes on from the
  // earlier two.
  ASSERT_TRUE(target->wait_turns(3));
  // Well past the 150ms idle time. If the time ran from the start of the batch, the consumer would
  // be finished by the sweep that comes 50ms after the release.
  std::this_thread::sleep_for(400ms);
  target->release();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(d->sweep_stale(), 0u) << "still waiting for its next message";
  ASSERT_TRUE(eventually([&] { return d->sweep_stale() == 1; }));
  target->hold = false;
  // Many submits racing idle exits: none is lost, none refused.
  d = make(1, 24000, false, 30ms);
  for (int i = 0; i < 40; ++i) {
    submit(d, "test:c1", channel("c1"), message("r" + std::to_string(i)));
    // The pauses cycle through 0, 8, 16, 24 and 32ms around an idle time of 30ms, so submits land
    // before, near and after a consumer's exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 5 * 8));
  }
  // Three earlier turns plus 40: with capacity 1 each message gets a turn of its own, so a lost
  // one would leave the count short.
  ASSERT_TRUE(target->wait_turns(43, 20s));
  EXPECT_EQ(refused, 0);
}

TEST_F(DispatcherTest, ShutdownWarnsOncePerKeyWithMessagesAndDropsThem) {
  LogCapture logs;
  target->hold = true;
  auto d = make(5);
  submit(d, "test:busy", channel("busy"), message("running"));
  submit(d, "test:quiet", channel("quiet"), message("running"));
  ASSERT_TRUE(target->wait_turns(2));
  // These wait behind the running turn of "busy", while "quiet" has a running turn and nothing
  // queued.
  for (int i = 0; i < 3; ++i) submit(d, "test:busy", channel("busy"), message("q"));
  ASSERT_TRUE(eventually([&] { return submitted == 5; }));
  d->shutdown();
  EXPECT_EQ(d->live_keys(), 0u);
  EXPECT_TRUE(eventually([&] { return target->running == 0; }));
  // Would let any surviving consumer go on to the queued messages; the turn count staying at 2
  // shows that none did.
  target->release(10);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(target->turns().size(), 2u);
  auto warns = logs.matching("shutdown dropped pending messages without dispatch");
  // Only "busy" is warned about, as "quiet" had nothing waiting. The count of 3 leaves out the
  // message whose turn was already running.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("buffered_lost=3"), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("channel=busy"), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("adapter=test"), std::string::npos) << warns[0];
}

// ---------------------------------------------------------------- batches

class BatchTest : public DispatcherTest {
 protected:
  // Runs one batch to its end on the workers.
  void run_batch(std::vector<BufferedMessage> batch, chat::ChannelRef ch, std::string key = "test:c1") {
    // Blocks until the batch is finished, so the lambda may capture by reference and the caller
    // can check results straight away.
    rt.block_on(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          // Read in a statement of its own because the next one moves the batch away, and the
          // order in which arguments are evaluated is not fixed.
          const bool other_bot = batch.back().other_bot_present;
          co_await dispatch_batch(std::move(batch), key, ch, target, adapter, other_bot);
        },
        asio::use_awaitable));
  }
  std::vector<Call> sends() const { return adapter->calls_of("send"); }
};

TEST_F(BatchTest, ThreeMessagesMakeOneTurnAndOneSummaryLine) {
  LogCapture logs("velmar=info");
  std::vector<BufferedMessage> batch;
  for (int i = 1; i <= 3; ++i) {
    auto m = message("text " + std::to_string(i), 10 * i, "m" + std::to_string(i));
    m.sender_json = R"({"n":)" + std::to_string(i) + "}";
    // The quote in the second name is there for the escaping check on the summary line.
    m.sender_name = i == 2 ? "bo\"b" : "alice";
    if (i == 1) m.extra_blocks.push_back(acp::ContentBlock::image("image/png", "AA"));
    m.trigger.channel.origin_event_id = i == 1 ? std::optional<std::string>("e1") : std::nullopt;
    batch.push_back(std::move(m));
  }
  batch[1].mcp_servers.push_back(boost::json::value("srv"));
  batch[2].other_bot_present = true;
  batch[2].trigger.channel.origin_event_id = "e3";
  run_batch(std::move(batch), channel("c1"));

  ASSERT_EQ(target->turns().size(), 1u);
  const auto t = target->turns()[0];
  // Each message gives its sender context, its text, then its extra blocks: 3 + 3 + 1 image = 7,
  // the packed_block_count expected below. Messages without sender_json, as in the other tests,
  // give no context block.
  EXPECT_EQ(t.texts, (std::vector<std::string>{"<sender_context>\n{\"n\":1}\n</sender_context>", "text 1", "<image>",
                                               "<sender_context>\n{\"n\":2}\n</sender_context>", "text 2",
                                               "<sender_context>\n{\"n\":3}\n</sender_context>", "text 3"}));
  // The first message carries e1 and the last e3: the reply goes out under the last one's event.
  EXPECT_EQ(t.reply.origin_event_id, "e3");
  EXPECT_TRUE(t.other_bot_present);
  EXPECT_FALSE(t.marker_suppressed);
  ASSERT_EQ(target->ensures().size(), 1u);
  // The only server sits on the middle message, so servers are not taken just from the first or
  // the last.
  EXPECT_EQ(target->ensures()[0].mcp_servers, 1u);
  // Queued marks on every trigger, in order, then the turn's settled reaction.
  auto adds = adapter->calls_of("add");
  ASSERT_GE(adds.size(), 4u);
  EXPECT_EQ(adds[0], (Call{"add", "m1", "\U0001F440"}));
  EXPECT_EQ(adds[1], (Call{"add", "m2", "\U0001F440"}));
  EXPECT_EQ(adds[2], (Call{"add", "m3", "\U0001F440"}));
  // The settled reaction goes to the trigger of the last message only.
  EXPECT_EQ(adds[3], (Call{"add", "m3", target->reactions.emojis.done}));

  auto lines = logs.matching("batch dispatched");
  ASSERT_EQ(lines.size(), 1u);
  for (const char* part : {"events_per_dispatch=3", "packed_block_count=7", "[10, 20, 30]", "dispatch"})
    EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
  EXPECT_NE(lines[0].find("bo\\\"b"), std::string::npos) << "names are quoted with escapes: " << lines[0];
}

// An "acp" channel id is a capability (a resume of it takes the session
// over): no line carries it, at any level; they carry its tag.
TEST_F(BatchTest, AnAcpChannelIdReachesTheLogOnlyAsItsTag) {
  const std::string uuid = "3f2c9a1e-77d4-4c1b-9a0e-5b6d2f8e4c10";
  const chat::ChannelRef acp{"acp", "acp_" + uuid, std::nullopt, std::nullopt, std::nullopt};
  // Trace level, so the most detailed lines are searched for the id too.
  LogCapture logs("trace");
  {
    std::vector<BufferedMessage> batch;
    batch.push_back(message("hello"));
    batch.back().trigger.channel = acp;
    // The id is in the batch key as well as in the channel, so a line that printed either one
    // would be caught.
    run_batch(std::move(batch), acp, "acp:acp_" + uuid);
  }
  // A message still queued at shutdown is named in its warning.
  target->hold = true;
  auto d = make(5);
  submit(d, "acp:acp_" + uuid, acp, message("blocker"));
  // The batch above was the first turn, so the blocker is the second.
  ASSERT_TRUE(target->wait_turns(2));
  submit(d, "acp:acp_" + uuid, acp, message("queued"));
  ASSERT_TRUE(eventually([&] { return submitted == 2; }));
  d->shutdown();
  target->release(10);
  const auto lines = logs.matching("");
  for (const auto& line : lines) EXPECT_EQ(line.find(uuid), std::string::npos) << "the whole id logged: " << line;
  // The tag is made from the id without its "acp_" prefix.
  const std::string tag = "channel=#" + base::log::short_tag(uuid);
  const auto dispatched = logs.matching("batch dispatched");
  ASSERT_GE(dispatched.size(), 1u);
  EXPECT_NE(dispatched[0].find(tag), std::string::npos) << dispatched[0];
  const auto dropped = logs.matching("shutdown dropped pending messages");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find(tag), std::string::npos) << dropped[0];
}

TEST_F(BatchTest, DirectivesApplyOnlyToANewSessionAndOnlyFromTheFirstMessage) {
  test::TempDir home;
  // The workspace must exist, or the directive would be rejected as in the next test.
  std::filesystem::create_directories(home / "proj");
  // Makes the "~" of the directive point into the temporary directory.
  target->home = home.path().string();

  // New session: the title renames, the agent gets the text without directives.
  target->fresh = true;
  {
    std::vector<BufferedMessage> batch;
    batch.push_back(message("[[title:Fix it]]\n[[ws:~/proj]]\nDo it"));
    batch.push_back(message("[[title:Ignored]] second"));
    run_batch(std::move(batch), channel("c1", "t1"));
  }
  ASSERT_EQ(target->turns().size(), 1u);
  // Both directive lines are gone from the first message, while the second keeps its title
  // directive as plain text.
  EXPECT_EQ(target->turns()[0].texts, (std::vector<std::string>{"Do it", "[[title:Ignored]] second"}));
  EXPECT_EQ(adapter->calls_of("rename"), (std::vector<Call>{{"rename", "c1", "Fix it"}}));
  ASSERT_EQ(target->ensures().size(), 1u);
  // Compared in canonical form, because a temporary directory may be reached through a symbolic
  // link.
  EXPECT_EQ(target->ensures()[0].working_dir, std::filesystem::canonical(home / "proj").string());

  // Live session: everything reaches the agent unchanged.
  target->fresh = false;
  // Clears the rename recorded for the first batch, so the check for no rename covers only the
  // second.
  adapter->reset();
  {
    std::vector<BufferedMessage> batch;
    batch.push_back(message("[[title:Again]] keep"));
    run_batch(std::move(batch), channel("c1", "t1"));
  }
  EXPECT_EQ(target->turns()[1].texts, std::vector<std::string>{"[[title:Again]] keep"});
  EXPECT_TRUE(adapter->calls_of("rename").empty());
}

TEST_F(BatchTest, RejectedWorkspaceOfANewSessionResetsItAndRunsNoTurn) {
  test::TempDir home;
  target->home = home.path().string();
  target->fresh = true;
  std::vector<BufferedMessage> batch;
  batch.push_back(message("[[ws:~/missing]]\n[[title:T]]\nhello"));
  run_batch(std::move(batch), channel("c1", "t1"));
  EXPECT_TRUE(target->turns().empty());
  // The reset names the session taken from the channel's thread, not the batch key, which is
  // test:c1 by default here.
  EXPECT_EQ(target->resets(), std::vector<std::string>{"test:t1"});
  ASSERT_EQ(target->ensures().size(), 1u);
  // The session is ensured once without the rejected path, and reset afterwards.
  EXPECT_FALSE(target->ensures()[0].working_dir.has_value());
  // The title is applied even though the workspace in the same message is refused.
  EXPECT_EQ(adapter->calls_of("rename").size(), 1u);
  auto s = sends();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].text.starts_with("\u26a0\ufe0f ")) << s[0].text;

  // The same message in a live conversation is a turn with its text unchanged.
  target->fresh = false;
  std::vector<BufferedMessage> again;
  again.push_back(message("[[ws:~/missing]]\nhello"));
  run_batch(std::move(again), channel("c1", "t1"));
  ASSERT_EQ(target->turns().size(), 1u);
  EXPECT_EQ(target->turns()[0].texts, std::vector<std::string>{"[[ws:~/missing]]\nhello"});
}

TEST_F(BatchTest, SessionStartFailureIsReportedPerPlatform) {
  // Chat platforms get the user error text.
  target->start_error = acp::SessionStartError::pool_exhausted(4);
  {
    std::vector<BufferedMessage> batch;
    batch.push_back(message("hi"));
    run_batch(std::move(batch), channel("c1"));
  }
  EXPECT_TRUE(target->turns().empty());
  auto s = sends();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].text,
            "\u26a0\ufe0f **Service Busy**\nAll agent sessions are in use, please try again shortly.");

  // ACP clients get a failed turn with the agent's coded error and its relay data.
  adapter->reset();
  acp::JsonRpcError rpc{-32000, "boom", std::nullopt};
  target->start_error = acp::SessionStartError::request(acp::AcpRequestError::agent(rpc));
  {
    std::vector<BufferedMessage> batch;
    batch.push_back(message("hi"));
    // The adapter still calls itself "test"; it is the channel that names the acp platform.
    run_batch(std::move(batch), chat::ChannelRef{"acp", "c1", std::nullopt, std::nullopt, std::nullopt});
  }
  auto f = adapter->calls_of("fail_turn");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].text.starts_with("**")) << f[0].text;
  // Data must be relayed even though rpc was built with nullopt in its last place.
  EXPECT_TRUE(f[0].text.ends_with("|data")) << f[0].text;
  EXPECT_TRUE(sends().empty());
}

TEST_F(BatchTest, StopRecordedAfterTheBatchBeganEndsItCancelled) {
  // Stands still unless advanced, so the batch starts at exactly the instant read here and the two
  // stop times can be placed 1ns apart around the boundary.
  base::time::ManualClock clock;
  target->clock_ = &clock;
  target->stop_time = clock.now_steady() - 1ns;  // before the batch: no effect
  {
    std::vector<BufferedMessage> batch;
    batch.push_back(message("a"));
    run_batch(std::move(batch), channel("c1"));
  }
  EXPECT_EQ(target->turns().size(), 1u);
  target->stop_time = clock.now_steady();  // at the start instant: stopped
  {
    std::vector<BufferedMessage> batch;
    batch.push_back(message("b"));
    run_batch(std::move(batch), channel("c1"));
  }
  // Still the one turn of "a": the stopped batch did not reach the target.
  EXPECT_EQ(target->turns().size(), 1u);
  EXPECT_EQ(adapter->calls_of("terminal"), (std::vector<Call>{{"terminal", "c1", "|cancelled"}}));
}

TEST_F(BatchTest, FailedTurnPostsItsOwnMessageAndSettlesOnError) {
  target->fail_turns = true;
  {
    std::vector<BufferedMessage> batch;
    batch.push_back(message("a", 1, "m1"));
    run_batch(std::move(batch), channel("c1"));
  }
  EXPECT_EQ(sends(), (std::vector<Call>{{"send", "c1", "\u26a0\ufe0f turn broke"}}));
  auto adds = adapter->calls_of("add");
  // The queued mark, then the error mark, both on the same trigger.
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[1], (Call{"add", "m1", target->reactions.emojis.error}));

  // With assistant status: no reactions at all, the failure is still posted.
  adapter->reset();
  adapter->assistant = true;
  {
    std::vector<BufferedMessage> batch;
    batch.push_back(message("a", 1, "m2"));
    run_batch(std::move(batch), channel("c1"));
  }
  EXPECT_TRUE(adapter->calls_of("add").empty());
  EXPECT_EQ(sends().size(), 1u);
}

TEST_F(BatchTest, RemoveAfterReplyClearsTheDoneMarkAfterItsHoldTime) {
  base::time::ManualClock clock;
  target->clock_ = &clock;
  target->reactions.remove_after_reply = true;
  {
    std::vector<BufferedMessage> batch;
    batch.push_back(message("a", 1, "m1"));
    run_batch(std::move(batch), channel("c1"));
  }
  const std::string done = target->reactions.emojis.done;
  // Looks for the done emoji in particular, since other marks may be removed during a turn.
  auto removed_done = [&] {
    for (auto& c : adapter->calls_of("remove"))
      if (c.text == done) return true;
    return false;
  };
  // The timer must be set before the clock moves; one set after the advance would count from the
  // later time and still be waiting at the last check.
  ASSERT_TRUE(eventually([&] { return clock.pending() > 0; }));
  // 1499ms + 1ms = 1500ms, so the two steps pin the hold time to the millisecond. The real pause
  // between them gives a removal that came too early the chance to be recorded.
  clock.advance(1499ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(removed_done());
  clock.advance(1ms);
  EXPECT_TRUE(eventually(removed_done));
}

}  // namespace
}  // namespace velmar::core::dispatch
