/*
 * Checks how JSON-RPC frames are read from text and written back, byte for byte where a client
 * could notice a difference. Most tests pass literal frames through parse_frame and then look at
 * one reader's result: the request id, the id of a response, or the request record. Expected
 * values come from Boost.JSON's own parser or from literal text, so the code under test is not
 * compared with itself. The tests share small helpers but no state, and can run in any order.
 */
#include "gateway/src/adapters/acp_server/records.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <utility>

namespace velmar::gateway::adapters::acp_server {
namespace {

// Goes straight to Boost.JSON and not through parse_frame, which makes it an independent source of
// expected values. Bad text throws.
json::value record_json(std::string_view text) { return json::parse(json::string_view(text.data(), text.size())); }

// For frames that must parse. ASSERT macros can't be used in a function that returns a value, so a
// refusal is recorded with ADD_FAILURE and an empty frame is returned, letting the caller go on.
ParsedFrame parsed(std::string_view text) {
  auto r = parse_frame(text);
  if (auto* err = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << text << ": " << *err;
    return {};
  }
  return std::get<ParsedFrame>(std::move(r));
}

// Renders a fixed error answer to the frame, so the id is the only part that varies between cases.
std::string echo(std::string_view frame) {
  return JsonRpcResponse::error(request_id_of(parsed(frame)), -32601, "m").to_text();
}

// A parsed number no longer knows its spelling: 7.0 and 7e0 are the same double, and
// 18446744073709551616 is one above the largest unsigned 64-bit integer. The answer must therefore
// carry the number's source text. String ids keep their quotes, so "+7" stays a string, and an
// absent id is answered as null.
TEST(AcpFrames, NumericIdsAreEchoedAsTheClientWroteThem) {
  const struct {
    const char* frame;
    const char* id;
  } cases[] = {
      {R"({"id":7,"method":"x"})", "7"},
      {R"({"id":7.0,"method":"x"})", "7.0"},
      {R"({"id":7.5,"method":"x"})", "7.5"},
      {R"({"id":1e2,"method":"x"})", "1e2"},
      {R"({"id":-0,"method":"x"})", "-0"},
      {R"({"id":-7,"method":"x"})", "-7"},
      {R"({"id":18446744073709551616,"method":"x"})", "18446744073709551616"},
      {R"({"id":"+7","method":"x"})", R"("+7")"},
      {R"({"id":"é\n","method":"x"})", R"("é\n")"},
      {R"({"method":"x"})", "null"},
      {R"({"id":null})", "null"},
      // The last of two ids is the one kept, whatever the first was.
      {R"({"id":1.50,"id":"s"})", R"("s")"},
      {R"({"id":"s","id":2.50})", "2.50"},
      // Numbers named "id" deeper down are not the id.
      {R"({"params":{"id":3.0},"id":4})", "4"},
      {R"({"id":[1],"x":2.0})", "[1]"},
  };
  for (const auto& c : cases) {
    // The whole answer is compared, which also fixes the order of its members.
    EXPECT_EQ(echo(c.frame), std::string(R"({"jsonrpc":"2.0","id":)") + c.id + R"(,"error":{"code":-32601,"message":"m"}})")
        << c.frame;
  }
}

TEST(AcpFrames, ParseRefusesDeepAndBrokenTextsWithTheReadersText) {
  std::string deep128, deep129;
  for (int i = 0; i < 128; ++i) deep128 += "[";
  for (int i = 0; i < 128; ++i) deep128 += "]";
  for (int i = 0; i < 129; ++i) deep129 += "[";
  for (int i = 0; i < 129; ++i) deep129 += "]";
  // A depth of 128 nested arrays is the last one accepted; 129 is refused with a text of its own.
  EXPECT_TRUE(std::holds_alternative<ParsedFrame>(parse_frame(deep128)));
  const auto too_deep = parse_frame(deep129);
  ASSERT_TRUE(std::holds_alternative<std::string>(too_deep));
  EXPECT_EQ(std::get<std::string>(too_deep), "too deep");
  for (const char* bad : {"", "{", "{} x", "{\"a\":}", "nul"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_frame(bad))) << bad;
  }
  // parse_json has the same depth limit but reports a refusal only as an empty result.
  EXPECT_TRUE(parse_json(deep128));
  EXPECT_FALSE(parse_json(deep129));
  // The value is the same one Boost.JSON's own parser builds.
  const std::string text = R"({"a":[1,2.5,"s",{"b":null,"c":true}],"a":{"k":"v"},"n":-3})";
  // The key "a" occurs twice in the text. Both parsers must settle this alike, with the later
  // value {"k":"v"} replacing the array.
  EXPECT_EQ(parsed(text).value, record_json(text));
}

// A digit text may have one leading plus and leading zeros, so "+7" and "007" both give 7. The
// largest unsigned 64-bit value is accepted, and a text one above it gives nothing instead of
// wrapping to 0. The number 7.0 is refused even though its value is whole, because it was not
// written as an integer.
TEST(AcpFrames, ResponseIdsAreNonNegativeIntegersOrDigitTexts) {
  const struct {
    const char* id;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"7", 7},
      {"0", 0},
      {"\"7\"", 7},
      {"\"+7\"", 7},
      {"\"007\"", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"\"18446744073709551615\"", 18446744073709551615ull},
      {"\"18446744073709551616\"", std::nullopt},
      {"-7", std::nullopt},
      {"\"-7\"", std::nullopt},
      {"7.5", std::nullopt},
      {"7.0", std::nullopt},
      {"\"+\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\" 7\"", std::nullopt},
      {"\"++7\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(response_id(record_json(c.id)), c.want) << c.id;
}

TEST(AcpFrames, RequestRecordAndParamsGate) {
  // The second row shows how little this record checks: the version "1.0", a null id and params
  // that are a plain number all read without error. A frame may also be an array, whose elements
  // are then taken by position.
  const struct {
    const char* frame;
    const char* want;  // "" reads
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"m"})", ""},
      {R"({"jsonrpc":"1.0","method":"m","id":null,"params":5})", ""},
      {R"({})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0"})", "missing field `method`"},
      {R"({"jsonrpc":2,"method":"m"})", "invalid type: integer `2`, expected a string"},
      {R"({"id":1,"method":7})", "invalid type: integer `7`, expected a string"},
      // Members are checked by name, whatever their order in the text.
      {R"({"method":7,"jsonrpc":2})", "invalid type: integer `2`, expected a string"},
      {R"({"params":1,"method":"m","jsonrpc":"2.0","id":"a","extra":true})", ""},
      {R"(["2.0","m"])", ""},
      {R"(["2.0"])", "invalid length 1, expected struct JsonRpcRequest with 4 elements"},
      {R"(["2.0","m",1,2,3])", "invalid length 5, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct JsonRpcRequest"},
  };
  // Both readers: of a frame kept, and of a frame given up.
  for (const bool given_up : {false, true}) {
    for (const auto& c : cases) {
      std::string got;
      // Parsed anew for each case and each reader, since the reader that is given the frame may
      // move parts out of it.
      json::value frame = record_json(c.frame);
      try {
        // std::move selects the reader that may take the frame apart, std::as_const the one that
        // must leave it whole. Both have to report the same errors.
        if (given_up) {
          (void)read_json_rpc_request(std::move(frame));
        } else {
          (void)read_json_rpc_request(std::as_const(frame));
        }
      } catch (const acp_schema::RecordError& e) {
        got = e.message();
      }
      EXPECT_EQ(got, c.want) << c.frame << " given up: " << given_up;
    }
  }
  // An explicit null for id or params reads the same as leaving the member out.
  const auto r = read_json_rpc_request(record_json(R"({"jsonrpc":"2.0","method":"m","id":null,"params":null})"));
  EXPECT_FALSE(r.id);
  EXPECT_FALSE(r.params);

  EXPECT_EQ(validate_new_session_params(std::nullopt),
            "Invalid params: invalid type: null, expected struct NewSessionRequest");
  // A new session must state mcpServers, while resuming one may omit it, as the next check shows.
  // No value means the params are valid.
  EXPECT_EQ(validate_new_session_params(record_json(R"({"cwd":"/w"})")), "Invalid params: missing field `mcpServers`");
  EXPECT_EQ(validate_resume_session_params(record_json(R"({"cwd":"/w","sessionId":"s"})")), std::nullopt);
  // An empty object passes as a server, so this check does not look inside the entries.
  EXPECT_EQ(validate_new_session_params(record_json(R"({"cwd":"/w","mcpServers":[{}]})")), std::nullopt);
}

// The connection gives its frame up to the reader, which moves the params
// out and must leave the id where the answer's id is read from.
TEST(AcpFrames, AFrameGivenUpKeepsItsIdAndGivesItsParams) {
  // The id is written as 7.0 so that the test can tell the number's source text from its value.
  const std::string text = R"({"jsonrpc":"2.0","id":7.0,"method":"m","params":{"a":[1,"b"]}})";
  ParsedFrame frame = parsed(text);
  // A copy taken before either reader runs, because the second one changes the frame.
  const json::value original = frame.value;
  const auto kept = read_json_rpc_request(std::as_const(frame.value));
  EXPECT_EQ(frame.value, original);
  const auto given = read_json_rpc_request(std::move(frame.value));
  ASSERT_TRUE(given.params);
  EXPECT_EQ(*given.params, original.at("params"));
  EXPECT_EQ(given.params, kept.params);
  EXPECT_EQ(given.id, kept.id);
  EXPECT_EQ(given.method, "m");
  // Read only after the params were moved out, the order in which an answer to a consumed request
  // gets its id.
  const RequestId id = request_id_of(frame);
  EXPECT_EQ(id.value, original.at("id"));
  EXPECT_EQ(id.number_text, "7.0");
}

TEST(AcpFrames, OutboundFramesKeepTheirKeyOrder) {
  // The envelope keeps its fixed order, while the keys inside params come out sorted at each
  // level: "update" was given before "sessionId", and "b" before "a".
  EXPECT_EQ((JsonRpcNotification{"session/update", record_json(R"({"update":{"b":1,"a":2},"sessionId":"s"})")}.to_text()),
            R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"a":2,"b":1}}})");
  EXPECT_EQ((JsonRpcRequestOut{18446744073709551615ull, "mcp/message", json::object{}}.to_text()),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"mcp/message","params":{}})");
  // Null params are written out as null and not left off.
  EXPECT_EQ((JsonRpcNotification{"n", nullptr}.to_text()), R"({"jsonrpc":"2.0","method":"n","params":null})");
  EXPECT_EQ(json::serialize(McpDisconnectParams{"c1"}.to_json()), R"({"connectionId":"c1"})");
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server
