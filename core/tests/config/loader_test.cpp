// Loading: sources, the remote size and UTF-8 rules, ${NAME} expansion, the
// AgentCore rewriting, the loading-time checks and the hiding of secrets.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "base/log/log.hpp"
#include "core/src/config/loader.hpp"
#include "core/tests/config/config_test_support.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::parse;
using testing::parse_error;
using testing::ScopedEnv;

template <class T>
T run(boost::asio::awaitable<T> body) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  io.run();
  return future.get();
}

std::string load_error(std::function<boost::asio::awaitable<std::string>()> load) {
  try {
    run(load());
  } catch (const ConfigError& e) {
    return e.message();
  }
  ADD_FAILURE() << "load succeeded";
  return {};
}

// ----- ${NAME} expansion -----

TEST(ExpandEnvVars, Table) {
  ScopedEnv a("VELMAR_T_A", "alpha");
  ScopedEnv b("VELMAR_T_B", "${VELMAR_T_A}");
  ScopedEnv u("VELMAR_T_UNSET", std::nullopt);
  ScopedEnv bad("VELMAR_T_BAD", std::string("x\xff"));
  ScopedEnv uni("VELMAR_T_\xC3\xA9", "accent");
  struct Row {
    const char* in;
    const char* out;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"k = \"${VELMAR_T_A}\"", "k = \"alpha\""},
           {"${VELMAR_T_A}${VELMAR_T_A}", "alphaalpha"},
           {"k = \"${VELMAR_T_UNSET}\"", "k = \"\""},
           {"${VELMAR_T_BAD}", ""},
           {"${VELMAR_T_B}", "${VELMAR_T_A}"},  // values are not scanned again
           {"$${VELMAR_T_A}", "$alpha"},
           {"# ${VELMAR_T_A}\n", "# alpha\n"},
           {"${VELMAR_T_A} = 1", "alpha = 1"},
           {"${secrets.TOKEN}", "${secrets.TOKEN}"},
           {"${a-b} ${a b} ${} ${", "${a-b} ${a b} ${} ${"},
           {"${${VELMAR_T_A}}", "${alpha}"},
           {"${VELMAR_T_\xC3\xA9}", "accent"},
           {"\xF0\x9F\x94\xA5${VELMAR_T_A", "\xF0\x9F\x94\xA5${VELMAR_T_A"},
       }) {
    EXPECT_EQ(expand_env_vars(row.in), row.out) << row.in;
  }
}

TEST(ExpandEnvVars, RawInsertionCanChangeTheDocument) {
  ScopedEnv v("VELMAR_T_INJECT", "x\"\n[pool]\nmax_sessions = 3\n#");
  const Config c = parse(expand_env_vars("k = \"${VELMAR_T_INJECT}\"\n"));
  EXPECT_EQ(c.pool.max_sessions, 3u);
}

// ----- s3:// addresses -----

TEST(ParseS3Uri, Table) {
  const auto ok = [](const char* in, const char* bucket, const char* key) {
    EXPECT_EQ(parse_s3_uri(in), (S3Address{bucket, key})) << in;
  };
  ok("s3://b/k", "b", "k");
  ok("s3://b//k", "b", "/k");
  ok("s3://b/a/b/c.toml", "b", "a/b/c.toml");
  ok("s3://b/a b?c#d", "b", "a b?c#d");
  const auto err = [](const char* in, const std::string& message) {
    try {
      parse_s3_uri(in);
      ADD_FAILURE() << in;
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.message(), message);
    }
  };
  err("S3://b/k", "invalid s3:// URI 'S3://b/k' \u2014 must start with s3://");
  err("s3://b", "invalid s3:// URI 's3://b' \u2014 expected s3://<bucket>/<key>");
  err("s3:///k", "invalid s3:// URI 's3:///k' \u2014 bucket and key must both be non-empty");
  err("s3://b/", "invalid s3:// URI 's3://b/' \u2014 bucket and key must both be non-empty");
}

// ----- remote bodies -----

TEST(FinalizeConfigBytes, SizeThenUtf8) {
  const std::string exact(kRemoteConfigLimit, '#');
  EXPECT_EQ(finalize_config_bytes(exact, "https://h/c").size(), kRemoteConfigLimit);
  EXPECT_EQ(load_error([] { return []() -> boost::asio::awaitable<std::string> {
              co_return finalize_config_bytes(std::string(kRemoteConfigLimit + 1, '\xff'), "https://h/c");
            }(); }),
            "config from https://h/c exceeds 1 MiB limit (1048577 bytes)");
  try {
    finalize_config_bytes("a = 1\n\xC3", "https://h/c");
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_THAT(e.message(), ::testing::StartsWith("config from https://h/c is not valid UTF-8: "));
  }
  try {
    finalize_config_bytes("", "https://u:p@h/c?X-Amz-Signature=abc", 5000000);
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.message(), "config from https://h/c?X-Amz-Signature=\xE2\x80\xA6 exceeds 1 MiB limit (5000000 bytes)");
  }
}

// A scripted remote peer: a head failure, a status, chunks, a body failure.
struct Script {
  bool head_fails = false;
  int status = 200;
  std::string reason = "OK";
  std::vector<std::string> chunks;
  bool body_fails = false;
  std::string requested;  // what the fetcher was asked for
};

class ScriptedBody final : public BodyStream {
 public:
  explicit ScriptedBody(Script& s) : s_(s), chunks_(s.chunks.begin(), s.chunks.end()) {}
  boost::asio::awaitable<std::optional<std::string>> next_chunk() override {
    if (chunks_.empty()) {
      if (s_.body_fails) throw base::Error("operation timed out");
      co_return std::nullopt;
    }
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    co_return c;
  }

 private:
  Script& s_;
  std::deque<std::string> chunks_;
};

class ScriptedUrl final : public UrlFetcher {
 public:
  explicit ScriptedUrl(Script& s) : s_(s) {}
  boost::asio::awaitable<RemoteResponse> get(std::string url, std::chrono::milliseconds timeout) override {
    EXPECT_EQ(timeout, std::chrono::seconds(10));
    s_.requested = url;
    if (s_.head_fails) throw base::Error("connection refused");
    co_return RemoteResponse{s_.status, s_.reason, std::make_unique<ScriptedBody>(s_)};
  }

 private:
  Script& s_;
};

class ScriptedS3 final : public S3ObjectFetcher {
 public:
  explicit ScriptedS3(Script& s) : s_(s) {}
  boost::asio::awaitable<std::unique_ptr<BodyStream>> get_object(std::string bucket, std::string key,
                                                                std::chrono::milliseconds) override {
    s_.requested = bucket + "|" + key;
    if (s_.head_fails) throw base::Error("NoSuchKey");
    co_return std::make_unique<ScriptedBody>(s_);
  }

 private:
  Script& s_;
};

Fetchers scripted(Script& s) {
  Fetchers f;
  f.url = [&s](boost::asio::any_io_executor) { return std::make_unique<ScriptedUrl>(s); };
  f.s3 = [&s](boost::asio::any_io_executor) { return std::make_unique<ScriptedS3>(s); };
  return f;
}

std::string load(const std::string& source, Script& s) { return run(load_config_raw_from_source(source, scripted(s))); }

std::string load_fails(const std::string& source, Script& s) {
  return load_error([&] { return load_config_raw_from_source(source, scripted(s)); });
}

TEST(RemoteLoader, Outcomes) {
  struct Row {
    const char* name;
    std::string source;
    Script script;
    std::string error;  // empty: loads
  };
  const std::string big(kRemoteConfigLimit / 2, '#');
  std::vector<Row> rows = {
      {"head failure", "https://h/c", {.head_fails = true}, "failed to fetch remote config from https://h/c: connection refused"},
      {"404", "https://h/c", {.status = 404, .reason = "Not Found"}, "remote config request to https://h/c returned HTTP 404 Not Found"},
      {"599", "http://h/c", {.status = 599, .reason = ""}, "remote config request to http://h/c returned HTTP 599 <unknown status code>"},
      {"204 empty", "https://h/c", {.status = 204, .reason = "No Content"}, ""},
      {"body cut", "https://h/c", {.chunks = {"a = 1\n"}, .body_fails = true},
       "failed to read response body from https://h/c: operation timed out"},
      {"exact limit in chunks", "https://h/c", {.chunks = {big, big}}, ""},
      {"one byte over", "https://h/c", {.chunks = {big, big, "#"}}, "config from https://h/c exceeds 1 MiB limit (1048577 bytes)"},
      // Far over the limit: the whole length is counted though only limit + 1 bytes are kept.
      {"far over", "https://h/c", {.chunks = std::vector<std::string>(8, std::string(kRemoteConfigLimit, '#'))},
       "config from https://h/c exceeds 1 MiB limit (8388608 bytes)"},
      {"not utf-8", "https://h/c", {.chunks = {"a = '\xff'"}}, "config from https://h/c is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 5"},
      {"credentials redacted", "https://user:pw@h/c?token=abc", {.status = 500, .reason = "Internal Server Error"},
       "remote config request to https://h/c?token=\xE2\x80\xA6 returned HTTP 500 Internal Server Error"},
      {"s3 get failure", "s3://b/k", {.head_fails = true}, "failed to fetch S3 config from s3://b/k: NoSuchKey"},
      {"s3 body failure", "s3://b/k", {.body_fails = true}, "failed to read S3 object body from s3://b/k: operation timed out"},
      {"s3 over", "s3://b/k", {.chunks = {std::string(kRemoteConfigLimit + 1, '#')}},
       "config from s3://b/k exceeds 1 MiB limit (1048577 bytes)"},
      {"s3 bad address", "s3://b", {}, "invalid s3:// URI 's3://b' \u2014 expected s3://<bucket>/<key>"},
  };
  for (auto& row : rows) {
    if (row.error.empty()) {
      EXPECT_NO_THROW(load(row.source, row.script)) << row.name;
    } else {
      EXPECT_EQ(load_fails(row.source, row.script), row.error) << row.name;
    }
  }
}

TEST(RemoteLoader, BodyIsExpandedAndS3KeyIsPassedRaw) {
  ScopedEnv v("VELMAR_T_SESSIONS", "12");
  Script s{.chunks = {"[pool]\nmax_", "sessions = ${VELMAR_T_SESSIONS}\n"}};
  EXPECT_EQ(parse(load("https://h/c", s)).pool.max_sessions, 12u);
  EXPECT_EQ(s.requested, "https://h/c");
  Script s3{.chunks = {"x = 1\n"}};
  load("s3://bucket//a b?c", s3);
  EXPECT_EQ(s3.requested, "bucket|/a b?c");
}

TEST(RemoteLoader, LogsTheChoiceWithRedactedUrl) {
  std::vector<std::string> lines;
  base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar_core=info")});
  base::log::set_capture(&lines);
  Script ok{};
  load("https://u:secretpw@h/c?sig=abc", ok);
  load("http://h/c", ok);
  load("s3://b/k", ok);
  base::log::set_capture(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("velmar_core::config: fetching remote config url=https://h/c?sig=\xE2\x80\xA6"));
  EXPECT_THAT(lines[1], HasSubstr("WARN"));
  EXPECT_THAT(lines[1], HasSubstr("velmar_core::config: fetching remote config over plaintext HTTP \u2014 use HTTPS in production url=http://h/c"));
  EXPECT_THAT(lines[2], HasSubstr("fetching config from S3 uri=s3://b/k"));
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("secretpw")));
}

TEST(RemoteLoader, ClientThatCannotBeBuiltFailsWithItsOwnError) {
  Fetchers f;
  f.url = [](boost::asio::any_io_executor) -> std::unique_ptr<UrlFetcher> { throw ConfigError("no TLS provider"); };
  EXPECT_EQ(load_error([&] { return load_config_raw_from_source("https://h/c", f); }), "no TLS provider");
}

// ----- local files -----

TEST(LocalLoader, ReadsExpandsAndReportsFailures) {
  velmar::test::TempDir dir;
  ScopedEnv v("VELMAR_T_LOCAL", "7");
  velmar::test::write_file(dir / "c.toml", "[pool]\nmax_sessions = ${VELMAR_T_LOCAL}\n");
  EXPECT_EQ(parse(load_config_raw((dir / "c.toml").string())).pool.max_sessions, 7u);

  // Larger than the remote limit is fine for a local file.
  velmar::test::write_file(dir / "big.toml", std::string(kRemoteConfigLimit * 2, '#'));
  EXPECT_EQ(load_config_raw((dir / "big.toml").string()).size(), kRemoteConfigLimit * 2);

  const std::string missing = (dir / "none.toml").string();
  Script unused{};
  EXPECT_EQ(load_fails(missing, unused), "failed to read " + missing + ": No such file or directory");
  // A scheme in capitals is a local path.
  EXPECT_EQ(load_fails("HTTPS://h/c", unused), "failed to read HTTPS://h/c: No such file or directory");

  velmar::test::write_file(dir / "bad.toml", "a = '\xC0\x80'\n");
  EXPECT_EQ(load_fails((dir / "bad.toml").string(), unused),
            "failed to read " + (dir / "bad.toml").string() + ": invalid utf-8 sequence of 1 bytes from index 5");
  EXPECT_EQ(load_fails(dir.path().string(), unused), "failed to read " + dir.path().string() + ": Is a directory");
}

// ----- parse_config_str: AgentCore and checks -----

TEST(AgentCoreRewrite, CommandBecomesTheBridge) {
  ScopedEnv home("HOME", "/h");
  const Config c = parse("[agentcore]\nruntime_arn = 'arn:aws:bedrock-agentcore:eu-west-1:1:runtime/r'\n"
                         "shell_command = 'agent acp'\n[agent]\nworking_dir = '/w'\nenv = { A = '1' }\n");
  EXPECT_FALSE(c.agent.command.empty());
  EXPECT_NE(c.agent.command, "velmar-agent");
  EXPECT_THAT(c.agent.args, ElementsAre("agentcore-bridge", "--runtime-arn", "arn:aws:bedrock-agentcore:eu-west-1:1:runtime/r",
                                        "--region", "eu-west-1", "--command", "agent acp"));
  EXPECT_EQ(c.agent.working_dir, "/w");
  EXPECT_EQ(c.agent.env.at("A"), "1");
  EXPECT_TRUE(c.agent.command_explicit);

  const Config kept = parse("[agentcore]\nruntime_arn = 'arn:aws:bedrock-agentcore:r:1:runtime/r'\n[agent]\ncommand = 'mine'\n");
  EXPECT_EQ(kept.agent.command, "mine");
  EXPECT_TRUE(kept.agent.args.empty());
}

TEST(AgentCoreRewrite, ArnTable) {
  struct Row {
    const char* arn;
    bool valid;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"arn:aws:bedrock-agentcore:us-west-2:123:runtime/x", true},
           {"arn::bedrock-agentcore:r::runtime/x", true},
           {"arn:aws-cn:bedrock-agentcore:r:1:runtime/x:extra:more", true},
           {"arn:aws:bedrock-agentcore:r:1", false},
           {"arx:aws:bedrock-agentcore:r:1:runtime/x", false},
           {"arn:aws:bedrock:r:1:runtime/x", false},
           {"arn:aws:bedrock-agentcore::1:runtime/x", false},
           {"arn:aws:bedrock-agentcore:r:1:runtime", false},
           {"arn:aws:bedrock-agentcore:r:1:agent/x", false},
       }) {
    const std::string doc = std::string("[agent]\ncommand = 'c'\n[agentcore]\nruntime_arn = '") + row.arn + "'\n";
    if (row.valid) {
      EXPECT_NO_THROW(parse(doc)) << row.arn;
    } else {
      EXPECT_EQ(parse_error(doc),
                std::string("agentcore.runtime_arn is not a valid AgentCore Runtime ARN (expected "
                            "arn:aws:bedrock-agentcore:REGION:ACCOUNT:runtime/ID, got \"") +
                    row.arn + "\")");
    }
  }
}

TEST(LoadingChecks, FirstFailingCheckAlone) {
  struct Row {
    const char* doc;
    const char* error;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"[discord]\nbot_token = 't'\nmax_buffered_messages = 0\nmax_batch_tokens = 0\n", "discord.max_buffered_messages must be > 0"},
           {"[discord]\nbot_token = 't'\nmax_batch_tokens = 0\n", "discord.max_batch_tokens must be > 0"},
           {"[slack]\nbot_token = 'b'\napp_token = 'a'\nmax_batch_tokens = 0\n[discord]\nbot_token = 't'\n", "slack.max_batch_tokens must be > 0"},
           {"[gateway]\nurl = 'u'\nmax_buffered_messages = 0\n", "gateway.max_buffered_messages must be > 0"},
           {"[pool]\nliveness_check_secs = 0\n[gateway]\nurl = 'u'\nmax_batch_tokens = 0\n", "gateway.max_batch_tokens must be > 0"},
           {"[pool]\nliveness_check_secs = 0\n", "pool.liveness_check_secs must be > 0 (zero would spin the recv loop)"},
       }) {
    EXPECT_EQ(parse_error(row.doc), row.error) << row.doc;
  }
}

TEST(SecondParse, ResolvedSecretsAreHiddenFromErrors) {
  const std::vector<std::string> secrets = {"tok\"en\x01", "", "plain"};
  const std::string doc = "[stt]\napi_key = \"" + escape_toml_basic_string(secrets[0]) + "\"\nenabled = 'plain'\n";
  try {
    parse_config_str(doc, "config.toml", secrets);
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_THAT(e.message(), HasSubstr("`stt.enabled`"));
  }
  // An error text that would carry the values shows "[redacted]" instead.
  const std::string arn_doc = "[agentcore]\nruntime_arn = \"" + escape_toml_basic_string(secrets[0]) + " plain\"\n";
  try {
    parse_config_str(arn_doc, "config.toml", secrets);
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_THAT(e.message(), HasSubstr("got \"[redacted] [redacted]\")"));
    EXPECT_THAT(e.message(), ::testing::Not(HasSubstr("plain")));
  }
}

TEST(EscapeTomlBasicString, EveryControlCharacterRoundTrips) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xE2\x82\xAC";
  const std::string doc = "[stt]\napi_key = \"" + escape_toml_basic_string(all) + "\"\n";
  EXPECT_EQ(parse(doc).stt.api_key.expose(), all);
  EXPECT_EQ(escape_toml_basic_string("a\\b\"c\td\ne\rf\x7f"), "a\\\\b\\\"c\\td\\ne\\rf\\u007F");
}

}  // namespace
}  // namespace velmar::core::config
