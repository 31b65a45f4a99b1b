// The setup wizard as a person uses it: on a pseudo-terminal, answering the
// prompts it shows, against a loopback TLS fake of Discord. The file it
// writes must load with the real configuration loader.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/src/config/loader.hpp"
#include "core/src/setup/wizard.hpp"
#include "core/tests/setup/discord_fake.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/timing.hpp"

namespace velmar::core::setup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "PLANTED.Tok-en_9/=";

// One pseudo-terminal: the wizard gets the terminal side, the test types on
// the other and reads the screen (a reader thread keeps it drained, so the
// wizard never blocks on a full terminal).
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("no pty slave");
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        for (ssize_t i = 0; i < n; ++i)
          if (buf[i] != '\r') screen_.push_back(buf[i]);
        cv_.notify_all();
      }
    });
  }
  ~Pty() {
    close_terminal();
    ::close(master_);  // ends the reader (it sees EIO or EOF)
    reader_.join();
  }
  int terminal() const { return slave_; }
  void close_terminal() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }

  // Waits until `text` appears after what earlier calls consumed.
  bool expect(std::string_view text, std::chrono::milliseconds limit = std::chrono::milliseconds(10000) * velmar::test::kSlowdown) {
    std::unique_lock lock(mu_);
    const bool found = cv_.wait_for(lock, limit, [&] { return screen_.find(text, cursor_) != std::string::npos; });
    if (found) cursor_ = screen_.find(text, cursor_) + text.size();
    else ADD_FAILURE() << "not on screen: " << text << "\n--- screen after cursor ---\n" << screen_.substr(cursor_);
    return found;
  }
  void type(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::string screen() {
    std::lock_guard lock(mu_);
    return screen_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string screen_;
  std::size_t cursor_ = 0;
};

class WizardRun : public ::testing::Test {
 protected:
  void start(std::optional<std::string> output) {
    options_.terminal = Terminal{pty_.terminal(), pty_.terminal()};
    options_.discord.api_base = discord_.base();
    options_.discord.ca_file = velmar::test::test_pki().ca_cert;
    options_.discord.timeout = std::chrono::milliseconds(5000);
    done_ = std::async(std::launch::async, [this, output] {
      try {
        run_setup(output, options_);
      } catch (const base::Error& e) {
        return e.message();
      }
      return std::string();
    });
  }
  // The wizard's result: "" for success, else its error message.
  std::string finish() {
    if (done_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the wizard did not finish\n" << pty_.screen();
      std::abort();
    }
    return done_.get();
  }
  void answer(std::string_view prompt, std::string_view keys) {
    pty_.expect(prompt);
    pty_.type(keys);
  }
  void discord_with_servers() {
    discord_.set("/users/@me", {200, R"({"id":"42","username":"velmar-bot"})"});
    discord_.set("/users/@me/guilds", {200, R"([{"id":"100","name":"Home"},{"id":"200","name":"Work"}])"});
    discord_.set("/guilds/200/channels",
                 {200, R"([{"id":"201","name":"general","type":0},{"id":"202","name":"voice","type":2},
                           {"id":"203","name":"dev","type":0},{"id":"204","name":"ops","type":0}])"});
  }

  velmar::test::TempDir dir_;
  testing::DiscordFake discord_;
  Pty pty_;
  SetupOptions options_;
  std::future<std::string> done_;
};

TEST_F(WizardRun, FullFlowWritesAFileTheLoaderAccepts) {
  discord_with_servers();
  const auto out = dir_ / "velmar.toml";
  velmar::test::write_file(out, "old");
  ::chmod(out.c_str(), 0644);
  start(out.string());

  answer("Bot Token (or press Enter to skip): ", std::string(kToken) + "\n");
  pty_.expect("Verifying token with Discord API... ");
  pty_.expect("OK Logged in as velmar-bot");
  pty_.expect("OK Found 2 server(s)");
  pty_.expect("  1. Home\n  2. Work\n");
  answer("Select [1-2]: ", "2\n");
  pty_.expect("Fetching channels in 'Work'... ");
  pty_.expect("OK Found 3 channel(s)");
  pty_.expect("  [1] #general\n  [2] #dev\n  [3] #ops\n");
  answer("or press Enter for all: ", "2, 2,9,x\n");
  pty_.expect("Selected 2 channel(s)");
  pty_.expect("    * #dev\n    * #dev\n");

  // A numbered choice asks again for 0, -1 and an empty line; "+2" is kiro.
  answer("Select [1-4]: ", "0\n");
  answer("Select [1-4]: ", "-1\n");
  answer("Select [1-4]: ", "\n");
  answer("Select [1-4]: ", "+2\n");
  answer("Select [1-2]: ", "2\n");
  answer("Working directory [/home/agent]: ", "\n");
  pty_.expect("Agent: kiro | Working dir: /home/agent");
  answer("Max sessions [100000]: ", "abc\n");
  answer("Session TTL (hours) [4]: ", "+5\n");
  pty_.expect("Max sessions: 100000 | TTL: 5h");
  pty_.expect("--- Preview ---");
  pty_.expect("bot_token = \"***\"");
  answer("File exists. Overwrite? [y/N]: ", "maybe\n");
  pty_.expect("Please enter 'y' or 'n'");
  answer("File exists. Overwrite? [y/N]: ", " YES \n");
  pty_.expect("OK config.toml saved to " + out.string());
  pty_.expect("helm install velmar velmar/velmar \\\n         --set agents.kiro.discord.botToken=\"$BOT_TOKEN\"");
  pty_.expect("kubectl exec -it deployment/velmar-kiro -- kiro-cli login --use-device-flow");
  EXPECT_EQ(finish(), "");

  // The token was typed with echo off and shown only masked.
  EXPECT_THAT(pty_.screen(), Not(HasSubstr("PLANTED")));
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto cfg = config::parse_config_str(velmar::test::read_file(out), out.string());
  ASSERT_TRUE(cfg.discord.has_value());
  EXPECT_EQ(cfg.discord->bot_token.expose(), kToken);
  EXPECT_EQ(cfg.discord->allowed_channels, (std::vector<std::string>{"203", "203"}));
  EXPECT_EQ(cfg.agent.command, "kiro-cli");
  EXPECT_EQ(cfg.agent.args, (std::vector<std::string>{"acp", "--trust-all-tools"}));
  EXPECT_EQ(cfg.agent.working_dir, "/home/agent");
  EXPECT_EQ(cfg.pool.max_sessions, 100000u);
  EXPECT_EQ(cfg.pool.session_ttl_hours, 5u);
  EXPECT_EQ(cfg.reactions.emojis.coding, "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB");
}

TEST_F(WizardRun, EnterAtTheTokenPromptSkipsEverything) {
  const auto out = dir_ / "skip.toml";
  start(out.string());
  pty_.expect("Velmar Interactive Setup Wizard");
  pty_.expect("\u2551\x1b[0m 4. Enable Privileged Gateway Intents:");
  answer("Bot Token (or press Enter to skip): ", "\n");
  pty_.expect("Skipped. Set bot_token manually in config.toml");
  pty_.expect("Setup complete! Edit config.toml to add your bot token.");
  EXPECT_EQ(finish(), "");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(WizardRun, RefusedTokenAndRejectedToken) {
  start(std::nullopt);
  answer("Bot Token (or press Enter to skip): ", " spaced\n");
  EXPECT_EQ(finish(),
            "Token must only contain ASCII letters, numbers, dash, period, underscore, slash, or equals");
}

TEST_F(WizardRun, UnauthorizedTokenEndsTheWizard) {
  discord_.set("/users/@me", {401, R"({"message":"401: Unauthorized"})"});
  start(std::nullopt);
  answer("Bot Token (or press Enter to skip): ", std::string(kToken) + "\n");
  EXPECT_EQ(finish(), "Token verification failed: HTTP 401 Unauthorized");
  EXPECT_THAT(pty_.screen(), Not(HasSubstr("PLANTED")));
}

TEST_F(WizardRun, FailedServerFetchFallsBackOnce) {
  discord_.set("/users/@me", {200, R"({"id":"42","username":"bot"})"});
  discord_.set("/users/@me/guilds", {500, "{}"});
  start((dir_ / "x.toml").string());
  answer("Bot Token (or press Enter to skip): ", std::string(kToken) + "\n");
  pty_.expect("Channel fetch failed: Failed to fetch guilds: HTTP 500 Internal Server Error. Enter manually.");
  answer("Channel ID(s), comma-separated: ", "12a\n");
  EXPECT_EQ(finish(), "Channel ID must be numeric only");
}

TEST_F(WizardRun, NoServersGivesManualEntryThenTheFallback) {
  discord_.set("/users/@me", {200, R"({"id":"42","username":"bot"})"});
  discord_.set("/users/@me/guilds", {200, "[]"});
  const auto out = dir_ / "local.toml";
  start(out.string());
  answer("Bot Token (or press Enter to skip): ", std::string(kToken) + "\n");
  pty_.expect("No servers found. Enter channel IDs manually.");
  answer("Channel ID(s), comma-separated: ", "12a\n");
  pty_.expect("Channel fetch failed: Channel ID must be numeric only. Enter manually.");
  answer("Channel ID(s), comma-separated: ", " 123 ,, 007 \n");
  answer("Select [1-4]: ", "1\n");
  answer("Select [1-2]: ", "1\n");
  answer("Working directory [.]: ", "\n");
  answer("Max sessions [100000]: ", "0\n");
  answer("Session TTL (hours) [4]: ", "99999999999999999999\n");
  pty_.expect("Max sessions: 0 | TTL: 4h");
  pty_.expect("npm install -g @anthropic-ai/claude-code @agentclientprotocol/claude-agent-acp");
  pty_.expect("  3. Run the bot:\x1b[0m\n       velmar run --config " + out.string() + "\n");
  EXPECT_EQ(finish(), "");
  const auto cfg = config::parse_config_str(velmar::test::read_file(out), out.string());
  EXPECT_EQ(cfg.discord->allowed_channels, (std::vector<std::string>{"123", "007"}));
  EXPECT_EQ(cfg.agent.command, "claude-agent-acp");
  EXPECT_EQ(cfg.agent.working_dir, ".");
  EXPECT_EQ(cfg.pool.max_sessions, 0u);
}

TEST_F(WizardRun, CancelledOverwriteKeepsTheFileAndStillShowsNextSteps) {
  discord_.set("/users/@me", {200, R"({"id":"42","username":"bot"})"});
  discord_.set("/users/@me/guilds", {200, "[]"});
  const auto out = dir_ / "keep.toml";
  velmar::test::write_file(out, "mine");
  start(out.string());
  answer("Bot Token (or press Enter to skip): ", std::string(kToken) + "\n");
  answer("Channel ID(s), comma-separated: ", "\n");
  pty_.expect("No channels selected.");
  answer("Select [1-4]: ", "4\n");
  answer("Select [1-2]: ", "1\n");
  answer("Working directory [.]: ", "/srv/work\n");
  answer("Max sessions [100000]: ", "\n");
  answer("Session TTL (hours) [4]: ", "\n");
  answer("File exists. Overwrite? [y/N]: ", "\n");
  pty_.expect("  Saving cancelled.\n");
  pty_.expect("Authenticate via Google OAuth, or set GEMINI_API_KEY in config.toml");
  pty_.expect("velmar run --config " + out.string());
  EXPECT_EQ(finish(), "");
  EXPECT_EQ(velmar::test::read_file(out), "mine");
}

TEST_F(WizardRun, EndOfInputAtANumberedChoiceEndsTheWizard) {
  discord_.set("/users/@me", {200, R"({"id":"42","username":"bot"})"});
  discord_.set("/users/@me/guilds", {200, "[]"});
  start((dir_ / "eof.toml").string());
  answer("Bot Token (or press Enter to skip): ", std::string(kToken) + "\n");
  answer("Channel ID(s), comma-separated: ", "1\n");
  answer("Select [1-4]: ", "\x04");  // end of input on the terminal
  EXPECT_EQ(finish(), "setup aborted: end of input");
  EXPECT_FALSE(fs::exists(dir_ / "eof.toml"));
}

TEST(WizardNoTerminal, PipesGetTheNonInteractiveBox) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::close(in[1]);
  SetupOptions options;
  options.terminal = Terminal{in[0], out[1]};
  run_setup(std::nullopt, options);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(in[0]);
  ::close(out[0]);
  EXPECT_THAT(text, HasSubstr("Non-Interactive Mode"));
  EXPECT_THAT(text, HasSubstr("\u2551\x1b[0m   velmar run --config config.toml" + std::string(27, ' ') + " \x1b[36m\u2551\n"));
  EXPECT_THAT(text, HasSubstr("  args = [\"acp\", \"--trust-all-tools\"]"));
  EXPECT_THAT(text, Not(HasSubstr("Bot Token")));
  // 25 rows, each padded to the minimum inner width of 60.
  EXPECT_THAT(text, HasSubstr("\x1b[36m\u2554" + [] {
                std::string bar;
                for (int i = 0; i < 62; ++i) bar += "\u2550";
                return bar;
              }() + "\u2557\x1b[0m\n"));
}

TEST(DisplayWidth, WideAndZeroWidthCharacters) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("\xe4\xbd\xa0\xe5\xa5\xbd"), 4u);        // two CJK characters
  EXPECT_EQ(display_width("e\xcc\x81"), 1u);                      // e + combining acute
  EXPECT_EQ(display_width("\xF0\x9F\x94\xA5"), 2u);               // fire emoji
}

}  // namespace
}  // namespace velmar::core::setup
