// The meta-tool layer against the SDK's scripted server and server-everything:
// listings with their pages and bounds, calls with their audit trail and the
// failure rules, the summaries, and the dispatcher's answers.
#include "mcp/src/mcp/meta_tool.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/crypto/hash.hpp"
#include "mcp/src/protocol/errors.hpp"
#include "mcp/tests/mcp/runtime_peer_support.hpp"

namespace velmar::mcp::mcp {
namespace {

namespace bj = boost::json;
using protocol::RequestError;
using testing::scripted_stdio;

class MetaToolTest : public testing::RuntimeFixture {
 protected:
  std::string fails_with(auto awaitable) {
    try {
      rt_.block_on(std::move(awaitable));
    } catch (const base::Error& e) {
      return e.one_line();
    }
    return "(no error)";
  }
  // The server's consecutive failures so far, read by failing it until its
  // breaker trips (which changes the breaker).
  int failures_so_far(const std::string& server) {
    int added = 0;
    while (!manager_->breaker().is_tripped(server) && added < 10) {
      manager_->breaker().record_failure(server);
      ++added;
    }
    return static_cast<int>(ServerBreaker::kThreshold) - added;
  }
  std::vector<std::string> names(const ToolList& list) {
    std::vector<std::string> out;
    for (const auto& t : *list) out.emplace_back(t.at("name").as_string());
    return out;
  }
};

TEST_F(MetaToolTest, PagesAreJoinedInOrderAndTheListIsCached) {
  // Catches: nextCursor ignored (only p1, p2), pages joined out of order, no
  // cache (a second tools/list sent).
  make(R"({"mcpServers":{"s":)" + scripted_stdio(record_, "paged") + "}}");
  const auto first = rt_.block_on(fetch_tools(*manager_, "s"));
  EXPECT_EQ(names(first), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
  const auto second = rt_.block_on(fetch_tools(*manager_, "s"));
  EXPECT_EQ(second.get(), manager_->cached_tools("s")->get());
  EXPECT_EQ(testing::count_method(record_, "tools/list"), 3);
}

TEST_F(MetaToolTest, AnEndlessCursorEndsTheListingAndCountsAgainstTheServer) {
  // Catches: no page bound (the listing never ends), the breaker untouched.
  make(R"({"mcpServers":{"s":)" + scripted_stdio(record_, "endless-cursor") + "}}");
  EXPECT_EQ(fails_with(fetch_tools(*manager_, "s")),
            "list_tools on \"s\": the tool list does not end (over 100 pages or 10000 tools, or a repeated cursor)");
  EXPECT_EQ(testing::count_method(record_, "tools/list"), kMaxToolPages);
  EXPECT_FALSE(manager_->cached_tools("s"));
  EXPECT_EQ(failures_so_far("s"), 1);
}

TEST_F(MetaToolTest, TheToolFilterHidesAndBlocksTools) {
  // Catches: the filter not applied to listings, a blocked call reaching the
  // server or logging its entry.
  testing::LogLines log("mcp.audit=info");
  make(R"({"mcpServers":{"s":)" +
       scripted_stdio(record_, "", R"(,"tool_filter":{"include":["e*","s*"],"exclude":["sleep"]})") + "}}");
  EXPECT_EQ(names(rt_.block_on(fetch_tools(*manager_, "s"))), (std::vector<std::string>{"echo", "expire"}));
  EXPECT_EQ(fails_with(call_tool(*manager_, "s", "sleep", bj::object{{"ms", 1}})),
            "tool \"sleep\" on mcp server \"s\" is blocked by the configured tool_filter");
  EXPECT_EQ(testing::count_method(record_, "tools/call"), 0);
  EXPECT_EQ(log.count("mcp call_tool entry"), 0u);
}

TEST_F(MetaToolTest, CallsAnswerTheResultAndAuditTheirDigest) {
  // Catches: null arguments not sent as {}, a digest of the arguments other
  // than their compact sorted form, isError lost, the exit event's outcome.
  testing::LogLines log("mcp.audit=info");
  make(R"({"mcpServers":{"s":)" + scripted_stdio(record_, "") + "}}");
  const auto empty_digest = base::crypto::sha256_hex(std::string_view("{}"));
  EXPECT_EQ(args_sha256(bj::object{}), empty_digest);
  EXPECT_EQ(args_sha256(bj::parse(R"({"b":1,"a":[true]})")), base::crypto::sha256_hex(std::string_view(R"({"a":[true],"b":1})")));

  auto fails = rt_.block_on(call_tool(*manager_, "s", "fails", nullptr));
  EXPECT_EQ(fails.is_error, std::optional<bool>(true));
  EXPECT_EQ(fails.value.at("content").at(0).at("text"), "it broke");
  auto echo = rt_.block_on(call_tool(*manager_, "s", "echo", bj::object{{"text", "hi"}}));
  EXPECT_EQ(echo.value.at("content").at(0).at("text"), "hi");

  const auto calls = testing::record_of(record_, "message");
  int empty_args = 0;
  for (const auto& m : calls) {
    const auto& msg = m.at("message").as_object();
    if (msg.contains("method") && msg.at("method") == "tools/call" && msg.at("params").at("name") == "fails")
      empty_args += msg.at("params").at("arguments") == bj::object{};
  }
  EXPECT_EQ(empty_args, 1);
  ASSERT_EQ(log.count("mcp call_tool entry"), 2u);
  const auto exits = log.matching("mcp call_tool exit");
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_NE(exits[0].find("args_sha256=" + empty_digest), std::string::npos) << exits[0];
  EXPECT_NE(exits[0].find("outcome=ok"), std::string::npos) << exits[0];
  EXPECT_NE(exits[0].find("is_error=true"), std::string::npos) << exits[0];
  EXPECT_NE(exits[1].find("is_error=false"), std::string::npos) << exits[1];
}

TEST_F(MetaToolTest, ArgumentsThatAreNoObjectAreRefusedBeforeAnything) {
  // Catches: a non-object sent to the server, or the value not shown.
  testing::LogLines log("mcp.audit=info");
  make(R"({"mcpServers":{"s":)" + scripted_stdio(record_, "") + "}}");
  EXPECT_EQ(fails_with(call_tool(*manager_, "s", "echo", bj::array{1, "x"})),
            "mcp call arguments must be a JSON object (or null/omitted for no-arg tools), got [1,\"x\"]");
  EXPECT_EQ(fails_with(call_tool(*manager_, "s", "echo", 5)),
            "mcp call arguments must be a JSON object (or null/omitted for no-arg tools), got 5");
  EXPECT_EQ(log.count("mcp call_tool entry"), 0u);
  EXPECT_EQ(status("s"), "idle");
}

TEST_F(MetaToolTest, ArgumentsAreCheckedAgainstTheListedSchemaBeforeTheCall) {
  // Catches: arguments sent unchecked, failures not joined with their
  // pointers, a refused call without its exit event, an unlisted tool refused.
  testing::LogLines log("mcp.audit=info");
  make(R"({"mcpServers":{"s":)" + scripted_stdio(record_, "") + "}}");
  EXPECT_EQ(fails_with(call_tool(*manager_, "s", "log", bj::object{{"level", 5}})),
            "call_tool \"log\" on \"s\": arguments do not satisfy the tool's inputSchema: missing required property "
            "\"data\"; /level: expected string, got integer");
  EXPECT_EQ(testing::count_method(record_, "tools/call"), 0);
  EXPECT_NE(log.matching("mcp call_tool exit").at(0).find("outcome=refused"), std::string::npos);
  // Not in the list: the server decides.
  EXPECT_TRUE(fails_with(call_tool(*manager_, "s", "rpc-error", bj::object{{"x", 1}})).find("JSON-RPC error") !=
              std::string::npos);
  EXPECT_EQ(testing::count_method(record_, "tools/call"), 1);
}

TEST(ValidateArgsTest, EmptySchemasAcceptAndUnknownDialectsRefuse) {
  EXPECT_NO_THROW(validate_args(bj::object{}, bj::object{{"anything", 1}}));
  try {
    validate_args(bj::parse(R"({"$schema":"https://example.com/my-dialect"})").as_object(), bj::object{});
    ADD_FAILURE() << "an unknown dialect was taken";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(),
              "tool inputSchema declares a JSON Schema dialect velmar-agent cannot validate (unknown $schema "
              "\"https://example.com/my-dialect\"); the dialect is unsupported, so the call is refused (MCP rows 19-20)");
  }
}

TEST_F(MetaToolTest, ATimedOutCallIsCancelledCountedAndDisconnects) {
  // Catches: no cancel event, the breaker untouched, the server left
  // connected, the wrong context. (The notification itself is the session's,
  // tested there: the disconnect stops the child before it may read it.)
  testing::LogLines log("mcp.audit=info,mcp.cancel=info");
  // Three seconds: the limit covers the handshake too, and a Node server on
  // a loaded machine can take over a second to answer it.
  make(R"({"mcpServers":{"s":)" + scripted_stdio(record_, "", R"(,"request_timeout_secs":3)") + "}}");
  const auto error = fails_with(call_tool(*manager_, "s", "sleep", bj::object{{"ms", 10000}}));
  EXPECT_TRUE(error.starts_with("call_tool \"sleep\" on \"s\": ")) << error;
  ASSERT_EQ(log.count("mcp tools/call timed out; sent notifications/cancelled"), 1u);
  EXPECT_NE(log.matching("timed out")[0].find("timeout_secs=3"), std::string::npos);
  EXPECT_NE(log.matching("mcp call_tool exit")[0].find("outcome=err"), std::string::npos);
  EXPECT_EQ(status("s"), "idle");
  EXPECT_EQ(failures_so_far("s"), 1);
  manager_->breaker().record_success("s");
  // The next call connects again.
  auto echo = rt_.block_on(call_tool(*manager_, "s", "echo", bj::object{{"text", "back"}}));
  EXPECT_EQ(echo.value.at("content").at(0).at("text"), "back");
}

TEST_F(MetaToolTest, AJsonRpcErrorFailsTheCallButResetsTheBreaker) {
  // Catches: a JSON-RPC error counted against the server or disconnecting it.
  // One failure on the breaker first (recorded directly: a timed-out call
  // would make the next connect race a short handshake limit on a loaded
  // machine).
  make(R"({"mcpServers":{"s":)" + scripted_stdio(record_, "") + "}}");
  rt_.block_on(manager_->connect("s"));
  manager_->breaker().record_failure("s");
  const auto error = fails_with(call_tool(*manager_, "s", "rpc-error", bj::object{}));
  EXPECT_TRUE(error.starts_with("call_tool \"rpc-error\" on \"s\": ")) << error;
  EXPECT_NE(error.find("JSON-RPC error"), std::string::npos) << error;
  EXPECT_EQ(failures_so_far("s"), 0);
  EXPECT_EQ(status("s"), "connected");
}

TEST_F(MetaToolTest, ATaskRequiredToolIsSummarisedUnavailableAndRefused) {
  // Catches: taskSupport "required" called anyway, the summary not saying so.
  testing::LogLines log("mcp.audit=info");
  const std::string decl = R"({"type":"stdio","command":"node","args":[")" + testing::everything_server() +
                           R"(","stdio"]})";
  make(R"({"mcpServers":{"everything":)" + decl + "}}");
  auto answer = rt_.block_on(dispatch(*manager_, action::DescribeTool{"everything", "simulate-research-query"}));
  const auto& d = answer.value.as_object();
  EXPECT_EQ(d.at("task_support"), "required");
  EXPECT_EQ(d.at("available"), false);
  EXPECT_EQ(d.at("unavailable_reason"), "requires task augmentation (not implemented)");
  EXPECT_TRUE(d.at("input_schema").is_object());
  EXPECT_EQ(fails_with(call_tool(*manager_, "everything", "simulate-research-query", bj::object{{"topic", "x"}})),
            "tool \"simulate-research-query\" on \"everything\" declares taskSupport=\"required\"; velmar-agent does "
            "not implement the MCP tasks augmentation flow, so this tool cannot be invoked");
  EXPECT_NE(log.matching("mcp call_tool exit").at(0).find("outcome=refused"), std::string::npos);
  EXPECT_EQ(fails_with(dispatch(*manager_, action::DescribeTool{"everything", "no-such"})),
            "no tool \"no-such\" on mcp server \"everything\"");
}

TEST_F(MetaToolTest, StatusAndServerRowsComeFromTheSnapshotWithoutConnecting) {
  // Catches: list_servers connecting servers, the name filter of status
  // ignored, last_error missing on healthy rows.
  make(R"({"mcpServers":{"b":)" + scripted_stdio(record_, "") + R"(,"a":{"type":"stdio","command":"/nonexistent/x"}}})");
  EXPECT_EQ(bj::serialize(rt_.block_on(dispatch(*manager_, action::ListServers{})).value),
            R"([{"name":"a","status":"idle","transport":"stdio"},{"name":"b","status":"idle","transport":"stdio"}])");
  fails_with(manager_->connect("a"));
  auto rows = rt_.block_on(dispatch(*manager_, action::Status{}));
  ASSERT_EQ(rows.value.as_array().size(), 2u);
  EXPECT_EQ(rows.value.at(0).at("status"), "failed");
  EXPECT_TRUE(rows.value.at(0).at("last_error").is_string());
  EXPECT_TRUE(rows.value.at(1).at("last_error").is_null());
  EXPECT_EQ(rt_.block_on(dispatch(*manager_, action::Status{"b"})).value.as_array().size(), 1u);
  EXPECT_EQ(rt_.block_on(dispatch(*manager_, action::Status{"nope"})).value.as_array().size(), 0u);
  EXPECT_FALSE(rows.is_error);
  EXPECT_EQ(testing::count_method(record_, "initialize"), 0);
}

TEST(MetaToolTextTest, HelpIsTheExactText) {
  EXPECT_EQ(kMetaToolHelp.size(), 571u);
  EXPECT_TRUE(kMetaToolHelp.starts_with("The `mcp` tool lets you talk to configured MCP servers.\n\nActions:\n"));
  EXPECT_NE(kMetaToolHelp.find("\n  call(server, tool, args)     invoke a tool\n"), std::string_view::npos);
  EXPECT_FALSE(kMetaToolHelp.ends_with("\n"));
}

TEST(MetaToolTextTest, SummariesCarryWhatTheToolDeclares) {
  struct Row {
    const char* fault;
    const char* tool;
    const char* summary;
  };
  const Row rows[] = {
      {"a bare tool gains keys", R"({"name":"t","inputSchema":{}})", R"({"name":"t","task_support":"forbidden"})"},
      {"title or description dropped", R"({"name":"t","title":"T","description":"D"})",
       R"({"description":"D","name":"t","task_support":"forbidden","title":"T"})"},
      {"hints renamed wrong or an empty annotations object kept",
       R"({"name":"t","annotations":{"readOnlyHint":true,"openWorldHint":false,"title":"A"}})",
       R"({"annotations":{"open_world_hint":false,"read_only_hint":true,"title":"A"},"name":"t","task_support":"forbidden"})"},
      {"empty annotations shown", R"({"name":"t","annotations":{}})", R"({"name":"t","task_support":"forbidden"})"},
      {"optional task support lost", R"({"name":"t","execution":{"taskSupport":"optional"}})",
       R"({"name":"t","task_support":"optional"})"},
      {"required not marked unavailable", R"({"name":"t","execution":{"taskSupport":"required"}})",
       R"x({"available":false,"name":"t","task_support":"required","unavailable_reason":"requires task augmentation (not implemented)"})x"},
  };
  for (const auto& row : rows) {
    auto summary = tool_summary(bj::parse(row.tool).as_object());
    EXPECT_EQ(summary, bj::parse(row.summary).as_object()) << row.fault << ": " << bj::serialize(summary);
  }
}

TEST(MetaToolTextTest, ChallengesAndTheirMessages) {
  // Catches: a 403 scope dropped, another error kind taken for a challenge,
  // an empty scope given the insufficient-scope wording.
  EXPECT_EQ(auth_challenge_scope(RequestError::authorization_required()),
            std::optional<std::optional<std::string>>(std::in_place));
  EXPECT_EQ(auth_challenge_scope(RequestError::insufficient_scope("mail.read")),
            std::optional<std::optional<std::string>>("mail.read"));
  EXPECT_FALSE(auth_challenge_scope(RequestError::closed("gone")));
  EXPECT_FALSE(auth_challenge_scope(base::Error("HTTP 401")));
  EXPECT_EQ(needs_reauth_error("s", std::string("a b")).message(),
            "mcp server \"s\" rejected the request \u2014 insufficient scope (server requires \"a b\"); re-authenticate "
            "with `mcp login s --scope a b`");
  for (const auto& scope : {std::optional<std::string>(), std::optional<std::string>("")})
    EXPECT_EQ(needs_reauth_error("s", scope).message(),
              "mcp server \"s\" rejected the request (HTTP 401) \u2014 (re)authenticate with `mcp login s`");
}

}  // namespace
}  // namespace velmar::mcp::mcp
