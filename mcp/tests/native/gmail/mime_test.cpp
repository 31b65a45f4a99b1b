// Draft composition: the header lines and their checks, the body lines, the
// request body, and mailparser's independent reading of the stored "raw".
#include "mcp/src/native/gmail/mime.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "mcp/tests/native/gmail/support.hpp"
#include "mcp/tests/support/peer_process.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::mcp::native::gmail {
namespace {

namespace bj = boost::json;

using support::error_of;

// Builds drafts step by step and checks each stage: join_addresses trims and checks recipients,
// build_mime lays out headers and a base64 body, and draft_request_body wraps the message for
// Gmail. Failures are compared by their exact text, which also fixes the order of the checks. The
// last test hands finished drafts to a Node process running mailparser, so that the format is
// judged by a reader that shares no code with the writer.
TEST(GmailMime, AddressesAreTrimmedCheckedAndJoined) {
  // 316 letters and the four bytes of "@b.c" make 320, the longest address accepted; the row with
  // one more "a" must fail.
  const std::string at320 = std::string(316, 'a') + "@b.c";
  ASSERT_EQ(at320.size(), 320u);
  struct Row {
    const char* fault;
    std::vector<std::string> addresses;
    std::string result;  // the joined value or the error
  };
  // The NUL row gives its length because a plain C string would end at the NUL and leave a
  // harmless "a@x". Line breaks and NUL are refused inside an address, while a tab there is kept.
  const Row rows[] = {
      {"entries not trimmed or joined wrong", {"  a@x.example \t", "b@y.example"}, "a@x.example, b@y.example"},
      {"an empty list refused", {}, ""},
      {"Unicode white space kept", {"\u3000a@x.example\u00a0"}, "a@x.example"},
      {"a display name refused", {"Ann <a@x.example>"}, "Ann <a@x.example>"},
      {"no @ accepted", {"nobody"}, "invalid email address \"nobody\""},
      {"a blank entry accepted", {"ok@x.example", "   "}, "invalid email address \"\""},
      {"the 320-byte limit off by one (320 passes)", {at320}, at320},
      {"the 320-byte limit off by one (321 fails)", {"a" + at320}, "invalid email address \"a" + at320 + "\""},
      {"a header smuggled after CR LF", {"a@x.example\r\nBcc: all@x.example"},
       "header value contains a control character (possible header injection)"},
      {"a bare LF let through", {"a@x\nexample"}, "header value contains a control character (possible header injection)"},
      {"a NUL let through", {std::string("a@x\0y", 5)}, "header value contains a control character (possible header injection)"},
      {"a tab refused", {"a@x\texample"}, "a@x\texample"},
      {"the quoted form not used", {"b\"ad"}, "invalid email address \"b\\\"ad\""},
  };
  for (const auto& row : rows) {
    std::string got;
    // The joined value and the error text land in the same string, so one result column serves
    // both kinds of row.
    try {
      got = join_addresses(row.addresses);
    } catch (const base::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, row.result) << row.fault;
  }
}

TEST(GmailMime, HeadersComeInTheirOrderAndTheBodyInLinesOf76) {
  // Catches: a Cc or Bcc line for an empty list, a reordered header, an
  // encoded word for an ASCII subject, a folded encoded word, a CR LF after
  // the last body line.
  const auto m = build_mime({"a@x.example"}, {}, {"hidden@x.example"}, "Hello", std::string(100, 'q'), "<id@x>");
  // cXFx is the base64 of "qqq", the start of the body.
  EXPECT_TRUE(m.starts_with(
      "To: a@x.example\r\nBcc: hidden@x.example\r\nSubject: Hello\r\nIn-Reply-To: <id@x>\r\nReferences: <id@x>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\ncXFx"))
      << m;
  // The first empty line ends the headers; + 4 steps over its two line ends.
  const auto body = m.substr(m.find("\r\n\r\n") + 4);
  const auto cut = body.find("\r\n");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(cut, 76u);
  // 100 bytes make 34 groups of three, the last one padded, and so 136 characters: a line of 76
  // and one of 60. The 2 is the line end between them.
  EXPECT_EQ(body.size() - cut - 2, 60u);
  EXPECT_FALSE(m.ends_with("\r\n"));

  // An empty subject still gets its header line, and an empty body leaves the message ending in
  // the blank line after the headers.
  const auto empty = build_mime({"a@x.example"}, {"c@x.example"}, {}, "", "", std::nullopt);
  EXPECT_EQ(empty, "To: a@x.example\r\nCc: c@x.example\r\nSubject: \r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
                   "charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n");
  const std::string long_subject = "\u00e9" + std::string(80, 'x');
  const auto encoded = build_mime({"a@x.example"}, {}, {}, long_subject, "b", std::nullopt);
  EXPECT_NE(encoded.find("\r\nSubject: =?UTF-8?B?w6l4eHh4"), std::string::npos) << encoded;
  // Cuts from the subject to the next header, so a line end inside the slice can only be a fold.
  const auto subject_line = encoded.substr(encoded.find("Subject: "), encoded.find("\r\nMIME") - encoded.find("Subject: "));
  EXPECT_EQ(subject_line.find("\r\n"), std::string::npos) << "the encoded word was folded";
  EXPECT_NO_THROW(build_mime({"a@x.example"}, {}, {}, "tab\there", "", std::nullopt));
  for (const auto& [subject, id] : {std::pair<std::string, std::optional<std::string>>{"x\r\nBcc: e@x", std::nullopt},
                                    {"ok", std::string("<a>\r\nBcc: e@x")}})
    EXPECT_EQ(error_of([&] { (void)build_mime({"a@x.example"}, {}, {}, subject, "", id); }),
              "header value contains a control character (possible header injection)");
  // The checks run in header order: the bad cc is reported before the subject.
  EXPECT_EQ(error_of([&] { (void)build_mime({"a@x.example"}, {"bad"}, {}, "x\ny", "", std::nullopt); }),
            "invalid email address \"bad\"");
}

TEST(GmailMime, TheRequestBodyCarriesUnpaddedUrlSafeBase64) {
  const std::string message = build_mime({"a@x.example"}, {}, {}, "s", std::string("\xff\xfe\xfd?>", 5), std::nullopt);
  // In standard base64 the bytes FB FF produce a slash wherever they fall in a group of three; at
  // the start of a group they read "+/8=". So the search below would notice the wrong alphabet,
  // whatever the length of the message.
  const auto req = draft_request_body(message + "\xfb\xff", std::string("thread-1"));
  const auto raw = std::string(req.at("message").at("raw").as_string());
  EXPECT_EQ(raw.find_first_of("+/="), std::string::npos) << raw;
  EXPECT_EQ(req.at("message").at("threadId"), "thread-1");
  // Without a thread the key must be missing, not null.
  EXPECT_FALSE(draft_request_body(message, std::nullopt).at("message").as_object().contains("threadId"));
}

TEST(GmailMime, MailparserReadsTheStoredDrafts) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  // The text mixes characters of two, three and four UTF-8 bytes with a line of 300 letters, so
  // wrapping the base64 cuts through content that must come back unchanged.
  const std::string text = "Line one\nZeile zwei: \u00fcber \u2014 \U0001F600\n" + std::string(300, 'z');
  const std::vector<std::string> messages{
      build_mime({" Ann <ann@x.example> ", "bob@y.example"}, {"cc@x.example"}, {"bcc@x.example"},
                 "R\u00e9union \u2014 ordre du jour", text, "<orig@mail.example>"),
      build_mime({"a@x.example"}, {}, {}, "plain", "", std::nullopt),
  };
  bj::array raws;
  for (const auto& m : messages) raws.push_back(draft_request_body(m, std::nullopt).at("message").at("raw"));
  test::TempDir dir;
  // The file must be complete before the peer starts, as its path is one of the peer's arguments.
  test::write_file(dir.path() / "raws.json", bj::serialize(raws));
  ::velmar::mcp::testing::NodePeer decoder(test::source_dir() + "/mcp/tests/peers/mail_decode.mjs",
                                           {test::peers_dir(), (dir.path() / "raws.json").string()});
  const auto& out = decoder.first_line().as_array();
  // An assertion that stops the test, because both entries are indexed below.
  ASSERT_EQ(out.size(), 2u);
  const auto& first = out[0].as_object();
  // The list shows that the Bcc header is kept in the draft and that the headers come in the order
  // build_mime wrote them.
  EXPECT_EQ(bj::serialize(first.at("headers")),
            R"(["to","cc","bcc","subject","in-reply-to","references","mime-version","content-type","content-transfer-encoding"])");
  EXPECT_EQ(first.at("subject"), "R\u00e9union \u2014 ordre du jour");
  EXPECT_EQ(first.at("text").as_string(), text);
  // mailparser writes the display name quoted.
  EXPECT_EQ(first.at("to"), "\"Ann\" <ann@x.example>, bob@y.example");
  EXPECT_EQ(first.at("bcc"), "bcc@x.example");
  EXPECT_EQ(first.at("inReplyTo"), "<orig@mail.example>");
  EXPECT_EQ(out[1].at("subject"), "plain");
  EXPECT_EQ(bj::serialize(out[1].at("headers")),
            R"(["to","subject","mime-version","content-type","content-transfer-encoding"])");
}

}  // namespace
}  // namespace velmar::mcp::native::gmail
