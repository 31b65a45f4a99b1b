// Real RFB clients against the built display-relay under Xvfb: libvncclient
// (with libavcodec decoding its H.264 rectangles), rfb2 in Node, and noVNC in
// headless Chromium.
#include <gtest/gtest.h>

#include "mac/display-relay/tests/libvnc_peer.hpp"
#include "mac/display-relay/tests/relay_support.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::mac::display_relay {
namespace {

using namespace std::chrono_literals;
using support::Child;
using support::XClient;
using support::Xvfb;

using support::Libvnc;

// Members are destroyed in reverse order: the relay goes before the X server it shows, and the
// directory with its socket goes last.
struct PeerFixture : ::testing::Test {
  test::TempDir dir;
  std::string socket = support::socketPathIn(dir.path().string());
  std::unique_ptr<Xvfb> x;
  std::unique_ptr<Child> relay;

  void SetUp() override {
    VELMAR_REQUIRE_PEER(Xvfb::available(), "Xvfb is not installed");
    x = std::make_unique<Xvfb>();
    ASSERT_TRUE(x->ok());
  }

  void startRelay(std::optional<pid_t> parent = std::nullopt) {
    std::map<std::string, std::optional<std::string>> env{{"DISPLAY", x->display()}, {"TARKEL_MAC_SCREEN_PARENT", std::nullopt}};
    // Without a parent the entry stays nullopt, and the relay is not told of another process to
    // treat as its parent.
    if (parent) env["TARKEL_MAC_SCREEN_PARENT"] = std::to_string(*parent);
    relay = std::make_unique<Child>(std::vector<std::string>{support::relayProgram(), socket}, support::environmentWith(env));
    // The line shows that the socket is listening. A client started before it could find nothing
    // to connect to.
    ASSERT_EQ(relay->readLine(10s), "listening on " + socket);
  }
};

TEST_F(PeerFixture, LibvncclientReceivesDecodableVideoFollowsResizesAndSendsInput) {
  // Left half red, right half blue, a white and a black square in the blue;
  // the pointer rests at the centre.
  XClient app(x->display(),
              {{0, 0, 640, 800, 0xc02020}, {640, 0, 640, 800, 0x2040c0}, {700, 100, 160, 160, 0xffffff}, {900, 100, 160, 160, 0x000000}},
              0);
  // The windows must exist before the relay starts, or the first picture could lack them.
  ASSERT_TRUE(app.ready());
  startRelay();
  Libvnc vnc(socket);
  ASSERT_TRUE(vnc.connected());
  EXPECT_EQ(vnc.desktopName(), "Tarkel Mac");
  EXPECT_EQ(vnc.width(), 1280);
  EXPECT_EQ(vnc.height(), 800);

  ASSERT_TRUE(vnc.runUntil([&] { return !vnc.log.rects.empty(); })) << "no H.264 rectangle came";
  const auto& first = vnc.log.rects.front();
  // A new decoder has nothing to reset, so the first rectangle has no flag set, unlike the one
  // after a resize.
  EXPECT_EQ(first.flags, 0u);
  ASSERT_GE(first.data.size(), 5u);
  EXPECT_EQ(Bytes(first.data.begin(), first.data.begin() + 4), (Bytes{0, 0, 0, 1}));
  // The low five bits of the byte after the start code are the NAL unit type, and 7 is a sequence
  // parameter set: 0x67 & 0x1f is 7.
  EXPECT_EQ(first.data[4] & 0x1f, 7) << "the key frame does not start with its SPS";
  support::H264Decoder decoder;
  const auto picture = decoder.decode(first.data);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1280);
  // The sampled points lie well inside their areas, away from edges that lossy coding blurs. (100,
  // 100) is in the red half, and (780, 180) is the centre of the white square.
  EXPECT_TRUE(support::closeColour(picture->at(100, 100), 0xc02020)) << std::hex << picture->at(100, 100);
  EXPECT_TRUE(support::closeColour(picture->at(1100, 700), 0x2040c0)) << std::hex << picture->at(1100, 700);
  // Full range on both sides: limited range would lift black to 16 and pull white to 235.
  EXPECT_TRUE(support::closeColour(picture->at(780, 180), 0xffffff, 8)) << std::hex << picture->at(780, 180);
  // A tolerance of 8 is smaller than the shifts of 16 and 20 that limited range would cause, so
  // either one fails.
  EXPECT_TRUE(support::closeColour(picture->at(980, 180), 0x000000, 8)) << std::hex << picture->at(980, 180);

  // Input reaches the window under the pointer and the focused one.
  vnc.pointer(300, 200, 0);
  EXPECT_TRUE(app.waitFor({{"event", "motion"}, {"root_x", 300}, {"root_y", 200}}));
  vnc.pointer(300, 200, 1);
  vnc.pointer(300, 200, 0);
  EXPECT_TRUE(app.waitFor({{"event", "button_press"}, {"button", 1}, {"root_x", 300}}));
  vnc.key('q', true);
  vnc.key('q', false);
  EXPECT_TRUE(app.waitFor({{"event", "key_press"}, {"char", 'q'}}));

  // SetDesktopSize, written by hand: libvncclient sends it only after an
  // ExtendedDesktopSize announcement, which this server never makes.
  const std::size_t before = vnc.log.rects.size();
  vnc.write(support::setDesktopSizeMessage(800, 600, 1));
  ASSERT_TRUE(app.waitFor({{"event", "configure"}, {"width", 800}, {"height", 600}}, 10s));
  // `desktopSizes` is already 1 from the connection, so 2 means the resize. Pictures of the old
  // size may still arrive after the request, hence the wait for a width of 800.
  ASSERT_TRUE(vnc.runUntil([&] { return vnc.log.desktopSizes >= 2 && vnc.log.rects.size() > before && vnc.log.rects.back().width == 800; }));
  EXPECT_EQ(vnc.width(), 800);
  EXPECT_EQ(vnc.log.rects.back().flags, 1u) << "the first update after a resize must reset the decoder";
  // A fresh decoder has seen none of the earlier pictures, so this rectangle must decode on its
  // own, with its own parameter sets.
  support::H264Decoder fitted;
  const auto window = fitted.decode(vnc.log.rects.back().data);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 800);
  EXPECT_TRUE(support::closeColour(window->at(100, 100), 0xc02020));

  // A message with no screens undoes the fit: the window returns to 640 x 800, the size given for
  // the first rectangle, and the video to the full width of 1280.
  vnc.write(support::setDesktopSizeMessage(0, 0, 0));
  ASSERT_TRUE(app.waitFor({{"event", "configure"}, {"width", 640}, {"height", 800}}, 10s)) << "the window stayed fitted";
  ASSERT_TRUE(vnc.runUntil([&] { return vnc.log.rects.back().width == 1280; }));
  EXPECT_EQ(vnc.width(), 1280);
}

// `length` is handed to the Node client as its last argument, and `kept` says whether the session
// must survive a cut text of that length.
struct CutTextCase {
  const char* name;  // the fault the row catches
  std::uint32_t length;
  bool kept;
};

class Rfb2Peer : public PeerFixture, public ::testing::WithParamInterface<CutTextCase> {};

// The "q" must arrive in both rows, the "w" only where the cut text is accepted, so "w" shows
// whether the session went on past it.
TEST_P(Rfb2Peer, ReadsServerInitAndItsInputArrives) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node or the npm peers are missing");
  XClient app(x->display(), {{0, 0, 1280, 800, 0x808080}}, 0);
  ASSERT_TRUE(app.ready());
  Child node({"/usr/bin/env", "node", test::source_dir() + "/mac/display-relay/tests/peers/rfb2_client.mjs", test::peers_dir(),
              socket, std::to_string(GetParam().length)},
             support::environmentWith({}));
  // The Node client is the relay's parent as far as the relay knows.
  startRelay(node.pid());
  // Node has to start before the relay, which needs its process id. This wait therefore also
  // covers the relay's start and the handshake.
  const auto init = node.readLine(20s);
  ASSERT_TRUE(init);
  const auto v = boost::json::parse(*init).as_object().at("serverInit").as_object();
  EXPECT_EQ(v.at("width"), 1280);
  EXPECT_EQ(v.at("height"), 800);
  // Pixels are 32 bits, little-endian, with red at bit 16, green at 8 and blue at 0. A pixel of
  // 0xc02020 thus has the bytes 20 20 c0 and then an unused one.
  EXPECT_EQ(v.at("bpp"), 32);
  EXPECT_EQ(v.at("depth"), 24);
  EXPECT_EQ(v.at("isBigEndian"), 0);
  EXPECT_EQ(v.at("isTrueColor"), 1);
  EXPECT_EQ(v.at("redMax"), 255);
  EXPECT_EQ(v.at("redShift"), 16);
  EXPECT_EQ(v.at("greenShift"), 8);
  EXPECT_EQ(v.at("blueShift"), 0);
  EXPECT_EQ(v.at("title"), "Tarkel Mac");
  EXPECT_TRUE(app.waitFor({{"event", "motion"}, {"root_x", 321}, {"root_y", 123}}));
  EXPECT_TRUE(app.waitFor({{"event", "key_press"}, {"char", 'q'}}));
  if (GetParam().kept) {
    EXPECT_TRUE(app.waitFor({{"event", "key_press"}, {"char", 'w'}}, 10s)) << "the session ended at the cut text";
  } else {
    // Proving that no key came takes the whole wait, so it is shorter than the 10 s allowed where
    // the key must come.
    EXPECT_FALSE(app.waitFor({{"event", "key_press"}, {"char", 'w'}}, 2s)) << "the session read past the cut text";
    bool ended = false;
    // Other lines may come before the end notice, so they are read until it appears or no line
    // arrives within 10 s.
    while (const auto line = node.readLine(10s)) {
      if (line->find("\"end\"") != std::string::npos) {
        ended = true;
        break;
      }
    }
    EXPECT_TRUE(ended) << "the session did not end";
  }
}

// The two lengths lie on either side of the limit: 0xFFFFF is 1,048,575 and 0x100000 is one byte
// more.
INSTANTIATE_TEST_SUITE_P(Table, Rfb2Peer,
                         ::testing::Values(CutTextCase{"cut_text_of_1048575_kept", 0xFFFFF, true},
                                           CutTextCase{"cut_text_of_1048576_ends_the_session", 0x100000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The script gets the relay and X client programs as arguments, so `startRelay` is not called
// here; the fixture supplies just the display.
TEST_F(PeerFixture, NoVncInChromiumShowsTheWindowAndFollowsARepaint) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node or the npm peers are missing");
  VELMAR_REQUIRE_PEER(::system("command -v chromium >/dev/null 2>&1") == 0, "chromium is not installed");
  Child node({"/usr/bin/env", "node", test::source_dir() + "/mac/display-relay/tests/peers/novnc.mjs", test::peers_dir(),
              support::relayProgram(), support::xClientProgram(), x->display()},
             support::environmentWith({}));
  // The result is the last line printed; earlier ones are overwritten. If nothing was printed,
  // `last` stays empty and parsing it throws, which fails the test.
  std::string last;
  while (const auto line = node.readLine(100s)) last = *line;
  EXPECT_EQ(node.wait(10s), 0) << last << node.readErrors(1s);
  const auto v = boost::json::parse(last).as_object();
  EXPECT_EQ(v.at("ok"), true) << last;
  EXPECT_EQ(v.at("name"), "Tarkel Mac");
}

}  // namespace
}  // namespace velmar::mac::display_relay
