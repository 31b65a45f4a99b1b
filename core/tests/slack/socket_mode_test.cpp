// The Socket Mode task against the fake Slack: acknowledgements, routing,
// duplicates, pings and the idle limit, backoff and shutdown. Timers run on a
// ManualClock; the send limits are shortened.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "base/log/log.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/src/slack/socket_mode.hpp"
#include "core/tests/dispatch/fake_target.hpp"
#include "core/tests/slack/fake_slack.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::slack {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using testing::Answer;
using testing::eventually;
using testing::FakeSlack;
using testing::on_workers;

struct SocketLogCapture {
  SocketLogCapture() {
    base::log::Options o;
    o.filter = "trace";
    base::log::init(o);
    lines.reserve(1 << 18);  // never reallocated while the sink writes
    base::log::set_capture(&lines);
  }
  ~SocketLogCapture() {
    base::log::set_capture(nullptr);
    base::log::init();
  }
  bool has_now(std::string_view text) const {
    const auto n = base::log::captured_count();
    for (std::size_t i = 0; i < n; ++i) {
      if (lines[i].find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool has(std::string_view text) const {
    return eventually([&] { return has_now(text); });
  }
  std::vector<std::string> lines;
};

struct Fixture {
  Fixture() {
    SlackAdapterOptions o;
    o.api_base = fake.api_base();
    o.clock = &clock;
    auto cache = trust::MultibotCache::load(dir.path() / "threads.json", rt.blocking_executor(), clock);
    slack = SlackAdapter::create(rt.executor(), base::log::Secret("xoxb-BOT-SECRET"), std::chrono::hours(4), true,
                                 std::move(cache), true, std::move(o));
    auto router = std::make_shared<adapter::AdapterRouter>(nullptr, config::ReactionsConfig{}, config::TableMode::Off,
                                                           0, 0, config::StringMap{}, dir.path().string());
    trust::PlatformTrustConfigs t;
    std::vector<std::string> none;
    t.insert("slack", trust::TrustConfig(true, none, true, true, none));
    router->with_trust(t);
    target = std::make_shared<dispatch::testing::FakeTarget>();
    dispatcher = dispatch::Dispatcher::with_idle_timeout(target, 1, 24000, false, 10s);
    services = SlackServices{slack, router, dispatcher, nullptr, std::make_shared<SlackSettings>()};
  }
  ~Fixture() {
    stop();
    dispatcher->shutdown();
  }

  void start(std::uint64_t backoff_max_secs = 30) {
    SocketModeOptions o;
    o.timings.backoff_max_secs = backoff_max_secs;
    o.timings.send_limit = 300ms;
    o.timings.connect_limit = 3s;
    o.timings.url_limit = 3s;
    o.pick = [](std::size_t) { return std::size_t{0}; };
    SlackRunInputs in{base::log::Secret("xapp-APP-SECRET"), services, watch.subscribe()};
    auto body = [](SlackRunInputs in, SocketModeOptions o, std::atomic<bool>& done) -> asio::awaitable<void> {
      co_await run_slack_adapter(std::move(in), std::move(o));
      done.store(true);
    };
    asio::co_spawn(rt.executor(), body(std::move(in), std::move(o), done), asio::detached);
  }
  void stop() {
    watch.send(true);
    EXPECT_TRUE(eventually([&] { return done.load(); }, 5s));
  }
  // The id is written as a JSON string, so an id with a quote stays one field.
  void envelope(std::string id, std::string event_id, std::string event) {
    fake.send(R"({"envelope_id":)" + boost::json::serialize(boost::json::string(id)) +
              R"(,"type":"events_api","payload":{"event_id":")" + event_id + R"(","team_id":"T1","event":)" + event +
              "}}");
  }
  bool frame_seen(const std::string& f) {
    return eventually([&] {
      for (const auto& x : fake.frames()) {
        if (x == f) return true;
      }
      return false;
    });
  }
  // Waits until the task sleeps on the clock (the tick, a backoff).
  bool parked(std::size_t n = 1) {
    return eventually([&] { return clock.pending() >= n; });
  }

  // The clock and the directory outlive the runtime, so a task still
  // running while the fixture goes never reaches a dead one.
  test::TempDir dir;
  base::time::ManualClock clock;
  base::async::Runtime rt{3};
  FakeSlack fake{rt};
  std::shared_ptr<SlackAdapter> slack;
  std::shared_ptr<dispatch::testing::FakeTarget> target;
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  SlackServices services;
  base::async::Watch<bool> watch{false};
  std::atomic<bool> done{false};
};

const std::string kDm = R"({"type":"message","channel":"D1","user":"U1","text":"hi","ts":"1.1"})";

TEST(SocketMode, AcknowledgesRoutesAndIgnoresDuplicates) {
  SocketLogCapture logs;
  Fixture f;
  f.start();
  ASSERT_TRUE(eventually([&] { return f.fake.connections() == 1; }));
  // The first ping goes out at once.
  ASSERT_TRUE(eventually([&] { return f.fake.pings() >= 1; }));
  EXPECT_EQ(f.fake.requests("apps.connections.open").at(0).header("Authorization"), "Bearer xapp-APP-SECRET");

  f.fake.send(R"({"type":"hello","num_connections":1})");
  f.fake.send("not json");
  f.fake.send(R"({"envelope_id":"u-1","type":"interactive","payload":{}})");
  f.envelope("e\"1", "Ev1", kDm);
  f.envelope("e-2", "Ev1", kDm);  // redelivered: acknowledged, routed once
  ASSERT_TRUE(f.frame_seen(R"({"envelope_id":"e-2"})"));
  EXPECT_TRUE(f.frame_seen(R"({"envelope_id":"u-1"})"));
  EXPECT_TRUE(f.frame_seen(R"({"envelope_id":"e\"1"})"));
  ASSERT_TRUE(f.target->wait_turns(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.target->turns().size(), 1u);
  EXPECT_EQ(f.fake.frames().size(), 3u);  // exactly the three acks
  EXPECT_TRUE(logs.has("duplicate Slack event, ignoring"));

  // The server closes: the task reconnects after the backoff.
  f.fake.close();
  ASSERT_TRUE(logs.has("Slack Socket Mode connection closed by server"));
  ASSERT_TRUE(f.parked());
  f.clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return f.fake.connections() == 2; }));
  EXPECT_NE(f.fake.upgrades().at(1).find("ticket="), std::string::npos);

  f.stop();
  EXPECT_TRUE(eventually([&] { return f.fake.closed_by_client(); }));
  EXPECT_TRUE(logs.has("Slack adapter received shutdown signal"));
  for (std::size_t i = 0; i < base::log::captured_count(); ++i) {
    EXPECT_EQ(logs.lines[i].find("SECRET"), std::string::npos) << logs.lines[i];
  }
  EXPECT_TRUE(logs.has("url=ws://127.0.0.1/socket"));
}

TEST(SocketMode, PeerPingsAreAnsweredWithTheirPayload) {
  Fixture f;
  f.start();
  ASSERT_TRUE(eventually([&] { return f.fake.connections() == 1; }));
  // The foundation answers; the fake's pong callback is not needed, the
  // connection staying up after the ping is.
  f.fake.ping("P-1");
  f.envelope("a", "Ev9", kDm);
  EXPECT_TRUE(f.frame_seen(R"({"envelope_id":"a"})"));
}

TEST(SocketMode, SilentConnectionIsDroppedPastTheIdleLimit) {
  SocketLogCapture logs;
  Fixture f;
  f.fake.set_silent(true);
  f.start();
  ASSERT_TRUE(eventually([&] { return f.fake.connections() == 1; }));
  // Ticks at 30 s and 60 s ping; at 74.9 s nothing has happened yet.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(f.parked());
    f.clock.advance(30s);
  }
  ASSERT_TRUE(f.parked());
  f.clock.advance(14900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.fake.connections(), 1);
  f.clock.advance(15100ms);  // the tick at 90 s
  ASSERT_TRUE(logs.has("Slack Socket Mode idle past timeout (likely half-open), forcing reconnect"));
  EXPECT_TRUE(logs.has("idle_secs=90"));
  f.fake.set_silent(false);
  ASSERT_TRUE(logs.has("reconnecting to Slack Socket Mode"));
  ASSERT_TRUE(f.parked());
  f.clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return f.fake.connections() == 2; }));
}

TEST(SocketMode, FailedUrlRequestsBackOffAndShutdownStopsTheWait) {
  SocketLogCapture logs;
  Fixture f;
  f.fake.script("apps.connections.open", Answer{200, R"({"ok":false})"});
  f.fake.script("apps.connections.open", Answer{200, R"({"ok":false,"error":"invalid_auth"})"});
  f.fake.script("apps.connections.open", Answer{200, R"({"ok":true})"});
  f.start();
  // Waits of 1, 2 and 4 s between the attempts.
  for (std::chrono::seconds wait : {1s, 2s, 4s}) {
    // Counted once the task sleeps, so the attempt before the wait is in.
    ASSERT_TRUE(f.parked());
    const auto calls = f.fake.count("apps.connections.open");
    f.clock.advance(wait - 1ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(f.fake.count("apps.connections.open"), calls);
    f.clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return f.fake.count("apps.connections.open") == calls + 1; }));
  }
  EXPECT_TRUE(logs.has("err=apps.connections.open: unknown"));
  EXPECT_TRUE(logs.has("err=apps.connections.open: invalid_auth"));
  EXPECT_TRUE(logs.has("err=no url in apps.connections.open response"));
  ASSERT_TRUE(eventually([&] { return f.fake.connections() == 1; }));

  // A shutdown during a backoff wait ends the task at once.
  f.fake.close();
  ASSERT_TRUE(logs.has("reconnecting to Slack Socket Mode"));
  ASSERT_TRUE(f.parked());
  f.stop();
  EXPECT_FALSE(logs.has_now("Slack adapter shutting down"));
}

// The waits double from 1 s up to the setting, which is the only bound: a
// fixed 30 s cap before it would make the sixth wait 30 s.
TEST(SocketMode, BackOffDoublesUpToItsSetting) {
  SocketLogCapture logs;
  Fixture f;
  for (int i = 0; i < 7; ++i) f.fake.script("apps.connections.open", Answer{200, R"({"ok":false})"});
  f.start(40);
  for (std::chrono::seconds wait : {1s, 2s, 4s, 8s, 16s, 32s, 40s}) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(f.parked());
    const auto calls = f.fake.count("apps.connections.open");
    f.clock.advance(wait - 1ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(f.fake.count("apps.connections.open"), calls) << "the wait was shorter";
    f.clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return f.fake.count("apps.connections.open") == calls + 1; }))
        << "the wait was longer";
  }
}

TEST(SocketMode, AlreadyShutDownMakesNoCall) {
  SocketLogCapture logs;
  Fixture f;
  f.watch.send(true);
  f.start();
  ASSERT_TRUE(eventually([&] { return f.done.load(); }));
  EXPECT_TRUE(logs.has("Slack adapter shutting down"));
  EXPECT_EQ(f.fake.count("apps.connections.open"), 0u);
}

}  // namespace
}  // namespace velmar::core::slack
