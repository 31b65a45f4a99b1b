// The breaker's state table on a manual clock: when it opens, how long,
// the one trial, and what resets it.
#include "mcp/src/mcp/breaker.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace velmar::mcp::mcp {
namespace {

using Kind = BreakerDecision::Kind;
using namespace std::chrono_literals;

// One row of a scenario: act runs first, then is_tripped and check are compared with tripped and
// want. The steps of a scenario share one breaker, so each builds on the state left by those
// before it.
struct Step {
  std::function<void(ServerBreaker&, base::time::ManualClock&)> act;
  BreakerDecision want;
  bool tripped;
};

struct Scenario {
  const char* fault;  // what a wrong breaker would do here
  std::vector<Step> steps;
};

// The actions all use the server name "s", the same one the table test asks about.
auto fail() { return [](ServerBreaker& b, base::time::ManualClock&) { b.record_failure("s"); }; }
auto ok() { return [](ServerBreaker& b, base::time::ManualClock&) { b.record_success("s"); }; }
// The duration is captured by value, since the lambda runs long after this call has returned.
auto wait(std::chrono::milliseconds d) { return [d](ServerBreaker&, base::time::ManualClock& c) { c.advance(d); }; }
// Changes nothing, so that the step consists of a second check at the same instant. After a Probe
// it must give Open with 1 second: the trial is already taken.
auto idle() { return [](ServerBreaker&, base::time::ManualClock&) {}; }

TEST(Breaker, StateTable) {
  const BreakerDecision allow{Kind::Allow, 0};
  const BreakerDecision probe{Kind::Probe, 0};
  auto open = [](std::uint64_t s) { return BreakerDecision{Kind::Open, s}; };
  // Remaining time is cut to whole seconds but never below 1. After opening, 10 s leave 50,
  // another 500 ms leave 49.5 and report 49, and 49 s more leave 0.5 and report 1. An unreported
  // trial handed out at 60 s is followed by a new one at 120 s.
  const std::vector<Scenario> scenarios = {
      {"opens before the third failure", {{fail(), allow, false}, {fail(), allow, false}, {fail(), open(60), true}}},
      {"a success does not restart the count",
       {{fail(), allow, false}, {fail(), allow, false}, {ok(), allow, false}, {fail(), allow, false}}},
      {"remaining seconds rounded up or not at least 1",
       {{fail(), allow, false}, {fail(), allow, false}, {fail(), open(60), true}, {wait(10s), open(50), true},
        {wait(500ms), open(49), true}, {wait(49s), open(1), true}}},
      {"a failure while open moves the window",
       {{fail(), allow, false}, {fail(), allow, false}, {fail(), open(60), true}, {wait(30s), open(30), true},
        {fail(), open(30), true}, {wait(30s), probe, true}}},
      {"two trials at once, or a failed trial does not reopen for a full window",
       {{fail(), allow, false}, {fail(), allow, false}, {fail(), open(60), true}, {wait(60s), probe, true},
        {idle(), open(1), true}, {wait(5s), open(1), true}, {fail(), open(60), true}, {wait(59s), open(1), true},
        {wait(1s), probe, true}}},
      {"a trial that never reports blocks for ever",
       {{fail(), allow, false}, {fail(), allow, false}, {fail(), open(60), true}, {wait(60s), probe, true},
        {wait(59s), open(1), true}, {wait(1s), probe, true}}},
      {"a successful trial leaves it tripped",
       {{fail(), allow, false}, {fail(), allow, false}, {fail(), open(60), true}, {wait(60s), probe, true},
        {ok(), allow, false}}},
  };
  for (const auto& sc : scenarios) {
    // A fresh clock and breaker for each scenario, so no failure count or open window carries
    // over.
    base::time::ManualClock clock;
    ServerBreaker breaker(clock);
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      sc.steps[i].act(breaker, clock);
      EXPECT_EQ(breaker.is_tripped("s"), sc.steps[i].tripped) << sc.fault << " (step " << i << ")";
      // Checked exactly once per step, because check is not a pure query: the call that answers
      // Probe also hands out the trial. A second call here would turn the next expected Probe into
      // Open.
      const auto d = breaker.check("s");
      EXPECT_EQ(d.kind, sc.steps[i].want.kind) << sc.fault << " (step " << i << ")";
      EXPECT_EQ(d.retry_after_secs, sc.steps[i].want.retry_after_secs) << sc.fault << " (step " << i << ")";
    }
  }
}

TEST(Breaker, ServersAreCountedApartAndUnknownNamesAreClosed) {
  base::time::ManualClock clock;
  ServerBreaker breaker(clock);
  EXPECT_EQ(breaker.check("never").kind, Kind::Allow);
  EXPECT_FALSE(breaker.is_tripped("never"));
  // A success for a server with no recorded failure must be accepted quietly.
  breaker.record_success("never");
  // Three failures are what opens a breaker in the table above; here they go to "a" alone, and "b"
  // must not notice.
  for (int i = 0; i < 3; ++i) breaker.record_failure("a");
  EXPECT_TRUE(breaker.is_tripped("a"));
  EXPECT_FALSE(breaker.is_tripped("b"));
  EXPECT_EQ(breaker.check("b").kind, Kind::Allow);
}

}  // namespace
}  // namespace velmar::mcp::mcp
