/*
 * Checks that command lines parse into the right sub-command with the right values and defaults,
 * and that a write-once instant keeps its first value. The command tests go through parsed(), and
 * command<T>() builds on it to pick one sub-command. Both record a failure and return a
 * default-made value when parsing goes wrong, so the remaining checks still run. Argument lists
 * begin at the sub-command, without a program name.
 */
#include "src/cli.hpp"

#include <gtest/gtest.h>

#include "src/process_started.hpp"

namespace velmar::app {
namespace {

Cli parsed(std::vector<std::string> args) {
  auto r = parse_command_line(args);
  if (auto* e = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "parse ended with status " << e->status << ": " << e->err;
    return {};
  }
  return std::get<Cli>(r);
}

// T must be default-constructible for the failure path. The optional is tested first, because
// dereferencing an empty one is undefined.
template <class T>
T command(std::vector<std::string> args) {
  Cli cli = parsed(std::move(args));
  if (!cli.command || !std::holds_alternative<T>(*cli.command)) {
    ADD_FAILURE() << "unexpected command variant";
    return {};
  }
  return std::get<T>(*cli.command);
}

TEST(CommandLine, ValuesReachTheirFields) {
  EXPECT_FALSE(parsed({}).command) << "no sub-command must parse to none";
  EXPECT_FALSE(command<app::Run>({"run"}).config);
  EXPECT_EQ(command<app::Run>({"run", "-c", "a.toml"}).config, "a.toml");
  EXPECT_EQ(command<app::Run>({"run", "--config=s3://b/k"}).config, "s3://b/k");
  EXPECT_FALSE(command<app::Setup>({"setup"}).output);
  EXPECT_EQ(command<app::Setup>({"setup", "-o", "out.toml"}).output, "out.toml");

  auto bridge = command<app::AgentcoreBridge>({"agentcore-bridge", "--runtime-arn", "arn:x"});
  EXPECT_EQ(bridge.runtime_arn, "arn:x");
  EXPECT_EQ(bridge.region, "us-east-1");
  EXPECT_EQ(bridge.command, "kiro-cli acp --trust-all-tools");
  bridge = command<app::AgentcoreBridge>({"agentcore-bridge", "--region=eu-west-1", "--runtime-arn", "a", "--command", "agent acp"});
  EXPECT_EQ(bridge.region, "eu-west-1");
  EXPECT_EQ(bridge.command, "agent acp");

  auto set = command<app::Set>({"set", "thread.name", "hello world"});
  EXPECT_EQ(set.key, "thread.name");
  EXPECT_EQ(set.value, "hello world");
  EXPECT_FALSE(set.thread);
  EXPECT_EQ(command<app::Set>({"set", "--thread", "42", "k", "v"}).thread, "42");
  // A value that names a sub-command is still a value.
  EXPECT_EQ(command<app::Set>({"set", "run", "setup"}).value, "setup");
  auto get = command<app::Get>({"get", "thread.name", "--thread", "123"});
  EXPECT_EQ(get.key, "thread.name");
  EXPECT_EQ(get.thread, "123");
  // An empty value is a value, not an absent one.
  EXPECT_EQ(command<app::Get>({"get", "k", "--thread", ""}).thread, "");

  // Three nested choices are unpacked here. The inner std::get calls throw on a wrong alternative,
  // where command<T>() would record a failure.
  auto serve = std::get<Serve>(std::get<GmailNative>(command<app::Mcp>({"mcp", "gmail-native", "serve"}).command).command);
  EXPECT_EQ(serve.listen, "127.0.0.1:8850");
  serve = std::get<Serve>(
      std::get<GmailNative>(command<app::Mcp>({"mcp", "gmail-native", "serve", "--listen", "[::1]:9"}).command).command);
  EXPECT_EQ(serve.listen, "[::1]:9");
  auto login = std::get<Login>(std::get<GmailNative>(command<app::Mcp>({"mcp", "gmail-native", "login"}).command).command);
  EXPECT_EQ(login.redirect_uri, "http://localhost:53692/callback");
}

TEST(ProcessStarted, WrittenOnceAndAReadSetsIt) {
  using Clock = WriteOnceInstant::Clock;
  WriteOnceInstant first_write;
  auto t0 = Clock::now();
  EXPECT_EQ(first_write.set_if_unset(t0), t0);
  // A refused write returns the instant already kept, not the one offered.
  EXPECT_EQ(first_write.set_if_unset(t0 + std::chrono::seconds(5)), t0) << "a second write must not move it";
  EXPECT_EQ(first_write.get(), t0);

  WriteOnceInstant first_read;
  auto before = Clock::now();
  auto read = first_read.get();
  // Not strictly greater, as the clock may show the same instant twice in a row.
  EXPECT_GE(read, before);
  EXPECT_EQ(first_read.get(), read) << "the first read must fix the instant";
  // The offer is a second later than the read, so getting read back shows that a read closes the
  // instant to writes.
  EXPECT_EQ(first_read.set_if_unset(read + std::chrono::seconds(1)), read);
}

}  // namespace
}  // namespace velmar::app
