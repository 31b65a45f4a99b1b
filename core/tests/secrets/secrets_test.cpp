// Secret resolution: the address forms, substitution and the second parse,
// the exec:// provider as a real child process, and the aws-sm:// provider
// against a loopback Secrets Manager. Planted values must never appear in a
// log line or an error text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/tests/http/client_fixture.hpp"
#include "core/src/config/loader.hpp"
#include "core/src/secrets/secrets.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/env.hpp"

namespace velmar::core::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using base::log::Secret;

using ::velmar::test::ScopedEnv;

TEST(SecretAddresses, AwsSmUri) {
  using P = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_aws_sm_uri("aws-sm://prod/db#user"), P({"prod/db", "user"}));
  // The last '#' separates id from key: "a#b#c" gives the id "a#b" and the key "c". A secret id
  // may therefore hold '#', but a JSON key may not.
  EXPECT_EQ(parse_aws_sm_uri("aws-sm://a#b#c"), P({"a#b", "c"}));
  // Both parts must be non-empty and the scheme is matched with its case, so a missing '#', an
  // empty id, an empty key and an upper-case scheme all give nullopt.
  for (const char* bad : {"aws-sm://prod/db", "aws-sm://#user", "aws-sm://prod/db#", "aws-sm://", "AWS-SM://a#b"})
    EXPECT_EQ(parse_aws_sm_uri(bad), std::nullopt) << bad;
}

TEST(SecretAddresses, ExecSplitting) {
  // The text is cut at the first two spaces at most: path, first argument, and the whole rest as
  // one second argument. That is how "primary replica" keeps its space without any quoting.
  EXPECT_EQ(split_exec_uri("/opt/get-secret db primary replica"),
            (ExecCommand{"/opt/get-secret", {"db", "primary replica"}}));
  // The second space directly after the first leaves an empty piece between them. Empty arguments
  // are dropped, so the script gets one argument, "db", here and with the trailing space below.
  EXPECT_EQ(split_exec_uri("/opt/get-secret  db"), (ExecCommand{"/opt/get-secret", {"db"}}));
  EXPECT_EQ(split_exec_uri("/opt/get-secret db "), (ExecCommand{"/opt/get-secret", {"db"}}));
  EXPECT_EQ(split_exec_uri("/opt/x"), (ExecCommand{"/opt/x", {}}));
  EXPECT_EQ(split_exec_uri(""), (ExecCommand{"", {}}));
  // A leading space ends the path at once, which leaves it empty and moves "/opt/x" to the
  // arguments. The splitter accepts this; resolve then refuses the empty path, as ExecFailures
  // shows.
  EXPECT_EQ(split_exec_uri(" /opt/x"), (ExecCommand{"", {"/opt/x"}}));
}

TEST(Substitute, ReferencesEscapesAndUnknownNames) {
  const SecretMap secrets = {{"a", Secret("v\"1\\")}, {"b", Secret("${secrets.a}")}, {"c.d e", Secret("x")}};
  struct Case {
    std::string in, out;
  };
  // A name runs up to the next '}', whatever it contains. In the last case it is "a${secrets.a",
  // which is unknown, so the whole text is copied and the inner reference is not resolved.
  // Unknown, empty and unclosed references also stay as written, which makes a typing error
  // visible in the parsed configuration.
  const std::vector<Case> cases = {
      {"k = \"${secrets.a}\"", "k = \"v\\\"1\\\\\""},
      {"${secrets.a}${secrets.a}${secrets.a}", "v\\\"1\\\\v\\\"1\\\\v\\\"1\\\\"},
      {"${secrets.b}", "${secrets.a}"},  // inserted values are not searched again
      {"${secrets.zz} ${secrets.a}", "${secrets.zz} v\\\"1\\\\"},
      {"${secrets.}", "${secrets.}"},
      {"${secrets.}${secrets.a}", "${secrets.}v\\\"1\\\\"},
      {"${secrets.c.d e}", "x"},
      {"${secrets.a", "${secrets.a"},
      {"$${secrets.a}", "$v\\\"1\\\\"},
      {"${A} ${secrets.a${secrets.a}", "${A} ${secrets.a${secrets.a}"},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute(c.in, secrets), c.out) << c.in;
}

TEST(Substitute, EveryLegalValueParsesBackExactly) {
  // Mixes quotes, backslashes, control characters and multi-byte UTF-8, each of which must survive
  // escaping and the second parse. The spaces after \x1b, \x0c and \x08 matter: without them C++
  // would read the following F, B or D as another hex digit.
  const std::string value = "q\"b\\n\nt\tr\rE\x1b F\x0c B\x08 D\x7f U\x01 \xc3\xa9 \xf0\x9f\x94\xa5";
  // Guards the literal itself: if an edit lets an escape swallow its neighbour, the length is no
  // longer 32 and the test stops here.
  ASSERT_EQ(value.size(), 32u);
  const SecretMap secrets = {{"wd", Secret(value)}};
  const auto cfg = parse_with_secrets("[agent]\nworking_dir = \"${secrets.wd}\"\n", "config.toml", secrets);
  EXPECT_EQ(cfg.agent.working_dir, value);
}

TEST(Substitute, SecondParseErrorHidesTheValues) {
  const SecretMap secrets = {{"n", Secret("planted\"-value")}};
  try {
    // max_sessions is numeric, so a quoted value cannot be accepted. The failure arises after
    // substitution, when the text being parsed already holds the secret, so an error quoting the
    // offending line would reveal it.
    parse_with_secrets("[pool]\nmax_sessions = \"${secrets.n}\"\n", "config.toml", secrets);
    ADD_FAILURE() << "parsed";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.one_line(), Not(HasSubstr("planted")));
    EXPECT_THAT(e.one_line(), StartsWith("failed to parse config from config.toml") );
  }
}

TEST(StderrForLog, RedactsLongTokensAndCutsOnACharacter) {
  // Redaction works on unbroken runs of letters and digits: 24 characters here and 20 in the next
  // case are replaced, while the 6 of "abc123" are kept. The '!' is not part of the run and
  // remains.
  EXPECT_EQ(stderr_for_log("error: token AKIAABCDEFGHIJKLMNOP1234 rejected"), "error: token [redacted] rejected");
  EXPECT_EQ(stderr_for_log("deadbeefdeadbeefdead!"), "[redacted]!");
  EXPECT_EQ(stderr_for_log("short abc123 kept"), "short abc123 kept");
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, three bytes long, so
  // the log line itself is valid UTF-8.
  EXPECT_EQ(stderr_for_log("bad \xff byte"), "bad \xef\xbf\xbd byte");
  // The input has 510 + 2 + 2 = 514 bytes and the result 512, so the second two-byte character is
  // dropped as a whole.
  const std::string long_text = std::string(510, '.') + "\xc3\xa9\xc3\xa9";
  EXPECT_EQ(stderr_for_log(long_text), std::string(510, '.') + "\xc3\xa9");
  // A token that straddles the cut is replaced whole, not half shown.
  const std::string straddle = std::string(500, '.') + std::string(40, 'Q');
  // Redaction has to run before the cut. Cutting the 540 bytes to 512 first would leave 12 of the
  // 40 Q's, a piece that might be too short to be recognised as a token.
  EXPECT_EQ(stderr_for_log(straddle), std::string(500, '.') + "[redacted]");
}

// ----- providers -----

constexpr const char* kPlanted = "PLANTEDsecretVALUE0123456789xyz";

// Runs resolve on a real runtime while every log line is captured. Planted secrets share the
// marker "PLANTED", which TearDown looks for in the log and resolve_error in error texts, so each
// test checks for leaks without asking for it.
class Providers : public ::testing::Test {
 protected:
  void SetUp() override { base::log::set_capture(&lines_); }
  void TearDown() override {
    // Capture ends before the loop, so no line is added while lines_ is being walked, and the
    // logger keeps no pointer to a vector that is about to be destroyed.
    base::log::set_capture(nullptr);
    for (const auto& l : lines_) EXPECT_THAT(l, Not(HasSubstr("PLANTED"))) << "a log line leaked a secret";
  }

  // The default mode lets the owner execute the script; passing 0600 gives a file that exists but
  // cannot be run.
  fs::path script(const std::string& name, const std::string& body, mode_t mode = 0700) {
    const auto p = dir_ / name;
    velmar::test::write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), mode);
    return p;
  }
  SecretMap resolve_refs(config::StringMap refs, std::uint64_t timeout = 10) {
    config::SecretsConfig c;
    c.refs = std::move(refs);
    c.exec.timeout_seconds = timeout;
    return rt_.block_on(resolve(std::move(c)));
  }
  // Returns the one-line text of the error, or "" when resolve succeeds, so comparing with an
  // expected message also fails if no error came.
  std::string resolve_error(config::StringMap refs, std::uint64_t timeout = 10,
                            std::optional<std::string> endpoint = std::nullopt) {
    config::SecretsConfig c;
    c.refs = std::move(refs);
    c.exec.timeout_seconds = timeout;
    c.aws.endpoint_url = std::move(endpoint);
    c.aws.region = "us-east-1";
    try {
      rt_.block_on(resolve(std::move(c)));
    } catch (const base::Error& e) {
      const std::string text = e.one_line();
      EXPECT_THAT(text, Not(HasSubstr("PLANTED"))) << "an error text leaked a secret";
      return text;
    }
    return "";
  }
  bool logged(std::string_view text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  velmar::test::TempDir dir_;
  std::vector<std::string> lines_;
  // Declared last and so destroyed first, while lines_ and dir_ still exist.
  base::async::Runtime rt_{2};
};

TEST_F(Providers, NoRefsResolveNothing) {
  EXPECT_TRUE(resolve_refs({}).empty());
  EXPECT_TRUE(lines_.empty());
  // Without resolved secrets a reference stays as it is written.
  EXPECT_EQ(substitute("k = \"${secrets.db}\"", {}), "k = \"${secrets.db}\"");
}

TEST_F(Providers, ExecOutputBecomesTheValue) {
  const auto two_lf = script("two.sh", "printf 'abc\\n\\n'\n");
  const auto crlf = script("crlf.sh", "printf 'abc\\r\\n'\n");
  const auto empty = script("empty.sh", "exit 0\n");
  // Prints a '|' after each argument, which makes the boundaries visible: "db|primary replica|"
  // means two arguments, not three.
  const auto args = script("args.sh", "printf '%s|' \"$@\"\n");
  // The spaces around the value must survive. Only line feeds at the end are removed: both of them
  // in two.sh, while crlf.sh keeps its carriage return.
  const auto planted = script("planted.sh", std::string("printf ' ") + kPlanted + " \\n'\n");
  auto got = resolve_refs({{"a", "exec://" + two_lf.string()},
                           {"b", "exec://" + crlf.string()},
                           {"c", "exec://" + empty.string()},
                           {"d", "exec://" + args.string() + " db primary replica"},
                           {"e", "exec://" + args.string() + "  db"},
                           {"p", "exec://" + planted.string()}});
  EXPECT_EQ(got.at("a").expose(), "abc");
  EXPECT_EQ(got.at("b").expose(), "abc\r");
  EXPECT_EQ(got.at("c").expose(), "");
  EXPECT_EQ(got.at("d").expose(), "db|primary replica|");
  EXPECT_EQ(got.at("e").expose(), "db|");
  EXPECT_EQ(got.at("p").expose(), std::string(" ") + kPlanted + " ");
  EXPECT_TRUE(logged("secrets resolved count=6"));
}

TEST_F(Providers, ExecFailures) {
  // Prints the secret on both streams before failing. The error text names just the script and its
  // status; stderr goes to the log through redaction, which catches kPlanted because it is one run
  // of 31 letters and digits.
  const auto fail = script("fail.sh", std::string("echo 'lookup failed for token ") + kPlanted + "' >&2\necho " +
                                          kPlanted + "\nexit 3\n");
  EXPECT_EQ(resolve_error({{"db", "exec://" + fail.string()}}),
            "secret 'db': exec script '" + fail.string() + "' exited with exit status: 3");
  EXPECT_TRUE(logged("exec provider failed"));
  EXPECT_TRUE(logged("lookup failed for token [redacted]"));

  EXPECT_EQ(resolve_error({{"x", "exec://" + (dir_ / "nope").string()}}),
            "secret 'x': exec script '" + (dir_ / "nope").string() +
                "' not found \u2014 did [hooks.pre_boot] run successfully?");
  // Linux refuses to execute a file without any execute bit even for root, so this case does not
  // depend on the user running the tests.
  const auto noexec = script("noexec.sh", "echo hi\n", 0600);
  EXPECT_EQ(resolve_error({{"x", "exec://" + noexec.string()}}),
            "secret 'x': failed to execute '" + noexec.string() + "': Permission denied");
  EXPECT_EQ(resolve_error({{"x", "exec://"}}), "secret 'x': exec:// URI has empty script path");
  EXPECT_EQ(resolve_error({{"x", "exec:// /bin/echo"}}), "secret 'x': exec:// URI has empty script path");
  EXPECT_EQ(resolve_error({{"x", "Exec:///bin/echo"}}),
            "secret 'x': unrecognized URI scheme in 'Exec:///bin/echo' (expected aws-sm:// or exec://)");
  // The endpoint is set, yet the message is about the address: a URI without a key is rejected
  // before anything is fetched.
  EXPECT_EQ(resolve_error({{"x", "aws-sm://prod/db"}}, 10, "http://127.0.0.1:9"),
            "secret 'x': invalid aws-sm:// URI 'aws-sm://prod/db' \u2014 expected aws-sm://<secret-id>#<json-key>");
  // printf turns \377 into the byte 0xFF, which never occurs in UTF-8. It follows the 'a' at index
  // 0, hence "index 1" in the message.
  const auto bad = script("bad.sh", "printf 'a\\377b'\n");
  EXPECT_EQ(resolve_error({{"x", "exec://" + bad.string()}}),
            "secret 'x': exec output is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
}

TEST_F(Providers, ExecTimeLimitAndOutputCap) {
  // The background sleep inherits the script's stdout. If just the shell were killed, the pipe
  // would stay open and reading to its end would take 30 s, so the 8 s bound below shows that the
  // one-second limit holds with such a child too.
  const auto slow = script("slow.sh", "sleep 30 &\nsleep 30\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve_error({{"s", "exec://" + slow.string()}}, 1),
            "secret 's': exec script '" + slow.string() + "' timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  // Exactly 1048576 bytes are still accepted; the error is for output beyond the cap. tr replaces
  // the zero bytes with 'a' so that the output is plain text.
  const auto exact = script("exact.sh", "head -c 1048576 /dev/zero | tr '\\0' a\n");
  EXPECT_EQ(resolve_refs({{"e", "exec://" + exact.string()}}).at("e").expose().size(), kMaxExecOutput);
  // An endless writer is killed as soon as it passes the cap, long before the limit.
  const auto endless = script("endless.sh", "yes PLANTED\n");
  start = std::chrono::steady_clock::now();
  // With a limit of 30 s, an error about size within 8 s shows that the cap ended the script and
  // not the timeout.
  EXPECT_EQ(resolve_error({{"y", "exec://" + endless.string()}}, 30), "secret 'y': exec output exceeds 1048576 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST_F(Providers, ExecEnvironmentIsTheAllowList) {
  // The variables are set in the test process, and the script prints what reaches it. HOME,
  // AWS_REGION and AZURE_TENANT must get through; the two VELMAR_ variables must not.
  ScopedEnv home("HOME", dir_.path().string());
  ScopedEnv region("AWS_REGION", "eu-west-3");
  ScopedEnv azure("AZURE_TENANT", "t1");
  ScopedEnv sock("VELMAR_SOCK", "/tmp/s");
  ScopedEnv agent("VELMAR_AGENT_NAME", "not-for-secrets");
  const auto env = script("env.sh", "env | sort\n");
  const std::string out = resolve_refs({{"e", "exec://" + env.string()}}).at("e").expose();
  EXPECT_THAT(out, HasSubstr("AWS_REGION=eu-west-3"));
  EXPECT_THAT(out, HasSubstr("AZURE_TENANT=t1"));
  EXPECT_THAT(out, HasSubstr("HOME=" + dir_.path().string()));
  EXPECT_THAT(out, Not(HasSubstr("VELMAR_SOCK")));
  EXPECT_THAT(out, Not(HasSubstr("VELMAR_AGENT_NAME")));
}

// A Secrets Manager that answers from a table (the signature is proven by the
// shared AWS fake below).
class AwsProvider : public Providers {
 protected:
  // Pins the credentials to two fixed environment values and closes the other sources: no session
  // token, no profile, no instance metadata, and config files at a path that is never created. The
  // AWS setup of the machine then cannot change the result.
  void SetUp() override {
    Providers::SetUp();
    env_.push_back(std::make_unique<ScopedEnv>("AWS_ACCESS_KEY_ID", "AKIDTEST"));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_SECRET_ACCESS_KEY", "test/secret+key="));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_SESSION_TOKEN", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_PROFILE", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_EC2_METADATA_DISABLED", "true"));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_CONFIG_FILE", (dir_ / "none").string()));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "none").string()));
  }
  void TearDown() override {
    env_.clear();
    Providers::TearDown();
  }
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(AwsProvider, SecretStringMembers) {
  const std::string planted = kPlanted;
  std::atomic<int> calls{0};
  velmar::test::http::FakeServer sm([&](const auto& req, auto& conn) -> boost::asio::awaitable<void> {
    ++calls;
    const auto id = boost::json::parse(req.body()).as_object().at("SecretId").as_string();
    auto ok = [](boost::json::object o) {
      return velmar::test::http::response(200, boost::json::serialize(o),
                                          {{"Content-Type", "application/x-amz-json-1.1"}});
    };
    std::string out;
    if (id == "prod/db") {
      // SecretString is itself JSON text inside the JSON reply, so the object is serialized twice,
      // and the provider has to parse twice to reach a member.
      out = ok({{"SecretString", boost::json::serialize(boost::json::object{{"user", planted}, {"n", 5}})}});
    } else if (id == "a#b") {
      out = ok({{"SecretString", R"({"c":"hash-id"})"}});
    } else if (id == "str") {
      // Valid JSON, but a bare string instead of an object. Any key is then reported as not found,
      // not as invalid JSON.
      out = ok({{"SecretString", "\"" + planted + "\""}});
    } else if (id == "bin") {
      out = ok({{"SecretBinary", "AAEC"}});
    } else if (id == "notjson") {
      out = ok({{"SecretString", "user=" + planted}});
    } else {
      out = velmar::test::http::response(
          400, R"({"__type":"com.amazonaws.secretsmanager#ResourceNotFoundException","message":"Secrets Manager can't find the specified secret."})",
          {{"Content-Type", "application/x-amz-json-1.1"}});
    }
    co_await conn.write(out);
  });
  config::SecretsConfig c;
  c.aws.region = "us-east-1";
  c.aws.endpoint_url = sm.url("");
  c.refs = {{"user", "aws-sm://prod/db#user"}, {"again", "aws-sm://prod/db#user"}, {"hash", "aws-sm://a#b#c"}};
  auto got = rt_.block_on(resolve(c));
  EXPECT_EQ(got.at("user").expose(), planted);
  EXPECT_EQ(got.at("again").expose(), planted);
  EXPECT_EQ(got.at("hash").expose(), "hash-id");
  // "user" and "again" have the same address and still cause a request each; with "hash" that
  // makes three. Adding a cache would change this count.
  EXPECT_EQ(calls.load(), 3);

  const auto endpoint = sm.url("");
  // The member "n" exists but holds the number 5. Values that are not strings are not converted;
  // they count as not found.
  EXPECT_EQ(resolve_error({{"n", "aws-sm://prod/db#n"}}, 10, endpoint),
            "secret 'n': JSON key 'n' not found in 'prod/db'");
  EXPECT_EQ(resolve_error({{"n", "aws-sm://prod/db#missing"}}, 10, endpoint),
            "secret 'n': JSON key 'missing' not found in 'prod/db'");
  EXPECT_EQ(resolve_error({{"s", "aws-sm://str#user"}}, 10, endpoint), "secret 's': JSON key 'user' not found in 'str'");
  EXPECT_EQ(resolve_error({{"b", "aws-sm://bin#k"}}, 10, endpoint),
            "secret 'b': 'bin' has no string value (binary secrets not supported)");
  // Only the start is compared, as the rest is the parser's own text. resolve_error still checks
  // that this text does not quote the secret.
  EXPECT_THAT(resolve_error({{"j", "aws-sm://notjson#k"}}, 10, endpoint),
              StartsWith("secret 'j': 'notjson' is not valid JSON: "));
  EXPECT_THAT(resolve_error({{"m", "aws-sm://gone#k"}}, 10, endpoint),
              StartsWith("secret 'm': failed to fetch 'gone' from AWS Secrets Manager: "));
  EXPECT_TRUE(logged("AWS Secrets Manager error secret=m secret_id=gone"));
}

TEST_F(AwsProvider, SignedRequestsAgainstTheSharedFake) {
  VELMAR_REQUIRE_PEER(velmar::test::node_peers_available(), "node peers not available");
  const auto port_file = (dir_ / "port").string();
  const std::string cmd =
      "cd '" + velmar::test::peers_dir() + "' && exec node aws/fake_aws.mjs '" + port_file + "' >/dev/null";
  // Mode "w" makes the pipe the fake's standard input. Because of exec, node replaces the shell,
  // so pclose later waits for node itself.
  std::FILE* pipe = popen(cmd.c_str(), "w");  // the fake stops when this pipe closes
  int port = 0;
  // Waits up to 200 x 50 ms = 10 s for the fake to write its port. A file that is absent or not
  // yet readable as JSON leaves port at 0, and the loop tries again.
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::FILE* f = std::fopen(port_file.c_str(), "r")) {
      if (std::fscanf(f, "{\"port\":%d", &port) != 1) port = 0;
      std::fclose(f);
    }
  }
  ASSERT_NE(port, 0);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  config::SecretsConfig c;
  c.aws.region = "us-east-1";
  c.aws.endpoint_url = endpoint;
  c.refs = {{"pw", "aws-sm://app/db#password"}};
  EXPECT_EQ(rt_.block_on(resolve(c)).at("pw").expose(), "hunter2");
  {
    // Signs with a key the fake does not accept, which shows that it really checks signatures. The
    // key carries the PLANTED marker, so its appearance in the error or the log would fail the
    // test as well.
    ScopedEnv wrong("AWS_SECRET_ACCESS_KEY", "PLANTED-wrong-key");
    EXPECT_THAT(resolve_error({{"pw", "aws-sm://app/db#password"}}, 10, endpoint),
                StartsWith("secret 'pw': failed to fetch 'app/db' from AWS Secrets Manager: "));
  }
  pclose(pipe);
}

}  // namespace
}  // namespace velmar::core::secrets
