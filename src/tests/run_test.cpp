// The real start-up of `velmar run` with recording stand-ins registered as
// platforms: the unified server answers, the control socket renames through
// the Discord stand-in, a cron job reaches the fake agent and its answer the
// recording adapter, and SIGTERM shuts everything down in order.
#include "src/run.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/http/client.hpp"
#include "base/http/server.hpp"
#include "base/log/log.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "gateway/src/adapters/line/registration.hpp"
#include "gateway/src/adapters/runtime_console/console.hpp"
#include "gateway/src/schema/schema.hpp"
#include "src/ctl.hpp"
#include "src/tests/facade_probe.hpp"
#include "mcp/tests/support/peer_process.hpp"
#include "test/support/eventually.hpp"
#include "test/support/free_port.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/eventually.hpp"

namespace velmar::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::chat::ChannelRef;
using core::chat::MessageRef;

// Chat adapter that contacts nothing: a send, an edit or a rename becomes one text line in calls_,
// and the tests search those lines. The run's own threads append while the test thread polls, so
// access to calls_ goes through mu_.
class RunRecorder final : public core::chat::ChatAdapter {
 public:
  explicit RunRecorder(std::string platform) : platform_(std::move(platform)) {}
  std::string platform() const override { return platform_; }
  std::size_t message_limit() const override { return 2000; }
  asio::awaitable<MessageRef> send_message(const ChannelRef& c, std::string_view text) override {
    // The message id is the number of lines recorded so far, this one included. A first send gets
    // id "1", and a later edit of it is logged as "edit 1: ...". Edits and renames count too, so
    // two sends in a row need not have neighbouring ids.
    co_return MessageRef{c, record("send " + c.channel_id + ": " + std::string(text))};
  }
  asio::awaitable<ChannelRef> create_thread(const ChannelRef& c, const MessageRef&, std::string_view) override {
    // Hands back the channel it was given, so a message sent to the "thread" is logged under the
    // original channel id. The tests rely on this when they look for a job's channel name in the
    // "send" lines.
    co_return c;
  }
  asio::awaitable<void> add_reaction(const MessageRef&, std::string_view) override { co_return; }
  asio::awaitable<void> remove_reaction(const MessageRef&, std::string_view) override { co_return; }
  asio::awaitable<void> edit_message(const MessageRef& m, std::string_view text) override {
    record("edit " + m.message_id + ": " + std::string(text));
    co_return;
  }
  // Declines streaming whatever the argument. The shutdown test counts answers from "send" lines
  // alone, so the agent's text has to arrive in a send and not in a later edit.
  bool use_streaming(bool) const override { return false; }
  bool supports_thread_rename() const override { return true; }
  asio::awaitable<std::string> rename_thread(const ChannelRef& c, std::string_view name) override {
    record("rename " + c.channel_id + ": " + std::string(name));
    co_return std::string(name);
  }

  // Returns a copy made under the lock, so a caller can loop over it or print it while the run
  // goes on recording. saw() takes its snapshot here and must not hold mu_ itself, because
  // std::mutex cannot be locked twice by one thread.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool saw(std::string_view needle) {
    for (const auto& c : calls()) {
      if (c.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // The append and the size read happen under one lock. If the size were read after unlocking, two
  // sends at the same time could come back with the same message id.
  std::string record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return std::to_string(calls_.size());
  }
  std::string platform_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A webhook platform that records what start-up hands it, answers its route
// with 200 after publishing the body as a message event of chat "t2", as a
// platform's intake does, and records the replies handed to it.
class RecordingWebhook final : public std::enable_shared_from_this<RecordingWebhook> {
 public:
  // Builds the two callbacks that start-up uses: one mounts the route, one receives replies. Both
  // hold a shared pointer to this object, so it lives as long as the router or a registry keeps
  // them. The object must already be owned by a shared_ptr, as with make_shared in the test;
  // otherwise shared_from_this throws std::bad_weak_ptr.
  gateway::lib::WebhookRegistration registration() {
    gateway::lib::WebhookRegistration r;
    auto self = shared_from_this();
    r.mount_routes = [self](base::http::Router& router, const gateway::lib::RouteInputs& in) {
      self->record("routes " + in.telegram_webhook_path + " listen=" + in.listen + " inbound=" + in.inbound_dir);
      // The handler runs long after mounting has returned, when the reference `in` may no longer
      // be valid. It therefore captures its own copy of the state handle and not `in`.
      auto state = in.state;
      router.post(in.telegram_webhook_path,
                  [self, state](base::http::ServerRequest req) -> asio::awaitable<base::http::ServerResponse> {
                    // Recording and publishing both come before the 200 answer. The test can
                    // therefore look for "webhook update" right after its POST returns, without
                    // polling.
                    self->record("webhook " + req.body);
                    namespace schema = gateway::schema;
                    // The chat id "t2" differs from the channel "t1" of the Telegram cron job, so
                    // "reply t2" can come only from the webhook turn and "reply t1" only from the
                    // job.
                    schema::ChannelInfo chat{"t2", "group", {}, {}, {}};
                    schema::SenderInfo ann{"u1", "ann", "Ann", false};
                    std::vector<std::string> no_mentions;
                    auto event = schema::GatewayEvent::create("telegram", std::move(chat), std::move(ann), req.body,
                                                              "m1", std::move(no_mentions));
                    // The handler does not wait for the agent. It queues the event and answers at
                    // once; the agent's text comes back later through the reply callback, which is
                    // why the test polls for it.
                    state->event_tx->send(schema::write_event(event));
                    co_return base::http::ServerResponse::text(200, "recorded");
                  });
    };
    r.reply = [self](const gateway::schema::GatewayReply& reply,
                     gateway::lib::ReplyInputs) -> asio::awaitable<std::optional<bool>> {
      // A reply without a command is logged with "-" in its place, for example "reply t2 -: pong
      // from agent". Searching for "-:" thus skips replies that carry a command and matches plain
      // messages.
      self->record("reply " + reply.channel.id + " " + reply.command.value_or("-") + ": " + reply.content.text);
      co_return std::nullopt;
    };
    return r;
  }
  bool saw(std::string_view needle) {
    std::lock_guard lock(mu_);
    for (const auto& c : calls_) {
      if (c.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};


// Resident memory of this process, from /proc.
long rss_kib() {
  // Gives -1 when the file cannot be opened or holds no VmRSS line. The result is only stored as a
  // test property, so a failed measurement does not fail the test.
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    // sscanf returns the number of converted fields, so it is 1 just for the wanted line: "VmRSS:
    // 51200 kB" stores 51200 and ends the loop. On other lines the literal text does not match and
    // kib keeps its old value.
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// A whole program starts and answers here; under the sanitizers it takes a
// while. A poll that moves the cron clock waits kCronStep between moves.
constexpr std::chrono::milliseconds kRunLimit = 20s;
constexpr std::chrono::milliseconds kCronStep = 20ms;

// Waits for run() on `runner` to report that start-up is complete. A run that
// ended first is joined and its error is the failure; one that hangs is sent
// the shutdown signal and joined, so its thread never outlives the test.
::testing::AssertionResult became_ready(std::future<void> ready, std::future<std::exception_ptr>& finished,
                                        std::thread& runner) {
  // On success neither `finished` nor `runner` is touched, so the caller still has to stop the
  // run, join the thread and collect the result.
  if (ready.wait_for(30s) == std::future_status::ready) return ::testing::AssertionSuccess();
  // Sampled before the signal is sent. After SIGTERM a hanging run ends as well, and the message
  // could no longer tell "ended before it was ready" from "was not ready within 30 s".
  const bool ended = finished.wait_for(0s) == std::future_status::ready;
  // run() executes on a thread of this very process, so the signal goes to the test's own pid.
  if (!ended) ::kill(::getpid(), SIGTERM);
  runner.join();
  // get() uses up the future, so after a failure the caller must not read it again. The callers
  // wrap this function in ASSERT_TRUE, which leaves the test at that point.
  const auto e = finished.get();
  return ::testing::AssertionFailure() << (ended ? "run ended before it was ready: " : "run was not ready within 30 s: ")
                                       << (e ? base::error_from(e).detailed() : std::string("no error"));
}

TEST(Run, StartsServesFiresACronJobAndShutsDownOnSigterm) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  // The home, the socket, the agent script and the configuration share this directory. It is
  // declared first and so destroyed last, after the runtime and the registry that work with files
  // in it.
  test::TempDir home;
  const std::string sock = (home / "ctl.sock").string();
  // The port is chosen before the server exists because it is needed twice: in GATEWAY_LISTEN,
  // which tells the server where to bind, and in the URLs of the requests below.
  const std::uint16_t port = velmar::test::free_loopback_port();
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("VELMAR_SOCK", sock.c_str(), 1);
  ::setenv("GATEWAY_LISTEN", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);

  // The agent answers every prompt with one text chunk.
  const std::string script = R"({"on": {"session/prompt": [
      {"notify": {"method": "session/update", "params": {"sessionId": "sess_fake1",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "pong from agent"}}}}},
      {"reply": {"stopReason": "end_turn"}}]}})";
  test::write_file(home / "agent.json", script);
  const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
  // Both jobs match every minute. The first names no platform and its answer is expected at the
  // Discord recorder; the second names telegram. The secret_token is needed to get past start-up's
  // webhook authentication check, which stops a [telegram] section without one, as the table of
  // failing configurations below shows.
  test::write_file(home / "config.toml",
                   "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" + (home / "agent.json").string() +
                       "\"]\nworking_dir = \"" + home.path().string() +
                       "\"\n[discord]\nbot_token = \"t\"\n[telegram]\nbot_token = \"x\"\nsecret_token = \"s\"\n"
                       "allow_all_users = true\n"
                       "[[cron.jobs]]\nschedule = \"* * * * *\"\nchannel = \"c1\"\nmessage = \"ping\"\n"
                       "[[cron.jobs]]\nschedule = \"* * * * *\"\nplatform = \"telegram\"\nchannel = \"t1\"\n"
                       "message = \"ping\"\n");

  auto discord = std::make_shared<RunRecorder>("discord");
  auto telegram = std::make_shared<RecordingWebhook>();
  PlatformRegistry platforms;
  // The factory returns the same recorder the test holds, so what the run sends can be read back
  // here. A factory that made a new adapter would leave the test looking at an empty list.
  platforms.add("discord", PlatformParts{[discord](const core::config::Config&) { return discord; },
                                         [](PlatformTaskInputs in) -> asio::awaitable<void> {
                                           // The client runs until the shard watcher's stop watch turns true.
                                           while (!in.shutdown.get()) {
                                             // Waits for the next change instead of spinning. A
                                             // false result also ends the loop, so the task
                                             // finishes even if the watch closes without having
                                             // turned true.
                                             const bool open = co_await in.shutdown.changed();
                                             if (!open) break;
                                           }
                                         }});
  platforms.add_webhook("telegram", telegram->registration());
  // The LINE route is mounted whenever the server runs; without a channel
  // secret it refuses every call.
  platforms.add_webhook("line", gateway::adapters::line::line_registration());
  // The shipped program's unified adapter and tunnel directory: without them
  // neither the webhook turn nor the Telegram cron job below is answered.
  platforms.set_unified_adapter(PlatformRegistry::instance().unified_adapter());
  platforms.set_tunnel_directory(PlatformRegistry::instance().tunnel_directory());

  // Starts at the real time but moves only when the test calls advance(), so the jobs' minutes
  // pass in milliseconds and no job depends on when in a minute the test began.
  base::time::ManualClock cron_clock(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  std::promise<void> ready;
  RunOptions options;
  // The options hold plain pointers to the registry and the clock. Both are locals declared before
  // the runtime and the thread, and the thread is joined at the end, so they outlive the run that
  // uses them.
  options.platforms = &platforms;
  options.cron_clock = &cron_clock;
  // A promise can be set only once, and a second set_value would throw. The hook therefore counts
  // on being called a single time per run.
  options.on_waiting = [&ready] { ready.set_value(); };

  base::async::Runtime rt{2};
  std::promise<std::exception_ptr> done;
  // block_on keeps its thread busy until run() ends, so it gets a thread of its own while the test
  // sends requests. An exception leaving a std::thread would terminate the process; it is caught
  // and carried over as an exception_ptr, with nullptr for a normal end.
  std::thread runner([&] {
    try {
      rt.block_on(run((home / "config.toml").string(), options));
      done.set_value(nullptr);
    } catch (...) {
      done.set_value(std::current_exception());
    }
  });
  // Taking the future after the thread has started is fine: the promise keeps its value in shared
  // state, so a run that has already ended is still seen.
  auto finished = done.get_future();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(became_ready(ready.get_future(), finished, runner));

  // Sends one blocking GET on a small runtime of its own, independent of the runtime under test. A
  // transport failure or a timeout comes out as an exception, so callers that may be too early
  // have to catch it.
  auto get = [&](std::string path) {
    base::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.timeout = 5s;
    base::async::Runtime local{1};
    base::http::Client c(local.executor());
    return local.block_on(c.fetch(std::move(req)));
  };
  // Until the server accepts connections the request throws, which counts here as "not yet". The
  // loop gives up after kRunLimit.
  ASSERT_TRUE(test::eventually([&] {
    try {
      return get("/health").body == "ok";
    } catch (...) {
      return false;
    }
  }, kRunLimit));
  // Covers the time from just after the thread was launched to the first good /health answer,
  // including the wait for readiness and the pauses between polls. It is recorded for comparison
  // and not checked against a limit.
  const auto to_health = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  RecordProperty("startup_to_health_ms", static_cast<int>(to_health.count()));
  RecordProperty("idle_rss_kib", static_cast<int>(rss_kib()));
  auto statusz = boost::json::parse(get("/statusz").body).as_object();
  EXPECT_EQ(statusz.at("status").as_string(), "ok");

  // The webhook registration's route, the LINE route and the status page.
  EXPECT_TRUE(telegram->saw("routes /webhook/telegram listen=127.0.0.1:" + std::to_string(port) +
                            " inbound=" + (home / ".velmar" / "media" / "inbound").string()));
  auto post = [&](std::string path, std::string body) {
    base::http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = std::move(body);
    req.timeout = 5s;
    base::async::Runtime local{1};
    base::http::Client c(local.executor());
    return local.block_on(c.fetch(std::move(req)));
  };
  EXPECT_EQ(post("/webhook/telegram", "update").status, 200);
  EXPECT_TRUE(telegram->saw("webhook update"));
  // The event goes through the bridge and the intake to the agent, and its
  // answer through the unified adapter back to the platform's reply code.
  EXPECT_TRUE(test::eventually([&] { return telegram->saw("reply t2 -: pong from agent"); }, kRunLimit))
      << ::testing::PrintToString(telegram->calls());
  EXPECT_EQ(post("/webhook/line", "{}").status, 401);
  auto root = get("/");
  EXPECT_EQ(root.status, 200);
  // This registry was given no "acp" registration, and the status page shows that as a disabled
  // row.
  EXPECT_NE(root.body.find("<dl><dt>ACP</dt><dd>disabled</dd></dl>"), std::string::npos);

  // The control socket reaches the Discord stand-in.
  {
    base::async::Runtime local{1};
    // The target "42" reaches the recorder as the channel id and "renamed" as the new name, giving
    // the line "rename 42: renamed". The reply quotes the name that rename_thread returned.
    auto resp = local.block_on(ctl::send_request_to(sock, ctl::Request{ctl::Action::Set, "thread.name", "renamed", "42"}));
    EXPECT_TRUE(resp.ok) << resp.message;
    EXPECT_EQ(resp.message, "thread renamed to: renamed");
    // A request the server does not support is still answered: ok is false and the message names
    // the key and the action.
    auto got = local.block_on(ctl::send_request_to(sock, ctl::Request{ctl::Action::Get, "agent.status", std::nullopt, std::nullopt}));
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.message, "agent.status get not yet supported");
  }
  EXPECT_TRUE(discord->saw("rename 42: renamed"));

  // The next minutes: the cron job's prompt goes to the agent and its answer to the channel.
  // A Telegram job goes through the unified adapter, the cron map's entry for
  // the webhook platforms.
  EXPECT_TRUE(test::eventually([&] {
    // The clock moves inside the polled condition, one minute per try, so a step made before the
    // scheduler sleeps is followed by another. Jobs may fire several times; the check asks only
    // that both answers have appeared at least once.
    cron_clock.advance(60s);
    return discord->saw("pong from agent") && telegram->saw("reply t1 -: pong from agent");
  }, kRunLimit, kCronStep)) << ::testing::PrintToString(discord->calls()) << ::testing::PrintToString(telegram->calls());

  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
  runner.join();
  // Null means run() returned normally. An exception here is reported but does not stop the test,
  // so the file checks below still run.
  if (auto e = finished.get()) {
    ADD_FAILURE() << base::error_from(e).detailed();
  }
  EXPECT_FALSE(std::filesystem::exists(sock)) << "the control socket file is removed at shutdown";
  // The home directory outlives the run, so this sees what shutdown left on disk under HOME.
  EXPECT_TRUE(std::filesystem::exists(home / ".velmar" / "thread_map.json"));
}

// Ten agents that ignore SIGTERM are stopped side by side: the exit takes
// about one grace period, not ten.
TEST(Run, ShutdownStopsStubbornAgentsSideBySide) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("VELMAR_SOCK", (home / "ctl.sock").c_str(), 1);
  test::write_file(home / "agent.json", R"({"ignore_term": true, "on": {"session/prompt": [
      {"notify": {"method": "session/update", "params": {"sessionId": "sess_fake1",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "pong"}}}}},
      {"reply": {"stopReason": "end_turn"}}]}})");
  const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
  std::string toml = "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" + (home / "agent.json").string() +
                     "\"]\nworking_dir = \"" + home.path().string() + "\"\n[discord]\nbot_token = \"t\"\n";
  constexpr int kAgents = 10;
  for (int i = 0; i < kAgents; ++i) {
    // Each job has its own channel, c0 to c9. The test needs ten separate conversations so that
    // ten agents are running when the signal comes.
    toml += "[[cron.jobs]]\nschedule = \"* * * * *\"\nchannel = \"c" + std::to_string(i) + "\"\nmessage = \"hi\"\n";
  }
  test::write_file(home / "config.toml", toml);

  auto discord = std::make_shared<RunRecorder>("discord");
  PlatformRegistry platforms;
  platforms.add("discord", PlatformParts{[discord](const core::config::Config&) { return discord; },
                                         [](PlatformTaskInputs in) -> asio::awaitable<void> {
                                           while (!in.shutdown.get()) {
                                             const bool open = co_await in.shutdown.changed();
                                             if (!open) break;
                                           }
                                         }});
  base::time::ManualClock cron_clock(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  std::promise<void> ready;
  RunOptions options;
  options.platforms = &platforms;
  options.cron_clock = &cron_clock;
  options.on_waiting = [&ready] { ready.set_value(); };
  base::async::Runtime rt{2};
  std::promise<std::exception_ptr> done;
  std::thread runner([&] {
    try {
      rt.block_on(run((home / "config.toml").string(), options));
      done.set_value(nullptr);
    } catch (...) {
      done.set_value(std::current_exception());
    }
  });
  auto finished = done.get_future();
  ASSERT_TRUE(became_ready(ready.get_future(), finished, runner));
  // Every channel's turn has answered, so every agent is up. The scheduler
  // may not sleep yet when the clock first moves, so it moves until then.
  EXPECT_TRUE(test::eventually([&] {
    cron_clock.advance(60s);
    std::set<std::string> answered;
    for (const auto& c : discord->calls()) {
      // Takes the channel out of a line: in "send c3: pong" the colon is at index 7, so substr(5,
      // 2) gives "c3". rfind with position 0 tests the prefix only. The set drops repeats, since a
      // channel may answer for several minutes before the slowest one does.
      if (c.rfind("send c", 0) == 0 && c.find("pong") != std::string::npos) answered.insert(c.substr(5, c.find(':') - 5));
    }
    return answered.size() >= kAgents;
  }, 60s, kCronStep)) << ::testing::PrintToString(discord->calls());
  // Taken right before the signal, and `took` is computed after the join, so the measured time
  // covers the whole shutdown and not just the agents.
  const auto t0 = std::chrono::steady_clock::now();
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
  runner.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  RecordProperty("sigterm_to_exit_ms", static_cast<int>(took.count()));
  // The bound lies well under what ten grace periods in a row would add up to, while leaving slack
  // for the rest of the shutdown on a slow machine.
  EXPECT_LT(took, 8s) << "agents must be stopped side by side";
  if (auto e = finished.get()) {
    ADD_FAILURE() << "run failed: " << base::error_from(e).detailed();
  }
}

// Runs start-up once per table row and expects it to throw the exact message. The platform
// variables are cleared first because a platform can also be configured from the environment,
// which would change which error comes up.
TEST(Run, ConfigurationsNamingPartsNotBuiltFailClearly) {
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("TELEGRAM_BOT_TOKEN");
  ::unsetenv("VELMAR_ACP_ENABLED");
  struct Case {
    std::string toml;
    std::string error;
    bool shipped = false;  // with the shipped registry instead of an empty one
  };
  // Messages are compared as a whole, so a change of wording in start-up has to be repeated here.
  // The same [googlechat] section appears twice with different errors: with the empty registry the
  // platform is unavailable, with the shipped one its authentication check fails.
  const Case cases[] = {
      {"[discord]\nbot_token = \"t\"\n", "discord is not available in this build"},
      {"[slack]\nbot_token = \"b\"\napp_token = \"a\"\n", "slack is not available in this build"},
      {"[gateway]\nurl = \"wss://g.example\"\n", "gateway is not available in this build"},
      {"[telegram]\nbot_token = \"x\"\nsecret_token = \"s\"\n", "telegram is not available in this build"},
      // The authentication check comes first.
      {"[telegram]\nbot_token = \"x\"\n",
       "webhook authentication is not configured — telegram: set TELEGRAM_SECRET_TOKEN (or [telegram].secret_token), "
       "or enable TELEGRAM_TRUSTED_SOURCE_ONLY"},
      {"[line]\nchannel_access_token = \"a\"\n[telegram]\nbot_token = \"x\"\nsecret_token = \"s\"\n",
       "webhook authentication is not configured — line: set LINE_CHANNEL_SECRET"},
      {"[googlechat]\nenabled = true\n", "googlechat is not available in this build"},
      // Google Chat is built: without an audience its webhook would refuse every request.
      {"[googlechat]\nenabled = true\n",
       "webhook authentication is not configured — googlechat: set GOOGLE_CHAT_AUDIENCE", true},
      // The first platform in route order is named; a section with an app id asks for Feishu.
      {"[feishu]\napp_id = \"a\"\n[googlechat]\nenabled = true\n", "feishu is not available in this build"},
      // Feishu is built: without an encrypt key its webhook would take unsigned requests.
      {"[feishu]\napp_id = \"a\"\napp_secret = \"s\"\nverification_token = \"v\"\n[googlechat]\nenabled = true\n",
       "webhook authentication is not configured — feishu: set FEISHU_ENCRYPT_KEY; googlechat: set GOOGLE_CHAT_AUDIENCE",
       true},
      {"[feishu]\napp_id = \"a\"\napp_secret = \"s\"\nencrypt_key = \"k\"\n[googlechat]\nenabled = true\n",
       "webhook authentication is not configured — googlechat: set GOOGLE_CHAT_AUDIENCE", true},
      // Facade-only mode starts the facade, which refuses to listen beyond loopback.
      {"[mcp]\nlisten = \"0.0.0.0:8848\"\n", "VLM MCP facade exited"},
      {"", "no adapter configured — add [discord], [slack], [telegram], [wecom], [googlechat], or [gateway] to config "
           "(or [mcp] for facade-only mode), or set platform env vars (TELEGRAM_BOT_TOKEN, etc.)"},
  };
  PlatformRegistry none;
  for (const auto& c : cases) {
    test::write_file(home / "config.toml", "[agent]\ncommand = \"agent\"\n" + c.toml);
    RunOptions options;
    options.platforms = c.shipped ? &PlatformRegistry::instance() : &none;
    base::async::Runtime rt{1};
    try {
      rt.block_on(run((home / "config.toml").string(), options));
      // Reached only if run() returns without throwing, which for these configurations is itself
      // the failure.
      ADD_FAILURE() << "started with " << c.toml;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.toml;
    }
  }
}

// With [mcp] and no chat adapter the facade is the one service: it answers
// MCP on its listen address until the start-up task ends.
// `velmar run` with only [mcp] on a free loopback port, in a task of its
// own until the object goes. `before` writes more of the home first.
struct FacadeOnlyRun {
  // The order of the members matters. They are destroyed in reverse: first the task set, which
  // uses the runtime's executor, then the runtime, then the registry the run points to, and the
  // home directory last.
  test::TempDir home;
  std::uint16_t port = test::free_loopback_port();
  PlatformRegistry none;
  base::async::Runtime rt{2};
  base::async::TaskSet tasks{rt.executor()};

  explicit FacadeOnlyRun(const std::function<void(const std::filesystem::path&)>& before = {}) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("TELEGRAM_BOT_TOKEN");
    ::unsetenv("VELMAR_ACP_ENABLED");
    test::write_file(home / "config.toml",
                     "[agent]\ncommand = \"agent\"\n[mcp]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n");
    // Called after config.toml is written and before run() is spawned, so its files are in place
    // when start-up reads the home. The default argument is an empty function, which tests false
    // and is skipped.
    if (before) before(home.path());
    RunOptions options;
    options.platforms = &none;
    tasks.spawn(run((home / "config.toml").string(), options), "run");
  }
  ~FacadeOnlyRun() {
    // Ends the run by cancelling its task, not by SIGTERM. The join waits until the task is really
    // over, before the members it uses are destroyed.
    tasks.abort();
    rt.block_on(tasks.join());
  }
};

TEST(Run, FacadeOnlyModeServesTheFacade) {
  FacadeOnlyRun broker;
  auto& rt = broker.rt;
  const auto port = broker.port;
  std::optional<std::string> body;
  // Each try stores its answer in `body`, which stays empty until the facade replies. Once the
  // assertion holds, `body` has a value and can be dereferenced below.
  ASSERT_TRUE(test::eventually([&] { return (body = testing::mcp_initialize(rt, port)).has_value(); },
                               std::chrono::seconds(20)));
  // Compares raw text, so key order and the absence of spaces in the serialized JSON count as
  // well.
  EXPECT_NE(body->find(R"("serverInfo":{"name":"vlm-mcp-facade","version":"0.1.0"})"), std::string::npos) << *body;
  EXPECT_NE(body->find(R"("protocolVersion":"2025-06-18")"), std::string::npos) << *body;
}

// Facade-only mode with server-everything declared in the home's mcp.json:
// the SDK's client finds its echo tool and runs it through the facade.
TEST(Run, FacadeOnlyModeReachesTheConfiguredServers) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  FacadeOnlyRun broker([](const std::filesystem::path& home) {
    // The modes set below are explicit because newly created directories and files otherwise take
    // theirs from the process umask, which differs between machines.
    std::filesystem::create_directories(home / ".velmar" / "agent");
    ::chmod((home / ".velmar").c_str(), 0700);
    ::chmod((home / ".velmar" / "agent").c_str(), 0700);
    const std::string everything =
        test::peers_dir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    // The script path is pasted into the JSON as it is, without escaping. The key "everything" is
    // the name that the search result must later show as the provider.
    test::write_file(home / ".velmar" / "agent" / "mcp.json",
                     R"({"mcpServers":{"everything":{"type":"stdio","command":"node","args":[")" + everything +
                         R"(","stdio"]}}})");
    ::chmod((home / ".velmar" / "agent" / "mcp.json").c_str(), 0600);
  });
  const auto port = broker.port;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  // The peer opens its connection itself, so it is started only once the port accepts one.
  ASSERT_TRUE(test::eventually([&] { return test::loopback_port_accepts(port); }, std::chrono::seconds(20)));
  ::velmar::mcp::testing::NodePeer client(
      test::source_dir() + "/mcp/tests/peers/facade_client.mjs",
      {test::peers_dir(), url,
       R"([{"call":"search_capabilities","args":{"query":"ECHOES BACK"}},)"
       R"({"call":"execute_capability","args":{"name":"echo","arguments":{"message":"through the facade"}}},)"
       R"({"call":"execute_capability","args":{"name":"echo","arguments":{"message":7}}}])"});
  // The peer prints one JSON array. Entries 1, 2 and 3 answer the three calls in the order given:
  // the search, the echo with a text and the echo with a number. Entry 0 comes before them and is
  // only counted.
  const auto out = client.first_line().as_array();
  ASSERT_EQ(out.size(), 4u) << boost::json::serialize(out);
  // The tool result carries its data as JSON inside a text field, so it has to be parsed a second
  // time.
  const auto found = boost::json::parse(out[1].at("content").at(0).at("text").as_string());
  ASSERT_EQ(found.at("capabilities").as_array().size(), 1u) << found;
  EXPECT_EQ(found.at("capabilities").at(0).at("name"), "echo");
  EXPECT_EQ(found.at("capabilities").at(0).at("provider"), "everything");
  EXPECT_EQ(found.at("capabilities").at(0).at("risk"), "read");
  const auto echoed = out[2].at("content").at(0).at("text").as_string();
  EXPECT_NE(echoed.find("through the facade"), std::string::npos) << echoed;
  EXPECT_EQ(out[2].at("isError"), false);
  // The third call passes the number 7 where the tool wants a string. The failure comes back as a
  // normal tool result with isError set, and its text points to the bad argument as /message.
  EXPECT_EQ(out[3].at("isError"), true);
  EXPECT_NE(out[3].at("content").at(0).at("text").as_string().find("/message: expected string, got integer"),
            std::string::npos)
      << out[3];
}

// A mistyped key is named once while the configuration loads, and start-up
// goes on (here to its "no adapter" stop); an agent program that is not
// there stops start-up with its path before any service starts.
TEST(Run, WarnsOfUnknownKeysAndStopsOnAMissingAgentProgram) {
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("TELEGRAM_BOT_TOKEN");
  ::unsetenv("VELMAR_ACP_ENABLED");
  PlatformRegistry none;
  // Runs start-up on the given configuration and turns the outcome into a string: the error's
  // message, or "started" if run() returned normally. The hook sends SIGTERM as soon as start-up
  // completes, so an unexpected success ends instead of blocking.
  const auto run_on = [&](const std::string& toml) {
    test::write_file(home / "config.toml", toml);
    RunOptions options;
    options.platforms = &none;
    // A start-up that goes all the way stops at once.
    options.on_waiting = [] { ::kill(::getpid(), SIGTERM); };
    base::async::Runtime rt{1};
    try {
      rt.block_on(run((home / "config.toml").string(), options));
    } catch (const base::Error& e) {
      return e.message();
    }
    return std::string("started");
  };
  std::vector<std::string> lines;
  // Captures log lines into a local vector. The capture is switched off again before the lines are
  // read, so later logging does not write to the vector.
  base::log::set_capture(&lines);
  const std::string stop = run_on("[agent]\ncomand = \"node\"\n[pool]\nmax_sessions = 3\n");
  base::log::set_capture(nullptr);
  EXPECT_TRUE(stop.starts_with("no adapter configured")) << stop;
  std::size_t warned = 0;
  for (const auto& l : lines) {
    // Other log lines are skipped. The count must end at exactly 1: the misspelt `comand` is
    // reported once, and the valid max_sessions in [pool] produces no warning.
    if (l.find("config: unknown key ignored") == std::string::npos) continue;
    ++warned;
    EXPECT_NE(l.find(" WARN "), std::string::npos) << l;
    EXPECT_NE(l.find("section=agent key=comand, did you mean `command`?"), std::string::npos) << l;
  }
  EXPECT_EQ(warned, 1u) << ::testing::PrintToString(lines);

  ::setenv("VELMAR_ACP_ENABLED", "1", 1);
  ::setenv("GATEWAY_LISTEN", ("127.0.0.1:" + std::to_string(velmar::test::free_loopback_port())).c_str(), 1);
  // Nothing creates this file in the temporary home, so the path is sure to be missing. With ACP
  // enabled above, start-up is expected to stop at the agent program and no longer at "no adapter
  // configured".
  const auto program = (home / "examples" / "acp_agent.mjs").string();
  EXPECT_EQ(run_on("[agent]\ncommand = \"" + program + "\"\n"),
            "agent program " + program + " does not exist or is not executable (set [agent] command to an agent program)");
  ::unsetenv("VELMAR_ACP_ENABLED");
  ::unsetenv("GATEWAY_LISTEN");
}

// The "acp" registration mounts "/acp" and "/" shows the endpoint enabled, or
// refuses with a reason that start-up logs before serving "/" without it.
TEST(Run, TheAcpRegistrationMountsItsEndpointOrRefusesAndStartUpGoesOn) {
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("TELEGRAM_BOT_TOKEN");
  ::setenv("VELMAR_ACP_ENABLED", "1", 1);
  test::write_file(home / "config.toml", "[agent]\ncommand = \"cat\"\n");
  struct Case {
    std::optional<std::string> refusal;
    const char* acp_row;
    int acp_status;
  };
  // The first row mounts the route, so /acp answers 200. In the second the registration gives a
  // reason and adds no route: /acp is 404 and the page shows the row as disabled, but the server
  // still runs.
  const Case cases[] = {{std::nullopt, "<dt>ACP</dt><dd>enabled</dd>", 200},
                        {"VELMAR_ACP_AUTH_KEY is required here", "<dt>ACP</dt><dd>disabled</dd>", 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.value_or("mounted"));
    const std::uint16_t port = velmar::test::free_loopback_port();
    ::setenv("GATEWAY_LISTEN", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    PlatformRegistry platforms;
    gateway::lib::AcpRegistration acp;
    // Written by the mount callback on the run's side and read by the test thread, hence atomic.
    std::atomic<bool> asked{false};
    acp.mount = [&](base::http::Router& router, const gateway::lib::RouteInputs& in) -> std::optional<std::string> {
      // Becomes true only if the callback was called with the configured listen address and a
      // non-null state. This checks the inputs as well as the call.
      asked = in.listen == "127.0.0.1:" + std::to_string(port) && in.state != nullptr;
      if (c.refusal) return c.refusal;
      router.get("/acp", [](base::http::ServerRequest) -> asio::awaitable<base::http::ServerResponse> {
        co_return base::http::ServerResponse::text(200, "acp");
      });
      return std::nullopt;
    };
    platforms.set_acp(std::move(acp));
    std::promise<void> ready;
    RunOptions options;
    options.platforms = &platforms;
    options.on_waiting = [&ready] { ready.set_value(); };
    base::async::Runtime rt{2};
    std::promise<std::exception_ptr> done;
    std::thread runner([&] {
      try {
        rt.block_on(run((home / "config.toml").string(), options));
        done.set_value(nullptr);
      } catch (...) {
        done.set_value(std::current_exception());
      }
    });
    auto finished = done.get_future();
    ASSERT_TRUE(became_ready(ready.get_future(), finished, runner));
    auto get = [&](std::string path) {
      base::http::Request req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + path;
      req.timeout = 5s;
      base::async::Runtime local{1};
      base::http::Client client(local.executor());
      return local.block_on(client.fetch(std::move(req)));
    };
    EXPECT_TRUE(test::eventually([&] {
      try {
        return get("/health").body == "ok";
      } catch (...) {
        return false;
      }
    }, kRunLimit));
    EXPECT_TRUE(asked.load());
    EXPECT_NE(get("/").body.find(c.acp_row), std::string::npos);
    EXPECT_EQ(get("/acp").status, c.acp_status);
    ::kill(::getpid(), SIGTERM);
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    runner.join();
    if (auto e = finished.get()) ADD_FAILURE() << base::error_from(e).detailed();
  }
  ::unsetenv("VELMAR_ACP_ENABLED");
}

// With the console enabled next to a mounted "/acp", start-up mounts the
// console from the settings the "acp" registration built: "/" is the console
// page, its routes answer, and the setup token the log shows sets it up.
// Without it "/" stays the status page and the console routes are absent.
TEST(Run, TheConsoleMountsWithTheAcpEndpointFromItsSettings) {
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("TELEGRAM_BOT_TOKEN");
  ::unsetenv("VELMAR_ACP_AUTH_KEY");
  ::setenv("VELMAR_ACP_ENABLED", "1", 1);
  // The pre-shutdown hook holds the shutdown until the test has seen the
  // console's answers after the signal.
  test::write_file(home / "config.toml",
                   "[agent]\ncommand = \"cat\"\n[hooks.pre_shutdown]\ninline = \"#!/bin/sh\\n"
                   "for i in $(seq 1200); do [ -f \\\"$HOME/release\\\" ] && exit 0; sleep 0.05; done\"\n");
  for (const bool console : {false, true}) {
    // Removes the file the previous round left behind; otherwise the hook would exit at once and
    // the shutdown would not be held. In the first round there is nothing to remove, which is no
    // error. The hook polls 1200 times with 0.05 s of sleep, so it holds for about 60 s at most.
    std::filesystem::remove(home / "release");
    SCOPED_TRACE(console ? "console" : "no console");
    if (console) {
      ::setenv("VELMAR_RUNTIME_CONSOLE", "1", 1);
    } else {
      ::unsetenv("VELMAR_RUNTIME_CONSOLE");
    }
    const std::uint16_t port = velmar::test::free_loopback_port();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ::setenv("GATEWAY_LISTEN", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    PlatformRegistry platforms;
    gateway::lib::AcpRegistration acp;
    acp.mount = [](base::http::Router& router, const gateway::lib::RouteInputs&) -> std::optional<std::string> {
      router.get("/acp", [](base::http::ServerRequest) -> asio::awaitable<base::http::ServerResponse> {
        co_return base::http::ServerResponse::text(200, "acp");
      });
      return std::nullopt;
    };
    // Keeps the settings object that the callback hands to start-up. The test reads the setup
    // token from this same object, so it sees the token of the running console and not one from a
    // second set of settings.
    std::shared_ptr<const gateway::adapters::acp_server::AcpConfig> settings;
    acp.settings = [&](const gateway::lib::AppState&) {
      auto built = gateway::adapters::acp_server::AcpConfig::from_env(home.path());
      // A failed build becomes a null pointer, which the console round catches in its ASSERT_TRUE
      // before dereferencing it.
      settings = built ? std::make_shared<const gateway::adapters::acp_server::AcpConfig>(std::move(*built)) : nullptr;
      return settings;
    };
    platforms.set_acp(std::move(acp));
    std::vector<std::string> lines;
    // Switched on before the run starts because the setup token is logged during start-up. It
    // stays on until the thread is joined, so `lines` is not read while the run may still be
    // adding to it.
    base::log::set_capture(&lines);
    std::promise<void> ready;
    RunOptions options;
    options.platforms = &platforms;
    options.on_waiting = [&ready] { ready.set_value(); };
    base::async::Runtime rt{2};
    std::promise<std::exception_ptr> done;
    std::thread runner([&] {
      try {
        rt.block_on(run((home / "config.toml").string(), options));
        done.set_value(nullptr);
      } catch (...) {
        done.set_value(std::current_exception());
      }
    });
    auto finished = done.get_future();
    ASSERT_TRUE(became_ready(ready.get_future(), finished, runner));
    auto send = [&](std::string method, std::string path, std::string body = {}) {
      base::http::Request req;
      req.method = std::move(method);
      req.url = origin + path;
      req.body = std::move(body);
      // Requests name the server's own address as their origin, as a browser page served from
      // there would.
      req.headers = {{"origin", origin}};
      req.timeout = 10s;
      base::async::Runtime local{1};
      base::http::Client client(local.executor());
      return local.block_on(client.fetch(std::move(req)));
    };
    EXPECT_TRUE(test::eventually([&] {
      try {
        return send("GET", "/health").body == "ok";
      } catch (...) {
        return false;
      }
    }, kRunLimit));
    const auto page = send("GET", "/");
    EXPECT_NE(page.body.find("<dt>ACP</dt><dd>enabled</dd>"), std::string::npos);
    EXPECT_EQ(send("GET", "/acp").status, 200);
    std::optional<std::string> token;
    if (console) {
      EXPECT_NE(page.body.find("/_velmar/console/assets/console.js"), std::string::npos) << page.body;
      EXPECT_EQ(page.header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'");
      ASSERT_TRUE(settings && settings->console);
      token = settings->console->setup_token();
      ASSERT_TRUE(token);
      EXPECT_NE(send("GET", "/_velmar/console/state").body.find(R"("phase":"setup")"), std::string::npos);
      // A wrong token is refused with 403 and does not use up the setup: the next request, with
      // the right token, still succeeds.
      EXPECT_EQ(send("POST", "/_velmar/console/setup", R"({"setupToken":"wrong","generate":true})").status, 403);
      const auto setup = send("POST", "/_velmar/console/setup", R"({"setupToken":")" + *token + R"(","generate":true})");
      EXPECT_EQ(setup.status, 200) << setup.body;
      EXPECT_NE(setup.body.find(R"("password":")"), std::string::npos);
      // 405 means that the path exists but not for GET. An absent route would answer 404, as the
      // POST in the other round does.
      EXPECT_EQ(send("GET", "/_velmar/pairing/exchange").status, 405) << "the pairing routes are mounted too";
    } else {
      EXPECT_EQ(page.body.find("console.js"), std::string::npos);
      EXPECT_EQ(send("GET", "/_velmar/console/state").status, 404);
      EXPECT_EQ(send("POST", "/_velmar/pairing/exchange", "{}").status, 404);
    }
    ::kill(::getpid(), SIGTERM);
    if (console) {
      // The signal takes effect some time after kill() returns, so the first answers may still be
      // normal ones. The hook keeps the server up meanwhile, which gives the test time to see the
      // 503.
      EXPECT_TRUE(test::eventually([&] {
        const auto r = send("GET", "/_velmar/console/state");
        return r.status == 503 && r.body == "shutting down";
      }, kRunLimit)) << "after the signal the console routes answer 503";
      EXPECT_EQ(send("POST", "/_velmar/console/login", R"({"password":"x"})").status, 503);
    }
    // Lets the pre-shutdown hook exit. It has to come after the 503 checks, since the server may
    // be gone soon afterwards, and it is needed in the round without the console too, where the
    // same hook holds the shutdown.
    test::write_file(home / "release", "");
    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
    runner.join();
    base::log::set_capture(nullptr);
    if (auto e = finished.get()) ADD_FAILURE() << base::error_from(e).detailed();
    bool logged_token = false;
    for (const auto& line : lines) {
      // Without the console `token` is empty, and testing it first keeps *token from being
      // evaluated. logged_token then stays false, which is what the comparison with `console`
      // expects in that round.
      if (token && line.find("WARN") != std::string::npos && line.find("setup token: " + *token) != std::string::npos) {
        logged_token = true;
      }
    }
    EXPECT_EQ(logged_token, console);
  }
  ::unsetenv("VELMAR_ACP_ENABLED");
  ::unsetenv("VELMAR_RUNTIME_CONSOLE");
}

}  // namespace
}  // namespace velmar::app
