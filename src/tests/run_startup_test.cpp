// `velmar run` start-up and shutdown with the operator's preparations in
// place: life-cycle hooks that must not take the process down, and secrets
// that must not reach any line of a whole run at trace level.
#include "src/run.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/log/redact.hpp"
#include "base/time/clock.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::chat::ChannelRef;
using core::chat::MessageRef;

// Under CI a missing peer is a failure, never a skip.
#define REQUIRE_NODE_PEERS()                                                           \
  do {                                                                                 \
    if (!test::node_peers_available()) {                                               \
      const char* ci = std::getenv("CI");                                              \
      if (ci && std::string_view(ci) == "true") FAIL() << "node peers not installed";  \
      GTEST_SKIP() << "node peers not installed";                                      \
    }                                                                                  \
  } while (0)

// A chat platform that records what it is asked to send.
class StartupRecorder final : public core::chat::ChatAdapter {
 public:
  std::string platform() const override { return "discord"; }
  std::size_t message_limit() const override { return 2000; }
  asio::awaitable<MessageRef> send_message(const ChannelRef& c, std::string_view text) override {
    co_return MessageRef{c, record(std::string(text))};
  }
  asio::awaitable<ChannelRef> create_thread(const ChannelRef& c, const MessageRef&, std::string_view) override {
    co_return c;
  }
  asio::awaitable<void> add_reaction(const MessageRef&, std::string_view) override { co_return; }
  asio::awaitable<void> remove_reaction(const MessageRef&, std::string_view) override { co_return; }
  asio::awaitable<void> edit_message(const MessageRef&, std::string_view text) override {
    record(std::string(text));
    co_return;
  }
  bool use_streaming(bool) const override { return false; }

  bool saw(std::string_view needle) {
    std::lock_guard lock(mu_);
    for (const auto& s : sent_)
      if (s.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  std::string record(std::string text) {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(text));
    return std::to_string(sent_.size());
  }
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// The client runs until the shard watcher's stop watch turns true.
asio::awaitable<void> until_shutdown(PlatformTaskInputs in) {
  while (!in.shutdown.get()) {
    const bool open = co_await in.shutdown.changed();
    if (!open) break;
  }
}

// Whether the last platform task started was handed a file store.
std::atomic<bool> task_had_filestore{false};

asio::awaitable<void> until_shutdown_noting_filestore(PlatformTaskInputs in) {
  task_had_filestore = in.filestore != nullptr;
  co_await until_shutdown(std::move(in));
}

PlatformRegistry registry_with(std::shared_ptr<StartupRecorder> discord) {
  PlatformRegistry platforms;
  platforms.add("discord",
                PlatformParts{[discord](const core::config::Config&) { return discord; }, until_shutdown_noting_filestore});
  return platforms;
}

const char* const kAnswer = R"({"on": {"session/prompt": [
    {"notify": {"method": "session/update", "params": {"sessionId": "sess_fake1",
      "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "pong from agent"}}}}},
    {"reply": {"stopReason": "end_turn"}}]}})";

std::string agent_section(const test::TempDir& home, const std::string& extra_args) {
  const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
  return "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" + (home / "agent.json").string() + "\"" +
         extra_args + "]\nworking_dir = \"" + home.path().string() + "\"\n";
}

// Runs the broker until a cron turn has answered, then stops it with SIGTERM.
// The error `run` ended with, if any.
std::optional<std::string> run_one_turn(const test::TempDir& home, const std::shared_ptr<StartupRecorder>& discord) {
  const PlatformRegistry platforms = registry_with(discord);
  base::time::ManualClock cron_clock(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  std::promise<void> ready;
  RunOptions options;
  options.platforms = &platforms;
  options.cron_clock = &cron_clock;
  options.on_waiting = [&ready] { ready.set_value(); };
  base::async::Runtime rt{2};
  std::promise<std::optional<std::string>> done;
  std::thread runner([&] {
    try {
      rt.block_on(run((home / "config.toml").string(), options));
      done.set_value(std::nullopt);
    } catch (...) {
      done.set_value(base::error_from(std::current_exception()).detailed());
    }
  });
  auto finished = done.get_future();
  if (ready.get_future().wait_for(30s) == std::future_status::ready) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!discord->saw("pong from agent") && std::chrono::steady_clock::now() < until) {
      cron_clock.advance(60s);
      std::this_thread::sleep_for(20ms);
    }
  }
  ::kill(::getpid(), SIGTERM);
  const bool ended = finished.wait_for(60s) == std::future_status::ready;
  if (!ended) std::abort();  // a shutdown that hangs must not pass
  runner.join();
  return finished.get();
}

// Both hooks run with the overload start-up uses; the process must end its
// start-up and its shutdown normally (a hook used to abort it, status 134).
TEST(RunStartup, PreBootAndPreShutdownHooksRunAndTheProcessExitsCleanly) {
  REQUIRE_NODE_PEERS();
  test::TempDir home;
  test::write_file(home / "agent.json", kAnswer);
  test::write_file(home / "config.toml",
                   agent_section(home, "") +
                       "[discord]\nbot_token = \"t\"\n"
                       "[[cron.jobs]]\nschedule = \"* * * * *\"\nchannel = \"c1\"\nmessage = \"ping\"\n"
                       "[hooks.pre_boot]\ninline = \"#!/bin/sh\\necho boot > \\\"$HOME/pre_boot.ran\\\"\"\n"
                       "[hooks.pre_shutdown]\ninline = \"#!/bin/sh\\necho down > \\\"$HOME/pre_shutdown.ran\\\"\"\n");
  const auto broker = [&] {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("VELMAR_SOCK", (home / "ctl.sock").c_str(), 1);
    auto discord = std::make_shared<StartupRecorder>();
    const auto error = run_one_turn(home, discord);
    if (error) {
      std::fprintf(stderr, "run failed: %s\n", error->c_str());
      std::_Exit(2);
    }
    if (!discord->saw("pong from agent")) std::_Exit(3);
    if (test::read_file(home / "pre_boot.ran") != "boot\n") std::_Exit(4);
    if (test::read_file(home / "pre_shutdown.ran") != "down\n") std::_Exit(5);
    std::exit(0);
  };
  // The broker runs in a child process of its own, so that an abort is seen
  // as its exit status.
  EXPECT_EXIT(broker(), ::testing::ExitedWithCode(0), "");
}

std::size_t index_of(const std::vector<std::string>& lines, std::string_view needle) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return i;
  return lines.size();
}

// [filestore] is built at start-up (its caps announced) and handed to the
// platform tasks; speech-to-text over plain http to a remote host is warned
// about right after it is announced. Neither stops the broker.
TEST(RunStartup, FilestoreAndPlainHttpSpeechToTextAreAnnouncedAndTheBrokerGoesOn) {
  REQUIRE_NODE_PEERS();
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("VELMAR_SOCK", (home / "ctl.sock").c_str(), 1);
  test::write_file(home / "agent.json", kAnswer);
  // The endpoint is never contacted: the store only builds its client.
  test::write_file(home / "config.toml",
                   agent_section(home, "") +
                       "[discord]\nbot_token = \"t\"\n"
                       "[stt]\nenabled = true\napi_key = \"k\"\nbase_url = \"http://stt.example.com/v1\"\n"
                       "[filestore]\nbucket = \"bkt\"\nregion = \"eu-west-1\"\nendpoint = \"http://127.0.0.1:1\"\n"
                       "prefix = \"att/\"\npresigned_ttl = 700000\nmax_file_size_mb = 600\n"
                       "access_key_id = \"AKIDEXAMPLE\"\nsecret_access_key = \"sk\"\n"
                       "[[cron.jobs]]\nschedule = \"* * * * *\"\nchannel = \"c1\"\nmessage = \"ping\"\n");
  std::vector<std::string> lines;
  base::log::set_capture(&lines);
  task_had_filestore = false;
  auto discord = std::make_shared<StartupRecorder>();
  const auto error = run_one_turn(home, discord);
  base::log::set_capture(nullptr);
  base::log::clear_registered_secrets();
  ASSERT_EQ(error, std::nullopt) << *error;
  EXPECT_TRUE(discord->saw("pong from agent")) << "the broker did not go on to answer";
  EXPECT_TRUE(task_had_filestore.load()) << "the platform task got no file store";

  const auto stt = index_of(lines, "STT enabled");
  ASSERT_LT(stt + 1, lines.size());
  EXPECT_NE(lines[stt + 1].find(" WARN "), std::string::npos) << lines[stt + 1];
  EXPECT_NE(lines[stt + 1].find("velmar_core::stt"), std::string::npos) << lines[stt + 1];
  EXPECT_NE(lines[stt + 1].find("stt.base_url is plain http:// to a host that is not loopback: the API key and audio "
                                "travel unencrypted"),
            std::string::npos)
      << lines[stt + 1];

  const auto enabled = index_of(lines, "filestore enabled");
  ASSERT_LT(enabled, lines.size()) << "no \"filestore enabled\" line";
  for (const char* field : {"bucket=bkt", "region=eu-west-1", "prefix=att/", "presigned_ttl=700000"})
    EXPECT_NE(lines[enabled].find(field), std::string::npos) << field << ": " << lines[enabled];
  const auto ttl_cap = index_of(lines, "presigned_ttl exceeds 7-day maximum, capping");
  const auto size_cap = index_of(lines, "max_file_size_mb exceeds 500 MB maximum, capping");
  ASSERT_LT(ttl_cap, lines.size());
  ASSERT_LT(size_cap, lines.size());
  EXPECT_GT(ttl_cap, enabled);
  EXPECT_GT(size_cap, enabled);
  EXPECT_NE(lines[ttl_cap].find("capped=604800"), std::string::npos) << lines[ttl_cap];
  EXPECT_NE(lines[size_cap].find("capped=500"), std::string::npos) << lines[size_cap];
  EXPECT_GT(index_of(lines, "multibot cache"), stt) << "the store is built after the multibot cache is loaded";
  EXPECT_LT(index_of(lines, "multibot cache"), enabled);
  EXPECT_EQ(index_of(lines, "not available"), lines.size());
}

// Every resolved secret and configured credential, wherever the
// configuration puts it, is absent from every line of a whole run at trace
// level, and the lines that carried one say "[redacted]" in its place. So
// are secrets written as literals where the broker cannot know them for
// secrets: the values of the agent's secret-named options and the path of
// the speech-to-text URL.
TEST(RunStartup, NoSecretReachesAnyLineOfAWholeRunAtTraceLevel) {
  REQUIRE_NODE_PEERS();
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("VELMAR_SOCK", (home / "ctl.sock").c_str(), 1);
  test::write_file(home / "agent.json", kAnswer);
  const std::map<std::string, std::string> planted = {
      {"ARG", "plantedArgValue7Q2"},      {"ENV", "plantedEnvValue9X4"},   {"STTKEY", "plantedSttKey3M8"},
      {"STTPATH", "plantedSttPath5K1"},   {"STTQ", "plantedSttQuery6B2"},  {"HOOKPATH", "plantedHookPath2Z7"},
      {"HOOKQ", "plantedHookQuery8W3"},
  };
  const std::string bot_token = "plantedBotToken4R6";  // a credential written in clear
  const std::vector<std::string> literals{"plantedLiteralKey1", "plantedLiteralAuth2", "plantedLiteralPath3"};
  std::string program = "#!/bin/sh\ncase \"$1\" in\n";
  for (const auto& [name, value] : planted) program += "  " + name + ") printf '%s' '" + value + "' ;;\n";
  program += "esac\n";
  test::write_file(home / "secret.sh", program);
  ::chmod((home / "secret.sh").c_str(), 0700);
  std::string refs;
  for (const auto& [name, value] : planted)
    refs += (refs.empty() ? "" : ", ") + name + " = \"exec://" + (home / "secret.sh").string() + " " + name + "\"";
  test::write_file(home / "config.toml",
                   agent_section(home, ", \"--token=${secrets.ARG}\", \"--api-key\", \"plantedLiteralKey1\", "
                                       "\"--Auth=plantedLiteralAuth2\"") +
                       "[agent.env]\nAPI_TOKEN = \"${secrets.ENV}\"\n"
                       "[discord]\nbot_token = \"" + bot_token + "\"\n"
                       "[stt]\nenabled = true\napi_key = \"${secrets.STTKEY}\"\n"
                       "base_url = \"https://stt.example/v1/${secrets.STTPATH}/plantedLiteralPath3/audio?key=${secrets.STTQ}\"\n"
                       "[hooks.pre_shutdown]\nurl = \"http://127.0.0.1:1/${secrets.HOOKPATH}/run.sh?sig=${secrets.HOOKQ}\"\n"
                       "sha256 = \"" + std::string(64, '0') + "\"\non_failure = \"warn\"\n"
                       "[[cron.jobs]]\nschedule = \"* * * * *\"\nchannel = \"c1\"\nmessage = \"ping\"\n"
                       "[secrets]\nrefs = { " + refs + " }\n");

  std::vector<std::string> lines;
  base::log::init(base::log::Options{.colour = false, .filter = std::string("trace")});
  base::log::set_capture(&lines);
  auto discord = std::make_shared<StartupRecorder>();
  const auto error = run_one_turn(home, discord);
  base::log::set_capture(nullptr);
  base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar=info")});
  base::log::clear_registered_secrets();
  EXPECT_EQ(error, std::nullopt) << *error;
  EXPECT_TRUE(discord->saw("pong from agent"));

  bool spawned = false, stt = false, hook = false;
  for (const auto& line : lines) {
    for (const auto& [name, value] : planted) EXPECT_EQ(line.find(value), std::string::npos) << name << ": " << line;
    EXPECT_EQ(line.find(bot_token), std::string::npos) << line;
    for (const auto& literal : literals) EXPECT_EQ(line.find(literal), std::string::npos) << line;
    if (line.find("spawning agent") != std::string::npos) {
      spawned = true;
      EXPECT_NE(line.find(R"("--token=[redacted]", "--api-key", "[redacted]", "--Auth=[redacted]")"), std::string::npos)
          << line;
    }
    if (line.find("STT enabled") != std::string::npos) {
      stt = true;
      EXPECT_NE(line.find("base_url=https://stt.example"), std::string::npos) << line;
      EXPECT_EQ(line.find("/v1"), std::string::npos) << "the URL's path logged: " << line;
    }
    if (line.find("pre_shutdown") != std::string::npos) hook = true;
  }
  EXPECT_TRUE(spawned && stt && hook) << "the lines that would carry a secret were not seen";
  EXPECT_GT(lines.size(), 20u);
}

}  // namespace
}  // namespace velmar::app
