// The WeCom settings, the callback signature and decryption, and the XML
// field reader.
#include <gtest/gtest.h>

#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/wecom/crypto.hpp"
#include "gateway/src/adapters/wecom/xml.hpp"
#include "gateway/tests/adapters/wecom/wecom_support.hpp"

namespace velmar::gateway::adapters::wecom {
namespace {

using namespace testing;
using Vars = std::map<std::string, std::string>;

// Reads the settings from a map. A name that is not in it gives nullopt, which the settings code
// treats differently from an empty text. If asked is given, it collects the names in the order
// they are read.
std::optional<WecomConfig> from(const Vars& vars, std::vector<std::string>* asked = nullptr) {
  return WecomConfig::from_reader([&](std::string_view name) -> std::optional<std::string> {
    if (asked) asked->emplace_back(name);
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// Holds the settings that a record cannot do without and leaves out the optional ones, so a test
// sees their defaults unless it adds them.
Vars complete() {
  return {{"WECOM_CORP_ID", "corp"}, {"WECOM_SECRET", "s"}, {"WECOM_TOKEN", "t"},
          {"WECOM_ENCODING_AES_KEY", test_key()}, {"WECOM_AGENT_ID", "1000002"}};
}

// A required setting that is absent gives no record and no WARN line; a malformed key or agent id
// gives no record and a WARN line. An absent agent id ends the reading before the key's length is
// checked, so a short key then goes unreported. Corp id, secret and token may be empty.
TEST(WecomSettings, OneValidationForEveryReader) {
  struct Case {
    std::map<std::string, std::optional<std::string>> change;
    bool record;
    std::string warn;  // the WARN line's text, empty for none
    const char* fault;
  };
  const std::vector<Case> cases = {
      {{}, true, "", "a complete set refused"},
      {{{"WECOM_ENCODING_AES_KEY", test_key() + "="}}, false, "WECOM_ENCODING_AES_KEY must be 43 characters, got 44",
       "a 44-byte key accepted"},
      {{{"WECOM_AGENT_ID", "1000002x"}}, false, "WECOM_AGENT_ID must be a numeric value, got '1000002x'",
       "a non-numeric agent id accepted"},
      {{{"WECOM_AGENT_ID", ""}}, false, "WECOM_AGENT_ID must be a numeric value, got ''", "an empty agent id accepted"},
      {{{"WECOM_AGENT_ID", std::nullopt}, {"WECOM_ENCODING_AES_KEY", "short"}}, false, "",
       "the key checked before a missing agent id ended the reading"},
      {{{"WECOM_SECRET", std::nullopt}}, false, "", "a missing secret accepted"},
      {{{"WECOM_CORP_ID", ""}, {"WECOM_SECRET", ""}, {"WECOM_TOKEN", ""}}, true, "", "empty texts refused"},
  };
  for (const auto& c : cases) {
    Vars v = complete();
    for (const auto& [k, val] : c.change) {
      if (val) {
        v[k] = *val;
      } else {
        v.erase(k);
      }
    }
    std::vector<std::string> lines;
    base::log::set_capture(&lines);
    const auto record = from(v);
    base::log::set_capture(nullptr);
    EXPECT_EQ(record.has_value(), c.record) << c.fault;
    std::string warns;
    for (const auto& l : lines) {
      if (l.find("WARN") != std::string::npos) warns += l;
    }
    // With no expected text a single WARN line fails the case; lines of other levels do not count.
    if (c.warn.empty()) {
      EXPECT_EQ(warns, "") << c.fault;
    } else {
      EXPECT_NE(warns.find(c.warn), std::string::npos) << c.fault << ": " << warns;
    }
  }
}

TEST(WecomSettings, DefaultsSwitchesAndTheOrderOfQuestions) {
  std::vector<std::string> asked;
  auto c = from(complete(), &asked);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->webhook_path, "/webhook/wecom");
  EXPECT_FALSE(c->streaming_enabled);
  EXPECT_EQ(c->debounce_secs, 3u);
  // The required names come first, then the three that have defaults.
  EXPECT_EQ(asked, (std::vector<std::string>{"WECOM_CORP_ID", "WECOM_SECRET", "WECOM_TOKEN", "WECOM_ENCODING_AES_KEY",
                                             "WECOM_AGENT_ID", "WECOM_WEBHOOK_PATH", "WECOM_STREAMING_ENABLED",
                                             "WECOM_DEBOUNCE_SECS"}));
  struct Case {
    const char* name;
    const char* value;
    bool streaming;
    std::uint64_t debounce;
    const char* fault;
  };
  // Of the texts tried, true and 1 switch streaming on. A debounce that is not an unsigned number
  // falls back to 3 without refusing the record, while 0 is kept as a value. The largest one is
  // 2^64 - 1, the most that 64 bits hold.
  const Case cases[] = {
      {"WECOM_STREAMING_ENABLED", "true", true, 3, "true did not switch streaming on"},
      {"WECOM_STREAMING_ENABLED", "1", true, 3, "1 did not switch streaming on"},
      {"WECOM_STREAMING_ENABLED", "TRUE", false, 3, "upper case switched streaming on"},
      {"WECOM_STREAMING_ENABLED", "yes", false, 3, "yes switched streaming on"},
      {"WECOM_DEBOUNCE_SECS", "-1", false, 3, "a negative debounce read"},
      {"WECOM_DEBOUNCE_SECS", "abc", false, 3, "letters read as a debounce"},
      {"WECOM_DEBOUNCE_SECS", "", false, 3, "an empty debounce read as 0"},
      {"WECOM_DEBOUNCE_SECS", "0", false, 0, "a debounce of 0 refused"},
      {"WECOM_DEBOUNCE_SECS", "18446744073709551615", false, 18446744073709551615u, "the largest debounce refused"},
  };
  for (const auto& k : cases) {
    Vars v = complete();
    v[k.name] = k.value;
    const auto r = from(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->streaming_enabled, k.streaming) << k.fault;
    EXPECT_EQ(r->debounce_secs, k.debounce) << k.fault;
  }
  Vars plus = complete();
  // The plus sign passes the numeric check and stays in the stored text. The empty path below is
  // present, so the default for an absent one does not apply.
  plus["WECOM_AGENT_ID"] = "+1000002";
  plus["WECOM_WEBHOOK_PATH"] = "";
  const auto r = from(plus);
  ASSERT_TRUE(r) << "a leading plus refused";
  EXPECT_EQ(r->agent_id, "+1000002") << "the agent id not stored as read";
  EXPECT_EQ(r->webhook_path, "") << "an empty path replaced by the default";
}

// The four inputs are sorted before they are joined, so their order in the call does not change
// the digest. It has 40 lower-case hex characters for 20 bytes, and verification is exact in case
// and length.
TEST(WecomSignature, SortedConcatenationLowerHexExactLength) {
  const std::string sig = compute_signature("token", "1700000000", "nonce", "ENCRYPTED");
  EXPECT_EQ(sig.size(), 40u);
  EXPECT_EQ(sig, compute_signature("ENCRYPTED", "nonce", "token", "1700000000")) << "the order of the inputs mattered";
  EXPECT_EQ(sig, compute_signature("1700000000", "ENCRYPTED", "nonce", "token"));
  // The sorted concatenation: "1700000000", "ENCRYPTED", "nonce", "token".
  EXPECT_TRUE(verify_signature("token", "1700000000", "nonce", "ENCRYPTED", sig));
  std::string upper = sig;
  // toupper is undefined for a negative char value, hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verify_signature("token", "1700000000", "nonce", "ENCRYPTED", upper)) << "upper-case hex accepted";
  EXPECT_FALSE(verify_signature("token", "1700000000", "nonce", "ENCRYPTED", sig.substr(0, 39))) << "a prefix accepted";
  EXPECT_FALSE(verify_signature("token", "1700000001", "nonce", "ENCRYPTED", sig)) << "another timestamp accepted";
}

// The cases cover the key and Base64 decoding, whole 16-byte blocks, the padding, the length
// field, the receiver and the message's UTF-8. In the empty-receiver case a length of 14 claims
// the 2 bytes of the text and the 12 of the corp id as message, which leaves nothing for the
// receiver.
TEST(WecomDecrypt, PaddingLayoutAndReceiverChecksInOrder) {
  struct Case {
    std::string key;
    std::string ciphertext;
    std::string want;  // the message, or the error text
    bool ok;
    const char* fault;
  };
  // 43 Base64 characters carry 258 bits and the key needs 256, so two bits of the last character
  // are spare. The ASSERT_EQ further down proves that adding 1 changed nothing else.
  std::string odd_key = test_key();
  odd_key.back() = static_cast<char>(odd_key.back() + 1);  // unused low bits set
  auto mismatched = pad(layout("m", kCorp));
  // The final byte still gives a valid padding length, so the check has to look at the whole run
  // and not at the last byte alone.
  mismatched[mismatched.size() - 2] = 7;
  // The plaintext is 16 bytes, a 4-byte length, the message and the receiver, padded to a multiple
  // of 32. A 32-byte message gives 16 + 4 + 32 + 12 = 64, already a multiple, so 32 bytes of value
  // 32 are added. A one-byte message gives 33 and needs 31, which is why the cases with the values
  // 0 and 33 still add 31 bytes: the length stays right and the value alone fails.
  const std::vector<Case> cases = {
      {test_key(), encrypt("<xml>hi</xml>"), "<xml>hi</xml>", true, "a good ciphertext refused"},
      {test_key(), encrypt_raw(pad(layout(std::string(32, 'a'), kCorp))), std::string(32, 'a'), true,
       "32 bytes of value 32 not removed whole"},
      {test_key(), encrypt_raw(pad(layout("m", kCorp), 0, 31)), "invalid wecom padding value: 0", false,
       "a final 0 taken as padding"},
      {test_key(), encrypt_raw(pad(layout("m", kCorp), 33, 31)), "invalid wecom padding value: 33", false,
       "a final 33 taken as padding"},
      {test_key(), encrypt_raw(mismatched), "invalid PKCS#7 padding: not all padding bytes match", false,
       "padding bytes that do not match accepted"},
      {test_key(), encrypt("hi", "other-corp"), "corp_id mismatch: expected ww-test-corp, got other-corp", false,
       "another corporation's message accepted"},
      {test_key(), encrypt_raw(pad(layout("hi", kCorp, 0xFFFFFFFFu))), "msg_len exceeds payload size", false,
       "a length field of 0xFFFFFFFF wrapped"},
      {test_key(), encrypt_raw(pad(layout("hi" + std::string(kCorp), "", 2 + 12))), "corp_id mismatch: expected "
                                                                                    "ww-test-corp, got ",
       false, "an empty receiver accepted"},
      {test_key(), "", "ciphertext length 0 not a multiple of 16", false, "an empty ciphertext decrypted"},
      {test_key(), "QUJD", "ciphertext length 3 not a multiple of 16", false, "a partial block decrypted"},
      {test_key(), encrypt("x").substr(0, 20) + "!", "", false, "a bad Base64 ciphertext accepted"},
      {test_key() + "A", encrypt("x"), "", false, "a 44-character key decoded"},
      {test_key(), encrypt_raw(pad(layout("\xff", kCorp))), "message not utf8: invalid utf-8 sequence of 1 bytes from index 0",
       false, "a message that is not UTF-8 accepted"},
  };
  for (const auto& c : cases) {
    try {
      const std::string got = decrypt_message(c.key, c.ciphertext, kCorp);
      EXPECT_TRUE(c.ok) << c.fault;
      EXPECT_EQ(got, c.want) << c.fault;
    } catch (const base::Error& e) {
      EXPECT_FALSE(c.ok) << c.fault << ": " << e.message();
      // The damaged Base64 text and the 44-character key have to fail, but the wording of their
      // errors is left open.
      if (!c.want.empty()) {
        EXPECT_EQ(e.message(), c.want) << c.fault;
      }
    }
  }
  // A key whose last character has set unused bits still gives its 32 bytes
  // (the key differs in those bits only, so the same cipher key results).
  const auto base_key = crypto::base64_decode(test_key() + "=", crypto::Base64Variant::Standard,
                                              crypto::Base64Bits::Lenient);
  // The added = brings the key to 44 characters, a multiple of four as padded Base64 needs.
  // Lenient decoding is needed because a strict decoder refuses spare bits that are set.
  const auto odd = crypto::base64_decode(odd_key + "=", crypto::Base64Variant::Standard, crypto::Base64Bits::Lenient);
  ASSERT_EQ(odd, base_key);
  EXPECT_EQ(decrypt_message(odd_key, encrypt("k"), kCorp), "k") << "a key with set unused bits refused";
}

// Text is gathered by element name, prefix included, and repeats add up: 1 and 2 under a:B give
// 12. Text after a child's end tag is not added to the parent, so the root keeps its leading
// newline and space but not the last newline. Input may end inside open elements, but not inside a
// comment.
TEST(WecomXml, FieldsEntitiesCdataAndHostileInput) {
  struct Case {
    std::string xml;
    std::map<std::string, std::string> want;  // checked keys
    std::string error;                        // empty: success
    const char* fault;
  };
  // The hexadecimal 4F60 and the decimal 20320 are the same code point, so that case expects the
  // same three UTF-8 bytes twice. A DOCTYPE is skipped, and an entity declared there stays
  // unknown.
  const std::vector<Case> cases = {
      {"<xml><Content>a&amp;b</Content></xml>", {{"Content", "a&b"}}, "", "a named entity not expanded"},
      {"<xml><Content>&#x4F60;&#20320;</Content></xml>", {{"Content", "\xE4\xBD\xA0\xE4\xBD\xA0"}}, "",
       "a numeric reference not expanded"},
      {"<xml><Content>&nbsp;</Content></xml>", {}, "unknown xml entity &nbsp;", "an unknown entity expanded"},
      {"<xml><Content> <![CDATA[x<y]]> </Content></xml>", {{"Content", " x<y "}}, "",
       "the white space around a CDATA section lost"},
      {"<xml><a:B>1</a:B><a:B>2</a:B></xml>", {{"a:B", "12"}}, "", "a prefix dropped or repeats not concatenated"},
      {"<xml>\n <X>1</X>\n</xml>", {{"xml", "\n "}, {"X", "1"}}, "", "the root's leading white space not kept"},
      {"<?xml version=\"1.0\"?><!-- c --><xml><Y a=\"1>\"/><Z>z<?pi x?></Z></xml>", {{"Z", "z"}}, "",
       "a declaration, comment, attribute or instruction read as text"},
      {"<!DOCTYPE x [<!ENTITY e \"boom\"> <!ELEMENT x ANY>]><xml><C>&e;</C></xml>", {}, "unknown xml entity &e;",
       "an entity declared in a DOCTYPE expanded"},
      {"<xml><Content>a</MsgId></xml>", {}, "xml parse error: mismatched end tag: expected </Content>, found </MsgId>",
       "a mismatched end tag accepted"},
      {"<xml><C>&#0;</C></xml>", {}, "invalid character reference &#0;", "a null character reference expanded"},
      {"<xml><C>&#xD800;</C></xml>", {}, "invalid character reference &#xD800;", "a surrogate reference expanded"},
      {"<xml><Content>open", {{"Content", "open"}}, "", "input ending with open elements refused"},
      {"<xml><C>a</C>", {{"C", "a"}}, "", "an unclosed root refused"},
      {"<xml><!-- never closed", {}, "xml parse error: unterminated comment", "an unterminated comment accepted"},
  };
  for (const auto& c : cases) {
    try {
      const auto fields = parse_xml_fields(c.xml);
      EXPECT_TRUE(c.error.empty()) << c.fault;
      // The marker for an absent field keeps it apart from one that is present but empty.
      for (const auto& [k, v] : c.want) EXPECT_EQ(fields.count(k) ? fields.at(k) : "<absent>", v) << c.fault;
    } catch (const base::Error& e) {
      // A case that should succeed has an empty error text, so a throw there fails on this
      // comparison.
      EXPECT_EQ(e.message(), c.error) << c.fault;
    }
  }
  std::string deep;
  // The elements are left open, which the parser accepts, so depth alone decides: 32 levels pass
  // and one more is refused.
  for (int i = 0; i < 32; ++i) deep += "<e>";
  EXPECT_NO_THROW(parse_xml_fields(deep)) << "32 levels refused";
  try {
    parse_xml_fields(deep + "<e>");
    ADD_FAILURE() << "33 levels accepted";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "xml parse error: elements nested deeper than 32");
  }
  // A million opening brackets have to end in base::Error; an exception of another type would fail
  // the test.
  std::string hostile(1'000'000, '<');
  EXPECT_THROW(parse_xml_fields(hostile), base::Error);
}

// An envelope needs an Encrypt field with text in it, and an empty one is reported as missing.
// ToUserName may be absent and then reads as an empty text.
TEST(WecomXml, EnvelopeAndMessage) {
  EXPECT_THROW(parse_envelope_xml("<xml><ToUserName>c</ToUserName></xml>"), base::Error);
  try {
    parse_envelope_xml("<xml><Encrypt></Encrypt></xml>");
    ADD_FAILURE() << "an empty Encrypt accepted";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "missing Encrypt field in callback XML");
  }
  const auto env = parse_envelope_xml("<xml><Encrypt><![CDATA[abc]]></Encrypt></xml>");
  EXPECT_EQ(env.encrypt, "abc");
  EXPECT_EQ(env.to_user_name, "");
  // Element names match by exact case, so msgid does not fill msg_id, which stays empty without an
  // error.
  const auto m = parse_message_xml(
      "<xml><FromUserName>u1</FromUserName><MsgType>file</MsgType><MediaId>m</MediaId><FileName>f.txt</FileName>"
      "<msgid>lower</msgid></xml>");
  EXPECT_EQ(m.from_user_name, "u1");
  EXPECT_EQ(m.msg_type, "file");
  EXPECT_EQ(m.media_id, "m");
  EXPECT_EQ(m.file_name, "f.txt");
  EXPECT_EQ(m.msg_id, "") << "an element name matched without case";
}

}  // namespace
}  // namespace velmar::gateway::adapters::wecom
