// Life-cycle hooks: validation, the three program sources, the run under a
// time limit in its own group, the environment, and the failure policy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/crypto/hash.hpp"
#include "base/log/log.hpp"
#include "base/tests/http/client_fixture.hpp"
#include "core/src/hooks/environment.hpp"
#include "core/src/hooks/hooks.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/tls.hpp"
#include "test/support/env.hpp"

namespace velmar::core::hooks {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

using ::velmar::test::ScopedEnv;

std::string validation_error(const HookConfig& hook, std::string_view name = "pre_boot") {
  try {
    validate_hook(name, hook);
  } catch (const HookError& e) {
    return e.message();
  }
  return "";
}

TEST(ValidateHook, SourcesShaAndAbsolutePath) {
  struct Case {
    HookConfig hook;
    std::string error;
  };
  auto make = [](std::optional<std::string> script, std::optional<std::string> inl, std::optional<std::string> url,
                 std::optional<std::string> sha = std::nullopt) {
    HookConfig h;
    h.script = std::move(script);
    h.inline_script = std::move(inl);
    h.url = std::move(url);
    h.sha256 = std::move(sha);
    return h;
  };
  const std::vector<Case> cases = {
      {make({}, {}, {}), "hooks.pre_boot: exactly one of script, inline, or url must be set"},
      {make("/bin/true", "echo", {}), "hooks.pre_boot: only one of script, inline, or url may be set (found 2)"},
      {make("/bin/true", "", "https://x/", "ab"),
       "hooks.pre_boot: only one of script, inline, or url may be set (found 3)"},
      {make({}, {}, "https://x/"), "hooks.pre_boot: sha256 is required when using url"},
      {make("bin/true", {}, {}), "hooks.pre_boot: script path must be absolute, got: bin/true"},
      {make("", {}, {}), "hooks.pre_boot: script path must be absolute, got: "},
      {make({}, "", {}), ""},  // an empty inline text is a source
      {make("/bin/true", {}, {}, "ignored"), ""},
      {make({}, {}, "not even a url", "zz"), ""},  // forms are checked when running
  };
  for (const auto& c : cases) EXPECT_EQ(validation_error(c.hook), c.error);
  EXPECT_EQ(validation_error(make({}, {}, {}), "pre_shutdown"),
            "hooks.pre_shutdown: exactly one of script, inline, or url must be set");
}

TEST(HookEnvironment, OnlyTheBasicsCloudPrefixesAndHookNames) {
  const Environment from = {{"PATH", "/bin"},        {"GROQ_API_KEY", "g"},  {"HOME", "/h"},
                            {"AWS_REGION", "eu"},    {"VELMAR_SOCK", "/s"},  {"VELMAR_AGENT_NAME", "a"},
                            {"AZURE_X", "z"},        {"aws_region", "low"},  {"SLACK_TOKEN", "t"},
                            {"GOOGLE_\xff", "bad"},  {"GCLOUD_Y", "\xfe"},   {"ECS_CONTAINER_METADATA_URI_V4", "u"},
                            {"TASK_FAMILY", "fam"},  {"TASK_FAMILY_X", "no"}, {"USER", "me"}};
  const Environment hook = {{"HOME", "/h"},         {"PATH", "/bin"},      {"USER", "me"},
                            {"AWS_REGION", "eu"},   {"VELMAR_AGENT_NAME", "a"}, {"AZURE_X", "z"},
                            {"ECS_CONTAINER_METADATA_URI_V4", "u"}, {"TASK_FAMILY", "fam"}};
  EXPECT_EQ(select_environment(from, true), hook);
  const Environment exec = {{"HOME", "/h"},   {"PATH", "/bin"}, {"USER", "me"},
                            {"AWS_REGION", "eu"}, {"AZURE_X", "z"}, {"ECS_CONTAINER_METADATA_URI_V4", "u"}};
  EXPECT_EQ(select_environment(from, false), exec);
}

class HookRun : public ::testing::Test {
 protected:
  void SetUp() override { base::log::set_capture(&lines_); }
  void TearDown() override { base::log::set_capture(nullptr); }

  void run(HookConfig hook, HookOptions options = {}, std::string name = "pre_boot") {
    rt_.block_on(run_hook(std::move(name), std::move(hook), std::move(options)));
  }
  std::string run_error(HookConfig hook, HookOptions options = {}) {
    try {
      run(std::move(hook), std::move(options));
    } catch (const base::Error& e) {
      return e.one_line();
    }
    return "";
  }
  static HookConfig inline_hook(std::string text, std::uint64_t timeout = 60) {
    HookConfig h;
    h.inline_script = std::move(text);
    h.timeout_seconds = timeout;
    return h;
  }
  std::vector<std::string> hook_temp_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().starts_with("velmar-hook-")) out.push_back(e.path().filename().string());
    return out;
  }
  bool logged(std::string_view text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  velmar::test::TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  std::vector<std::string> lines_;
  base::async::Runtime rt_{2};
};

// The overload start-up uses builds its default options itself; written as
// a temporary inside the await, g++ 12 freed them twice and every hook
// aborted the process.
TEST_F(HookRun, BothOverloadsRunTheHook) {
  const auto marker = tmp_ / "ran";
  const auto hook = inline_hook("#!/bin/sh\necho \"$1\" >> \"" + marker.string() + "\"\n");
  for (int i = 0; i < 3; ++i) {
    rt_.block_on(run_hook("pre_boot", hook));
    rt_.block_on(run_hook("pre_shutdown", hook, HookOptions{}));
  }
  EXPECT_EQ(velmar::test::read_file(marker), "\n\n\n\n\n\n");
  auto failing = inline_hook("#!/bin/sh\nexit 4\n");
  EXPECT_THROW(rt_.block_on(run_hook("pre_boot", failing)), base::Error);
  failing.on_failure = OnFailure::Warn;
  EXPECT_NO_THROW(rt_.block_on(run_hook("pre_shutdown", failing)));
  EXPECT_THAT(hook_temp_files(), IsEmpty());
}

TEST_F(HookRun, ExitStatusSignalAndFailurePolicy) {
  EXPECT_EQ(run_error(inline_hook("#!/bin/sh\nexit 3\n")), "hook exited with exit status: 3");
  EXPECT_TRUE(logged("hook failed (on_failure=abort) hook=pre_boot error=\"hook exited with exit status: 3\"") ||
              logged("hook failed (on_failure=abort) hook=pre_boot error=hook exited with exit status: 3"));
  EXPECT_EQ(run_error(inline_hook("#!/bin/sh\nkill -9 $$\n")), "hook exited with signal: 9 (SIGKILL)");

  auto warn = inline_hook("#!/bin/sh\nexit 3\n");
  warn.on_failure = OnFailure::Warn;
  EXPECT_EQ(run_error(warn), "");
  EXPECT_TRUE(logged("hook failed (on_failure=warn), continuing"));

  lines_.clear();
  EXPECT_EQ(run_error(inline_hook("#!/bin/sh\nexit 0\n")), "");
  EXPECT_TRUE(logged("running hook"));
  EXPECT_TRUE(logged("hook completed successfully"));
  // Program files made for the run are gone afterwards, success or not.
  EXPECT_THAT(hook_temp_files(), IsEmpty());
}

TEST_F(HookRun, TimeLimitKillsTheWholeGroup) {
  const auto pid_file = tmp_ / "grandchild.pid";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_error(inline_hook("#!/bin/sh\nsleep 30 &\necho $! > " + pid_file.string() + "\nsleep 30\n", 1)),
            "hook timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  const pid_t grandchild = std::stoi(velmar::test::read_file(pid_file));
  // The background job was in the hook's group and got the SIGKILL too.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  EXPECT_THAT(hook_temp_files(), IsEmpty());

  // 0: no limit at all.
  EXPECT_EQ(run_error(inline_hook("#!/bin/sh\nsleep 1.2\n", 0)), "");
}

TEST_F(HookRun, ScriptFilesAreLookedUpAndLeftInPlace) {
  const auto script = tmp_ / "hook.sh";
  velmar::test::write_file(script, "#!/bin/sh\nexit 0\n");
  ::chmod(script.c_str(), 0700);
  HookConfig h;
  h.script = script.string();
  EXPECT_EQ(run_error(h), "");
  EXPECT_TRUE(fs::exists(script));

  h.script = (tmp_ / "missing.sh").string();
  EXPECT_EQ(run_error(h), "hooks.pre_boot: script not found: " + *h.script);

  // Not executable: the start fails with the system's text and the noexec hint.
  ::chmod(script.c_str(), 0600);
  h.script = script.string();
  const auto error = run_error(h);
  EXPECT_THAT(error, HasSubstr("failed to start hook program " + script.string() + ": Permission denied"));
  EXPECT_THAT(error, HasSubstr("TMPDIR"));
}

TEST_F(HookRun, EnvironmentIsTheAllowList) {
  const auto home = tmp_ / "home";
  fs::create_directory(home);
  ScopedEnv h("HOME", home.string());
  ScopedEnv a("AWS_REGION", "eu-west-3");
  ScopedEnv n("VELMAR_AGENT_NAME", "agent-7");
  ScopedEnv s("VELMAR_SOCK", "/tmp/sock");
  ScopedEnv g("GROQ_API_KEY", "gsk_planted_value");
  ScopedEnv t("DISCORD_BOT_TOKEN", "planted-token");
  EXPECT_EQ(run_error(inline_hook("#!/bin/sh\nenv > \"$HOME/env.txt\"\n")), "");
  const std::string env = velmar::test::read_file(home / "env.txt");
  EXPECT_THAT(env, HasSubstr("HOME=" + home.string() + "\n"));
  EXPECT_THAT(env, HasSubstr("PATH="));
  EXPECT_THAT(env, HasSubstr("AWS_REGION=eu-west-3\n"));
  EXPECT_THAT(env, HasSubstr("VELMAR_AGENT_NAME=agent-7\n"));
  EXPECT_THAT(env, Not(HasSubstr("VELMAR_SOCK")));
  EXPECT_THAT(env, Not(HasSubstr("GROQ_API_KEY")));
  EXPECT_THAT(env, Not(HasSubstr("planted-token")));
  EXPECT_THAT(env, Not(HasSubstr("TMPDIR")));
}

TEST_F(HookRun, BusyProgramFileIsRetried) {
  // While any descriptor holds the program file open for writing, starting it
  // fails with ETXTBSY (as when another thread forks during the write).
  const auto script = tmp_ / "busy.sh";
  velmar::test::write_file(script, "#!/bin/sh\nexit 0\n");
  ::chmod(script.c_str(), 0700);
  auto hold = [&](std::chrono::milliseconds d) {
    const int fd = ::open(script.c_str(), O_WRONLY | O_CLOEXEC);
    return std::thread([fd, d] {
      std::this_thread::sleep_for(d);
      ::close(fd);
    });
  };
  HookConfig h;
  h.script = script.string();
  auto brief = hold(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_error(h), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  brief.join();

  // Longer than 20 retries 50 ms apart: the busy error is the failure.
  auto long_hold = hold(std::chrono::milliseconds(3000));
  EXPECT_THAT(run_error(h), HasSubstr("Text file busy"));
  long_hold.join();
}

class HookDownload : public HookRun {
 protected:
  // The PKI lives under the TMPDIR of its first use: make it before the
  // fixture points TMPDIR at a per-test directory.
  static void SetUpTestSuite() { velmar::test::test_pki(); }
  HookOptions options() const {
    HookOptions o;
    o.ca_file = velmar::test::test_pki().ca_cert;
    o.download_timeout = std::chrono::milliseconds(5000);
    return o;
  }
  static HookConfig url_hook(std::string url, std::string sha) {
    HookConfig h;
    h.url = std::move(url);
    h.sha256 = std::move(sha);
    return h;
  }
};

TEST_F(HookDownload, VerifiedDownloadRunsAndIsRemoved) {
  const std::string body = "#!/bin/sh\nexit 0\n";
  std::string upper = base::crypto::sha256_hex(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  velmar::test::http::FakeServer server(
      [&](const auto&, auto& conn) -> boost::asio::awaitable<void> {
        co_await conn.write(velmar::test::http::response(200, body));
      },
      velmar::test::http::TlsFiles{velmar::test::test_pki().server_cert, velmar::test::test_pki().server_key});
  lines_.clear();
  EXPECT_EQ(run_error(url_hook(server.url("/hook.sh?X-Amz-Signature=planted-sig"), upper), options()), "");
  EXPECT_THAT(hook_temp_files(), IsEmpty());
  EXPECT_TRUE(logged("fetching hook script from URL"));
  for (const auto& l : lines_) EXPECT_THAT(l, Not(HasSubstr("planted-sig")));

  const std::string wrong(64, 'A');
  EXPECT_EQ(run_error(url_hook(server.url("/hook.sh"), wrong), options()),
            "hook sha256 mismatch: expected " + wrong + ", got " + base::crypto::sha256_hex(body));
}

TEST_F(HookDownload, StatusAndSizeLimits) {
  const std::string exact = "#!/bin/sh\nexit 0\n#" + std::string(kMaxScriptBytes - 19, 'x') + "\n";
  ASSERT_EQ(exact.size(), kMaxScriptBytes);
  velmar::test::http::FakeServer server([&](const auto& req, auto& conn) -> boost::asio::awaitable<void> {
    const std::string target(req.target());
    if (target == "/missing") {
      co_await conn.write(velmar::test::http::response(404, "no"));
    } else if (target == "/exact") {
      co_await conn.write(velmar::test::http::response(200, exact));
    } else if (target == "/declared") {
      // The head claims one byte too many and the body never comes.
      co_await conn.write("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n");
      co_await velmar::test::http::sleep_for(std::chrono::milliseconds(4000));
    } else if (target == "/chunked") {
      const std::string chunk(kMaxScriptBytes + 1, 'y');
      co_await conn.write(fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                      chunk.size(), chunk));
    } else {
      co_await conn.write(velmar::test::http::response(200, "\xff\xfe"));
    }
  });
  EXPECT_EQ(run_error(url_hook(server.url("/missing"), "00"), options()), "hook url returned HTTP 404 Not Found");
  EXPECT_EQ(run_error(url_hook(server.url("/exact"), base::crypto::sha256_hex(exact)), options()), "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_error(url_hook(server.url("/declared"), "00"), options()),
            "hook script too large: 1048577 bytes (max 1048576)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_EQ(run_error(url_hook(server.url("/chunked"), "00"), options()),
            "hook script too large: 1048577 bytes (max 1048576)");
  EXPECT_THAT(run_error(url_hook(server.url("/bad-utf8"), base::crypto::sha256_hex(std::string("\xff\xfe"))), options()),
              HasSubstr("not valid UTF-8"));
  EXPECT_THAT(hook_temp_files(), IsEmpty());
}

}  // namespace
}  // namespace velmar::core::hooks
