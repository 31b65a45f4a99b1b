/*
 * Pins the exact refusal texts of the record readers and the exact JSON text of the writers. Most
 * reader cases are table rows passed to check, which runs one reader through refusal and compares
 * the message thrown, an empty one standing for a value that was accepted. Tests that need the
 * fields read call the readers directly. Texts are compared whole, so rewording a message in a
 * reader means changing its rows here.
 */
#include "gateway/src/adapters/acp_schema/records.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace velmar::gateway::adapters::acp_schema {
namespace {

// Boost.JSON's string_view is not the std type in every Boost release, so it is built from pointer
// and length. Malformed text throws here.
json::value j(std::string_view text) { return json::parse(json::string_view(text.data(), text.size())); }

// The reader's text, or "" when the value reads.
template <class F>
std::string refusal(F read, std::string_view text) {
  // Only RecordError counts as a refusal. A typo that makes a row invalid JSON throws another
  // exception, which escapes and fails the test instead of passing for a reader's answer.
  try {
    (void)read(j(text));
  } catch (const RecordError& e) {
    return e.message();
  }
  return "";
}

struct Case {
  const char* params;
  const char* want;  // "" reads
};

// The void signature drops the record, so readers with different return types share this one
// helper.
void check(const char* what, const std::function<void(const json::value&)>& read, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the label and
    // the input identify the row.
    EXPECT_EQ(refusal(read, c.params), c.want) << what << " " << c.params;
  }
}

// These fragments are what the "invalid type" and "invalid value" messages put before "expected".
// 18446744073709551615 is 2^64 - 1, too big for a signed 64-bit integer, so it covers the parser's
// separate unsigned kind.
TEST(AcpSchemaReader, FoundPartsNameTheValueMet) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-7", "integer `-7`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"7.0", "floating point `7.0`"},          // no point in the shortest text: ".0" added
      {"1e2", "floating point `100.0`"},        // plain decimal, never an exponent
      {"1e-7", "floating point `0.0000001`"},
      {"\"a\\\"b\\\\c\\n\\u0001\\u00e9\"", "string \"a\\\"b\\\\c\\n\\u0001é\""},  // escaped as JSON, non-ASCII kept
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_part(j(c.value)), c.want) << c.value;
}

// Null and absent differ by field: a null "_meta" reads, while a null "mcpServers" or
// "additionalDirectories" is a type error. Unknown keys are ignored, and of a repeated key the
// parser keeps only the last, so the reader sees one "cwd".
TEST(AcpSchemaReader, SessionRequestsRefuseWithTheGrammarsTexts) {
  // In the array form the reported length is the index of the first required element that is
  // absent, not the size of the input. An empty array may omit element 0, which has a default, and
  // stops at index 1, "cwd", hence "invalid length 1"; with two elements it stops at index 2,
  // "mcpServers". Three elements read, as the fourth may be left out. Surplus elements are noticed
  // only after the declared ones were read, so the 5 in place of "cwd" is reported before the
  // extra 1.
  check("new", read_new_session_request,
        {
            {"null", "invalid type: null, expected struct NewSessionRequest"},
            {"\"x\"", "invalid type: string \"x\", expected struct NewSessionRequest"},
            {R"({"cwd":"/w","mcpServers":[]})", ""},
            {R"({"cwd":"/w"})", "missing field `mcpServers`"},
            {R"({})", "missing field `cwd`"},  // both missing: table order
            {R"({"cwd":5,"mcpServers":[]})", "invalid type: integer `5`, expected a string"},
            // Types are checked in key order before any missing key.
            {R"({"mcpServers":{}})", "invalid type: map, expected a sequence"},
            {R"({"additionalDirectories":[1],"cwd":true})", "invalid type: integer `1`, expected a string"},
            {R"({"cwd":"/w","mcpServers":["s"]})", "invalid type: string \"s\", expected struct McpServer"},
            {R"({"cwd":"/w","mcpServers":[[]]})", "invalid type: sequence, expected struct McpServer"},
            {R"({"cwd":"/w","mcpServers":[{},{"name":1,"x":[]}]})", ""},  // every object is a server
            {R"({"cwd":"/w","mcpServers":[],"_meta":"m"})", "invalid type: string \"m\", expected a map"},
            {R"({"cwd":"/w","mcpServers":[],"_meta":null})", ""},
            {R"({"cwd":"/w","mcpServers":[],"additionalDirectories":null})",
             "invalid type: null, expected a sequence"},
            {R"({"cwd":"/w","mcpServers":null})", "invalid type: null, expected a sequence"},
            {R"({"cwd":"/w","mcpServers":[],"extra":{"x":1}})", ""},
            {R"({"cwd":"/a","cwd":"/b","mcpServers":[]})", ""},
            // The array form, in table order.
            {R"([[],"/w",[]])", ""},
            {R"([[],"/w"])", "invalid length 2, expected struct NewSessionRequest with 4 elements"},
            {R"([])", "invalid length 1, expected struct NewSessionRequest with 4 elements"},
            {R"([[],"/w",[],{},1])", "invalid length 5, expected fewer elements in array"},
            {R"([[],5,[],{},1])", "invalid type: integer `5`, expected a string"},
        });
  // A default covers only an absent "mcpServers": leaving it out reads, writing null is still a
  // type error. In the array form "sessionId" is the last of five, so four elements stop at index
  // 4.
  check("resume", read_resume_session_request,
        {
            {R"({"cwd":"/w","sessionId":"s"})", ""},  // mcpServers has a default here
            {R"({"cwd":"/w"})", "missing field `sessionId`"},
            {R"({"sessionId":"s"})", "missing field `cwd`"},
            {R"({"cwd":"/w","sessionId":"s","mcpServers":null})", "invalid type: null, expected a sequence"},
            {R"([[],"/w",[],null])", "invalid length 4, expected struct ResumeSessionRequest with 5 elements"},
            {"7", "invalid type: integer `7`, expected struct ResumeSessionRequest"},
        });
}

// A server object is never refused for its contents. Each shape is tried on its own and left empty
// when a member is missing or has the wrong type, so a caller must test the optionals before using
// one.
TEST(AcpSchemaReader, McpServerShapesAreKeptOnlyWhenTheyFit) {
  const auto http = read_mcp_server(j(R"({"type":"http","name":"n","url":"u","headers":[{"name":"a","value":"b"}]})"));
  // One http object fills both subtypes, so finding one of them set does not rule out the other.
  ASSERT_TRUE(http.subtype0 && http.subtype1);
  EXPECT_EQ(http.subtype0->headers.at(0).value, "b");
  EXPECT_FALSE(http.stdio);
  const auto stdio = read_mcp_server(j(R"({"name":"n","command":"c","args":["-x"],"env":[{"name":"K","value":"V"}]})"));
  ASSERT_TRUE(stdio.stdio);
  EXPECT_EQ(stdio.stdio->env.at(0).name, "K");
  EXPECT_FALSE(stdio.subtype0);
  // The env entry lacks "value", and that one gap empties the whole stdio shape rather than
  // dropping just the entry.
  const auto bad = read_mcp_server(j(R"({"name":"n","command":"c","args":["-x"],"env":[{"name":"K"}]})"));
  EXPECT_FALSE(bad.stdio || bad.subtype0 || bad.subtype1);
}

// Two stages show in the texts. An "outcome" that is not an object gets the ordinary type error;
// an object that fits no shape gets the untagged enum text, which does not say which member was
// wrong. In the array form "_meta" comes first, so a lone null leaves index 1 missing.
TEST(AcpSchemaReader, PermissionAnswerIsUntagged) {
  check("permission", read_request_permission_response,
        {
            {R"({"outcome":{"outcome":"cancelled"}})", ""},
            {R"({"outcome":{"outcome":"selected","optionId":"o"}})", ""},
            {R"({"outcome":{"outcome":"selected","optionId":5}})", ""},  // the first shape needs only "outcome"
            {R"({"outcome":{"optionId":"o"}})",
             "data did not match any variant of untagged enum RequestPermissionOutcome"},
            {R"({"outcome":{"outcome":1}})", "data did not match any variant of untagged enum RequestPermissionOutcome"},
            {R"({"outcome":[]})", "invalid type: sequence, expected struct RequestPermissionOutcome"},
            {R"({})", "missing field `outcome`"},
            {R"({"_meta":1})", "invalid type: integer `1`, expected a map"},
            {R"([null,{"outcome":"cancelled"}])", ""},
            {R"([null])", "invalid length 1, expected struct RequestPermissionResponse with 2 elements"},
        });
}

TEST(AcpSchemaReader, InitializeRequestDefaultsAndNulls) {
  // Only the version is required; absent capabilities come out as a record with every flag checked
  // here false, not as an empty optional.
  const auto minimal = read_initialize_request(j(R"({"protocolVersion":1})"));
  EXPECT_EQ(minimal.protocol_version, 1);
  EXPECT_FALSE(minimal.client_capabilities.fs.read_text_file);
  EXPECT_FALSE(minimal.client_capabilities.terminal);
  EXPECT_FALSE(minimal.client_info);
  // The two raw literals are joined into one text. 65535 is the top of the accepted range, and the
  // unknown capability "x" must not disturb the others.
  const auto full = read_initialize_request(j(
      R"({"protocolVersion":65535,"clientInfo":{"name":"c","version":"1","title":"T"},)"
      R"("clientCapabilities":{"fs":{"readTextFile":true},"terminal":true,"session":{"configOptions":{"boolean":{}}},"x":1}})"));
  EXPECT_EQ(full.protocol_version, 65535);
  EXPECT_TRUE(full.client_capabilities.fs.read_text_file);
  EXPECT_TRUE(full.client_capabilities.terminal);
  ASSERT_TRUE(full.client_info);
  EXPECT_EQ(full.client_info->title, "T");
  // ASSERT stops the test here, because the next line dereferences both optionals.
  ASSERT_TRUE(full.client_capabilities.session && full.client_capabilities.session->config_options);
  EXPECT_TRUE(full.client_capabilities.session->config_options->boolean);

  // A null "clientInfo" counts as absent, but a null "clientCapabilities" is refused although
  // leaving it out is fine. For the version, an integer out of range is an "invalid value" (70000,
  // -1), while another kind of value is an "invalid type" (1.5, "1"). In the array form the
  // version is the last of four elements, so an array holding only capabilities stops at index 3.
  check("initialize", read_initialize_request,
        {
            {R"({"protocolVersion":1,"clientInfo":null})", ""},
            {R"({"protocolVersion":1,"clientCapabilities":null})",
             "invalid type: null, expected struct ClientCapabilities"},
            {R"({"protocolVersion":1,"clientCapabilities":{"fs":null}})",
             "invalid type: null, expected struct FileSystemCapabilities"},
            {R"({"protocolVersion":1,"clientCapabilities":{"terminal":"yes"}})",
             "invalid type: string \"yes\", expected a boolean"},
            {R"({"protocolVersion":1,"clientCapabilities":{"fs":{"writeTextFile":null}}})",
             "invalid type: null, expected a boolean"},
            {R"({"protocolVersion":70000})", "invalid value: integer `70000`, expected an integer from 0 to 65535"},
            {R"({"protocolVersion":-1})", "invalid value: integer `-1`, expected an integer from 0 to 65535"},
            {R"({"protocolVersion":1.5})", "invalid type: floating point `1.5`, expected an integer from 0 to 65535"},
            {R"({"protocolVersion":"1"})", "invalid type: string \"1\", expected an integer from 0 to 65535"},
            {R"({"protocolVersion":0})", ""},  // refused by initialize, not by the reader
            {R"({})", "missing field `protocolVersion`"},
            {R"({"protocolVersion":1,"clientInfo":{"name":"c"}})", "missing field `version`"},
            {R"({"protocolVersion":1,"clientInfo":[]})",
             "invalid length 1, expected struct Implementation with 4 elements"},
            {R"([{},null,null,1])", ""},
            {R"([{}])", "invalid length 3, expected struct InitializeRequest with 4 elements"},
            // Capabilities have no required member, so an empty array reads; the version is still missing.
            {R"([[]])", "invalid length 3, expected struct InitializeRequest with 4 elements"},
            {R"({"protocolVersion":1,"clientCapabilities":{"fs":[null,true,true,1]}})",
             "invalid length 4, expected fewer elements in array"},
            {R"({"protocolVersion":1,"clientCapabilities":{"session":{"configOptions":{"boolean":[1]}}}})",
             "invalid type: integer `1`, expected a map"},
        });
}

TEST(AcpSchemaWriter, AnswersKeepTheirKeyOrderAndSortWhatTheyCarry) {
  // The second member of RequestId is the id's original text. It matters for a number such as 7.0,
  // which Boost.JSON would print as 7E0; here it is empty and the value itself is written.
  EXPECT_EQ(JsonRpcResponse::success(RequestId{7, ""}, json::object{}).to_text(),
            R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // The envelope keeps its fixed order of "jsonrpc", "id", "result", while the carried value is
  // sorted at each depth: "_meta" goes before "b", and inside it "a" before "z".
  EXPECT_EQ(JsonRpcResponse::success(RequestId{"a", ""}, j(R"({"b":1,"_meta":{"z":1,"a":2}})")).to_text(),
            R"({"jsonrpc":"2.0","id":"a","result":{"_meta":{"a":2,"z":1},"b":1}})");
  // A default RequestId is written as null, as JSON-RPC requires when the request could not be
  // parsed. The line break and quotes are escaped, the non-ASCII letter is kept as it is.
  EXPECT_EQ(JsonRpcResponse::error(RequestId{}, -32700, "Parse error: x\n\"é\"").to_text(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: x\n\"é\""}})");
  // A numeric id goes back as it was written.
  EXPECT_EQ(JsonRpcResponse::error(RequestId{json::value(7.0), "7.0"}, -32601, "m").to_text(),
            R"({"jsonrpc":"2.0","id":7.0,"error":{"code":-32601,"message":"m"}})");
  // The same split inside an error: "code", "message" and "data" stay in declared order, and only
  // the contents of "data" are sorted.
  JsonRpcError with_data{-32000, "m", j(R"({"y":1,"x":2})")};
  std::string out;
  with_data.append_to(out);
  EXPECT_EQ(out, R"({"code":-32000,"message":"m","data":{"x":2,"y":1}})");
  // The empty optional leaves its key out altogether; it is not written as null.
  EXPECT_EQ(json::serialize(PromptResponse{std::nullopt, StopReason::Cancelled}.to_json()),
            R"({"stopReason":"cancelled"})");
  EXPECT_EQ(json::serialize(NewSessionResponse{"sess_1"}.to_json()), R"({"sessionId":"sess_1"})");
  EXPECT_EQ(json::serialize(ResumeSessionResponse{}.to_json()), "{}");
  const char* names[] = {"end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled"};
  // The cast ties the names to enumerator values 0 to 4, so reordering StopReason or inserting a
  // value fails here.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(stop_reason_text(static_cast<StopReason>(i)), names[i]);
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_schema
