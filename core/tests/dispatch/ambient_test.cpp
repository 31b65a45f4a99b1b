// Ambient mode: the channel list and instructions, the batch prompt and the
// debug transcript, the capture adapter's marker test, and the consumer's
// windows, limits, discards, permits and watchdog on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "core/src/dispatch/ambient.hpp"
#include "core/tests/chat/recording_adapter.hpp"
#include "core/tests/dispatch/fake_target.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/eventually.hpp"

namespace velmar::core::dispatch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using chat::testing::Call;
using chat::testing::RecordingAdapter;
using testing::FakeTarget;

// Raises the log level to debug and collects the lines for as long as the object lives. The
// capture is global and points at lines_, so use one object at a time. As a local of a fixture
// test it is gone before TearDown, and consumers that end there no longer write to it.
class Logs {
 public:
  Logs() {
    base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar=debug")});
    base::log::set_capture(&lines_);
  }
  ~Logs() {
    // The capture is detached first, because lines_ is destroyed right after this body.
    base::log::set_capture(nullptr);
    base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar=info")});
  }
  // Counts lines, not occurrences: a line that holds the needle twice adds one. The count covers
  // everything since construction, so later checks in a test build on earlier ones.
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::vector<std::string> lines_;
};

using ::velmar::test::eventually;

AmbientMessage msg(std::string name, std::string id, std::string content) {
  AmbientMessage m;
  m.sender_name = std::move(name);
  m.sender_id = std::move(id);
  m.content = std::move(content);
  return m;
}

// Any block without text reads as "<image>", so the order of mixed blocks can be checked with
// plain string comparisons.
std::string text_of(const acp::ContentBlock& b) {
  const auto* t = std::get_if<acp::TextBlock>(&b.block);
  return t ? t->text : "<image>";
}

TEST(AmbientChannels, ParsingAndBuffering) {
  // A leading plus or space is accepted, while trailing letters, a bare sign and a negative number
  // drop the entry. 18446744073709551616 is 2^64, one more than 64 bits hold, and is dropped; one
  // less is kept. The repeated 123 collapses in the set.
  EXPECT_EQ(parse_ambient_channels({"123", "+456", " 789", "abc", "18446744073709551616", "", "+", "-", "-5", "12a",
                                    "18446744073709551615", "123"}),
            (std::set<std::uint64_t>{123, 456, 18446744073709551615ull}));

  config::AmbientConfig c;
  c.enabled = true;
  c.discord.channels = {"100", "200"};
  AmbientDispatcher d(c, "i", base::time::real_clock());
  struct Case {
    std::uint64_t id;
    bool in_thread;
    std::optional<std::uint64_t> parent;
    bool buffered;
  };
  // For a thread the parent alone decides, so one whose parent is unknown is refused. Outside a
  // thread the channel's own id is looked up.
  for (const auto& k : std::vector<Case>{{100, false, std::nullopt, true},
                                         {300, false, std::nullopt, false},
                                         {900, true, 100, true},   // thread under a followed channel
                                         {100, true, 300, false},  // the thread's own id is not looked up
                                         {900, true, std::nullopt, false}})
    EXPECT_EQ(d.should_buffer(k.id, k.in_thread, k.parent), k.buffered) << k.id << " " << k.in_thread;

  // The switch wins over the list: channel 100 is still listed here and is refused all the same.
  c.enabled = false;
  AmbientDispatcher off(c, "i", base::time::real_clock());
  EXPECT_FALSE(off.should_buffer(100, false, std::nullopt));
  c.enabled = true;
  // A list in which no entry parses follows no channel at all; it does not fall back to following
  // all of them.
  c.discord.channels = {"abc"};
  AmbientDispatcher none(c, "i", base::time::real_clock());
  EXPECT_FALSE(none.should_buffer(100, false, std::nullopt));
}

TEST(AmbientInstructions, FileDefaultsAndLimits) {
  // Pins the default text by its size in bytes, so an edit to the text has to change this number
  // too.
  EXPECT_EQ(kDefaultAmbientInstructions.size(), 592u);
  test::TempDir home, elsewhere;
  // The home is handed in as an argument, so "~/" resolves inside the temporary directory and not
  // in the home of whoever runs the test.
  const std::optional<std::string> h = home.path().string();
  auto write = [](const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };

  Logs logs;
  EXPECT_EQ(load_instructions("~/missing.md", h), kDefaultAmbientInstructions);
  EXPECT_EQ(logs.count("ambient: instructions file not found, using default"), 1u);

  std::string exact;
  // Each of these characters takes two bytes in UTF-8, so the file has 4000 bytes but 2000
  // characters. It passes uncut, which shows that the limit counts characters.
  for (int i = 0; i < 2000; ++i) exact += "\u00e9";
  write(home / "exact.md", exact);
  EXPECT_EQ(load_instructions("~/exact.md", h), exact);
  EXPECT_EQ(logs.count("ambient: instructions file truncated"), 0u);
  EXPECT_EQ(logs.count("chars=2000"), 1u);

  // At 2001 characters only the final x is cut, so the result equals the exact text again.
  write(home / "long.md", exact + "x");
  EXPECT_EQ(load_instructions("~/long.md", h), exact);
  EXPECT_EQ(logs.count("ambient: instructions file truncated"), 1u);
  EXPECT_EQ(logs.count("original_chars=2001 max=2000"), 1u);

  // An empty file counts as present: it gives empty instructions, not the default ones.
  write(home / "empty.md", "");
  EXPECT_EQ(load_instructions("~/empty.md", h), "");

  // These two bytes are not valid UTF-8. The whole file is given up for the default text; the
  // readable part in front of them is not kept.
  write(home / "bad.md", "ok \xff\xfe");
  EXPECT_EQ(load_instructions("~/bad.md", h), kDefaultAmbientInstructions);
  EXPECT_EQ(load_instructions(home.path().string(), h), kDefaultAmbientInstructions) << "a directory";
  // Two entries, one for the invalid bytes and one for the directory: both count as failed reads,
  // not as a file that was not found.
  EXPECT_EQ(logs.count("ambient: failed to read instructions file, using default"), 2u);

  // Outside the home: warned about, still read.
  write(elsewhere / "x.md", "  spaced  \n");
  // The text comes back with its spaces and newline, so nothing is trimmed on the way.
  EXPECT_EQ(load_instructions((elsewhere / "x.md").string(), h), "  spaced  \n");
  EXPECT_EQ(logs.count("ambient: instructions_file is outside $HOME"), 1u);
  // Without a home "~/" is a relative path like any other.
  EXPECT_EQ(load_instructions("~/x.md", std::nullopt), kDefaultAmbientInstructions);
  // Still one, from the check before: with no home there is nothing the path could be outside of.
  EXPECT_EQ(logs.count("ambient: instructions_file is outside $HOME"), 1u);
}

TEST(AmbientPayload, BlocksHeaderLinesAndTrailer) {
  std::vector<AmbientMessage> batch;
  batch.push_back(msg("Alice", "1", "hi"));
  batch.push_back(msg("Bob", "2", "two\nlines"));
  batch.push_back(msg("Cy", "3", ""));
  // Attachments sit on the first and third message, with none on the second. Five blocks are
  // expected: the instructions, one text for the whole batch, then the three attachments in
  // message order.
  batch[0].blocks.push_back(acp::ContentBlock::image("image/png", "A"));
  batch[2].blocks.push_back(acp::ContentBlock::image("image/png", "C"));
  batch[2].blocks.push_back(acp::ContentBlock::text("file"));
  auto blocks = build_ambient_payload(batch, "INSTR");
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(text_of(blocks[0]), "INSTR");
  const std::string trailer =
      "\n[End of batch \u2014 reply only if you can add meaningful value.\n Otherwise reply exactly: [NO_REPLY]]";
  // The dash takes three bytes in UTF-8, so these 98 characters make 100 bytes.
  EXPECT_EQ(trailer.size(), 100u);
  // Content goes in unchanged, so Bob's message spans two lines, and Cy's empty one still gets its
  // line. The trailer opens with a newline, which leaves a blank line after the last message.
  EXPECT_EQ(text_of(blocks[1]), "[Ambient batch \u2014 3 new messages]\nAlice (<@1>): hi\nBob (<@2>): two\nlines\n"
                                "Cy (<@3>): \n" + trailer);
  EXPECT_EQ(text_of(blocks[2]), "<image>");
  EXPECT_EQ(std::get<acp::ImageBlock>(blocks[2].block).data, "A");
  EXPECT_EQ(std::get<acp::ImageBlock>(blocks[3].block).data, "C");
  EXPECT_EQ(text_of(blocks[4]), "file");
}

TEST(AmbientPayload, DebugTranscriptQuotesAndLimit) {
  std::vector<AmbientMessage> batch;
  batch.push_back(msg("A`n", "1", "use `x`"));
  batch.push_back(msg("A`n", "1", "again"));
  // Backticks in the system prompt and in the content become single quotes, so they cannot close
  // the code fence around them. Sender names keep theirs, and a sender with two messages is listed
  // twice.
  EXPECT_EQ(ambient_debug_transcript(batch, "```rules```"),
            "\U0001F50D **ambient debug** \u2014 flushing 2 message(s) from: A`n, A`n\n**System prompt:**\n```\n"
            "'''rules'''\n```\n**Transcript:**\n```\nA`n (<@1>): use 'x'\nA`n (<@1>): again\n```");

  // Grow the content until the whole text is exactly 1900 bytes, then by one.
  auto sized = [&](std::size_t total, std::string filler) {
    std::vector<AmbientMessage> b{msg("n", "1", "")};
    // The length of everything around the content. Each byte of filler then adds one byte to the
    // transcript, so total - base bytes of content give exactly the total asked for.
    const std::size_t base = ambient_debug_transcript(b, "").size();
    std::string content;
    while (base + content.size() + filler.size() <= total) content += filler;
    // Fills the gap a wider filler would leave. With the one-byte "x" the loop already reaches the
    // total and this adds nothing.
    content += std::string(total - base - content.size(), 'y');
    b[0].content = content;
    return b;
  };
  auto exact = ambient_debug_transcript(sized(1900, "x"), "");
  EXPECT_EQ(exact.size(), 1900u);
  EXPECT_FALSE(exact.ends_with("(truncated)"));
  auto over = ambient_debug_transcript(sized(1901, "x"), "");
  // The limit applies to the text before the mark, which comes on top: one byte of newline, three
  // of ellipsis and eleven of "(truncated)" make 15.
  EXPECT_EQ(over.size(), 1900u + 15u);
  EXPECT_TRUE(over.ends_with("\n\u2026(truncated)"));
  // A three-byte character across byte 1900 is dropped whole.
  std::vector<AmbientMessage> b{msg("n", "1", "")};
  // Where the content starts: the transcript of an empty message ends with the four bytes of the
  // closing fence, so the content goes in just before them.
  const std::size_t content_at = ambient_debug_transcript(b, "").size() - 4;  // before "\n```"
  // The x run ends at byte 1899, so the euro sign covers bytes 1899 to 1901. A cut at 1900 would
  // split it, so the text goes back to 1899.
  b[0].content = std::string(1899 - content_at, 'x') + "\u20ac" + std::string(10, 'x');
  auto cut = ambient_debug_transcript(b, "");
  EXPECT_EQ(cut.size(), 1899u + 15u);
  // Bytes 1890 to 1898 are the last nine x, with the mark directly after them and no piece of the
  // euro sign between.
  EXPECT_EQ(cut.substr(1890), std::string(9, 'x') + "\n\u2026(truncated)");
}

// Records a reply under its own call name, with the target id in front of the text, and returns
// the id "r1". That tells a forwarded reply apart from a plain send.
class CaptureInner : public RecordingAdapter {
 public:
  Task<chat::MessageRef> send_message_with_reply(const chat::ChannelRef& channel, std::string_view text,
                                                 std::string_view to) override {
    record("reply", channel.channel_id, std::string(to) + ":" + std::string(text));
    co_return chat::MessageRef{channel, "r1"};
  }
};

TEST(AmbientCapture, MarkerIsSwallowedOnlyAlone) {
  base::async::Runtime rt{1};
  auto inner = std::make_shared<CaptureInner>();
  const chat::ChannelRef ch{"discord", "9", std::nullopt, std::nullopt, std::nullopt};
  struct Case {
    std::string text;
    bool swallowed;
  };
  const std::vector<Case> cases = {
      {"[NO_REPLY]", true},   {"[no_reply]", true},        {" [No_Reply]\n", true}, {"\n\t[NO_REPLY]  ", true},
      {"[NO_REPLY] ok", false}, {"NO_REPLY", false},        {"[NO REPLY]", false},   {"ok", false},
  };
  for (bool debug : {false, true}) {
    AmbientCaptureAdapter cap(inner, debug);
    // Streaming is refused even when asked for. The marker can only be told from the whole text:
    // "[NO_REPLY] ok" starts just like it and has to be posted.
    EXPECT_FALSE(cap.use_streaming(true));
    EXPECT_EQ(cap.platform(), "test");
    for (const auto& c : cases) {
      inner->reset();
      auto ref = rt.block_on(asio::co_spawn(rt.executor(), cap.send_message(ch, c.text), asio::use_awaitable));
      // With debugging on nothing is swallowed, not even a bare marker. A swallowed message shows
      // in two ways: no call reaches the inner adapter, and the returned message id is empty.
      const bool swallowed = !debug && c.swallowed;
      EXPECT_EQ(inner->calls().empty(), swallowed) << c.text << " debug " << debug;
      EXPECT_EQ(ref.message_id.empty(), swallowed) << c.text;
      if (!swallowed) {
        // The trimming and the case folding serve the comparison only. With debugging on, "
        // [No_Reply]\n" arrives with its space, its newline and its mixed case.
        EXPECT_EQ(inner->calls()[0], (Call{"send", "9", c.text})) << "forwarded as received";
      }
    }
    inner->reset();
    // The reply path applies the same marker test as the plain send.
    auto ref = rt.block_on(asio::co_spawn(rt.executor(), cap.send_message_with_reply(ch, "[no_reply]", "m5"),
                                          asio::use_awaitable));
    EXPECT_EQ(inner->calls().empty(), !debug);
    EXPECT_EQ(ref.message_id, debug ? "r1" : "");
  }
  // Calls on a swallowed message's empty id still reach the platform.
  inner->reset();
  AmbientCaptureAdapter cap(inner, false);
  const chat::MessageRef empty{ch, ""};
  rt.block_on(asio::co_spawn(rt.executor(), cap.edit_message(empty, "x"), asio::use_awaitable));
  rt.block_on(asio::co_spawn(rt.executor(), cap.add_reaction(empty, "e"), asio::use_awaitable));
  EXPECT_EQ(inner->calls(), (std::vector<Call>{{"edit", "", "x"}, {"add", "", "e"}}));
}

// ---------------------------------------------------------------- consumer

class AmbientConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests that need other settings change config before they call make(), which builds the
    // dispatcher from it.
    config.enabled = true;
    config.discord.channels = {"123", "456"};
  }
  // Consumers end once their queue is closed; let them go before the runtime.
  void TearDown() override {
    // The order matters. Dropping the dispatcher closes the queues, the release lets held turns
    // finish, and only then can the consumers end and give up their pointers to target, until the
    // fixture's own is the last one.
    dispatcher.reset();
    target->release(100);
    eventually([&] { return target.use_count() == 1; }, 5s);
    // Aborted timers unregister from the clock once their cancellation has
    // run; a runtime torn down before that would leak their frames.
    eventually([&] { return clock.pending() == 0; }, 5s);
  }
  void make() { dispatcher = std::make_unique<AmbientDispatcher>(config, "INSTR", clock); }
  void submit(std::string id, AmbientMessage m) {
    // block_on waits for the coroutine to finish, so capturing id and m by reference is fine here.
    // The id serves both as the queue's key and as the channel of the replies.
    rt.block_on(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          chat::ChannelRef ch{"discord", id, std::nullopt, std::nullopt, std::nullopt};
          co_await dispatcher->submit(id, ch, std::move(m), adapter, target);
        },
        asio::use_awaitable));
  }
  void discard(std::string id) {
    rt.block_on(asio::co_spawn(rt.executor(), dispatcher->discard_buffer(id), asio::use_awaitable));
  }
  // Waits until the consumers sleep on the clock (a window or a watchdog).
  bool sleeping(std::size_t n = 1) {
    std::this_thread::sleep_for(30ms);  // let a consumer that is about to sleep get there
    // Call this before advancing the clock. A consumer that starts its sleep only after the
    // advance would measure its window from the later time, and the awaited turn would not come.
    return eventually([&] { return clock.pending() >= n; });
  }
  // Message lines of each flushed batch.
  std::vector<std::size_t> batch_sizes() const {
    // A batch text has one newline after the header, one per message and two in the trailer, so n
    // messages give n + 3. This holds only for messages without newlines of their own. The text at
    // index 0 is the instructions, at index 1 the batch.
    std::vector<std::size_t> out;
    for (const auto& t : target->turns()) {
      const auto& text = t.texts.at(1);
      out.push_back(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 3);
    }
    return out;
  }

  // The runtime and the clock come before the dispatcher, so they outlive it and the timers its
  // consumers hold.
  base::async::Runtime rt{2};
  base::time::ManualClock clock;
  config::AmbientConfig config;
  std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>();
  std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>();
  std::unique_ptr<AmbientDispatcher> dispatcher;
};

TEST_F(AmbientConsumerTest, WindowOfAtLeastOneSecondThenOneTurnOnTheChannelSession) {
  // Zero is raised to one second. The test brackets the window: nothing may happen by 999 ms, and
  // the turn must have come by 1199 ms.
  config.flush_interval_seconds = 0;
  make();
  submit("123", msg("Alice", "1", "hi"));
  ASSERT_TRUE(sleeping());
  clock.advance(999ms);
  // That something does not happen cannot be polled for, so the consumer gets a little real time
  // in which a wrong flush would show.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(target->turns().empty());
  clock.advance(200ms);
  ASSERT_TRUE(target->wait_turns(1));
  const auto t = target->turns()[0];
  EXPECT_EQ(t.session_key, "ambient:discord:123");
  EXPECT_EQ(t.texts.at(0), "INSTR");
  EXPECT_TRUE(t.marker_suppressed);
  EXPECT_FALSE(t.other_bot_present);
  EXPECT_EQ(t.reply.channel_id, "123");
  // One session request, under the same key as the turn and without a working directory.
  ASSERT_EQ(target->ensures().size(), 1u);
  EXPECT_EQ(target->ensures()[0].session_key, "ambient:discord:123");
  EXPECT_FALSE(target->ensures()[0].working_dir);
  EXPECT_TRUE(adapter->calls().empty()) << "no reactions, no debug post";
}

TEST_F(AmbientConsumerTest, BacklogIsCutAtTheLimitAndTheRestWaitsForItsWindow) {
  make();  // defaults: 10 messages, 60 s windows
  // The first turn stays open, so the twelve messages below pile up in the queue instead of
  // opening windows of their own.
  target->hold = true;
  submit("123", msg("A", "1", "first"));
  ASSERT_TRUE(sleeping());
  clock.advance(73s);
  ASSERT_TRUE(target->wait_turns(1));
  for (int i = 0; i < 12; ++i) submit("123", msg("A", "1", std::to_string(i)));
  // The hold stays set, so the surplus also lets the second and third turn through.
  target->release(100);
  ASSERT_TRUE(target->wait_turns(2));
  // The second batch filled up from the backlog and went out without the clock moving. Of twelve
  // waiting messages it took ten, and the other two start a new window.
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{1, 10}));
  ASSERT_TRUE(sleeping());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(target->turns().size(), 2u);
  clock.advance(73s);
  ASSERT_TRUE(target->wait_turns(3));
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{1, 10, 2}));
}

TEST_F(AmbientConsumerTest, SizeLimitsCountOnlyGatheredMessages) {
  // Even with a limit of zero the first message does not trigger a flush, because the limit is
  // checked only once another message has joined the batch.
  config.flush_max_messages = 0;
  make();
  submit("123", msg("A", "1", "alone"));
  ASSERT_TRUE(sleeping());
  // Short of the 60 s default window. The tests bracket the window rather than pin it: 47 s is too
  // early, 73 s is late enough.
  clock.advance(47s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(target->turns().empty()) << "a lone message waits for its window";
  submit("123", msg("A", "1", "second"));
  // The clock has not moved since the second message, so it is the limit that flushed the batch,
  // not the window.
  ASSERT_TRUE(target->wait_turns(1));
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{2}));
}

TEST_F(AmbientConsumerTest, MentionDropsTheBatchAtTheEndOfItsWindowOnly) {
  Logs logs;
  make();
  discard("123");  // no channel yet: nothing happens
  EXPECT_EQ(logs.count("ambient buffer discard requested"), 0u);
  submit("123", msg("A", "1", "chatter"));
  ASSERT_TRUE(sleeping());
  // The request only marks the open batch. The consumer acts on it when the window ends, and then
  // drops the batch before asking for a session, which is why ensures() is empty too.
  discard("123");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logs.count("ambient flush triggered"), 0u) << "the window is not cut short";
  clock.advance(73s);
  ASSERT_TRUE(eventually([&] { return logs.count("ambient flush cancelled by mention during accumulation") == 1; }));
  EXPECT_TRUE(target->turns().empty());
  EXPECT_TRUE(target->ensures().empty());
  // The next message starts a fresh batch.
  submit("123", msg("A", "1", "later"));
  ASSERT_TRUE(sleeping());
  clock.advance(73s);
  // The mark went with the batch it was set on, so this one is flushed as usual.
  ASSERT_TRUE(target->wait_turns(1));
}

TEST_F(AmbientConsumerTest, OnePermitMakesTheSecondChannelWait) {
  config.max_concurrent_flushes = 0;  // counts as one
  make();
  target->hold = true;
  submit("123", msg("A", "1", "a"));
  submit("456", msg("B", "2", "b"));
  // Both windows have to be running before the clock moves, so that one advance ends them together
  // and the two flushes compete for the permit.
  ASSERT_TRUE(sleeping(2));
  clock.advance(73s);
  ASSERT_TRUE(target->wait_turns(1));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(target->turns().size(), 1u);
  target->release();
  ASSERT_TRUE(target->wait_turns(2));
  // Which channel gets the permit first is not fixed, so the test only asks that the two turns
  // differ.
  EXPECT_NE(target->turns()[0].session_key, target->turns()[1].session_key);
}

TEST_F(AmbientConsumerTest, WatchdogOnlyClearsTheFlagAndFullQueuesDropTheNewest) {
  Logs logs;
  config.flush_timeout_seconds = 1;  // raised to 5 s
  config.flush_hard_cap = 0;         // a queue of one
  make();
  target->hold = true;
  submit("123", msg("A", "1", "a"));
  ASSERT_TRUE(sleeping());
  clock.advance(73s);
  ASSERT_TRUE(target->wait_turns(1));
  // The consumer is busy with the held turn and takes nothing from the queue. This message fills
  // the single slot, and the next one finds no room.
  submit("123", msg("A", "1", "queued"));
  submit("123", msg("A", "1", "dropped"));
  EXPECT_EQ(logs.count("ambient buffer full, dropping message: no available capacity channel_id=123"), 1u);
  ASSERT_TRUE(sleeping());  // the watchdog
  // One millisecond short of the raised limit of 5000 ms; the next advance completes it.
  clock.advance(4999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logs.count("ambient flush timeout exceeded, force-resetting flushing flag"), 0u);
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return logs.count("ambient flush timeout exceeded") == 1; }));
  EXPECT_EQ(target->running, 1) << "the turn goes on";
  // Ends the first turn only, after which the queued message opens its window. The second turn is
  // held again, and TearDown's release lets it finish.
  target->release();
  ASSERT_TRUE(sleeping());
  clock.advance(73s);
  ASSERT_TRUE(target->wait_turns(2));
  EXPECT_NE(target->turns()[1].texts.at(1).find("queued"), std::string::npos);
  EXPECT_EQ(target->turns()[1].texts.at(1).find("dropped"), std::string::npos);
}

TEST_F(AmbientConsumerTest, FailedSessionDropsTheBatchAndDebugPostsTheTranscriptFirst) {
  Logs logs;
  config.debug = true;
  make();
  // The session request fails, and the batch is dropped rather than kept for another try.
  target->start_error = acp::SessionStartError::pool_exhausted(5);
  submit("123", msg("A", "1", "lost"));
  ASSERT_TRUE(sleeping());
  clock.advance(73s);
  ASSERT_TRUE(eventually([&] { return logs.count("failed to create ambient session, discarding batch") == 1; }));
  EXPECT_TRUE(target->turns().empty());
  // The transcript was posted although no turn ran, so posting comes before the session is
  // requested.
  ASSERT_EQ(adapter->calls_of("send").size(), 1u);
  EXPECT_TRUE(adapter->calls_of("send")[0].text.starts_with("\U0001F50D **ambient debug**"));

  target->start_error.reset();
  adapter->fail_sends = 1;  // the transcript post fails; the flush goes on
  submit("123", msg("A", "1", "kept"));
  ASSERT_TRUE(sleeping());
  clock.advance(73s);
  ASSERT_TRUE(target->wait_turns(1));
  EXPECT_FALSE(target->turns()[0].marker_suppressed) << "debugging shows the marker";
  EXPECT_EQ(logs.count("ambient debug message send failed"), 1u);
}

TEST_F(AmbientConsumerTest, ClosedQueueStillFlushesTheGatheredBatchThenEnds) {
  Logs logs;
  make();
  submit("123", msg("A", "1", "last words"));
  ASSERT_TRUE(sleeping());
  // Closes the queue in the middle of the window. The clock does not move in this test, so the
  // turn that follows is caused by the closing alone.
  dispatcher.reset();
  ASSERT_TRUE(target->wait_turns(1));
  ASSERT_TRUE(eventually([&] { return logs.count("ambient consumer channel closed, exiting") == 1; }));
}

}  // namespace
}  // namespace velmar::core::dispatch
