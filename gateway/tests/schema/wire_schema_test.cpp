// The event and response writers against a JSON Schema written from the wire
// records (every required key, no other key), against byte-exact fixtures
// with the event id and time masked, and through the gateway client's
// reader. Whatever bytes a platform hands in, the text is valid UTF-8 (bad
// sequences as U+FFFD, in the opaque ACP values too) and non-ASCII text is
// written as it is.
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <valijson/adapters/boost_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "base/json/strict.hpp"
#include "base/text/utf8.hpp"
#include "core/src/gateway/wire.hpp"
#include "gateway/src/schema/schema.hpp"
#include "gateway/tests/schema/event_parts.hpp"
#include "test/support/peers.hpp"

namespace velmar::gateway::schema {
namespace {

namespace bj = boost::json;

// Binary mode keeps the bytes as they are on disk, which the exact comparison needs. A file that
// cannot be opened yields an empty string: parsing it as a schema then throws, and the fixture map
// comes out empty, which the first test asserts against.
std::string read_source(const std::string& relative) {
  std::ifstream in(test::source_dir() + "/gateway/tests/schema/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Loads a schema file once, after which violations can check one document after another against
// it.
class JsonSchema {
 public:
  explicit JsonSchema(const std::string& file) {
    document_ = bj::parse(read_source(file));
    valijson::SchemaParser parser;
    valijson::adapters::BoostJsonAdapter adapter(document_);
    parser.populateSchema(adapter, schema_);
  }
  // Empty when the document conforms, else the first reasons.
  std::string violations(const bj::value& doc) const {
    // The validator and the results are new for this call, so reasons from an earlier document
    // cannot leak into this answer.
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::BoostJsonAdapter target(doc);
    if (validator.validate(schema_, target, &results)) return "";
    std::string out;
    valijson::ValidationResults::Error e;
    // popError takes one error off the results at a time, so the loop ends once they are used up.
    // A reason is the path pieces joined together, then the description.
    while (results.popError(e)) {
      for (const auto& p : e.context) out += p;
      out += ": " + e.description + "\n";
    }
    // An empty string means the document conforms, so a refusal without any listed reason must
    // still return some text.
    return out.empty() ? "invalid" : out;
  }

 private:
  bj::value document_;
  valijson::Schema schema_;
};

using fixture::channel;
using fixture::sender;

// The name is the key into the fixture file, and the client reader test also picks its extra
// checks by it. Renaming a row means changing those places too.
struct EventRow {
  std::string name;
  GatewayEvent event;
};

// One row per shape the writers produce, and the byte forms ruling the escapes.
std::vector<EventRow> event_rows() {
  std::vector<EventRow> rows;
  rows.push_back({"minimal", GatewayEvent::create("telegram", channel(), sender(), "hi", "m1", {})});

  // The last argument of create fills the mentions, while the thread and the leading text are set
  // on the event afterwards.
  GatewayEvent threaded = GatewayEvent::create("line", channel(), sender(), "x", "m2", {"bot", "u2"});
  threaded.channel.thread_id = "t9";
  threaded.leading_text = {"earlier"};
  rows.push_back({"thread_mentions_leading", threaded});

  GatewayEvent files = GatewayEvent::create("telegram", channel(), sender(), "", "m3", {});
  // Three kinds of attachment: one with data and a path, one with neither, and a rejected one that
  // carries a status.
  files.content.attachments = {
      Attachment{"image", "a.png", "image/png", "iVBORw0K", 6, std::string("/home/u/.velmar/media/inbound/1"), std::nullopt},
      // Past 32 bits; the validator's adapter reads no integer past int64
      // (the reader's round trip takes the whole unsigned range).
      Attachment{"audio", "v.ogg", "audio/ogg", "", 1099511627776u, std::nullopt, std::nullopt},
      Attachment::rejected("text_file", "t.txt", "text/plain", 9, "size exceeded: 9 exceeds 1")};
  rows.push_back({"attachments", files});

  GatewayEvent control = GatewayEvent::create("acp", channel(), sender(), "", "", {});
  control.event_type = "session_cancel";
  control.sender.is_bot = true;
  // The server list mixes an object with a bare number, since the writer must pass these values
  // through without expecting a form.
  control.channel.mcp_servers = {bj::value(bj::object{{"name", "fs"}, {"args", bj::array{"-y", 2}}}), bj::value(3)};
  // Null, a negative number and the largest 64-bit unsigned value check how numbers inside an
  // opaque value are printed.
  control.channel.session_meta = bj::value(bj::object{{"k", nullptr}, {"n", -7}, {"u", 18446744073709551615u}});
  rows.push_back({"acp_control", control});

  rows.push_back({"escapes", GatewayEvent::create("telegram", channel(), sender(),
                                                  "q\"b\\s/ \b\f\n\r\t\x01\x1f\x7f é 𝄞 日本", "m5", {})});

  // Bytes no platform should send, in every kind of text, the opaque values' keys included.
  GatewayEvent bad = GatewayEvent::create("telegram", channel(), sender(), "bad \xff\xfe end", "m6", {"\xe2\x82"});
  // A continuation byte with no lead byte before it.
  bad.channel.id = "c\x80";
  bad.sender.name = "\xc3";
  // The lead byte is followed by a plain parenthesis, which must survive: only the lead byte is
  // replaced. The key holds a bad byte as well.
  bad.channel.mcp_servers = {bj::value(bj::object{{"n\xff", "v\xc3("}})};
  // These three bytes encode a surrogate, which UTF-8 forbids, and they become three U+FFFD. The
  // valid string beside them must stay unchanged.
  bad.channel.session_meta = bj::value(bj::array{"\xed\xa0\x80", "ok é"});
  rows.push_back({"invalid_utf8", bad});

  // JSON has no infinity or NaN: such numbers are written as null.
  GatewayEvent numbers = GatewayEvent::create("acp", channel(), sender(), "", "", {});
  // The finite 0.5 at the end shows that only the non-finite neighbours turn into null.
  numbers.channel.session_meta = bj::value(bj::array{std::numeric_limits<double>::infinity(),
                                                     -std::numeric_limits<double>::infinity(),
                                                     std::numeric_limits<double>::quiet_NaN(), 0.5});
  rows.push_back({"non_finite", numbers});
  return rows;
}

struct ResponseRow {
  std::string name;
  GatewayResponse response;
};

std::vector<ResponseRow> response_rows() {
  // Only the id is set, so the defaults decide the rest of this row.
  GatewayResponse none;
  none.request_id = "req_1";
  GatewayResponse all;
  all.request_id = "req_2";
  all.success = true;
  all.thread_id = "t";
  all.message_id = "9";
  // One error text combines a bad byte, quotes that need escaping and a non-ASCII letter, so
  // responses are held to the same rules as events.
  all.error = "bad \xff \"quoted\" é";
  return {{"response_nulls", none}, {"response_all", all}};
}

// The rows are created without a fixed clock and with random ids, so both values differ from run
// to run. The search includes the quotes, so it matches a whole JSON string: "evt_..." becomes
// "EVENT_ID". Only the first match is replaced, and a value that is not found leaves the text as
// it was.
std::string masked(std::string text, const GatewayEvent& e) {
  for (const auto& [value, mask] : {std::pair{e.event_id, "EVENT_ID"}, std::pair{e.timestamp, "TIMESTAMP"}}) {
    const std::string quoted = "\"" + value + "\"";
    const auto at = text.find(quoted);
    if (at != std::string::npos) text.replace(at, quoted.size(), std::string("\"") + mask + "\"");
  }
  return text;
}

// The fixture file: one "name text" line per row.
std::map<std::string, std::string> fixtures() {
  std::map<std::string, std::string> out;
  std::istringstream in(read_source("wire.golden.txt"));
  std::string line;
  while (std::getline(in, line)) {
    // The split is at the first space, so the JSON may contain spaces but a row name may not. A
    // line without a space is skipped, and a repeated name keeps the last text.
    const auto space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Valid UTF-8, and the only \u escapes are of control characters.
void expect_ruling_on_text(const std::string& name, const std::string& text) {
  EXPECT_TRUE(base::text::is_valid_utf8(text)) << name;
  static const std::regex non_control_escape(R"(\\u(?!00[01][0-9a-f]))");
  EXPECT_FALSE(std::regex_search(text, non_control_escape)) << name << ": " << text;
}

TEST(GatewayWireSchema, EveryWrittenRecordMatchesItsFixtureAndSchema) {
  const JsonSchema event_schema("gateway_event.schema.json");
  const JsonSchema response_schema("gateway_response.schema.json");
  const auto golden = fixtures();
  // Stops early when no fixture was read, rather than failing row after row.
  ASSERT_FALSE(golden.empty());
  std::size_t checked = 0;
  for (const auto& row : event_rows()) {
    SCOPED_TRACE(row.name);
    const std::string text = write_event(row.event);
    expect_ruling_on_text(row.name, text);
    auto it = golden.find(row.name);
    // The failure prints the masked text, which is the form a fixture line has after its name.
    ASSERT_NE(it, golden.end()) << "no fixture for " << row.name << ":\n" << masked(text, row.event);
    EXPECT_EQ(masked(text, row.event), it->second);
    // Strict parsing comes first, so text that is not valid JSON fails before the schema is
    // consulted.
    EXPECT_EQ(event_schema.violations(base::json::parse_strict(text)), "") << text;
    ++checked;
  }
  for (const auto& row : response_rows()) {
    SCOPED_TRACE(row.name);
    const std::string text = write_response(row.response);
    expect_ruling_on_text(row.name, text);
    auto it = golden.find(row.name);
    ASSERT_NE(it, golden.end()) << "no fixture for " << row.name << ":\n" << text;
    // A response has no generated id or time, so it is compared without masking.
    EXPECT_EQ(text, it->second);
    EXPECT_EQ(response_schema.violations(base::json::parse_strict(text)), "") << text;
    ++checked;
  }
  // A row without a fixture has already stopped the test, and row names are distinct, so equal
  // counts mean no fixture line is left over.
  EXPECT_EQ(checked, golden.size()) << "a fixture without its row";
}

// The schema is not vacuous: each change below is a writer fault it catches.
TEST(GatewayWireSchema, TheSchemaRefusesWhatTheWriterMustNotProduce) {
  const JsonSchema event_schema("gateway_event.schema.json");
  // The starting document comes from the real writer, so a fault differs from true output only by
  // its own change.
  const bj::object good =
      base::json::parse_strict(write_event(GatewayEvent::create("telegram", channel(), sender(), "hi", "m1", {})))
          .as_object();
  // The smallest attachment, with no data, path or status; the attachment faults add to it or
  // alter it.
  const bj::object file{{"type", "image"}, {"filename", "a"}, {"mime_type", "image/png"}, {"size", 1}};
  // The change edits a copy of the good document in place, and the text names the fault if the
  // schema lets it through.
  struct Fault {
    const char* what;
    std::function<void(bj::object&)> change;
  };
  const Fault faults[] = {
      {"a key the records do not have", [](bj::object& o) { o["extra"] = 1; }},
      {"message_id left out", [](bj::object& o) { o.erase("message_id"); }},
      {"mentions left out when empty", [](bj::object& o) { o.erase("mentions"); }},
      {"empty leading_text written", [](bj::object& o) { o["leading_text"] = bj::array{}; }},
      {"thread_id left out instead of null", [](bj::object& o) { o["channel"].as_object().erase("thread_id"); }},
      {"empty mcp_servers written", [](bj::object& o) { o["channel"].as_object()["mcp_servers"] = bj::array{}; }},
      {"is_bot as text", [](bj::object& o) { o["sender"].as_object()["is_bot"] = "false"; }},
      {"a time in Z form", [](bj::object& o) { o["timestamp"] = "2024-05-06T07:00:00.123Z"; }},
      {"an id without its prefix", [](bj::object& o) { o["event_id"] = "0b6c1a3e-1f5e-4a7e-9c1e-2d3f4a5b6c7d"; }},
      {"empty attachments written", [](bj::object& o) { o["content"].as_object()["attachments"] = bj::array{}; }},
      {"size as a fraction",
       [file](bj::object& o) {
         // The captured object is const inside the lambda, so the edit is made on a copy.
         bj::object f = file;
         f["size"] = 1.5;
         o["content"].as_object()["attachments"] = bj::array{f};
       }},
      {"empty data written",
       [file](bj::object& o) {
         bj::object f = file;
         f["data"] = "";
         o["content"].as_object()["attachments"] = bj::array{f};
       }},
      {"a rejected attachment with a path",
       [file](bj::object& o) {
         bj::object f = file;
         f["status"] = "download failed: x";
         f["path"] = "/p";
         o["content"].as_object()["attachments"] = bj::array{f};
       }},
  };
  // The unchanged document must pass first; otherwise the refusals below would prove nothing about
  // the changes. The same goes for the document with one plain attachment.
  EXPECT_EQ(event_schema.violations(good), "");
  bj::object one_file = good;
  one_file["content"].as_object()["attachments"] = bj::array{file};
  EXPECT_EQ(event_schema.violations(one_file), "") << "an attachment as the writer makes it";
  for (const auto& f : faults) {
    // Starting from a new copy keeps one fault from adding to the next, so a refusal belongs to a
    // single change.
    bj::object doc = good;
    f.change(doc);
    // Any reason counts as a refusal; the wording of the validator is not compared.
    EXPECT_NE(event_schema.violations(doc), "") << f.what;
  }
}

// Every row reads back through the gateway client's reader; the bad bytes
// arrive as U+FFFD, so one such byte never costs the whole event.
TEST(GatewayWireSchema, EveryRowReadsBackThroughTheClientReader) {
  const std::string fffd = "\xef\xbf\xbd";
  for (const auto& row : event_rows()) {
    SCOPED_TRACE(row.name);
    core::gateway::GatewayEvent back;
    // A throw ends the test here, since the checks below would otherwise read an event that was
    // not filled.
    ASSERT_NO_THROW(back = core::gateway::parse_gateway_event(write_event(row.event)));
    EXPECT_EQ(back.event_id, row.event.event_id);
    EXPECT_EQ(back.message_id, row.event.message_id);
    if (row.name == "invalid_utf8") {
      EXPECT_EQ(back.content.text, "bad " + fffd + fffd + " end");
      EXPECT_EQ(back.channel.id, "c" + fffd);
      EXPECT_EQ(back.sender.name, fffd);
      EXPECT_EQ(back.mentions, std::vector<std::string>{fffd});
      ASSERT_EQ(back.channel.mcp_servers.size(), 1u);
      // The key is repaired as well as the value, and the parenthesis after the bad lead byte is
      // still there.
      EXPECT_EQ(back.channel.mcp_servers[0], bj::value(bj::object{{"n" + fffd, "v" + fffd + "("}}));
      EXPECT_EQ(back.channel.session_meta, bj::value(bj::array{fffd + fffd + fffd, "ok é"}));
    } else if (row.name == "non_finite") {
      // Both infinities and the NaN come back as null in their own positions, so the array keeps
      // its length of four.
      EXPECT_EQ(back.channel.session_meta, bj::value(bj::array{nullptr, nullptr, nullptr, 0.5}));
    }
  }
  for (const auto& row : response_rows()) {
    SCOPED_TRACE(row.name);
    const auto back = core::gateway::parse_gateway_response(write_response(row.response));
    EXPECT_EQ(back.request_id, row.response.request_id);
    EXPECT_EQ(back.success, row.response.success);
    // Only the row with an error set gets this check; its quotes and its accented letter must
    // return unchanged around the replaced byte.
    if (row.response.error) {
      EXPECT_EQ(back.error, "bad " + fffd + " \"quoted\" é");
    }
  }
}

}  // namespace
}  // namespace velmar::gateway::schema
