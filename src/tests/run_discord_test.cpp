// `velmar run` with [discord] and the shipped registry, reaching Discord the
// way the product reaches it: the REST API at discord.com and the attachment
// links at cdn.discordapp.com through HTTPS_PROXY (the CONNECT proxy serves
// both names with certificates of the test CA and hands the streams to the
// loopback fake), the gateway through the wss URL the fake's Get Gateway Bot
// names, every certificate trusted through SSL_CERT_FILE. The main run:
// identify, READY with the commands registered and the stored reminders
// re-armed, a mentioned message with a text file answered in a new thread, a
// voice message transcribed by the speech-to-text fake, slash commands
// answered with their texts, `velmar set thread.name` and `agent.status`, and
// SIGTERM closing with 1000; no token, key or signed link value in any line.
// A rejected token ends with status 1 and its message. Where the machine
// allows it, each test runs again in a network namespace of its own that has
// only loopback, so a request meant for the fakes that went elsewhere fails.
#include "src/run.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "core/src/cron/remind.hpp"
#include "core/tests/discord/fake_discord.hpp"
#include "src/ctl.hpp"
#include "src/exit_status.hpp"
#include "src/tests/loopback_netns.hpp"
#include "test/support/env.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/tls_proxy.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;
using testing::ran_in_loopback_namespace;
using core::discord::testing::Answer;
using core::discord::testing::eventually;
using core::discord::testing::FakeDiscord;
using core::discord::testing::Recorded;
namespace json = boost::json;
namespace asio = boost::asio;

constexpr const char* kToken = "tok-RUN-DISCORD-SECRET";
constexpr const char* kSttKey = "stt-KEY-RUN-SECRET";
constexpr const char* kThread = "9100";

// The gateway side of the run: what the broker sent, and a way for the test
// to dispatch events on the current connection.
class GatewaySide {
 public:
  std::vector<json::object> ops(std::int64_t op) {
    std::lock_guard lock(mu_);
    std::vector<json::object> out;
    for (const auto& f : frames_) {
      if (f.at("op").as_int64() == op) out.push_back(f);
    }
    return out;
  }
  std::optional<int> close_code() {
    std::lock_guard lock(mu_);
    return close_code_;
  }

  // Sends one dispatch (op 0) with the next sequence number.
  void dispatch(base::async::Runtime& rt, const std::string& type, json::object data) {
    base::http::WsSender tx;
    json::object frame{{"op", 0}, {"t", type}, {"d", std::move(data)}};
    {
      std::lock_guard lock(mu_);
      tx = sender_;
      frame["s"] = ++seq_;
    }
    core::discord::testing::on_workers(rt, [](base::http::WsSender tx, std::string text) -> asio::awaitable<int> {
      co_await tx.send_text(std::move(text));
      co_return 0;
    }(tx, json::serialize(frame)));
  }

  // HELLO, then every frame recorded; a heartbeat is acknowledged and the
  // first IDENTIFY answered with READY.
  FakeDiscord::GatewayScript script(std::function<json::object()> ready) {
    return [this, ready](base::http::WebSocket ws, int) -> asio::awaitable<void> {
      json::object hello{{"op", 10}, {"d", {{"heartbeat_interval", 45000}}}};
      co_await ws.send_text(json::serialize(hello));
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
        bool identify = false;
        {
          std::lock_guard lock(mu_);
          frames_.push_back(o);
          if (op == 2 && !identified_) {
            sender_ = ws.sender();
            identified_ = true;
            identify = true;
          }
        }
        if (op == 1) co_await ws.send_text(R"({"op":11})");
        if (identify) {
          json::object frame{{"op", 0}, {"t", "READY"}, {"s", 0}, {"d", ready()}};
          co_await ws.send_text(json::serialize(frame));
        }
      }
      std::lock_guard lock(mu_);
      close_code_ = ws.close_reason() ? ws.close_reason()->code : -1;
    };
  }

 private:
  std::mutex mu_;
  std::vector<json::object> frames_;
  base::http::WsSender sender_;
  bool identified_ = false;
  std::int64_t seq_ = 0;
  std::optional<int> close_code_;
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

// Runs `run` on a thread of its own; the future holds its failure, if any.
struct Runner {
  std::promise<void> waiting;
  std::promise<std::exception_ptr> done;
  std::future<std::exception_ptr> finished = done.get_future();
  std::thread thread;

  void start(const std::string& config) {
    thread = std::thread([this, config] {
      RunOptions options;
      options.platforms = &PlatformRegistry::instance();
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
  // A test that failed half-way still ends the run before it goes.
  ~Runner() {
    if (!thread.joinable()) return;
    if (finished.valid() && finished.wait_for(0s) != std::future_status::ready) ::kill(::getpid(), SIGTERM);
    thread.join();
  }
};

// What the fake was asked, one line a request, for failure messages.
std::string asked(const FakeDiscord& fake) {
  std::string out;
  for (const auto& r : fake.requests()) out += r.method + " " + r.path + " " + r.body.substr(0, 200) + "\n";
  return out;
}

// The speech-to-text fake (test/peers/stt/fake_stt.mjs) on a loopback port.
class SttFake {
 public:
  explicit SttFake(const test::TempDir& dir) : port_file_((dir / "stt.port").string()) {
    const std::string cmd = "exec node '" + test::peers_dir() + "/stt/fake_stt.mjs' '" + port_file_ + "'";
    child_ = ::popen(cmd.c_str(), "w");
    eventually(
        [&] {
          std::ifstream in(port_file_);
          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          json::error_code ec;
          auto v = json::parse(text, ec);
          if (ec || !v.is_object() || !v.as_object().contains("port")) return false;
          port_ = static_cast<int>(v.at("port").to_number<std::int64_t>());
          return true;
        },
        30s);
  }
  ~SttFake() {
    if (child_) ::pclose(child_);
  }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // The recorded requests, as the fake serves them.
  json::array requests() const {
    base::async::Runtime rt{1};
    auto text = rt.block_on([](std::string url) -> asio::awaitable<std::string> {
      base::http::Client client(co_await asio::this_coro::executor);
      base::http::Request req;
      req.url = std::move(url);
      auto resp = co_await client.fetch(std::move(req));
      co_return resp.body;
    }("http://127.0.0.1:" + std::to_string(port_) + "/__requests"));
    return json::parse(text).as_array();
  }

 private:
  std::string port_file_;
  std::FILE* child_ = nullptr;
  int port_ = 0;
};

// The outside names the product uses, both served by the fake.
std::unique_ptr<test::ConnectProxy> proxy_for(const FakeDiscord& fake) {
  std::vector<test::ConnectProxy::Route> routes;
  for (const char* host : {"discord.com", "cdn.discordapp.com"}) {
    test::ConnectProxy::Route r;
    r.host = host;
    r.target_port = fake.port();
    r.target_tls = true;
    routes.push_back(r);
  }
  return std::make_unique<test::ConnectProxy>(std::move(routes));
}

core::cron::Reminder stored_reminder(std::string id, std::uint64_t channel, std::chrono::seconds from_now) {
  core::cron::Reminder r;
  r.id = std::move(id);
  r.channel_id = channel;
  r.sender_id = 7;
  r.targets = {"<@8>", "<@&55>"};
  r.message = "stand-up";
  r.created_at = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) - 2h;
  r.fire_at = r.created_at + 2h + from_now;
  return r;
}

json::object interaction(std::string id, std::string name, std::string channel, json::array options = {}) {
  return json::object{{"id", id},
                      {"application_id", "777"},
                      {"type", 2},
                      {"token", "itok-SECRET-" + id},
                      {"guild_id", "11"},
                      {"channel_id", channel},
                      {"member", {{"user", {{"id", "7"}, {"username", "alice"}}}, {"permissions", "0"}}},
                      {"data", {{"id", "1"}, {"name", name}, {"type", 1}, {"options", std::move(options)}}}};
}

// The ephemeral text answered to interaction `id`, once Discord got it.
std::optional<std::string> interaction_answer(const FakeDiscord& fake, const std::string& id) {
  auto found = fake.requests("POST", "/interactions/" + id + "/itok-SECRET-" + id + "/callback");
  if (found.empty()) return std::nullopt;
  const auto body = found[0].json().as_object();
  if (body.at("type").as_int64() != 4) return "type " + std::to_string(body.at("type").as_int64());
  const auto& data = body.at("data").as_object();
  if (data.at("flags").as_int64() != 64) return "not ephemeral";
  return std::string(data.at("content").as_string());
}

bool posted_to(const FakeDiscord& fake, const std::string& channel, std::string_view text) {
  for (const auto& r : fake.requests("POST", "/channels/" + channel + "/messages")) {
    if (r.body.find(text) != std::string::npos) return true;
  }
  return false;
}

// An answer: posted, or a placeholder edited into it as the turn streams.
bool answered_in(const FakeDiscord& fake, const std::string& channel, std::string_view text) {
  const std::string edits = "/channels/" + channel + "/messages/";
  for (const auto& r : fake.requests()) {
    if (r.method == "PATCH" && r.path.starts_with(edits) && r.body.find(text) != std::string::npos) return true;
  }
  return posted_to(fake, channel, text);
}

std::vector<std::string> stored_reminder_ids(const test::TempDir& home) {
  std::vector<std::string> ids;
  std::ifstream in(home / ".velmar" / "reminders.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_array()) return {"unreadable"};
  for (const auto& r : v.as_array()) ids.emplace_back(r.at("id").as_string());
  return ids;
}



TEST(RunDiscord, AnswersAMentionInANewThreadAndShutsDownInOrder) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  if (ran_in_loopback_namespace()) return;
  test::TempDir home;
  const std::string sock = (home / "ctl.sock").string();
  test::ScopedEnv home_env("HOME", home.path().string());
  test::ScopedEnv sock_env("VELMAR_SOCK", sock);
  test::ScopedEnv ca_env("SSL_CERT_FILE", test::test_pki().ca_cert);
  test::ScopedEnv no_proxy("NO_PROXY", std::string("127.0.0.1,localhost"));
  test::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  test::ScopedEnv http_proxy("http_proxy", std::nullopt);
  auto logs = std::make_unique<LogLines>();

  base::async::Runtime fake_rt{2};
  // The fake's gateway sessions write to `gw` until the fake has stopped them.
  GatewaySide gw;
  FakeDiscord fake(fake_rt);
  auto proxy = proxy_for(fake);
  test::ScopedEnv https_proxy("HTTPS_PROXY", proxy->url());
  test::ScopedEnv https_proxy_lower("https_proxy", std::nullopt);
  SttFake stt(home);

  // Stored before the start: one due reminder Discord takes, one due that it
  // refuses for good, one for tomorrow.
  std::filesystem::create_directories(home / ".velmar");
  test::write_file(home / ".velmar" / "reminders.json",
                   core::cron::ReminderStore::serialize({stored_reminder("r-due", 300, -1min),
                                                         stored_reminder("r-refused", 301, -1min),
                                                         stored_reminder("r-later", 302, 24h)}));

  fake.on_rest([](const Recorded& r) -> std::optional<Answer> {
    if (r.method == "GET" && r.path == "/channels/100") return Answer{200, R"({"id":"100","type":0,"guild_id":"11"})"};
    if (r.method == "GET" && r.path == "/channels/200") return Answer{200, R"({"id":"200","type":1})"};
    if (r.method == "POST" && r.path == "/channels/100/messages/5001/threads") {
      return Answer{200, R"({"id":"9100","type":11,"parent_id":"100","thread_metadata":{}})"};
    }
    if (r.method == "POST" && r.path == "/channels/301/messages") {
      return Answer{403, R"({"message":"Missing Access","code":50001})"};
    }
    if (r.method == "GET" && r.path.starts_with("/attachments/")) return Answer{200, R"("hi")"};
    return std::nullopt;
  });
  fake.on_gateway(gw.script([&fake] {
    return json::object{{"user", {{"id", "42"}, {"username", "velbot"}, {"bot", true}}},
                        {"session_id", "sess-1"},
                        {"resume_gateway_url", fake.gateway_url()},
                        {"application", {{"id", "777"}}},
                        {"guilds", json::array{json::object{{"id", "11"}}}}};
  }));

  test::write_file(home / "agent.json", R"({"dump": ")" + (home / "agent.dump").string() + R"(", "on": {"session/prompt": [
      {"notify": {"method": "session/update", "params": {"sessionId": "sess_fake1",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "pong from agent"}}}}},
      {"reply": {"stopReason": "end_turn"}}]}})");
  const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
  test::write_file(home / "config.toml",
                   "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" + (home / "agent.json").string() +
                       "\"]\nworking_dir = \"" + home.path().string() + "\"\n[discord]\nbot_token = \"" + kToken +
                       "\"\nallow_all_users = true\nallow_dm = true\n[stt]\nenabled = true\napi_key = \"" + kSttKey +
                       "\"\nbase_url = \"" + stt.base_url() + "\"\necho_transcript = true\n");
  Runner runner;
  runner.start((home / "config.toml").string());
  ASSERT_EQ(runner.waiting.get_future().wait_for(30s), std::future_status::ready);

  // Identify with the intents and the token.
  ASSERT_TRUE(eventually([&] { return !gw.ops(2).empty(); }, 20s));
  const auto identify = gw.ops(2)[0].at("d").as_object();
  EXPECT_EQ(identify.at("intents").as_int64(), 38401);
  EXPECT_EQ(identify.at("token").as_string(), kToken);

  // READY registers the nine global commands, clears the guild's, and re-arms
  // the stored reminders: the due one is posted with its mentions allowed,
  // the refused one dropped, tomorrow's kept.
  ASSERT_TRUE(eventually([&] { return !fake.requests("PUT", "/applications/777/commands").empty(); }, 20s));
  EXPECT_EQ(fake.requests("PUT", "/applications/777/commands")[0].json().as_array().size(), 9u);
  EXPECT_TRUE(eventually([&] { return !fake.requests("PUT", "/applications/777/guilds/11/commands").empty(); }, 20s));
  ASSERT_TRUE(eventually([&] { return posted_to(fake, "300", "stand-up"); }, 20s));
  {
    const auto post = fake.requests("POST", "/channels/300/messages")[0].json().as_object();
    EXPECT_EQ(json::serialize(post.at("allowed_mentions")), R"({"parse":[],"users":["7","8"],"roles":["55"]})");
    EXPECT_EQ(fake.requests("POST", "/channels/300/messages")[0].header("Authorization"), std::string("Bot ") + kToken);
  }
  EXPECT_TRUE(eventually([&] { return stored_reminder_ids(home) == std::vector<std::string>{"r-later"}; }, 20s))
      << test::read_file(home / ".velmar" / "reminders.json");
  EXPECT_EQ(fake.requests("POST", "/channels/301/messages").size(), 1u) << "a permanent refusal is not retried";

  // The mention starts a thread from the message, and the answer lands there;
  // the text file comes from the CDN name through the proxy, without the token.
  gw.dispatch(fake_rt, "MESSAGE_CREATE",
              json::object{{"id", "5001"},
                           {"channel_id", "100"},
                           {"guild_id", "11"},
                           {"type", 0},
                           {"content", "<@42> ping the agent"},
                           {"author", {{"id", "7"}, {"username", "alice"}}},
                           {"attachments", json::array{json::object{
                                               {"id", "61"},
                                               {"filename", "notes.txt"},
                                               {"content_type", "text/plain"},
                                               {"size", 4},
                                               {"url", "https://cdn.discordapp.com/attachments/100/61/notes.txt?ex=SIGNED"}}}},
                           {"mentions", json::array{json::object{{"id", "42"}, {"username", "velbot"}}}}});
  ASSERT_TRUE(eventually([&] { return !fake.requests("POST", "/channels/100/messages/5001/threads").empty(); }, 20s));
  const auto start = fake.requests("POST", "/channels/100/messages/5001/threads")[0];
  EXPECT_EQ(start.json().at("name").as_string(), "ping the agent");
  EXPECT_EQ(start.header("Authorization"), std::string("Bot ") + kToken);
  ASSERT_TRUE(eventually([&] { return answered_in(fake, kThread, "pong from agent"); }, 30s)) << asked(fake);
  const auto file = fake.requests("GET", "/attachments/100/61/notes.txt");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].header("Authorization"), "");
  EXPECT_EQ(file[0].header("Host"), "cdn.discordapp.com");

  // A voice message in a direct message: fetched, transcribed, echoed, and
  // the transcript reaches the agent before anything else of the message.
  gw.dispatch(fake_rt, "MESSAGE_CREATE",
              json::object{{"id", "5002"},
                           {"channel_id", "200"},
                           {"type", 0},
                           {"flags", 8192},
                           {"content", ""},
                           {"author", {{"id", "7"}, {"username", "alice"}}},
                           {"attachments", json::array{json::object{
                                               {"id", "62"},
                                               {"filename", "voice-message.ogg"},
                                               {"content_type", "audio/ogg"},
                                               {"size", 4},
                                               {"duration_secs", 1.5},
                                               {"url", "https://cdn.discordapp.com/attachments/200/62/voice-message.ogg?ex=SIGNED2"}}}},
                           {"mentions", json::array{}}});
  ASSERT_TRUE(eventually([&] { return answered_in(fake, "200", "pong from agent"); }, 30s)) << asked(fake);
  EXPECT_TRUE(posted_to(fake, "200", "hello world")) << "the transcript is echoed";
  EXPECT_EQ(fake.requests("GET", "/attachments/200/62/voice-message.ogg").size(), 1u);
  {
    const auto dump = test::read_file(home / "agent.dump");
    EXPECT_NE(dump.find(R"([Voice message transcript]: hello world)"), std::string::npos);
    const auto reqs = stt.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].at("headers").at("authorization").as_string(), std::string("Bearer ") + kSttKey);
    EXPECT_EQ(reqs[0].at("path").as_string(), "/v1/audio/transcriptions");
  }

  // Slash commands, each answered at once with its ephemeral text.
  json::array remind{json::object{{"name", "targets"}, {"type", 3}, {"value", "<@8> word"}},
                     json::object{{"name", "message"}, {"type", 3}, {"value", "retro"}},
                     json::object{{"name", "delay"}, {"type", 3}, {"value", "90"}}};
  gw.dispatch(fake_rt, "INTERACTION_CREATE", interaction("8001", "cancel", "100"));
  gw.dispatch(fake_rt, "INTERACTION_CREATE", interaction("8002", "remind", "100", remind));
  gw.dispatch(fake_rt, "INTERACTION_CREATE", interaction("8003", "cancel-all", "100"));
  gw.dispatch(fake_rt, "INTERACTION_CREATE", interaction("8004", "usage", "100"));
  ASSERT_TRUE(eventually([&] {
    for (const char* id : {"8001", "8002", "8003", "8004"}) {
      if (!interaction_answer(fake, id)) return false;
    }
    return true;
  }, 20s));
  EXPECT_EQ(interaction_answer(fake, "8001"), "⚠️ no session for thread discord:100");
  EXPECT_EQ(interaction_answer(fake, "8002"), "⏰ Reminder set! Will fire in **1h 30m** and mention <@8>");
  EXPECT_EQ(interaction_answer(fake, "8003"), "⚠️ Nothing to cancel — no active session and no buffered messages.");
  EXPECT_EQ(interaction_answer(fake, "8004"), "⚠️ No active session. Start a conversation first by @mentioning the bot.");
  EXPECT_EQ(stored_reminder_ids(home).size(), 2u) << "the new reminder is stored beside tomorrow's";
  gw.dispatch(fake_rt, "INTERACTION_CREATE", interaction("8005", "reset", kThread));
  ASSERT_TRUE(eventually([&] { return interaction_answer(fake, "8005").has_value(); }, 20s));
  EXPECT_EQ(interaction_answer(fake, "8005"), "🔄 Session reset. Start a new conversation!");

  // The thread takes the first 100 characters of a longer name, and the
  // answer echoes what was applied.
  {
    base::async::Runtime local{1};
    ctl::Request req{ctl::Action::Set, "thread.name", std::string(60, 'a') + std::string(60, 'b'), kThread};
    auto resp = local.block_on(ctl::send_request_to(sock, std::move(req)));
    const std::string applied = std::string(60, 'a') + std::string(40, 'b');
    EXPECT_TRUE(resp.ok) << resp.message;
    EXPECT_EQ(resp.message, "thread renamed to: " + applied);
    const auto patch = fake.requests("PATCH", std::string("/channels/") + kThread);
    ASSERT_EQ(patch.size(), 1u);
    EXPECT_EQ(patch[0].json().at("name").as_string(), applied);
  }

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
  ASSERT_TRUE(eventually([&] { return gw.close_code().has_value(); }));
  EXPECT_EQ(*gw.close_code(), 1000);

  // Everything outside went through the proxy, to the two names only.
  EXPECT_TRUE(proxy->refused().empty());
  const auto connects = proxy->connects();
  EXPECT_NE(std::find(connects.begin(), connects.end(), "discord.com:443"), connects.end());
  EXPECT_NE(std::find(connects.begin(), connects.end(), "cdn.discordapp.com:443"), connects.end());

  // The lines are read once the capture is off: the sink appends under its own lock.
  auto lines = logs->stop();
  EXPECT_FALSE(lines.empty());
  std::size_t rearmed = 0;
  for (const auto& l : lines) {
    for (const char* secret : {kToken, kSttKey, "ex=SIGNED", "itok-SECRET"}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
    if (l.find("re-scheduled pending reminders") != std::string::npos) {
      ++rearmed;
      EXPECT_NE(l.find("count=3"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(rearmed, 1u);
  // Nor in any chat text.
  for (const auto& r : fake.requests()) {
    for (const char* secret : {kToken, kSttKey, "itok-SECRET"}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << r.method << " " << r.path << ": " << r.body;
    }
  }
}

TEST(RunDiscord, RejectedTokenEndsWithStatusOneAndItsMessage) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  if (ran_in_loopback_namespace()) return;
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  test::ScopedEnv sock_env("VELMAR_SOCK", (home / "ctl.sock").string());
  test::ScopedEnv ca_env("SSL_CERT_FILE", test::test_pki().ca_cert);
  test::ScopedEnv no_proxy("NO_PROXY", std::string("127.0.0.1,localhost"));
  base::async::Runtime fake_rt{2};
  FakeDiscord fake(fake_rt);
  auto proxy = proxy_for(fake);
  test::ScopedEnv https_proxy("HTTPS_PROXY", proxy->url());
  test::ScopedEnv https_proxy_lower("https_proxy", std::nullopt);
  fake.on_rest([](const Recorded& r) -> std::optional<Answer> {
    if (r.path == "/gateway/bot") return Answer{401, R"({"message":"401: Unauthorized","code":0})"};
    return std::nullopt;
  });
  // The agent is never started: nothing reaches it before the token is refused.
  test::write_file(home / "config.toml", std::string("[agent]\ncommand = \"true\"\n[discord]\nbot_token = \"") + kToken +
                                             "\"\nallow_all_users = true\n");
  LogLines logs;
  std::exception_ptr failure;
  {
    Runner runner;
    runner.start((home / "config.toml").string());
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
  EXPECT_EQ(fake.requests("GET", "/gateway/bot").size(), 1u);
  EXPECT_EQ(proxy->connects(), std::vector<std::string>{"discord.com:443"});
}

}  // namespace
}  // namespace velmar::app
