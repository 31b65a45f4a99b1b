// Stopping a prompt on the agent side: the native-cancel driver against a
// scripted agent session, on a manual clock, and the choice a timed-out
// prompt makes between the driver and the pool's cancel queue.
#include "gateway/src/adapters/acp_server/cancel.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/session_operations/session_operations.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/pool_requests.hpp"
#include "test/support/eventually.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
constexpr std::string_view kChannel = "acp_6f1c2a4e-0d3b-4c55-9e7a-1b2c3d4e5f60";

// The agent side as the hooks see it: probes answered from a script (its
// last entry repeated), cancels counted.
struct Agent {
  std::mutex mu;
  std::deque<std::string> probes;
  std::size_t probed = 0;
  std::size_t cancels = 0;
  std::size_t stops = 0;
  bool probe_fails = false;
  // What the probe says once the agent was stopped (none: unchanged).
  std::optional<std::string> after_stop;

  std::size_t cancel_count() {
    std::lock_guard lock(mu);
    return cancels;
  }
  std::size_t probe_count() {
    std::lock_guard lock(mu);
    return probed;
  }
  std::size_t stop_count() {
    std::lock_guard lock(mu);
    return stops;
  }
};

struct Driver {
  base::async::Runtime rt{1};
  base::time::ManualClock clock;
  std::shared_ptr<Agent> agent = std::make_shared<Agent>();
  std::shared_ptr<lib::AppState> state = std::make_shared<lib::AppState>();
  NativeCancelTimings timings;

  explicit Driver(std::vector<std::string> probes, bool with_probe = true) {
    agent->probes.assign(probes.begin(), probes.end());
    timings.clock = &clock;
    state->session_operations = lib::SessionOperations::create();
    auto a = agent;
    state->cancel_hook = [a](std::string) -> asio::awaitable<std::optional<std::string>> {
      std::lock_guard lock(a->mu);
      ++a->cancels;
      co_return std::nullopt;
    };
    state->stop_agent_hook = [a](std::string) -> asio::awaitable<void> {
      std::lock_guard lock(a->mu);
      ++a->stops;
      if (a->after_stop) a->probes = {*a->after_stop};
      co_return;
    };
    if (with_probe) {
      state->session_state_hook = [a](std::string) -> asio::awaitable<json::object> {
        std::lock_guard lock(a->mu);
        ++a->probed;
        if (a->probe_fails) throw base::Error("probe failed");
        auto p = a->probes.front();
        if (a->probes.size() > 1) a->probes.pop_front();
        co_return json::parse(p).as_object();
      };
    }
  }
  bool cancelling(std::uint64_t token) const { return state->session_operations->cancelling(kChannel, token); }
  std::uint64_t start() {
    auto c = state->session_operations->start_cancellation(kChannel);
    EXPECT_TRUE(c);
    const auto token = c->token;
    drive_native_cancel(state, std::string(kChannel), std::move(*c), timings, rt.executor());
    return token;
  }
  // Runs the driver pass by pass until it stops; the passes it slept between.
  std::size_t run_to_end() {
    std::size_t pauses = 0;
    for (;;) {
      EXPECT_TRUE(test::eventually([&] { return clock.pending() > 0 || state->session_operations->pending_count(kChannel) == 0; }));
      if (clock.pending() == 0) return pauses;
      EXPECT_EQ(clock.pending(), 1u);
      clock.advance_to_next();
      ++pauses;
    }
  }
  json::value last_outcome() const { return state->session_operations->snapshot(kChannel).at("lastOutcome"); }
};

const json::value kCancelled = json::parse(R"({"result":{"stopReason":"cancelled"}})");

TEST(NativeCancel, TheDriverResendsUntilTheSessionIsQuiet) {
  const struct {
    std::string_view name;
    std::vector<std::string> probes;
    std::size_t pauses;
    std::size_t cancels;
  } cases[] = {
      {"quiet at once", {R"({"state":"idle","operation":"none"})"}, 0, 0},
      {"no operation member", {R"({"state":"dormant"})"}, 0, 0},
      {"a non-text operation", {R"({"operation":7})"}, 0, 0},
      {"active twice", {R"({"state":"active"})", R"({"state":"active"})", R"({"state":"interrupted"})"}, 2, 1},
      {"an operation running", {R"({"state":"idle","operation":"prompt"})", R"({"state":"idle","operation":"none"})"}, 1,
       1},
      {"a re-send more often than once a second",
       {R"({"state":"active"})", R"({"state":"active"})", R"({"state":"active"})", R"({"state":"active"})",
        R"({"state":"active"})", R"({"state":"active"})", R"({"state":"active"})", R"({"state":"active"})",
        R"({"state":"active"})", R"({"state":"active"})", R"({"state":"active"})", R"({"state":"idle"})"},
       11, 2},
  };
  for (const auto& c : cases) {
    Driver d(c.probes);
    const auto token = d.start();
    EXPECT_EQ(d.run_to_end(), c.pauses) << c.name;
    EXPECT_EQ(d.agent->cancel_count(), c.cancels) << c.name;
    EXPECT_FALSE(d.cancelling(token)) << c.name;
    EXPECT_EQ(d.last_outcome(), kCancelled) << c.name;
    EXPECT_EQ(d.state->session_operations->pending_count(kChannel), 0u) << c.name << ": its guard went";
    EXPECT_EQ(d.agent->stop_count(), 0u) << c.name << ": a client's cancel never stops the agent";
  }
}

TEST(NativeCancel, AnotherPendingOperationKeepsTheDriverGoing) {
  Driver d({R"({"state":"idle","operation":"none"})"});
  auto prompt = d.state->session_operations->prompt(kChannel);
  const auto token = d.start();
  // Passes every 100 ms; the agent is asked at 0, 1 and 2 s.
  for (std::size_t pass = 1; pass <= 25; ++pass) {
    ASSERT_TRUE(test::eventually([&] { return d.clock.pending() == 1; }));
    EXPECT_EQ(d.agent->cancel_count(), 1 + (pass - 1) / 10) << pass;
    if (pass < 25) d.clock.advance_to_next();
  }
  // Released while the driver pauses: its next pass finds the session quiet.
  prompt.release();
  EXPECT_EQ(d.run_to_end(), 1u);
  EXPECT_FALSE(d.cancelling(token));
  EXPECT_EQ(d.agent->cancel_count(), 3u);
}

// An agent that ignores the cancel of a prompt past its idle limit is
// stopped once, 10 s after the cancel began; a client's own cancel only asks.
TEST(NativeCancel, ATimedOutPromptsIgnoredCancelStopsTheAgent) {
  const struct {
    const char* fault;  // what a wrong outcome means
    bool timed_out;
    std::optional<std::string> after_stop;
    std::size_t pauses;
    std::size_t cancels;
    std::size_t stops;
  } cases[] = {
      // Passes at 0 … 9.9 s ask at each whole second; the pass at 10 s stops
      // the agent; the next one finds the session quiet.
      {"a timed-out prompt's agent that ignores the cancel keeps its session busy", true,
       R"({"state":"dormant"})", 101, 10, 1},
      // Stopped once at 10 s; the driver then asks on (at 10.1 s, 11.1 s, …)
      // until the bound, never stopping again.
      {"an agent that does not go is stopped again and again", true, std::nullopt, 300, 30, 1},
      {"a client's cancel stops the agent", false, std::nullopt, 300, 30, 0},
  };
  for (const auto& c : cases) {
    Driver d({R"({"state":"active"})"});
    d.agent->after_stop = c.after_stop;
    if (c.timed_out) {
      cancel_timed_out_prompt(d.state, std::string(kChannel), d.timings, d.rt.executor());
    } else {
      (void)d.start();
    }
    EXPECT_EQ(d.run_to_end(), c.pauses) << c.fault;
    EXPECT_EQ(d.agent->cancel_count(), c.cancels) << c.fault;
    EXPECT_EQ(d.agent->stop_count(), c.stops) << c.fault;
    EXPECT_EQ(d.state->session_operations->pending_count(kChannel), 0u) << c.fault;
  }
}

TEST(NativeCancel, AnAgentThatNeverSettlesIsGivenUpOnAfterTheBound) {
  std::vector<std::string> lines;
  base::log::Options info;
  info.filter = "velmar=info";
  base::log::init(info);
  base::log::set_capture(&lines);
  Driver d({R"({"state":"active"})"});
  const auto token = d.start();
  // Passes at 0, 100, …, 29 900 ms, a cancel each whole second; the one at
  // 30 s finishes.
  EXPECT_EQ(d.run_to_end(), 300u);
  base::log::set_capture(nullptr);
  EXPECT_EQ(d.agent->cancel_count(), 30u);
  EXPECT_FALSE(d.cancelling(token));
  EXPECT_EQ(d.last_outcome(), kCancelled);
  bool warned = false;
  for (const auto& l : lines) {
    warned = warned || l.find("ACP: native cancel did not settle the session within 30 s; cancellation finished") !=
                           std::string::npos;
    EXPECT_EQ(l.find(kChannel), std::string::npos) << "the channel is redacted: " << l;
  }
  EXPECT_TRUE(warned);
}

TEST(NativeCancel, AFailingProbeIsRetriedAndAClosedCancellationStopsTheDriver) {
  Driver d({R"({"state":"idle"})"});
  d.agent->probe_fails = true;
  const auto token = d.start();
  // The probe is tried again every pass, the agent asked again a second later.
  for (int pass = 0; pass < 10; ++pass) {
    ASSERT_TRUE(test::eventually([&] { return d.clock.pending() == 1; }));
    d.clock.advance_to_next();
  }
  ASSERT_TRUE(test::eventually([&] { return d.clock.pending() == 1; }));
  EXPECT_TRUE(d.cancelling(token));
  EXPECT_EQ(d.agent->cancel_count(), 2u);
  // A new turn closes the cancellation: the driver's next pass stops without an outcome.
  d.state->session_operations->accepted(kChannel);
  EXPECT_EQ(d.run_to_end(), 1u);
  EXPECT_EQ(d.agent->cancel_count(), 2u);
  EXPECT_EQ(d.agent->probe_count(), 12u);
  EXPECT_EQ(d.last_outcome(), nullptr);
}

TEST(NativeCancel, WithoutAProbeOneCancelIsSent) {
  Driver d({}, false);
  const auto token = d.start();
  EXPECT_EQ(d.run_to_end(), 0u);
  EXPECT_EQ(d.agent->cancel_count(), 1u);
  EXPECT_FALSE(d.cancelling(token));
  EXPECT_EQ(d.last_outcome(), kCancelled);
}

TEST(NativeCancel, ATimedOutPromptUsesTheDriverOrElseThePoolQueue) {
  {
    // An open cancellation: no second driver, nothing sent.
    Driver d({R"({"state":"active"})"});
    auto open = d.state->session_operations->start_cancellation(kChannel);
    ASSERT_TRUE(open);
    cancel_timed_out_prompt(d.state, std::string(kChannel), d.timings, d.rt.executor());
    d.rt.block_on([]() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(d.clock.pending(), 0u);
    EXPECT_EQ(d.agent->probe_count(), 0u);
    EXPECT_EQ(d.agent->cancel_count(), 0u);
    // Without one, the driver runs.
    open->guard.release();
    d.state->session_operations->finish_cancellation(kChannel, open->token);
    d.agent->probes = {R"({"state":"idle"})"};
    cancel_timed_out_prompt(d.state, std::string(kChannel), d.timings, d.rt.executor());
    EXPECT_EQ(d.run_to_end(), 0u);
    EXPECT_EQ(d.agent->probe_count(), 1u);
  }
  {
    // No cancel hook: the conversation is queued on the pool's cancel queue, once.
    base::async::Runtime rt{1};
    auto [tx, rx] = lib::AcpPoolCancel::create();
    auto state = std::make_shared<lib::AppState>();
    state->pool_cancel = tx;
    state->session_operations = lib::SessionOperations::create();
    NativeCancelTimings timings;
    cancel_timed_out_prompt(state, std::string(kChannel), timings, rt.executor());
    cancel_timed_out_prompt(state, std::string(kChannel), timings, rt.executor());
    EXPECT_EQ(rx->drain(), std::vector<std::string>{"acp:" + std::string(kChannel)});
    EXPECT_EQ(state->session_operations->pending_count(kChannel), 0u);
    // And with neither, nothing happens.
    cancel_timed_out_prompt(std::make_shared<lib::AppState>(), std::string(kChannel), timings, rt.executor());
  }
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server
