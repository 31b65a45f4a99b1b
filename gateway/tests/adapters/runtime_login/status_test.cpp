#include "gateway/src/adapters/runtime_login/status.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/time/rfc3339.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::runtime_login {
namespace {

using namespace std::chrono_literals;

// Five parent_path() steps climb from this file through runtime_login, adapters, tests and gateway
// to the root, so moving the file to another depth breaks the path.
const std::filesystem::path kStatusStandin =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path() / "test" /
    "standins" / "status.sh";

std::optional<bool> check(base::async::Runtime& rt, std::vector<std::string> args, std::chrono::milliseconds limit = 12s) {
  StatusSettings s;
  s.auth_command = LoginCommand{kStatusStandin.string(), std::move(args)};
  return rt.block_on(authenticated(std::move(s), limit));
}

TEST(SignInStatus, TheCommandsAnswer) {
  base::async::Runtime rt{2};
  EXPECT_EQ(check(rt, {"true"}), true);
  EXPECT_EQ(check(rt, {"false"}), false);
  EXPECT_EQ(check(rt, {"yes"}), std::nullopt);
  EXPECT_EQ(check(rt, {"fail"}), std::nullopt);
  StatusSettings missing;
  missing.auth_command = LoginCommand{"/nonexistent/status", {}};
  EXPECT_EQ(rt.block_on(authenticated(std::move(missing), 12s)), std::nullopt);
  // 10 s leaves a slow machine ample room over the 300 ms limit, yet a check that waited the 12 s
  // used elsewhere would fail.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(check(rt, {"sleep"}, 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the limit ends the check";
}

TEST(SignInStatus, WhatTheCommandLeftRunningInItsGroupIsKilled) {
  base::async::Runtime rt{2};
  test::TempDir dir;
  const auto pid_file = dir / "pid";
  EXPECT_EQ(check(rt, {"background", pid_file.string()}), true);
  const pid_t pid = std::stoi(test::read_file(pid_file));
  bool gone = false;
  // Polls for at most 500 x 10 ms = 5 s; signal 0 only asks whether the pid exists.
  for (int i = 0; i < 500 && !gone; ++i) {
    // Gone, or a zombie waiting for init to reap it.
    gone = ::kill(pid, 0) != 0 || test::read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << pid;
}

TEST(SignInStatus, CredentialFilesAreTheFallback) {
  base::async::Runtime rt{1};
  test::TempDir dir;
  test::write_file(dir / "plain", "token");
  test::write_file(dir / "empty", "");
  test::write_file(dir / "live.json", R"({"expiresAt":"2030-01-01T00:00:00Z","t":"x"})");
  test::write_file(dir / "expired.json", R"({"expiresAt":"2020-01-01T00:00:00Z"})");
  test::write_file(dir / "odd.json", R"({"expiresAt":"someday"})");
  test::write_file(dir / "nested.json", R"({"a":{"token":"x","blank":""}})");
  const auto now = base::time::parse_rfc3339("2025-01-01T00:00:00Z");
  const auto p = [&](const char* name) { return (dir / name).string(); };
  // Entries are split at colons, with blanks and empty entries ignored, and one present credential
  // is enough. Against a now in 2025 the 2030 expiry is live and the 2020 one is not, while an
  // expiry that cannot be parsed counts as present.
  const std::pair<std::string, bool> cases[] = {
      {p("plain"), true},
      {p("empty"), false},
      {p("missing"), false},
      {dir.path().string(), false},
      {p("live.json"), true},
      {p("expired.json"), false},
      {p("odd.json"), true},
      {p("nested.json") + "#/a/token", true},
      {p("nested.json") + "#/a/blank", false},
      {p("nested.json") + "#/a/none", false},
      {p("missing") + " : " + p("expired.json") + "::" + p("plain"), true},
      {"", false},
  };
  for (const auto& [list, present] : cases) EXPECT_EQ(auth_files_present(list, now), present) << list;

  StatusSettings files;
  files.auth_file = p("plain");
  EXPECT_EQ(rt.block_on(authenticated(files, 12s)), true);
  files.auth_file = p("missing");
  EXPECT_EQ(rt.block_on(authenticated(files, 12s)), false);
  // With neither a command nor a file set there is no answer, unlike the missing file above, which
  // is a definite false.
  EXPECT_EQ(rt.block_on(authenticated(StatusSettings{}, 12s)), std::nullopt);
}

}  // namespace
}  // namespace velmar::gateway::adapters::runtime_login
