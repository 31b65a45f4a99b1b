// `velmar run` with Discord registered the way the shipped program registers
// it, its REST client pointed at the loopback fake and the gateway trusted
// through SSL_CERT_FILE: identify, READY with the commands registered, a
// mentioned message with a text file answered by the fake agent in a new
// thread (the file fetched by the real media operations), agent.status
// reaching the gateway, SIGTERM closing with 1000 and a normal return, and a
// rejected token ending with status 1 and its message.
#include "src/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "core/src/discord/adapter.hpp"
#include "core/tests/discord/fake_discord.hpp"
#include "src/ctl.hpp"
#include "src/exit_status.hpp"
#include "test/support/env.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;
using core::discord::testing::Answer;
using core::discord::testing::eventually;
using core::discord::testing::FakeDiscord;
using core::discord::testing::Recorded;
namespace json = boost::json;
namespace asio = boost::asio;

constexpr const char* kToken = "tok-RUN-DISCORD-SECRET";

// What the gateway script saw, read by the test thread.
struct GatewayLog {
  std::mutex mu;
  std::vector<json::object> frames;
  std::optional<int> close_code;

  std::vector<json::object> ops(std::int64_t op) {
    std::lock_guard lock(mu);
    std::vector<json::object> out;
    for (const auto& f : frames) {
      if (f.at("op").as_int64() == op) out.push_back(f);
    }
    return out;
  }
};

// The shipped Discord parts, but the adapter's REST client talks to the fake.
PlatformRegistry registry_for(const FakeDiscord& fake) {
  const PlatformParts* shipped = PlatformRegistry::instance().find("discord");
  PlatformRegistry platforms;
  if (!shipped) return platforms;
  auto rest_options = fake.rest_options();
  platforms.add("discord", PlatformParts{[rest_options](const AdapterInputs& in) -> core::chat::ChatAdapterPtr {
                                           auto rest = std::make_shared<core::discord::RestClient>(
                                               in.executor, in.config.discord->bot_token, rest_options);
                                           return std::make_shared<core::discord::DiscordAdapter>(
                                               std::move(rest), core::discord::allowed_role_list(in.discord_role_ids));
                                         },
                                         shipped->run});
  return platforms;
}

void write_config(const test::TempDir& home) {
  test::write_file(home / "agent.json", R"({"on": {"session/prompt": [
      {"notify": {"method": "session/update", "params": {"sessionId": "sess_fake1",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "pong from agent"}}}}},
      {"reply": {"stopReason": "end_turn"}}]}})");
  const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
  test::write_file(home / "config.toml", "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" +
                                             (home / "agent.json").string() + "\"]\nworking_dir = \"" +
                                             home.path().string() + "\"\n[discord]\nbot_token = \"" + kToken +
                                             "\"\nallow_all_users = true\n");
}

// Runs `run` on a thread of its own; the future holds its failure, if any.
struct Runner {
  std::promise<void> waiting;
  std::promise<std::exception_ptr> done;
  std::future<std::exception_ptr> finished = done.get_future();
  std::thread thread;

  void start(const std::string& config, const PlatformRegistry& platforms) {
    thread = std::thread([this, config, &platforms] {
      RunOptions options;
      options.platforms = &platforms;
      options.on_waiting = [this] { waiting.set_value(); };
      base::async::Runtime rt{2};
      try {
        rt.block_on(run(config, options));
        done.set_value(nullptr);
      } catch (...) {
        done.set_value(std::current_exception());
      }
    });
  }
  ~Runner() {
    if (thread.joinable()) thread.join();
  }
};

// Every line at debug level while it lives; read them after `stop`.
class LogLines {
 public:
  LogLines() {
    base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar=debug,velmar_core=debug")});
    base::log::set_capture(&lines_);
  }
  ~LogLines() { stop(); }
  std::vector<std::string> stop() {
    base::log::set_capture(nullptr);
    return lines_;
  }

 private:
  std::vector<std::string> lines_;
};

TEST(RunDiscord, AnswersAMentionInANewThreadAndShutsDownInOrder) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  test::TempDir home;
  const std::string sock = (home / "ctl.sock").string();
  test::ScopedEnv home_env("HOME", home.path().string());
  test::ScopedEnv sock_env("VELMAR_SOCK", sock);
  test::ScopedEnv ca_env("SSL_CERT_FILE", test::test_pki().ca_cert);
  auto logs = std::make_unique<LogLines>();

  base::async::Runtime fake_rt{2};
  FakeDiscord fake(fake_rt);
  GatewayLog gw;
  fake.on_rest([](const Recorded& r) -> std::optional<Answer> {
    if (r.method == "GET" && r.path == "/channels/100") return Answer{200, R"({"id":"100","type":0,"guild_id":"11"})"};
    return std::nullopt;
  });
  fake.on_gateway([&](base::http::WebSocket ws, int) -> asio::awaitable<void> {
    json::object hello{{"op", 10}, {"d", {{"heartbeat_interval", 45000}}}};
    co_await ws.send_text(json::serialize(hello));
    bool sent_events = false;
    for (;;) {
      std::optional<base::http::WsMessage> m;
      try {
        m = co_await ws.receive();
      } catch (...) {
        break;
      }
      if (!m) break;
      auto o = json::parse(m->data).as_object();
      const auto op = o.at("op").as_int64();
      {
        std::lock_guard lock(gw.mu);
        gw.frames.push_back(o);
      }
      if (op == 1) {
        co_await ws.send_text(R"({"op":11})");
      } else if (op == 2 && !sent_events) {
        sent_events = true;
        json::object ready{{"op", 0},
                           {"t", "READY"},
                           {"s", 1},
                           {"d",
                            {{"user", {{"id", "42"}, {"username", "velbot"}, {"bot", true}}},
                             {"session_id", "sess-1"},
                             {"resume_gateway_url", fake.gateway_url()},
                             {"application", {{"id", "777"}}},
                             {"guilds", json::array{json::object{{"id", "11"}}}}}}};
        co_await ws.send_text(json::serialize(ready));
        json::object msg{{"op", 0},
                         {"t", "MESSAGE_CREATE"},
                         {"s", 2},
                         {"d",
                          {{"id", "5001"},
                           {"channel_id", "100"},
                           {"guild_id", "11"},
                           {"type", 0},
                           {"content", "<@42> ping the agent"},
                           {"author", {{"id", "7"}, {"username", "alice"}}},
                           // Fetched by the real media operations (the fake answers any path).
                           {"attachments", json::array{json::object{{"id", "61"},
                                                                    {"filename", "notes.txt"},
                                                                    {"content_type", "text/plain"},
                                                                    {"size", 2},
                                                                    {"url", fake.api_base() + "/attachments/notes.txt?ex=SIGNED"}}}},
                           {"mentions", json::array{json::object{{"id", "42"}, {"username", "velbot"}}}}}}};
        co_await ws.send_text(json::serialize(msg));
      }
    }
    std::lock_guard lock(gw.mu);
    gw.close_code = ws.close_reason() ? ws.close_reason()->code : -1;
  });

  write_config(home);
  const auto platforms = registry_for(fake);
  ASSERT_TRUE(platforms.find("discord")) << "discord is not registered";
  Runner runner;
  runner.start((home / "config.toml").string(), platforms);
  ASSERT_EQ(runner.waiting.get_future().wait_for(30s), std::future_status::ready);

  // Identify with the intents and the token.
  ASSERT_TRUE(eventually([&] { return !gw.ops(2).empty(); }, 20s));
  const auto identify = gw.ops(2)[0].at("d").as_object();
  EXPECT_EQ(identify.at("intents").as_int64(), 38401);
  EXPECT_EQ(identify.at("token").as_string(), kToken);

  // READY registers the nine global commands and clears the guild's.
  ASSERT_TRUE(eventually([&] { return !fake.requests("PUT", "/applications/777/commands").empty(); }, 20s));
  EXPECT_EQ(fake.requests("PUT", "/applications/777/commands")[0].json().as_array().size(), 9u);

  // The mention starts a thread from the message, and the answer lands there.
  ASSERT_TRUE(eventually([&] { return !fake.requests("POST", "/channels/100/messages/5001/threads").empty(); }, 20s));
  const auto start = fake.requests("POST", "/channels/100/messages/5001/threads")[0];
  EXPECT_EQ(start.json().at("name").as_string(), "ping the agent");
  EXPECT_EQ(start.header("Authorization"), std::string("Bot ") + kToken);
  auto answered = [&] {
    for (const auto& r : fake.requests()) {
      if (r.path.starts_with("/channels/9") && r.path.find("/messages") != std::string::npos &&
          r.body.find("pong from agent") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually(answered, 30s));
  // The attachment was downloaded anonymously by the media client.
  const auto file = fake.requests("GET", "/attachments/notes.txt");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].header("Authorization"), "");

  // agent.status goes out as a presence update.
  {
    base::async::Runtime local{1};
    ctl::Request req{ctl::Action::Set, "agent.status", "busy", std::nullopt};
    auto resp = local.block_on(ctl::send_request_to(sock, std::move(req)));
    EXPECT_TRUE(resp.ok) << resp.message;
    EXPECT_EQ(resp.message, "status set to: busy");
  }
  ASSERT_TRUE(eventually([&] { return !gw.ops(3).empty(); }, 10s));
  EXPECT_EQ(gw.ops(3).back().at("d").at("activities").at(0).at("state").as_string(), "busy");

  const auto stopping = std::chrono::steady_clock::now();
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(runner.finished.wait_for(30s), std::future_status::ready);
  if (auto e = runner.finished.get()) ADD_FAILURE() << base::error_from(e).detailed();
  runner.thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(gw.mu);
    return gw.close_code.has_value();
  }));
  {
    std::lock_guard lock(gw.mu);
    EXPECT_EQ(*gw.close_code, 1000);
  }

  // The lines are read once the capture is off: the sink appends under its own lock.
  auto lines = logs->stop();
  EXPECT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    EXPECT_EQ(l.find("ex=SIGNED"), std::string::npos) << l;
  }
}

TEST(RunDiscord, RejectedTokenEndsWithStatusOneAndItsMessage) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  test::ScopedEnv sock_env("VELMAR_SOCK", (home / "ctl.sock").string());
  test::ScopedEnv ca_env("SSL_CERT_FILE", test::test_pki().ca_cert);
  base::async::Runtime fake_rt{2};
  FakeDiscord fake(fake_rt);
  fake.on_rest([](const Recorded& r) -> std::optional<Answer> {
    if (r.path == "/gateway/bot") return Answer{401, R"({"message":"401: Unauthorized","code":0})"};
    return std::nullopt;
  });
  // The agent is never started: nothing reaches it before the token is refused.
  test::write_file(home / "config.toml", std::string("[agent]\ncommand = \"true\"\n[discord]\nbot_token = \"") + kToken +
                                             "\"\nallow_all_users = true\n");
  const auto platforms = registry_for(fake);
  ASSERT_TRUE(platforms.find("discord")) << "discord is not registered";
  LogLines logs;
  std::exception_ptr failure;
  {
    Runner runner;
    runner.start((home / "config.toml").string(), platforms);
    ASSERT_EQ(runner.finished.wait_for(30s), std::future_status::ready);
    failure = runner.finished.get();
  }
  const auto lines = logs.stop();
  ASSERT_TRUE(failure) << "run returned";
  try {
    std::rethrow_exception(failure);
  } catch (const ReportedExit& e) {
    EXPECT_EQ(e.status(), 1);
  } catch (...) {
    ADD_FAILURE() << base::error_from(std::current_exception()).detailed();
  }
  std::size_t rejected = 0, shutdown = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    if (l.find("Discord rejected bot token. Verify your bot_token in config.toml is correct and has not been reset.") !=
        std::string::npos) {
      ++rejected;
    }
    if (l.find("velmar shut down") != std::string::npos) ++shutdown;
  }
  EXPECT_EQ(rejected, 1u);
  EXPECT_EQ(shutdown, 0u) << "a rejection skips the shutdown sequence";
  EXPECT_EQ(fake.connections(), 0);
}

}  // namespace
}  // namespace velmar::app
