#include "base/log/log.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/redact.hpp"

namespace velmar::base::log {
namespace {

std::string strip_escapes(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

TEST(LogFilter, DirectivesAndPrefixes) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool want;
    const char* fault;
  };
  const Case cases[] = {
      {"velmar=info", Level::Info, "velmar_core::config", true, "prefix must be a plain string prefix, not a path"},
      {"velmar=info", Level::Debug, "velmar::main", false, "level threshold ignored"},
      {"velmar=info", Level::Error, "hyper::client", false, "unmatched targets must be off without a bare level"},
      {"debug", Level::Debug, "hyper::client", true, "bare level must apply to every target"},
      {"debug", Level::Trace, "velmar", false, "bare level threshold ignored"},
      {"INFO", Level::Info, "x", true, "level names are case-insensitive"},
      {" velmar = debug ", Level::Debug, "velmar::main", true, "blanks around a directive must be trimmed"},
      {"velmar=debug,velmar_core=warn", Level::Info, "velmar_core::pool", false, "longest prefix must win"},
      {"velmar_core=warn,velmar=debug", Level::Info, "velmar_core::pool", false, "longest prefix must win in any order"},
      {"velmar=debug,velmar_core=warn", Level::Debug, "velmar::main", true, "shorter prefix must still cover others"},
      {"velmar=info,velmar_core::config=trace", Level::Trace, "velmar_core::config::file", true, "nested override"},
      {"velmar=info,velmar_core::config=trace", Level::Trace, "velmar_core::pool", false, "override leaked to sibling"},
      {"warn,velmar=trace", Level::Info, "hyper", false, "bare level must not lift unmatched targets"},
      {"warn,velmar=trace", Level::Warn, "hyper", true, "bare level combined with directives"},
      {"warn,velmar=trace", Level::Trace, "velmar::main", true, "directive must beat the bare level"},
      {"velmar=off", Level::Error, "velmar::main", false, "off must silence even errors"},
      {"off", Level::Error, "anything", false, "bare off must silence everything"},
      {"velmar=info,velmar=debug", Level::Debug, "velmar", true, "a target named again must replace the earlier one"},
      {"velmar=info,", Level::Info, "velmar", true, "a trailing comma is harmless"},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.want) << c.filter << " / " << c.target << ": " << c.fault;
  }
}

TEST(LogFilter, InvalidTextIsRejectedAndInitFallsBackToDefault) {
  for (const char* text : {"", ",", "verbose", "velmar=loud", "=info", "velmar[span]=debug", "velmar=info=debug",
                           "velmar core=info", "\xff\xfe=info", "velmar_core"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
    init(Options{.sink = Sink::Stdout, .colour = false, .filter = std::string(text)});
    EXPECT_TRUE(enabled(Level::Info, "velmar_core::config")) << text;
    EXPECT_FALSE(enabled(Level::Debug, "velmar_core::config")) << text;
    EXPECT_FALSE(enabled(Level::Error, "tokio")) << text;
  }
}

TEST(LogLine, PlainFormat) {
  struct Case {
    Level level;
    const char* spans;
    std::vector<Field> fields;
    const char* want;
  };
  const Case cases[] = {
      {Level::Info, "", {}, "2026-12-16T18:34:14.123456Z  INFO velmar::main: hello"},
      {Level::Warn, "", {kv("a", 1), kv("b", "x y")}, "2026-12-16T18:34:14.123456Z  WARN velmar::main: hello a=1 b=x y"},
      {Level::Error, "conn{id=3}:turn:", {kv("ok", true)},
       "2026-12-16T18:34:14.123456Z ERROR conn{id=3}:turn: velmar::main: hello ok=true"},
      {Level::Debug, "", {}, "2026-12-16T18:34:14.123456Z DEBUG velmar::main: hello"},
      {Level::Trace, "", {}, "2026-12-16T18:34:14.123456Z TRACE velmar::main: hello"},
  };
  for (const auto& c : cases) {
    std::string plain = format_line("2026-12-16T18:34:14.123456Z", c.level, c.spans, "velmar::main", "hello", c.fields, false);
    EXPECT_EQ(plain, c.want);
    std::string coloured = format_line("2026-12-16T18:34:14.123456Z", c.level, c.spans, "velmar::main", "hello", c.fields, true);
    EXPECT_NE(coloured.find('\x1b'), std::string::npos);
    EXPECT_EQ(strip_escapes(coloured), c.want) << "colour must only add escapes";
  }
}

class Captured : public ::testing::Test {
 protected:
  void SetUp() override {
    init(Options{.sink = Sink::Stdout, .colour = false, .filter = std::string("trace")});
    set_capture(&lines_);
  }
  void TearDown() override {
    set_capture(nullptr);
    init(Options{.sink = Sink::Stdout, .colour = false, .filter = std::string("velmar=info")});
  }
  std::vector<std::string> lines_;
};

TEST_F(Captured, EmittedLineHasTimestampSpansTargetAndFields) {
  {
    SpanGuard outer(make_span("conn", {kv("id", 7)}));
    SpanGuard inner(make_span("turn"));
    VLOG_INFO("velmar_core::pool", "prompt sent", kv("session", "s-1"));
  }
  VLOG_WARN("velmar_core::pool", "outside");
  ASSERT_EQ(lines_.size(), 2u);
  const std::regex want(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO conn\{id=7\}:turn: velmar_core::pool: prompt sent session=s-1)");
  EXPECT_TRUE(std::regex_match(lines_[0], want)) << lines_[0];
  EXPECT_TRUE(std::regex_match(lines_[1], std::regex(R"(\S+Z  WARN velmar_core::pool: outside)"))) << lines_[1];
}

TEST_F(Captured, FilteredEventDoesNotFormatItsFields) {
  init(Options{.sink = Sink::Stdout, .colour = false, .filter = std::string("velmar=info")});
  int formatted = 0;
  auto costly = [&] {
    ++formatted;
    return 1;
  };
  VLOG_DEBUG("velmar::main", "dropped", kv("n", costly()));
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Captured, PlantedSecretsNeverReachALine) {
  const std::string token = "xoxb-PLANTED-9f8e7d";
  const std::string password = "hunter2-PLANTED";
  const std::string query_secret = "sig-PLANTED-42";
  Secret secret(token);
  std::string url = "https://bot:" + password + "@hooks.example.com/path?token=" + query_secret + "&mode=x";
  VLOG_INFO("velmar_core::config", "connecting", kv("token", secret), kv("url", redact_url(url)));
  auto err = fmt::format("{}", secret);
  ASSERT_EQ(lines_.size(), 1u);
  for (const auto& planted : {token, password, query_secret, std::string("bot:")}) {
    EXPECT_EQ(lines_[0].find(planted), std::string::npos) << planted << " leaked: " << lines_[0];
    EXPECT_EQ(err.find(planted), std::string::npos);
  }
  EXPECT_NE(lines_[0].find("url=https://hooks.example.com/path?token=\xE2\x80\xA6&mode=\xE2\x80\xA6"), std::string::npos)
      << lines_[0];
  EXPECT_EQ(secret.expose(), token);
}

// A registered value is replaced wherever it appears in a line (message,
// span, any field, also JSON-escaped or percent-encoded), and nothing else
// changes: the names, their order, the other values.
TEST_F(Captured, RegisteredSecretsAreRedactedInEveryPartOfALine) {
  register_secret("s3cr3t\"PLANT");
  register_secret("p@th/PLANT");
  register_secret("abc");  // too short to register: ordinary words stay
  {
    SpanGuard span(make_span("conn", {kv("token", "s3cr3t\"PLANT")}));
    VLOG_INFO("velmar_core::acp", "spawning agent s3cr3t\"PLANT", kv("args", R"(["--key","s3cr3t\"PLANT"])"),
              kv("url", "https://h/p%40th%2FPLANT?x=1"), kv("plain", "abc"), kv("path", "/p@th/PLANT/x"));
  }
  clear_registered_secrets();
  VLOG_INFO("velmar_core::acp", "after s3cr3t\"PLANT");
  ASSERT_EQ(lines_.size(), 2u);
  const std::string want =
      " INFO conn{token=[redacted]}: velmar_core::acp: spawning agent [redacted] args=[\"--key\",\"[redacted]\"] "
      "url=https://h/[redacted]?x=1 plain=abc path=/[redacted]/x";
  EXPECT_TRUE(lines_[0].ends_with(want)) << lines_[0];
  EXPECT_TRUE(lines_[1].ends_with("after s3cr3t\"PLANT")) << "cleared registry: " << lines_[1];

  register_secret("tok-PLANT-1");
  register_secret("tok-PLANT-12");  // a longer value holding a shorter one
  EXPECT_EQ(redact_secrets("a tok-PLANT-12 b tok-PLANT-1 c"), "a [redacted] b [redacted] c");
  EXPECT_EQ(redact_secrets(""), "");
  clear_registered_secrets();
  EXPECT_EQ(redact_secrets("tok-PLANT-1"), "tok-PLANT-1");
}

TEST(Redact, Urls) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://example.com/a/b", "https://example.com/a/b"},
      {"https://user:pw@example.com:8443/a", "https://example.com:8443/a"},
      {"https://token@example.com/", "https://example.com/"},
      {"https://example.com/p?key=v1&flag&empty=#frag", "https://example.com/p?key=\xE2\x80\xA6&flag&empty=\xE2\x80\xA6#frag"},
      {"s3://bucket/key?X-Amz-Signature=abc", "s3://bucket/key?X-Amz-Signature=\xE2\x80\xA6"},
      {"http://[::1]:8080/x?a=%2Fb", "http://[::1]:8080/x?a=\xE2\x80\xA6"},
      {"not a url", "<invalid url>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.want) << c.in;
}

TEST(Redact, UrlOriginKeepsSchemeHostAndPortOnly) {
  const struct {
    const char* in;
    const char* want;
    const char* fault;
  } cases[] = {
      {"https://api.example/openai/sk-planted/v1", "https://api.example", "a credential in the path kept"},
      {"https://user:pw@stt.example:8443/v1?key=k#f", "https://stt.example:8443", "userinfo, query or port mishandled"},
      {"http://[::1]:9000/x", "http://[::1]:9000", "an IPv6 host mangled"},
      {"/relative/path", "<invalid url>", "a relative reference taken as a URL"},
      {"not a url", "<invalid url>", "text that is no URL passed through"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.in), c.want) << c.fault;
}

TEST(Redact, SecretArgumentsLoseTheirValues) {
  using V = std::vector<std::string>;
  const struct {
    V in;
    V want;
    const char* fault;
  } cases[] = {
      {{"--token=planted", "--model", "m"}, {"--token=[redacted]", "--model", "m"}, "an inline value kept"},
      {{"--api-key", "planted", "x"}, {"--api-key", "[redacted]", "x"}, "the value after the name kept"},
      {{"-AuthToken=planted"}, {"-AuthToken=[redacted]"}, "a single dash or mixed case missed"},
      {{"--client-secret", "planted", "--password=p2", "--credential-file", "f", "--x-auth", "a"},
       {"--client-secret", "[redacted]", "--password=[redacted]", "--credential-file", "[redacted]", "--x-auth",
        "[redacted]"},
       "one of the six words missed"},
      {{"--verbose", "value", "token=plain"}, {"--verbose", "value", "token=plain"}, "other arguments touched"},
      {{"--key"}, {"--key"}, "a name without a value mishandled"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secret_args(c.in), c.want) << c.fault;
}

TEST(Redact, ShortTagIsFirstFourBytesOfSha256) {
  EXPECT_EQ(short_tag("abc"), "ba7816bf");
  EXPECT_EQ(short_tag(""), "e3b0c442");
}

// The one id tag, by each rule the callers pass; each row names the fault it
// catches.
TEST(Redact, IdTagsFollowTheRuleTheCallerPasses) {
  constexpr std::string_view prefixes[] = {"acp_", "sess_"};
  const std::string abc = "#" + short_tag("abc");
  struct Row {
    const char* catches;
    std::string_view id;
    IdTagging tagging;
    std::string want;
  };
  const Row rows[] = {
      {"the prefix kept in what is hashed", "acp_abc", IdTagging::PrefixedOnly, abc},
      {"the second prefix not tried", "sess_abc", IdTagging::PrefixedOnly, abc},
      {"an unprefixed id tagged where the rule shows it in clear", "c123", IdTagging::PrefixedOnly, "c123"},
      {"a bare prefix tagged where the rule shows it in clear", "acp_", IdTagging::PrefixedOnly, "acp_"},
      {"a prefix matched anywhere but at the start", "x_acp_abc", IdTagging::PrefixedOnly, "x_acp_abc"},
      {"an unprefixed id shown in clear where every id is tagged", "c123", IdTagging::Every, "#" + short_tag("c123")},
      {"the prefix kept where every id is tagged", "sess_abc", IdTagging::Every, abc},
      {"a bare prefix hashed whole where every id is tagged", "acp_", IdTagging::Every, "#" + short_tag("")},
  };
  for (const auto& row : rows) EXPECT_EQ(tag_id(row.id, prefixes, row.tagging), row.want) << row.catches;

  struct KeyRow {
    const char* catches;
    std::string_view key;
    std::string want;
  };
  const KeyRow keys[] = {
      {"the platform part tagged, or the id part left in clear", "acp:acp_abc", "acp:" + abc},
      {"a numeric chat id tagged", "discord:123", "discord:123"},
      {"a trailing colon dropped", "acp:", "acp:"},
      {"only the last part tagged", "sess_abc:acp_abc", abc + ":" + abc},
      {"an empty key made into a part", "", ""},
  };
  for (const auto& row : keys) EXPECT_EQ(tag_id_parts(row.key, prefixes), row.want) << row.catches;
}

}  // namespace
}  // namespace velmar::base::log
