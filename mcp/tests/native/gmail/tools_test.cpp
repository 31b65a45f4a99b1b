// The Gmail tools: the catalogue, the request path each reading tool builds
// from its arguments, the argument readers' errors and the reduction of
// Gmail's answers.
#include "mcp/src/native/gmail/tools.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "mcp/tests/native/gmail/support.hpp"

namespace velmar::mcp::native::gmail {
namespace {

namespace bj = boost::json;
using support::error_of;

// Returned by value, so the object outlives the temporary that parse makes.
bj::object args_of(std::string_view json) { return bj::parse(json).as_object(); }

TEST(GmailTools, TheCatalogueHoldsSixToolsInOrderWithOnlyTheirThreeMembers) {
  const auto tools = gmail_tools();
  // `required` is "" when the schema has no such member, which differs from an empty list, "[]".
  struct Row {
    const char* name;
    const char* properties;  // the property names, in order
    const char* required;    // compact JSON, "" for none
  };
  const Row rows[] = {
      {"search_threads", "query pageSize pageToken", ""},
      {"get_thread", "threadId format", R"(["threadId"])"},
      {"get_message", "messageId format", R"(["messageId"])"},
      {"list_labels", "", ""},
      {"list_drafts", "query pageSize pageToken", ""},
      {"create_draft", "to cc bcc subject body replyToMessageId", R"(["to","body"])"},
  };
  // Stops the test on a mismatch, because the loop indexes `rows` by the position in `tools`.
  ASSERT_EQ(tools.size(), std::size(rows));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto& t = tools[i].as_object();
    // With the three lookups of this loop body, a size of 3 means exactly these members and no
    // other.
    EXPECT_EQ(t.size(), 3u) << "a tool carries more than name, description and inputSchema";
    EXPECT_EQ(t.at("name").as_string(), rows[i].name);
    ASSERT_TRUE(t.at("description").is_string());
    const auto& schema = t.at("inputSchema").as_object();
    EXPECT_EQ(schema.at("type").as_string(), "object");
    std::string names;
    // Boost.JSON objects iterate in insertion order, so the joined names check the order too.
    // list_labels must still carry `properties`, as an empty object, because at() throws on a
    // missing key.
    for (const auto& p : schema.at("properties").as_object()) names += (names.empty() ? "" : " ") + std::string(p.key());
    EXPECT_EQ(names, rows[i].properties);
    // if_contains gives null for an absent key, which becomes the "" of the rows.
    const auto* required = schema.if_contains("required");
    EXPECT_EQ(required ? bj::serialize(*required) : std::string(), rows[i].required);
    // Counts `type`, `properties` and, where present, `required`, so a further schema keyword such
    // as additionalProperties would fail here.
    EXPECT_EQ(schema.size(), required ? 3u : 2u);
  }
  // The fixed indexes from here on rely on the order checked above: 0 is search_threads, 1
  // get_thread and 5 create_draft.
  EXPECT_EQ(tools[0].at("description").as_string(),
            "Search email threads in the authenticated user's Gmail account using Gmail query syntax (e.g. "
            "\"from:newsletter in:inbox newer_than:7d\").");
  // The shared property schemas carry no bounds or default of their own.
  EXPECT_EQ(bj::serialize(tools[0].at("inputSchema").at("properties").at("pageSize")),
            R"({"type":"integer","description":"Maximum results per page (1-100, default 25)."})");
  // The same three values, in the same order, that the error for a bad format lists.
  EXPECT_EQ(bj::serialize(tools[1].at("inputSchema").at("properties").at("format").at("enum")),
            R"(["minimal","metadata","full"])");
  EXPECT_EQ(bj::serialize(tools[5].at("inputSchema").at("properties").at("cc")),
            R"({"type":"array","items":{"type":"string"}})");
}

TEST(GmailTools, ReadingToolsRequestThePathTheirArgumentsGive) {
  // `args` and `path` own their text because some rows build it by concatenation, and a pointer
  // into such a temporary would dangle.
  struct Row {
    const char* fault;
    const char* tool;
    std::string args;
    std::string path;
  };
  // An integer pageSize that is not negative is held to 1..100, so 0 becomes 1 and 500 becomes
  // 100. A negative number, a fraction, 1e1 or a string counts as absent and gives 25. The pairs
  // come out as q, maxResults, pageToken whatever the order of the arguments, and an empty or
  // non-string query or pageToken is left out. An id may be up to 128 bytes long, and a format
  // that is not a string falls back to metadata.
  const Row rows[] = {
      {"maxResults left out without pageSize", "search_threads", "{}", "threads?maxResults=25"},
      {"query not percent-encoded or pageSize not held at 100", "search_threads",
       R"({"query":"is:unread label:work","pageSize":500})", "threads?q=is%3Aunread%20label%3Awork&maxResults=100"},
      {"pageSize 0 sent as 0", "search_threads", R"({"pageSize":0})", "threads?maxResults=1"},
      {"pageSize 100 lowered", "search_threads", R"({"pageSize":100})", "threads?maxResults=100"},
      {"pageSize 101 passed on", "search_threads", R"({"pageSize":101})", "threads?maxResults=100"},
      {"a negative pageSize taken", "search_threads", R"({"pageSize":-3})", "threads?maxResults=25"},
      {"a fraction truncated", "search_threads", R"({"pageSize":10.5})", "threads?maxResults=25"},
      {"an exponent form taken", "search_threads", R"({"pageSize":1e1})", "threads?maxResults=25"},
      {"a numeric string read as a number", "search_threads", R"({"pageSize":"10"})", "threads?maxResults=25"},
      {"empty query or pageToken sent", "search_threads", R"({"query":"","pageToken":""})", "threads?maxResults=25"},
      {"a query that is not a string sent", "search_threads", R"({"query":7,"pageToken":null})",
       "threads?maxResults=25"},
      {"& and space kept raw, or the pairs out of order", "search_threads",
       R"({"pageToken":"t/1","query":"a b&c"})", "threads?q=a%20b%26c&maxResults=25&pageToken=t%2F1"},
      {"list_drafts reads other keys", "list_drafts", R"({"query":"x","pageSize":3,"pageToken":"p"})",
       "drafts?q=x&maxResults=3&pageToken=p"},
      {"list_labels sends a query", "list_labels", R"({"pageSize":3})", "labels"},
      {"format not metadata by default", "get_thread", R"({"threadId":"a1"})", "threads/a1?format=metadata"},
      {"a 128-byte id refused", "get_thread", R"({"threadId":")" + std::string(128, 'x') + R"("})",
       "threads/" + std::string(128, 'x') + "?format=metadata"},
      {"a number format not read as absent", "get_message", R"({"messageId":"m-_9","format":3})",
       "messages/m-_9?format=metadata"},
      {"format null refused", "get_message", R"({"messageId":"m","format":null})", "messages/m?format=metadata"},
      {"format full not taken", "get_message", R"({"messageId":"m","format":"full","extra":1})",
       "messages/m?format=full"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    std::string got;
    const auto error = error_of([&] { got = read_tool_path(row.tool, args_of(row.args)); });
    // Checked apart from the path, so a row that throws shows its message and not just an empty
    // path.
    EXPECT_EQ(error, "(no error)");
    EXPECT_EQ(got, row.path);
  }
}

// The error cases of the same read_tool_path, with the id limit met from the other side: 128 bytes
// pass in the test above, 129 fail here.
TEST(GmailTools, BadArgumentsEndTheCallWithTheirOwnMessage) {
  struct Row {
    const char* fault;
    const char* tool;
    std::string args;
    const char* error;
  };
  // Several rows fix the order of the checks by breaking two rules at once. 129 slashes must
  // report the length, not the characters, and a bad format without an id must report the id.
  // Refused text is shown as a JSON string, so a quote and a newline appear escaped. An empty
  // format is an error, although a null one counts as absent.
  const Row rows[] = {
      {"a missing id not named", "get_thread", "{}", "missing required `threadId` string"},
      {"a number id taken", "get_message", R"({"messageId":5})", "missing required `messageId` string"},
      {"an empty id taken", "get_thread", R"({"threadId":""})", "invalid Gmail id: empty or too long"},
      {"a 129-byte id taken", "get_thread", R"({"threadId":")" + std::string(129, 'x') + R"("})",
       "invalid Gmail id: empty or too long"},
      {"the length checked after the characters", "get_thread", R"({"threadId":")" + std::string(129, '/') + R"("})",
       "invalid Gmail id: empty or too long"},
      {"a slash let into the path", "get_thread", R"({"threadId":"a/../b"})",
       "invalid Gmail id \"a/../b\": only [A-Za-z0-9_-] permitted"},
      {"a quote or control character shown raw", "get_message", R"({"messageId":"a\"\n"})",
       "invalid Gmail id \"a\\\"\\n\": only [A-Za-z0-9_-] permitted"},
      {"the format compared without case", "get_message", R"({"messageId":"m","format":"FULL"})",
       "invalid format \"FULL\": expected minimal | metadata | full"},
      {"an empty format taken as absent", "get_thread", R"({"threadId":"t","format":""})",
       "invalid format \"\": expected minimal | metadata | full"},
      {"the id read after the format", "get_thread", R"({"format":"bad"})", "missing required `threadId` string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    // Only the throw matters, so the path is discarded. A call that returns yields "(no error)",
    // which matches no row.
    EXPECT_EQ(error_of([&] { (void)read_tool_path(row.tool, args_of(row.args)); }), row.error);
  }
}

TEST(GmailTools, StringListsTakeOneStringAnArrayOfStringsOrNothing) {
  struct Row {
    const char* fault;
    const char* args;
    const char* result;  // the texts joined by "|", or the error
  };
  // A missing key and null both give an empty list, and a lone string a list of one. An empty
  // string inside an array is kept, while one entry of another type refuses the whole list. The
  // error for a wrong type shows the value as JSON.
  const Row rows[] = {
      {"a missing key refused", "{}", ""},
      {"null refused", R"({"to":null})", ""},
      {"one string not taken as a list of one", R"({"to":"a@x.example"})", "a@x.example"},
      {"empty strings dropped", R"({"to":["a@x.example",""]})", "a@x.example|"},
      {"a number in the array taken", R"({"to":["a@x.example",1]})", "`to` entries must be strings"},
      {"an object taken as empty", R"({"to":{}})", "`to` must be an array of strings, got {}"},
      {"a number not shown as JSON", R"({"to":15})", "`to` must be an array of strings, got 15"},
      {"a boolean taken", R"({"to":true})", "`to` must be an array of strings, got true"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    std::string got;
    const auto error = error_of([&] {
      for (const auto& s : string_list(args_of(row.args), "to")) got += s + "|";
    });
    if (error != "(no error)") {
      EXPECT_EQ(error, row.result);
    } else {
      // The guard is for the empty list, since pop_back on an empty string is undefined.
      if (!got.empty()) got.pop_back();
      EXPECT_EQ(got, row.result);
    }
  }
}

TEST(GmailTools, GmailAnswersBecomeTheirValueOrAnError) {
  struct Row {
    const char* fault;
    int status;
    const char* body;
    const char* result;  // compact JSON of the value, or the error
  };
  // A 2xx body passes through as whatever JSON value it holds, even an array, but must parse. Any
  // other status, 302 included, is an error built from the code, its phrase and error.message. The
  // detail reads "unknown" when the body is JSON without a string message there, and "non-JSON
  // response" when it does not parse.
  const Row rows[] = {
      {"a 2xx answer changed", 200, R"({"threads":[],"resultSizeEstimate":0})",
       R"({"threads":[],"resultSizeEstimate":0})"},
      {"a 2xx answer that is not an object refused", 204, "[1]", "[1]"},
      {"a 2xx body that is not JSON handed on as a success", 200, "<html>",
       "Gmail API error (200 OK): non-JSON response"},
      {"the status phrase or Gmail's message left out", 404,
       R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})",
       "Gmail API error (404 Not Found): Requested entity was not found."},
      {"an HTML error page shown", 502, "<html>Bad</html>", "Gmail API error (502 Bad Gateway): non-JSON response"},
      {"a message that is not a string shown", 403, R"({"error":{"message":7}})",
       "Gmail API error (403 Forbidden): unknown"},
      {"an error that is not an object read", 400, R"({"error":"bad"})", "Gmail API error (400 Bad Request): unknown"},
      {"a code without a phrase shown bare", 599, "{}", "Gmail API error (599 <unknown status code>): unknown"},
      {"a 3xx taken as success", 302, "{}", "Gmail API error (302 Found): unknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    // Made anew for each row, so nothing carries over from the one before.
    base::http::Response response;
    response.status = row.status;
    response.body = row.body;
    std::string got;
    const auto error = error_of([&] { got = bj::serialize(read_api_response(response)); });
    // An answer that wrongly passes as a success puts its JSON in place of the expected error, so
    // the failure shows what was let through.
    EXPECT_EQ(error == "(no error)" ? got : error, row.result);
  }
}

}  // namespace
}  // namespace velmar::mcp::native::gmail
