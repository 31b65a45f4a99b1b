// No process of a terminal outlives it: its close, its connection, its own
// shell's exit and the broker's shutdown end its background jobs too,
// which an interactive shell runs in groups of their own.
#include "gateway/tests/adapters/runtime_terminal/terminal_support.hpp"

namespace velmar::gateway::adapters::runtime_terminal::testing {
namespace {

class LifecycleFixture : public TerminalFixture {
 protected:
  // Starts a terminal with a background job; the job's pid.
  pid_t start_with_job(const std::string& id, std::shared_ptr<Frames>& frames) {
    frames = start(id);
    const std::string out = run(id, *frames, "sleep 600 & echo \"JOB$!\"");
    const auto at = out.find("JOB");
    if (at == std::string::npos) return -1;
    return static_cast<pid_t>(std::stol(out.substr(at + 3)));
  }
  static pid_t group_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    char state;
    long ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    return static_cast<pid_t>(pgrp);
  }
};

TEST_F(LifecycleFixture, EveryWayATerminalEndsEndsItsBackgroundJobs) {
  const struct {
    const char* fault;
    std::function<void(LifecycleFixture&, const std::string& id, Frames&)> end;
    std::optional<std::int64_t> code;  // of the exit frame; none: not awaited
  } cases[] = {
      {"a close kills only the shell's group",
       [](LifecycleFixture& f, const std::string& id, Frames&) { (void)f.request("close", f.params(id), nullptr); },
       -1},
      {"a shell that exits while a job holds the terminal never ends it",
       [](LifecycleFixture& f, const std::string& id, Frames&) { f.type(id, "exit 0\n"); }, 0},
      {"the connection's end leaves its terminals", [](LifecycleFixture& f, const std::string&, Frames&) { f.terminals = Terminals(); },
       -1},
      {"the broker's shutdown leaves terminals running",
       [](LifecycleFixture& f, const std::string&, Frames&) {
         f.rt.block_on(asio::co_spawn(f.rt.executor(), f.service->shutdown(), asio::use_awaitable));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    use(settings());
    std::shared_ptr<Frames> frames;
    const pid_t job = start_with_job("j", frames);
    ASSERT_GT(job, 0) << frames->output();
    ASSERT_TRUE(process_alive(job));
    // The shell put it in a group of its own: a group kill would miss it.
    EXPECT_EQ(group_of(job), job);
    const auto began = std::chrono::steady_clock::now();
    c.end(*this, "j", *frames);
    EXPECT_TRUE(test::eventually([&] { return !process_alive(job); }, 5s));
    if (c.code) {
      ASSERT_TRUE(frames->wait([&] { return frames->exit_code().has_value(); }, 10s)) << frames->output();
      EXPECT_EQ(frames->exit_code(), *c.code);
      EXPECT_EQ(frames->snapshot().back().at("type"), "exit");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
    EXPECT_TRUE(test::eventually([&] { return service->live_approx() == 0; }, 5s));
  }
  // After the shutdown no terminal starts.
  EXPECT_EQ(refusal(request("start", params("late", {{"sessionId", "s"}}), std::make_shared<Frames>())),
            "Could not start terminal");
}

// The broker's shutdown waits for its terminals, at most its bound.
TEST_F(LifecycleFixture, ShutdownEndsEveryLiveTerminalWithinItsBound) {
  std::vector<std::shared_ptr<Frames>> sinks;
  std::vector<pid_t> jobs;
  for (int i = 0; i < 4; ++i) {
    std::shared_ptr<Frames> frames;
    jobs.push_back(start_with_job("s" + std::to_string(i), frames));
    sinks.push_back(frames);
  }
  EXPECT_EQ(service->live_approx(), 4u);
  const auto began = std::chrono::steady_clock::now();
  rt.block_on(asio::co_spawn(rt.executor(), service->shutdown(), asio::use_awaitable));
  EXPECT_LT(std::chrono::steady_clock::now() - began, Timings{}.shutdown + 500ms);
  EXPECT_EQ(service->live_approx(), 0u);
  for (const pid_t job : jobs) EXPECT_FALSE(process_alive(job)) << job;
}

}  // namespace
}  // namespace velmar::gateway::adapters::runtime_terminal::testing
