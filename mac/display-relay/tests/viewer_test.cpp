// The viewer session over a socket pair, with a scripted capture and encoder.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "base/time/clock.hpp"
#include "mac/display-relay/tests/fakes.hpp"
#include "mac/display-relay/tests/relay_support.hpp"
#include "mac/display-relay/viewer.hpp"
#include "test/support/eventually.hpp"

namespace velmar::mac::display_relay {
namespace {

using namespace std::chrono_literals;
using support::RfbSocket;
using fakes::tagOf;

// Must differ from services.parent: with the parent frontmost no window is fitted.
constexpr pid_t kSessionApp = 700;
const Display kScreen{0, Rect{0, 0, 1280, 800}, 1280, 801};  // an odd height is cleared to even

// Runs a real Viewer on its own thread against fakes. The test acts as the client on one end of a
// socket pair and as the capture and encoder through the scripted fakes, so it decides when frames
// arrive and encodes complete. services refers to the members above it, which is why they are
// declared first.
struct SessionFixture : ::testing::Test {
  fakes::AllowedPermissions permissions;
  fakes::ScriptedCapture captures;
  fakes::ScriptedEncoder encoders;
  fakes::SinkFactory inputs;
  fakes::FakeWindows windows;
  FittedRegistry registry;
  base::time::ManualClock clock;
  // Guards reports and failures, which the callbacks fill while the test thread reads them.
  std::mutex linesMutex;
  std::vector<std::string> reports, failures;
  // Atomic because the callback in services may read it while the session runs; set it before the
  // step that should see it.
  std::atomic<bool> alone{true};
  std::atomic<bool> ended{false};
  // The two line callbacks are kept apart on purpose: the first collects what is merely reported,
  // the second what would end the process, and the failure tests check which one got the line.
  ViewerServices services{permissions,
                          captures,
                          encoders,
                          inputs,
                          windows,
                          registry,
                          clock,
                          10,
                          11,
                          [this](std::string_view t) {
                            std::lock_guard l(linesMutex);
                            reports.emplace_back(t);
                          },
                          [this](std::string_view t) {
                            std::lock_guard l(linesMutex);
                            failures.emplace_back(t);
                          },
                          [this] { return alone.load(); }};
  std::unique_ptr<Viewer> viewer;
  std::unique_ptr<RfbSocket> client;
  std::thread session;

  // The first timing is the pause after a window is fitted, the second the limit for the whole
  // handshake. By default there is no pause and ten seconds, so tests that are not about time do
  // not depend on it.
  void start(ViewerTimings timings = {0ms, 10'000ms}, ConnectionLimits limits = {}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The viewer gets pair[1] through its Connection, and the client gets pair[0].
    viewer = std::make_unique<Viewer>(std::make_unique<Connection>(pair[1], limits), kScreen, services, timings);
    client = std::make_unique<RfbSocket>(pair[0]);
    session = std::thread([this] {
      viewer->run();
      // Set only after run has returned, so a true value means the session's own cleanup is done.
      ended = true;
    });
  }

  // Started, through the handshake, with the whole display's stream running.
  fakes::ScriptedCapture::Stream* streaming() {
    // A failure here is only recorded, because a function with a result cannot use ASSERT; callers
    // must check the returned pointer before they use it.
    start();
    EXPECT_TRUE(client->handshake());
    return captures.stream(0);
  }

  bool sessionEnds(std::chrono::milliseconds limit = 5s) {
    return test::eventually([&] { return ended.load(); }, limit);
  }

  // The session sees the end of the client's stream and finishes.
  void TearDown() override {
    // The order matters: the end of the client's stream lets run return, the join waits for that,
    // and only then may the viewer go. client is null in a test that never started.
    if (client) client->shutdownWrite();
    if (session.joinable()) session.join();
    viewer.reset();
  }

  // Sets up everything a fit needs at once: a window of the session's app, that app frontmost and
  // the window focused. Call it before the size request that should find it.
  void window(std::uint64_t token, Rect frame) {
    windows.windows[token] = fakes::FakeWindows::Window{kSessionApp, frame, true};
    windows.frontmost = kSessionApp;
    windows.focused = token;
  }

  // The tag travels through the scripted encoder into the last byte of the sample, so a test can
  // tell which frame was encoded or sent.
  static CapturedFrame complete(std::uint8_t tag) { return CapturedFrame{fakes::taggedImage(tag), FrameStatus::complete, {}}; }

  // Completes the next encode as the encoder would; its call.
  fakes::ScriptedEncoder::Call encodeNext(bool ok = true) {
    // Waits for an encode to begin. If none comes it records a failure and returns an empty call,
    // so the caller's checks fail instead of reading a missing value.
    auto call = encoders.next();
    EXPECT_TRUE(call) << "no encode came";
    if (!call) return {};
    // An empty sample is how an encoder says that the encode failed.
    call->done(ok ? std::optional<EncodedSample>(fakes::ScriptedEncoder::sampleFor(*call)) : std::nullopt);
    return *call;
  }

  std::vector<std::string> reported() {
    std::lock_guard l(linesMutex);
    return reports;
  }
  std::vector<std::string> failed() {
    std::lock_guard l(linesMutex);
    return failures;
  }
};

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(SessionFixture, HandshakeIsByteExactAndAnnouncesTheDisplay) {
  start();
  // Read byte by byte here and not with handshake(), so that a change in any message shows.
  EXPECT_EQ(client->read(12), bytesOf("RFB 003.008\n"));
  client->write(bytesOf("RFB 003.003\n"));  // a 3.3 client is not refused
  // One security type is offered, and it is type 1, None.
  EXPECT_EQ(client->read(2), (Bytes{1, 1}));
  client->write(Bytes{1});
  // The four zero bytes are the security result for success, sent even though the client named
  // version 3.3.
  EXPECT_EQ(client->read(4), (Bytes{0, 0, 0, 0}));
  client->write(Bytes{0});
  // 0x0500 is 1280 and 0x0320 is 800, the odd 801 made even. Then come the 16 bytes of pixel
  // format (32 bits, depth 24, true colour, maxima of 255, shifts 16, 8 and 0, padding) and a name
  // length of 10.
  const Bytes init{0x05, 0x00, 0x03, 0x20, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 10,
                   'T',  'a',  'r',  'k',  'e', 'l', ' ', 'M', 'a', 'c'};
  EXPECT_EQ(client->read(init.size()), init);
  auto* stream = captures.stream(0);
  ASSERT_TRUE(stream);
  // No window in the content means that the whole display is streamed.
  EXPECT_TRUE(stream->content.window == std::nullopt);
  EXPECT_EQ(stream->config.width, 1280);
  EXPECT_EQ(stream->config.height, 800);
  // A thirtieth of a second in whole nanoseconds, so at most 30 frames a second.
  EXPECT_EQ(stream->config.minimumFrameInterval, std::chrono::nanoseconds(33'333'333));
  EXPECT_EQ(stream->config.queueDepth, 5);
  EXPECT_TRUE(stream->config.showsCursor);
  EXPECT_EQ(encoders.sizes, (std::vector<std::pair<int, int>>{{1280, 800}}));
}

TEST_F(SessionFixture, ASecurityChoiceOtherThanNoneEndsWithoutAResult) {
  start();
  client->read(12);
  client->write(bytesOf("RFB 003.008\n"));
  client->read(2);
  // Type 2 was not offered.
  client->write(Bytes{2});
  EXPECT_TRUE(client->endsWithoutData());
  EXPECT_TRUE(sessionEnds());
  // Capture must not begin for a client that did not finish the handshake.
  EXPECT_EQ(captures.count(), 0u);
}

// With wholeMessages set, bytes is ignored and gap separates complete answers.
struct SlowHandshake {
  const char* name;  // the fault the row catches
  int bytes;         // of the client's version, one at a time, then nothing more
  std::chrono::milliseconds gap;
  bool wholeMessages = false;  // instead: each answer whole, `gap` after the one before
};

class SlowHandshakes : public SessionFixture, public ::testing::WithParamInterface<SlowHandshake> {};

TEST_P(SlowHandshakes, EndAtTheHandshakesTimeLimit) {
  // 300 ms for the whole handshake, which each row exceeds in its own way.
  start(ViewerTimings{0ms, 300ms});
  client->read(12);
  if (GetParam().wholeMessages) {
    const std::string version = "RFB 003.008\n";
    client->write(Bytes(version.begin(), version.end()));
    client->read(2);
    // The answers go out at about 0, 200 and 400 ms: no gap reaches 300 ms, but the last answer is
    // too late.
    std::this_thread::sleep_for(GetParam().gap);
    client->write(Bytes{1});
    client->read(4);
    std::this_thread::sleep_for(GetParam().gap);
    client->write(Bytes{1});
  } else {
    // Six bytes at 100 ms each take 600 ms, twice the limit. The loop stops early once the session
    // has ended.
    for (int i = 0; i < GetParam().bytes && !ended; ++i) {
      client->write(Bytes{'R'});
      std::this_thread::sleep_for(GetParam().gap);
    }
  }
  EXPECT_TRUE(sessionEnds(2s));
  EXPECT_EQ(captures.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlowHandshakes,
    ::testing::Values(
        // Each read is quick, the whole is not: a limit per read lets it through.
        SlowHandshake{"trickled_version_limit_per_read", 6, 100ms},
        // A read left blocked: a receive time-out longer than the time left keeps it.
        SlowHandshake{"stalled_version_receive_timeout_past_the_limit", 2, 0ms},
        // Each of the three answers within the limit, the three together not.
        SlowHandshake{"answers_each_in_time_limit_per_message", 0, 200ms, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Sleeps for twice the limit without a message, then sends a key. Its arrival at the sink shows
// that the session is still reading, which ended being false would not prove alone.
TEST_F(SessionFixture, TheTimeLimitIsLiftedAfterTheHandshake) {
  start(ViewerTimings{0ms, 300ms});
  ASSERT_TRUE(client->handshake());
  std::this_thread::sleep_for(600ms);  // an idle viewer is normal
  EXPECT_FALSE(ended);
  client->key(0x61, true);
  EXPECT_TRUE(test::eventually([&] { return !inputs.sink.take().empty(); }));
}

// thenEndOfStream closes the client's sending side after the message, for rows whose message is
// incomplete.
struct EndingCase {
  const char* name;  // the fault the row catches
  Bytes message;
  bool ends;
  bool thenEndOfStream = false;
};

class MessageTable : public SessionFixture, public ::testing::WithParamInterface<EndingCase> {};

// An 8-byte head with the size 1280x800 and the screen count, then 16 bytes for each screen: id,
// position, size and flags. Sixteen screens make 8 + 16 * 16 = 264 bytes. Only the first id can be
// chosen; the others count up from 2.
Bytes desktopSize(int screens, std::uint32_t firstId = 1) {
  Bytes b{251, 0, 0x05, 0x00, 0x03, 0x20, static_cast<std::uint8_t>(screens), 0};
  for (int i = 0; i < screens; ++i) {
    const std::uint32_t id = i == 0 ? firstId : static_cast<std::uint32_t>(i + 1);
    b.insert(b.end(), {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                       static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0, 0, 0, 0x05, 0x00, 0x03,
                       0x20, 0, 0, 0, 0});
  }
  return b;
}

Bytes cutText(std::uint32_t n) {
  Bytes b{6, 0, 0, 0, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  // The text stops at 0xFFFFF bytes, so for a length of 0x100000 one byte is missing. The session
  // must end on the length alone, not after reading the text.
  b.resize(b.size() + std::min<std::uint32_t>(n, 0xFFFFF), 'x');
  return b;
}

// Four bytes of head, then four for each entry. A count of 300 is 0x012C and needs both count
// bytes; reading just one of them would leave the stream out of step.
Bytes encodings(std::uint16_t n) {
  Bytes b{2, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  for (std::uint16_t i = 0; i < n; ++i) b.insert(b.end(), {0, 0, 0, 50});
  return b;
}

TEST_P(MessageTable, EndsTheSessionOrKeepsTheStreamInStep) {
  ASSERT_TRUE(streaming());
  // streaming() has finished the handshake, so the relay reads this as an ordinary client message.
  client->write(GetParam().message);
  if (GetParam().thenEndOfStream) client->shutdownWrite();
  if (GetParam().ends) {
    EXPECT_TRUE(client->endsWithoutData());
    EXPECT_TRUE(sessionEnds());
    return;
  }
  // The message was read whole: the next one is understood.
  client->key(0x61, true);
  // Events are gathered over several polls because take empties the sink, and the message itself
  // may have caused events before the key's.
  std::vector<InputEvent> events;
  EXPECT_TRUE(test::eventually([&] {
    auto got = inputs.sink.take();
    events.insert(events.end(), got.begin(), got.end());
    return std::any_of(events.begin(), events.end(), [](const InputEvent& e) { return e.text == u"a"; });
  })) << "the key after the message was not understood";
  EXPECT_FALSE(ended);
}

// The counts in the names leave out the type byte: the pixel format message is 20 bytes, 1 + 19.
// The limits are tested on both sides, 1048575 against 1048576 bytes of text and 16 against 17
// screens.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageTable,
    ::testing::Values(EndingCase{"set_pixel_format_reads_19", Bytes(20, 0), false},
                      EndingCase{"set_encodings_count_0_reads_3", encodings(0), false},
                      EndingCase{"set_encodings_reads_4_per_entry", encodings(300), false},
                      EndingCase{"update_request_reads_9", Bytes{3, 1, 0, 0, 0, 0, 0, 1, 0, 1}, false},
                      EndingCase{"pointer_reads_5", Bytes{5, 0, 0, 1, 0, 1}, false},
                      EndingCase{"cut_text_of_1048575_is_read_and_dropped", cutText(0xFFFFF), false},
                      EndingCase{"cut_text_of_1048576_ends", cutText(0x100000), true},
                      EndingCase{"sixteen_screens_are_read", desktopSize(16, 2), false},
                      EndingCase{"seventeen_screens_end", desktopSize(17), true},
                      EndingCase{"type_1_ends", Bytes{1}, true}, EndingCase{"type_7_ends", Bytes{7}, true},
                      EndingCase{"type_250_ends", Bytes{250}, true}, EndingCase{"type_252_ends", Bytes{252}, true},
                      EndingCase{"type_255_ends", Bytes{255}, true},
                      EndingCase{"pointer_cut_short_by_the_end_of_stream_ends", Bytes{5, 0, 0}, true, true},
                      EndingCase{"cut_text_cut_short_by_the_end_of_stream_ends", Bytes{6, 0, 0, 0, 0, 0, 0, 9, 'x'},
                                 true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionFixture, FirstUpdateIsOneKeyFrameRectangleWithFlagsZero) {
  auto* stream = streaming();
  ASSERT_TRUE(stream);
  // The request comes before the first frame, so it has to be remembered until one arrives.
  client->requestUpdate(true);
  EXPECT_TRUE(encoders.idle()) << "encoded before any frame arrived";
  ASSERT_TRUE(stream->deliver(complete(7)));
  const auto call = encodeNext();
  // Even an incremental request gets a key frame first, as the decoder has nothing to build on.
  EXPECT_TRUE(call.keyFrame);
  const auto update = client->update();
  ASSERT_TRUE(update);
  ASSERT_EQ(update->size(), 1u);
  const auto& r = update->front();
  EXPECT_EQ((std::vector<int>{r.x, r.y, r.width, r.height, r.encoding, static_cast<int>(r.flags)}),
            (std::vector<int>{0, 0, 1280, 800, 50, 0}));
  // Each unit follows a four-byte start code, and the 7 at the end is the tag of the delivered
  // frame.
  EXPECT_EQ(r.data, (Bytes{0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 7})) << "parameter sets, then the slice";
}

TEST_F(SessionFixture, UpdatesAnswerRequestsOneForOne) {
  auto* stream = streaming();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->deliver(complete(1)));
  EXPECT_TRUE(encoders.idle()) << "a frame alone asks for nothing";
  client->requestUpdate(true);
  EXPECT_EQ(tagOf(encodeNext().image), 1) << "the stored frame answers an incremental request";
  ASSERT_TRUE(client->update());
  // Unchanged screen: idle samples and frames without images are no frames.
  client->requestUpdate(true);
  // A request is waiting during these three deliveries, so any of them taken for a new frame would
  // start an encode at once.
  ASSERT_TRUE(stream->deliver(CapturedFrame{nullptr, FrameStatus::idle, {}}));
  ASSERT_TRUE(stream->deliver(CapturedFrame{fakes::taggedImage(9), FrameStatus::idle, {}}));
  ASSERT_TRUE(stream->deliver(CapturedFrame{fakes::taggedImage(9), std::nullopt, {}}));
  EXPECT_TRUE(encoders.idle());
  ASSERT_TRUE(stream->deliver(complete(2)));
  const auto second = encodeNext();
  EXPECT_EQ(tagOf(second.image), 2);
  // An ordinary frame: the key frame before it was encoded successfully and the request was
  // incremental.
  EXPECT_FALSE(second.keyFrame);
  ASSERT_TRUE(client->update());
  // Without a request, new frames are only stored.
  ASSERT_TRUE(stream->deliver(complete(3)));
  EXPECT_TRUE(encoders.idle());
  // A non-incremental request re-encodes the stored frame at once, as a key frame.
  client->requestUpdate(false);
  const auto again = encodeNext();
  EXPECT_EQ(tagOf(again.image), 3);
  EXPECT_TRUE(again.keyFrame);
  const auto update = client->update();
  ASSERT_TRUE(update);
  // The last byte is the tag, so this is the stored frame 3 and not an older sample sent again.
  EXPECT_EQ(update->front().data.back(), 3);
}

TEST_F(SessionFixture, OneEncodeInFlightAndTheNewestFrameNext) {
  auto* stream = streaming();
  ASSERT_TRUE(stream);
  client->requestUpdate(true);
  ASSERT_TRUE(stream->deliver(complete(1)));
  // Taken without completing it, which keeps the encode in flight until done is called below.
  auto first = encoders.next();
  ASSERT_TRUE(first);
  client->requestUpdate(true);
  ASSERT_TRUE(stream->deliver(complete(2)));
  // Frame 3 replaces frame 2 in the single place for a waiting frame; frame 2 is never encoded.
  ASSERT_TRUE(stream->deliver(complete(3)));
  EXPECT_TRUE(encoders.idle()) << "a second encode started while one was in flight";
  // The completion itself starts the next encode, as both the second request and frame 3 are
  // already waiting.
  first->done(fakes::ScriptedEncoder::sampleFor(*first));
  EXPECT_EQ(tagOf(encodeNext().image), 3);
  // Two requests were made, so two updates must come.
  EXPECT_TRUE(client->update());
  EXPECT_TRUE(client->update());
}

TEST_F(SessionFixture, AFailedEncodeIsAnsweredLaterByAKeyFrame) {
  auto* stream = streaming();
  ASSERT_TRUE(stream);
  client->requestUpdate(true);
  ASSERT_TRUE(stream->deliver(complete(1)));
  encodeNext();  // the first key frame
  ASSERT_TRUE(client->update());
  client->requestUpdate(true);
  ASSERT_TRUE(stream->deliver(complete(2)));
  // Frame 2 is a normal frame, as frame 1 was the key frame; its encode now fails.
  EXPECT_FALSE(encodeNext(false).keyFrame);
  EXPECT_FALSE(client->update(200ms)) << "a failed encode sent an update";
  EXPECT_TRUE(encoders.idle()) << "the same frame was retried at once";
  // No new request is sent: the one before the failure is still unanswered and has to be served by
  // this frame.
  ASSERT_TRUE(stream->deliver(complete(3)));
  const auto retry = encodeNext();
  // The failed frame never reached the client, so the next one may not depend on it.
  EXPECT_TRUE(retry.keyFrame);
  EXPECT_EQ(tagOf(retry.image), 3);
  EXPECT_TRUE(client->update());
}

TEST_F(SessionFixture, ResizeIsAnnouncedFirstWithFlagsOneAndSurvivesAFailedEncode) {
  window(1, {100, 100, 400, 300});
  // The listed frame differs from the 800x600 asked for, which shows that the stream takes its
  // size from the window as it really is.
  windows.listed = std::vector<CapturableWindow>{{WindowRef{41}, kSessionApp, 0, Rect{100, 100, 801.5, 599.4}}};
  auto* first = streaming();
  ASSERT_TRUE(first);
  client->setDesktopSize(800, 600);
  auto* second = captures.stream(1);
  ASSERT_TRUE(second);
  // The old stream must be stopped by the time the new one exists, or frames of the old size could
  // reach the new encoder.
  EXPECT_TRUE(first->isStopped());
  ASSERT_TRUE(second->content.window);
  EXPECT_EQ(second->content.window->window.token, 41u);
  // The window's frame, rounded half away from zero with the lowest bit cleared.
  EXPECT_EQ(second->config.width, 802);
  EXPECT_EQ(second->config.height, 598);
  EXPECT_EQ(encoders.sizes.back(), (std::pair<int, int>{802, 598}));
  EXPECT_EQ(registry.snapshot().size(), 1u);
  client->requestUpdate(true);
  ASSERT_FALSE(first->deliver(complete(1))) << "the old stream still delivers";
  ASSERT_TRUE(second->deliver(complete(2)));
  // The first encode after the resize fails. The announcement must wait for the next success and
  // not be lost with this one.
  encodeNext(false);
  ASSERT_TRUE(second->deliver(complete(3)));
  encodeNext();
  const auto resized = client->update();
  ASSERT_TRUE(resized);
  ASSERT_EQ(resized->size(), 2u);
  // -223 is the DesktopSize pseudo-encoding. It has to come before the picture, so that the client
  // has changed its size when the picture arrives.
  EXPECT_EQ((std::vector<int>{(*resized)[0].x, (*resized)[0].y, (*resized)[0].width, (*resized)[0].height,
                              (*resized)[0].encoding}),
            (std::vector<int>{0, 0, 802, 598, -223}));
  EXPECT_EQ((*resized)[1].encoding, 50);
  EXPECT_EQ((*resized)[1].width, 802);
  // Flags 1 goes with the first picture of the new size; the following update below is back to 0
  // and has no size rectangle.
  EXPECT_EQ((*resized)[1].flags, 1u);
  client->requestUpdate(true);
  ASSERT_TRUE(second->deliver(complete(4)));
  encodeNext();
  const auto later = client->update();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size(), 1u);
  EXPECT_EQ(later->front().flags, 0u);
}

// Each row breaks one condition of a usable size: at least one screen, a first screen id of 1, and
// 64 or more in both directions.
struct WholeDisplayCase {
  const char* name;  // the fault the row catches
  int width, height, screens;
  std::uint32_t firstId;
};

class WholeDisplayRequests : public SessionFixture, public ::testing::WithParamInterface<WholeDisplayCase> {};

// Fits a window first, so that there is something to undo. A size that cannot be used is not
// ignored: the window gets its old frame back and the client is told the display's size.
TEST_P(WholeDisplayRequests, RestoreTheFittedWindowAndStreamTheDisplay) {
  window(1, {100, 100, 400, 300});
  auto* first = streaming();
  ASSERT_TRUE(first);
  client->setDesktopSize(800, 600);
  ASSERT_TRUE(captures.stream(1));
  // The fit changes the size and leaves the top left corner where it was.
  EXPECT_EQ(windows.frameOf(1), (Rect{100, 100, 800, 600}));
  const WholeDisplayCase& c = GetParam();
  client->setDesktopSize(c.width, c.height, c.screens, c.firstId);
  auto* third = captures.stream(2);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->content.window);
  EXPECT_EQ(windows.frameOf(1), (Rect{100, 100, 400, 300}));
  // The restored window must leave the registry too, or it would be put back a second time later.
  EXPECT_TRUE(registry.snapshot().empty());
  client->requestUpdate(true);
  ASSERT_TRUE(third->deliver(complete(5)));
  encodeNext();
  const auto update = client->update();
  ASSERT_TRUE(update);
  // The size rectangle and the picture, because the stream changed from the window back to the
  // display.
  ASSERT_EQ(update->size(), 2u);
  EXPECT_EQ((*update)[0].encoding, -223);
  EXPECT_EQ((*update)[0].width, 1280);
  EXPECT_EQ((*update)[0].height, 800);
}

INSTANTIATE_TEST_SUITE_P(Table, WholeDisplayRequests,
                         ::testing::Values(WholeDisplayCase{"no_screen_record", 800, 600, 0, 1},
                                           WholeDisplayCase{"first_screen_id_2", 800, 600, 1, 2},
                                           WholeDisplayCase{"width_63", 63, 600, 1, 1},
                                           WholeDisplayCase{"height_63", 800, 63, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// An exit (SIGTERM, the parent's end) may come at any moment after the
// window was resized: it must already be in the registry that leave restores.
TEST_F(SessionFixture, AFittedWindowIsRecordedBeforeItIsResized) {
  window(1, {100, 100, 400, 300});
  std::vector<std::size_t> recordedAtSet;
  // Runs inside each frame change and notes how many windows are registered at that moment. An
  // entry made after the change would be noted as 0.
  windows.onSet = [&] { recordedAtSet.push_back(registry.snapshot().size()); };
  ASSERT_TRUE(streaming());
  client->setDesktopSize(800, 600);
  ASSERT_TRUE(captures.stream(1));
  // One frame change, with one window already registered.
  EXPECT_EQ(recordedAtSet, std::vector<std::size_t>{1});
  windows.onSet = nullptr;  // the restore at the end must not reach this frame's vector
}

TEST_F(SessionFixture, TheFitPauseRunsOnTheClock) {
  window(1, {100, 100, 400, 300});
  start(ViewerTimings{150ms, 10'000ms});
  ASSERT_TRUE(client->handshake());
  ASSERT_TRUE(captures.stream(0));
  client->setDesktopSize(800, 600);
  // Waits until the session is waiting on the clock. Advancing sooner would move the time before
  // the pause began, and the 150 ms would count from the later time.
  ASSERT_TRUE(test::eventually([&] { return clock.pending() == 1; }));
  // One millisecond short of the pause; the single one below completes the 150.
  clock.advance(149ms);
  EXPECT_FALSE(captures.stream(1, 100ms)) << "streamed the window before the pause ended";
  clock.advance(1ms);
  EXPECT_TRUE(captures.stream(1));
}

TEST_F(SessionFixture, WithTheProductFrontmostTheSizeIsAnnouncedAgainOnTheDisplay) {
  window(1, {100, 100, 400, 300});
  // The parent's own window must not be resized, although it is the frontmost one.
  windows.frontmost = services.parent;
  ASSERT_TRUE(streaming());
  client->setDesktopSize(800, 600);
  auto* again = captures.stream(1);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->content.window);
  // Not one window frame was changed.
  EXPECT_TRUE(windows.sets.empty());
  client->requestUpdate(true);
  ASSERT_TRUE(again->deliver(complete(1)));
  encodeNext();
  const auto update = client->update();
  ASSERT_TRUE(update);
  // The display's size has not changed, but the client asked for another and must still be told
  // which one holds.
  EXPECT_EQ(update->size(), 2u);
}

TEST_F(SessionFixture, PointerCoordinatesFollowTheFittedWindow) {
  window(1, {100, 100, 400, 300});
  windows.listed = std::vector<CapturableWindow>{{WindowRef{41}, kSessionApp, 0, Rect{100, 100, 800, 600}}};
  ASSERT_TRUE(streaming());
  client->pointer(0, 5, 5);
  // Looks into the sink under its lock without taking, so that the event is still there for the
  // take below.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard l(inputs.sink.mutex);
    return !inputs.sink.events.empty();
  }));
  EXPECT_EQ(inputs.sink.take().front().point, (Point{5, 5}));
  client->setDesktopSize(800, 600);
  ASSERT_TRUE(captures.stream(1));
  client->pointer(0, 5, 5);
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard l(inputs.sink.mutex);
    return !inputs.sink.events.empty();
  }));
  // The client's point is relative to the window at 100,100, so 5,5 becomes 105,105 on the
  // display. Before the fit the same message gave 5,5.
  EXPECT_EQ(inputs.sink.take().front().point, (Point{105, 105}));
}

TEST_F(SessionFixture, EndingRestoresTheFittedWindowAndClosesAfterQueuedUpdates) {
  window(1, {100, 100, 400, 300});
  auto* first = streaming();
  ASSERT_TRUE(first);
  client->setDesktopSize(800, 600);
  auto* second = captures.stream(1);
  ASSERT_TRUE(second);
  client->requestUpdate(true);
  ASSERT_TRUE(second->deliver(complete(1)));
  // The completed encode puts an update in the queue that the client has not read yet.
  encodeNext();
  // Only the sending side is closed, so the client can still read what was queued.
  client->shutdownWrite();
  ASSERT_TRUE(sessionEnds());
  EXPECT_TRUE(second->isStopped());
  EXPECT_EQ(windows.frameOf(1), (Rect{100, 100, 400, 300}));
  EXPECT_TRUE(registry.snapshot().empty());
  // Read after the session has ended: closing has to let the queued bytes out first, and the end
  // of the stream comes after them.
  EXPECT_TRUE(client->update()) << "the queued update was dropped";
  EXPECT_TRUE(client->endsWithoutData());
}

struct CaptureFailureCase {
  const char* name;  // the fault the row catches
  bool atCreate;
  const char* line;
};

class CaptureFailures : public SessionFixture, public ::testing::WithParamInterface<CaptureFailureCase> {};

TEST_P(CaptureFailures, EndTheSessionButNotTheProcess) {
  // The failure is set before start, since capture begins right after the handshake.
  if (GetParam().atCreate) {
    captures.createFailure = "no output";
  } else {
    captures.startFailure = "no stream";
  }
  start();
  // The handshake still succeeds; the capture error shows only as the end of the stream after it.
  ASSERT_TRUE(client->handshake());
  EXPECT_TRUE(client->endsWithoutData());
  EXPECT_TRUE(sessionEnds());
  EXPECT_EQ(reported(), std::vector<std::string>{GetParam().line});
  // A capture error concerns this session alone, so the line that would end the process must not
  // appear.
  EXPECT_TRUE(failed().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureFailures,
                         ::testing::Values(CaptureFailureCase{"output_cannot_be_added", true, "capture output failed: no output"},
                                           CaptureFailureCase{"capture_cannot_start", false, "capture failed: no stream"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionFixture, ARunningStreamThatFailsEndsTheSession) {
  auto* stream = streaming();
  ASSERT_TRUE(stream);
  // Unlike the table above, the stream has already started, so the error arrives while the session
  // is running.
  ASSERT_TRUE(stream->fail("window 7 is gone"));
  EXPECT_TRUE(client->endsWithoutData());
  EXPECT_TRUE(sessionEnds());
  EXPECT_EQ(reported(), std::vector<std::string>{"capture failed: window 7 is gone"});
  EXPECT_TRUE(failed().empty());
}

struct EncoderFailureCase {
  const char* name;  // the fault the row catches
  bool alone;
  bool atResize;
};

class EncoderFailures : public SessionFixture, public ::testing::WithParamInterface<EncoderFailureCase> {};

// The same encoder error goes to one of two places: to failures when this is the only session, to
// reports when others are running. The session ends either way.
TEST_P(EncoderFailures, EndTheProcessOnlyForTheOnlySession) {
  const EncoderFailureCase& c = GetParam();
  alone = c.alone;
  window(1, {100, 100, 400, 300});
  // Armed before the start for the first encoder, or only after the first stream for the one a
  // resize makes.
  encoders.failures = c.atResize ? 0 : 1;
  start();
  ASSERT_TRUE(client->handshake());
  if (c.atResize) {
    // Waits for the first stream, so that the failure set next meets the resize and not the start.
    ASSERT_TRUE(captures.stream(0));
    encoders.failures = 1;
    client->setDesktopSize(800, 600);
  }
  EXPECT_TRUE(client->endsWithoutData());
  EXPECT_TRUE(sessionEnds());
  const std::vector<std::string> line{"no H.264 encoder (-12902)"};
  EXPECT_EQ(failed(), c.alone ? line : std::vector<std::string>{});
  EXPECT_EQ(reported(), c.alone ? std::vector<std::string>{} : line);
  // In the resize rows the window may already be fitted when the encoder fails, so the way out has
  // to undo it as well.
  EXPECT_EQ(windows.frameOf(1), (Rect{100, 100, 400, 300})) << "the fitted window was left resized";
  EXPECT_TRUE(registry.snapshot().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderFailures,
                         ::testing::Values(EncoderFailureCase{"alone_at_start_fails", true, false},
                                           EncoderFailureCase{"beside_others_at_start_reports", false, false},
                                           EncoderFailureCase{"alone_at_resize_fails", true, true},
                                           EncoderFailureCase{"beside_others_at_resize_reports", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionFixture, AnEncodeInFlightWhenTheEncoderIsReplacedStillCompletes) {
  window(1, {100, 100, 400, 300});
  auto* first = streaming();
  ASSERT_TRUE(first);
  client->requestUpdate(true);
  ASSERT_TRUE(first->deliver(complete(1)));
  // Held open across the resize, so that its completion belongs to an encoder that is no longer
  // the current one.
  auto inFlight = encoders.next();
  ASSERT_TRUE(inFlight);
  client->setDesktopSize(800, 600);
  auto* second = captures.stream(1);
  ASSERT_TRUE(second);
  // The old encoder's completion arrives after the new one took over.
  inFlight->done(fakes::ScriptedEncoder::sampleFor(*inFlight));
  // The late sample still answers its request. It also has to clear the encode in flight, or the
  // next one below would never start.
  ASSERT_TRUE(client->update());
  client->requestUpdate(true);
  ASSERT_TRUE(second->deliver(complete(2)));
  const auto next = encodeNext();
  EXPECT_EQ(next.encoder, 2);
  // The second encoder starts a new stream, so its first picture must be a key frame although an
  // earlier key frame was sent.
  EXPECT_TRUE(next.keyFrame);
  EXPECT_TRUE(client->update());
}

// ---- Connection ---------------------------------------------------------------

struct ConnectionFixture : ::testing::Test {
  // pair[1] goes to the Connection in each test. pair[0] is closed by TearDown unless a test hands
  // it to a peer and sets it to -1.
  int pair[2] = {-1, -1};
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Small buffers on both sides keep the kernel from swallowing the large sends, so the bytes
    // really wait in the Connection.
    const int small = 4096;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  void TearDown() override {
    if (pair[0] >= 0) ::close(pair[0]);
  }
};

TEST_F(ConnectionFixture, CloseComesAfterEverythingSentBefore) {
  RfbSocket peer(pair[0]);
  // The peer owns the descriptor from here on; -1 keeps TearDown from closing it a second time.
  pair[0] = -1;
  {
    Connection c(pair[1]);
    // Much more than the socket buffers hold, so close is called while most of it is still
    // waiting.
    c.send(Bytes(100'000, 1));
    c.send(Bytes{2, 3});
    c.close();
    c.send(Bytes{4});  // after the close: dropped
    // 100,000 + 2 bytes: the last one is the 3, and the 4 sent after the close must not follow.
    const auto got = peer.read(100'002);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->back(), 3);
    EXPECT_TRUE(peer.endsWithoutData());
  }
}

TEST_F(ConnectionFixture, AWriteWithoutProgressClosesAndTheNextReadFails) {
  // The queue limit of 64 MiB is far above the 1 MiB sent, so only the 200 ms without progress can
  // close the connection.
  Connection c(pair[1], ConnectionLimits{200ms, std::size_t{64} << 20});
  c.send(Bytes(1 << 20, 1));  // the peer never reads
  const auto start = std::chrono::steady_clock::now();
  // The read has five seconds of its own; coming back in under three shows that the close ended it
  // and not the deadline.
  EXPECT_FALSE(c.read(1, std::chrono::steady_clock::now() + 5s)) << "the session would go on";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ConnectionFixture, BytesBeyondTheQueueLimitCloseInsteadOfQueueing) {
  // Here the write limit is ten seconds, so a quick end can only come from the queue limit of 1
  // MiB, 1,048,576 bytes.
  Connection c(pair[1], ConnectionLimits{10'000ms, 1 << 20});
  c.send(Bytes(600'000, 1));
  // 1,200,000 bytes in all; the little that the socket buffers have taken does not bring the rest
  // under the limit.
  c.send(Bytes(600'000, 2));  // over the limit while the first still waits
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.read(1, std::chrono::steady_clock::now() + 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "waited for the write time-out";
  // What the peer can still read is less than both messages: nothing of the second.
  RfbSocket peer(pair[0]);
  pair[0] = -1;
  std::size_t total = 0;
  // One byte at a time, so that each is checked and the loop ends at the end of the stream,
  // however much of the first message got out.
  while (const auto chunk = peer.read(1, 1s)) {
    ASSERT_EQ(chunk->front(), 1) << "bytes of the refused message reached the peer";
    ++total;
  }
  EXPECT_LT(total, 600'001u);
}

TEST_F(ConnectionFixture, AReadOfZeroBytesReturnsAtOnce) {
  Connection c(pair[1]);
  // Nothing is ever sent to this connection, so a read that waited for data would not return.
  EXPECT_EQ(c.read(0), Bytes{});
}

// 64 is the smallest side accepted, and the same message with only the screen id changed is
// refused.
TEST(ClientMessages, RequestedSizeNeedsScreenOneAndSixtyFourPoints) {
  ClientMessage m;
  m.type = ClientMessage::Type::setDesktopSize;
  m.width = 64;
  m.height = 64;
  m.screens = 1;
  m.firstScreenId = 1;
  EXPECT_EQ(requestedSize(m), (Size{64, 64}));
  m.firstScreenId = 0;
  EXPECT_EQ(requestedSize(m), std::nullopt);
}

TEST(Serialisation, IsBigEndianAndBe16KeepsTheLowBits) {
  EXPECT_EQ(be32(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  // -223 in two's complement is 0xFFFFFF21, as 256 - 223 = 33 = 0x21.
  EXPECT_EQ(be32(static_cast<std::uint32_t>(-223)), (std::array<std::uint8_t, 4>{0xff, 0xff, 0xff, 0x21}));
  // 0x12345 needs 17 bits; the top one is dropped and 0x2345 remains.
  EXPECT_EQ(be16(0x12345), (std::array<std::uint8_t, 2>{0x23, 0x45}));
}

}  // namespace
}  // namespace velmar::mac::display_relay
