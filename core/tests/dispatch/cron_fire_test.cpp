// Cron firing end to end: the recording adapter, the real router and pool,
// the fake agent; the goal check against real /bin/sh commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "base/async/mutex.hpp"
#include "base/log/log.hpp"
#include "core/src/dispatch/cron_fire.hpp"
#include "core/tests/chat/recording_adapter.hpp"
#include "core/tests/dispatch/agent_fixture.hpp"

namespace velmar::core::dispatch {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using chat::testing::Call;
using chat::testing::RecordingAdapter;
using testing::AgentFixture;
using testing::answer;

// Collects log lines at debug level while it lives. The logger keeps a plain pointer to lines_, so
// the destructor has to detach it before the vector goes. Counts add up over the whole test.
class CronLogs {
 public:
  CronLogs() {
    base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar=debug")});
    base::log::set_capture(&lines_);
  }
  ~CronLogs() {
    base::log::set_capture(nullptr);
    base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar=info")});
  }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::vector<std::string> lines_;
};

// Has no thread, id or goal command, so on a platform with threads a firing opens a new one. Tests
// set those fields to take the other paths.
config::CronJobConfig job(std::string platform = "discord") {
  config::CronJobConfig j;
  j.schedule = "* * * * *";
  j.channel = "c1";
  j.message = "check the build";
  j.platform = std::move(platform);
  return j;
}

// A file that cannot be opened reads as an empty string, so the searches in it then fail instead
// of throwing.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CronFireRules, ThreadsSenderThreadAndTimestamps) {
  auto j = job();
  EXPECT_TRUE(should_create_cron_thread(j));
  for (const char* p : {"lineworks", "googlechat"}) EXPECT_FALSE(should_create_cron_thread(job(p))) << p;
  EXPECT_TRUE(should_create_cron_thread(job("GoogleChat"))) << "exact names only";
  // A job that already has a thread is fired into it, whatever its platform.
  j.thread_id = "t9";
  EXPECT_FALSE(should_create_cron_thread(j));

  // An explicit thread id wins. Without one, a channel whose fourth field is set is itself the
  // thread, so its own id "c" is given. With neither, there is no thread id.
  EXPECT_EQ(cron_sender_thread_id(chat::ChannelRef{"d", "c", "t", std::nullopt, std::nullopt}), "t");
  EXPECT_EQ(cron_sender_thread_id(chat::ChannelRef{"d", "c", std::nullopt, "p", std::nullopt}), "c");
  EXPECT_EQ(cron_sender_thread_id(chat::ChannelRef{"d", "c", std::nullopt, std::nullopt, std::nullopt}), std::nullopt);

  auto cmd = shell_command("echo hi");
  EXPECT_EQ(cmd.program, "sh");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-c", "echo hi"}));
  // Checks that no other variable gets through, not that all four are present.
  for (const auto& [name, value] : cmd.env) EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "USER" || name == "LANG") << name;
}

class GoalCheckTest : public ::testing::Test {
 protected:
  // Runs one goal check to its end and hands back the outcome. The directory is left unset unless
  // the test gives one.
  GoalCheck check(std::string command, std::string marker, std::chrono::seconds limit = std::chrono::seconds(5),
                  std::optional<std::string> dir = std::nullopt) {
    auto j = job();
    j.id = "g1";
    j.disable_on_success_working_dir = dir;
    return rt.block_on(boost::asio::co_spawn(rt.executor(), check_disable_on_success(j, command, marker, limit),
                                             boost::asio::use_awaitable));
  }
  base::async::Runtime rt{2};
};

TEST_F(GoalCheckTest, OutcomesOfRealCommands) {
  ::setenv("VELMAR_TEST_GOAL_SECRET", "hunter2", 1);
  test::TempDir dir;
  struct Case {
    std::string command, marker;
    bool achieved;
    std::string reason;
  };
  // Both output streams are searched for the marker. The exit status goes first: "echo DONE; exit
  // 1" prints the marker and still fails, and death by a signal counts as a non-zero exit. In the
  // environment case a variable that got through would stand between the brackets, and "[]" would
  // not be found.
  const std::vector<Case> cases = {
      {"echo DONE", "DONE", true, ""},
      {"echo DONE >&2", "DONE", true, ""},
      {"echo DONE; exit 1", "DONE", false, "command exited non-zero"},
      {"kill -9 $$", "DONE", false, "command exited non-zero"},
      {"echo nope", "DONE", false, "success marker not found"},
      {"echo \"[$VELMAR_TEST_GOAL_SECRET]\"", "[]", true, ""},  // the broker's environment stays out
      {"pwd", dir.path().filename().string(), true, ""},
  };
  // The pwd case compares only the last part of the path, so it also holds where the shell spells
  // the leading directories differently.
  for (const auto& c : cases) {
    auto r = check(c.command, c.marker, std::chrono::seconds(5), dir.path().string());
    EXPECT_EQ(r.achieved, c.achieved) << c.command;
    EXPECT_EQ(r.reason, c.reason) << c.command;
  }
  ::unsetenv("VELMAR_TEST_GOAL_SECRET");
}

TEST_F(GoalCheckTest, TimeLimitKillsTheGroupAndABackgroundChildDoesNotHoldTheCheck) {
  CronLogs logs;
  const auto start = std::chrono::steady_clock::now();
  auto r = check("sleep 5", "DONE", std::chrono::seconds(1));
  EXPECT_FALSE(r.achieved);
  EXPECT_EQ(r.reason, "command timed out");
  // Less than the five seconds the command sleeps, so the check cannot have waited for it to
  // finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(logs.count("disable_on_success command timed out"), 1u);

  const auto again = std::chrono::steady_clock::now();
  // The background sleep inherits the command's output and keeps it open for 30 seconds. A check
  // that read to the end of the output would run into its 10 second limit; returning within four
  // shows that it stops with the shell.
  auto bg = check("(sleep 30 &); echo DONE", "DONE", std::chrono::seconds(10));
  EXPECT_TRUE(bg.achieved);
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(4));

  // "true" would exit with zero anywhere else, so the reported failure comes from the directory
  // alone, and it is told apart from a non-zero exit.
  auto missing = check("true", "DONE", std::chrono::seconds(1), std::string("/nonexistent-dir-velmar"));
  EXPECT_FALSE(missing.achieved);
  EXPECT_EQ(missing.reason, "command failed to start");
}

class CronFireTest : public AgentFixture {
 protected:
  // Fires one job as the scheduler would and waits until it is over. With no adapters given, the
  // recording adapter is registered under the job's own platform, so any platform name works. An
  // empty map therefore cannot stand for "no adapter".
  void fire(config::CronJobConfig j, std::optional<std::string> source = std::nullopt,
            std::map<std::string, chat::ChatAdapterPtr> adapters = {}) {
    if (adapters.empty()) adapters[j.platform] = adapter;
    auto fj = cron_firing(router, std::move(adapters));
    // The guard travels inside the request. It is made before the key is inserted, and the key has
    // to be gone once the firing is over, however it ended.
    cron::FiringRequest req{std::move(source), std::move(j), lock, cron::InFlightGuard(in_flight, "job-0")};
    ASSERT_TRUE(in_flight->try_insert("job-0"));
    run([&]() -> asio::awaitable<void> { co_await fj(std::move(req)); });
    EXPECT_FALSE(in_flight->contains("job-0")) << "the guard is released";
  }
  // Texts the agents received in their prompts.
  std::vector<std::string> prompt_texts() const {
    // Reads the same doubly encoded dump as agent_methods(), but keeps only prompts and adds one
    // entry per content block. A block without "text" would throw here.
    std::vector<std::string> out;
    std::ifstream in(dir / "dump.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto d = json::parse(line);
      if (!d.as_object().contains("line")) continue;
      auto l = json::parse(d.at("line").as_string());
      const auto* m = l.as_object().if_contains("method");
      if (!m || *m != "session/prompt") continue;
      for (auto& b : l.at("params").at("prompt").as_array()) out.push_back(std::string(b.at("text").as_string()));
    }
    return out;
  }
  std::filesystem::path usercron(std::string id_line) {
    // The comments and the spacing are there on purpose: they show whether an edit of the file
    // keeps its layout. The id line is passed in whole, so the test decides which job the file
    // holds.
    auto p = dir / "cronjob.toml";
    write(p, "# my jobs\n[[jobs]]\n" + id_line + "\nschedule = \"* * * * *\"  # every minute\nchannel = \"c1\"\n"
                 "message = \"check the build\"\n");
    // Replaces the mode, leaving read and write for the owner and nothing for the group or others.
    std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return p;
  }

  // The pool's live conversation keys, into `keys`.
  void load_pool_keys() {
    // run() returns nothing, so the result goes through a member. It is a snapshot: call this
    // again after another firing.
    run([&]() -> asio::awaitable<void> {
      auto v = co_await pool->view();
      keys = std::set<std::string>(v.connections.begin(), v.connections.end());
    });
  }

  std::set<std::string> keys;
  std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>();
  std::shared_ptr<base::async::AsyncMutex> lock = std::make_shared<base::async::AsyncMutex>();
  std::shared_ptr<cron::InFlightSet> in_flight = std::make_shared<cron::InFlightSet>();
};

TEST_F(CronFireTest, NoticeThreadAndTurnOnTheJobsPlatformSession) {
  start_pool(json::object{{"session/prompt", answer("all green")}}, json::object{});
  auto j = job();
  j.sender_name = "nightly";
  fire(j);
  auto calls = adapter->calls();
  // The calls are indexed below, so a shorter list has to stop the test here.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], (Call{"send", "c1", "\U0001F550 [nightly]: check the build"}));
  EXPECT_EQ(calls[1], (Call{"create_thread", "c1", "check the build"}));
  // The queued reaction goes on "m1", the notice that was just posted.
  EXPECT_EQ(calls[2], (Call{"add", "m1", config::ReactionEmojis{}.queued}));
  EXPECT_EQ(adapter->calls_of("send").back(), (Call{"send", "c1", "all green"}));

  // The session is the job platform's thread, not the adapter's name.
  load_pool_keys();
  EXPECT_EQ(keys, std::set<std::string>{"discord:t1"});
  auto texts = prompt_texts();
  // One prompt with two blocks: the sender context first, then the job's message unchanged.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "check the build");
  // The context block has text around its JSON, so the object is cut out from the first brace to
  // the last.
  auto ctx = json::parse(texts[0].substr(texts[0].find('{'), texts[0].rfind('}') - texts[0].find('{') + 1)).as_object();
  EXPECT_EQ(ctx.at("sender_id"), "velmar-cron");
  EXPECT_EQ(ctx.at("sender_name"), "nightly");
  EXPECT_EQ(ctx.at("display_name"), "nightly");
  EXPECT_EQ(ctx.at("channel"), "discord");
  EXPECT_EQ(ctx.at("channel_id"), "c1");
  EXPECT_EQ(ctx.at("thread_id"), "t1");
  EXPECT_EQ(ctx.at("is_bot"), true);
  EXPECT_TRUE(std::string(ctx.at("timestamp").as_string()).ends_with("+00:00"));
  EXPECT_FALSE(ctx.contains("message_id"));
}

TEST_F(CronFireTest, UserJobKeepsItsNewThreadAndPlatformsWithoutThreadsStayInTheChannel) {
  start_pool(json::object{}, json::object{});
  auto file = usercron("id = \"g1\"");
  auto j = job();
  j.id = "g1";
  fire(j, file.string());
  // The thread made by this firing is written back into the job's entry, which is found by its id.
  EXPECT_NE(read(file).find("thread_id = \"t1\""), std::string::npos) << read(file);
  EXPECT_NE(read(file).find("# every minute"), std::string::npos) << "the layout is kept";

  // The next firing of the job (thread set) and a googlechat job make no thread.
  adapter->reset();
  // The job in hand is not read again from the file, so the test sets the thread itself, as a
  // reload would.
  j.thread_id = "t1";
  fire(j, file.string());
  fire(job("googlechat"));
  EXPECT_TRUE(adapter->calls_of("create_thread").empty());
  load_pool_keys();
  EXPECT_TRUE(keys.count("discord:t1"));
  // With no thread the channel id takes its place in the session key.
  EXPECT_TRUE(keys.count("googlechat:c1"));
}

TEST_F(CronFireTest, ReachedGoalDisablesTheJobBeforeSayingSo) {
  start_pool(json::object{}, json::object{});
  auto file = usercron("id = \"g1\"");
  auto j = job();
  // The spaces test the trimming: the file holds "g1", and the posted message shows the command
  // without its padding.
  j.id = " g1 ";
  j.disable_on_success = "  echo DONE  ";
  j.disable_on_success_match = "DONE";
  fire(j, file.string());
  // The full list of calls: a reached goal replaces the firing, so there is no notice, no thread
  // and no reaction.
  EXPECT_EQ(adapter->calls(),
            (std::vector<Call>{{"send", "c1", "\u2705 Goal achieved: `echo DONE` matched `DONE`. Disabling cronjob."}}));
  EXPECT_NE(read(file).find("enabled = false"), std::string::npos) << read(file);

  // A job the file does not hold cannot be disabled, and the chat is told so.
  adapter->reset();
  // The goal is reached again, but the file has no job with this id.
  j.id = "other";
  fire(j, file.string());
  auto sends = adapter->calls_of("send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_TRUE(sends[0].text.starts_with(
      "\u26a0\ufe0f Goal achieved: `echo DONE` matched `DONE`, but the cronjob could not be disabled: "))
      << sends[0].text;
  EXPECT_TRUE(agent_methods().empty()) << "no turn ran";
}

TEST_F(CronFireTest, UnreachedGoalAndMissingMarkerFireNormally) {
  CronLogs logs;
  start_pool(json::object{{"session/prompt", answer("ran")}}, json::object{});
  auto j = job();
  j.thread_id = "t5";
  j.disable_on_success = "echo nope";
  j.disable_on_success_match = "DONE";
  fire(j);
  // A blank marker counts as none. The job fires without a goal check, so "not achieved" is still
  // logged only once, for the first firing.
  j.disable_on_success_match = "   ";
  fire(j);
  EXPECT_EQ(adapter->calls_of("send").size(), 4u);  // two notices, two answers
  EXPECT_EQ(logs.count("disable_on_success not achieved, firing cronjob normally"), 1u);
  EXPECT_EQ(logs.count("reason=success marker not found"), 1u);
  EXPECT_EQ(logs.count("disable_on_success configured without disable_on_success_match"), 1u);
}

TEST_F(CronFireTest, LostSessionIsRestoredAndTheTurnRetriedOnce) {
  // The first process answers every prompt with the lost session. The restored session runs in a
  // later process, which follows the second script.
  start_pool(json::object{{"session/prompt", testing::session_lost()}},
             json::object{{"session/prompt", answer("after restore")}});
  auto j = job();
  j.thread_id = "t2";
  fire(j);
  EXPECT_EQ(adapter->calls_of("send").back(), (Call{"send", "c1", "after restore"}));
  std::size_t prompts = 0;
  for (auto& m : agent_methods()) prompts += m == "session/prompt";
  // One prompt that failed and one retry. The total covers both processes because they share a
  // dump file.
  EXPECT_EQ(prompts, 2u);
}

TEST_F(CronFireTest, SessionStartFailurePostsTheUserErrorAndTheCronError) {
  CronLogs logs;
  start_pool(json::object{}, json::object{});
  // Every agent process of this test dies at once.
  write(dir / "flag", "taken");
  // This has to come after start_pool(), which writes later.json itself. Because the flag file is
  // already there, the first process follows this script as well.
  write(dir / "later.json", R"({"start":[{"exit":1}]})");
  auto j = job();
  j.thread_id = "t3";
  fire(j);
  auto sends = adapter->calls_of("send");
  // The notice comes first, then the error meant for the user, then the one that names the cron
  // job.
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_TRUE(sends[1].text.starts_with("\u26a0\ufe0f **")) << sends[1].text;
  EXPECT_TRUE(sends[2].text.starts_with("\u26a0\ufe0f cronjob error: ")) << sends[2].text;
  EXPECT_EQ(logs.count("pool error error="), 1u);
  EXPECT_EQ(logs.count("cron handle_message error error="), 1u);
}

TEST_F(CronFireTest, NoAdapterAndFailedNoticeEndTheFiring) {
  CronLogs logs;
  start_pool(json::object{}, json::object{});
  // The map is not empty, so fire() adds nothing to it, and the discord job finds no adapter.
  std::map<std::string, chat::ChatAdapterPtr> others{{"slack", adapter}};
  fire(job("discord"), std::nullopt, others);
  EXPECT_TRUE(adapter->calls().empty());
  EXPECT_EQ(logs.count("no adapter for platform, skipping cronjob platform=discord"), 1u);

  adapter->fail_sends = 1;
  fire(job());
  // The one call is the failed notice itself, which is recorded all the same. No thread, reaction
  // or prompt follows it.
  EXPECT_EQ(adapter->calls().size(), 1u);
  EXPECT_EQ(logs.count("failed to send cron message"), 1u);
  EXPECT_TRUE(agent_methods().empty());
}

}  // namespace
}  // namespace velmar::core::dispatch
