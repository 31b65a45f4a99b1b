// The post rendering, and the send, edit and delete requests against the
// fake open platform.
#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "gateway/src/adapters/feishu/edits.hpp"
#include "gateway/src/adapters/feishu/post.hpp"
#include "gateway/tests/adapters/feishu/reply_fixture.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

std::string paragraphs(std::string_view text) {
  return base::json::to_sorted_json(markdown_to_post(text).at("zh_cn").at("content"));
}
std::string t(std::string_view s) { return R"({"tag":"text","text":)" + base::json::json_string(s) + "}"; }

struct RenderCase {
  const char* fault;
  std::string in;
  std::string out;  // the paragraphs, compact and sorted
};

TEST(MarkdownToPost, Renderings) {
  const std::vector<RenderCase> cases = {
      {"the empty text gave no paragraph", "", "[[" + t("") + "]]"},
      {"an empty line vanished", "a\n\nb", "[[" + t("a") + "],[" + t("") + "],[" + t("b") + "]]"},
      {"a final line feed gave no last paragraph", "a\n", "[[" + t("a") + "],[" + t("") + "]]"},
      {"a carriage return was dropped", "a\r\nb", "[[" + t("a\r") + "],[" + t("b") + "]]"},
      {"emphasis markers kept", "**bold** and ~~gone~~", "[[" + t("bold and gone") + "]]"},
      {"single stars did not pair", "a * b * c", "[[" + t("a  b  c") + "]]"},
      {"an unpaired star dropped", "2*3", "[[" + t("2*3") + "]]"},
      {"a run at the line's end dropped", "***", "[[" + t("***") + "]]"},
      {"a run of another length paired", "** **", "[[" + t(" ") + "]]"},
      {"a run of the wrong length closed", "**a***b**", "[[" + t("a***b") + "]]"},
      {"text inside emphasis scanned again", "**[x](y)**", "[[" + t("[x](y)") + "]]"},
      {"a link lost its place",
       "see [the docs](/guide) now",
       R"([[{"tag":"text","text":"see "},{"href":"/guide","tag":"a","text":"the docs"},{"tag":"text","text":" now"}]])"},
      {"a label without a target taken for a link", "[a]b", "[[" + t("[a]b") + "]]"},
      {"an unclosed target taken for a link", "[a](b", "[[" + t("[a](b") + "]]"},
      {"an empty label refused", "[](x)", R"([[{"href":"x","tag":"a","text":""}]])"},
      {"a label holding [ refused", "[a[b](c)", R"([[{"href":"c","tag":"a","text":"a[b"}]])"},
      {"a target closed at a later )", "[a](b(c)d)", R"([[{"href":"b(c","tag":"a","text":"a"},)" + t("d)") + "]]"},
      {"inline code kept its backticks", "use `x` here", "[[" + t("use x here") + "]]"},
      {"a double-backtick span closed at a single one", "``a`b``", "[[" + t("a`b") + "]]"},
      {"a lone backtick kept, or the rest dropped", "tick ` here", "[[" + t("tick  here") + "]]"},
      {"a trailing backtick kept", "end`", "[[" + t("end") + "]]"},
      {"other markup changed", "# Title\n- item\n| a | b |\n_x_",
       "[[" + t("# Title") + "],[" + t("- item") + "],[" + t("| a | b |") + "],[" + t("_x_") + "]]"},
      {"a code block's blank lines mishandled", "```py\n\nx = 1\n\ny\n```",
       R"([[{"language":"py","tag":"code_block","text":"x = 1\n\ny"}]])"},
      {"the language not trimmed", "```  sql title  \nq\n```",
       R"([[{"language":"sql title","tag":"code_block","text":"q"}]])"},
      {"an empty language written", "```\nq\n```\nafter", R"([[{"tag":"code_block","text":"q"}],[)" + t("after") + "]]"},
      {"an unclosed block did not take the rest", "```\na\n**b**", R"([[{"tag":"code_block","text":"a\n**b**"}]])"},
      {"an indented fence ignored, or ```js inside a block did not close it", "  ```\na\n ```js\nb",
       R"([[{"tag":"code_block","text":"a"}],[)" + t("b") + "]]"},
      {"non-ASCII text broken", "**日本** [é](ü)", R"([[{"tag":"text","text":"日本 "},{"href":"ü","tag":"a","text":"é"}]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(paragraphs(c.in), c.out) << c.fault << "\ninput: " << c.in;
}

TEST(MarkdownToPost, DocumentShape) {
  EXPECT_EQ(base::json::to_sorted_json(markdown_to_post("hi")), R"({"zh_cn":{"content":[[{"tag":"text","text":"hi"}]]}})");
}

// Lines of up to a million markers: each opener resolved by a scan to the
// end of the line took seconds to minutes; resolved from the one pass,
// milliseconds.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kLinearBound = std::chrono::seconds(60);  // the checked build is many times slower
#else
constexpr auto kLinearBound = std::chrono::seconds(10);  // linear: well under a second
#endif

TEST(MarkdownToPost, LongLinesOfMarkersStayLinear) {
  struct Row {
    const char* name;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"brackets", std::string(2'000'000, '[')},
      {"single stars", [] {
         std::string s;
         for (int i = 0; i < 1'000'000; ++i) s += "*a";
         return s;
       }()},
      {"stars in runs of two lengths", [] {
         std::string s;
         for (int i = 0; i < 300'000; ++i) s += i % 2 ? "**a" : "*a";
         return s;
       }()},
      {"backtick runs of rising length", [] {
         std::string s;
         for (int n = 1; s.size() < 100'000; ++n) s += std::string(static_cast<std::size_t>(n % 300 + 1), '`') + "x";
         return s;
       }()},
      {"labels without a closing parenthesis", [] {
         std::string s;
         for (int i = 0; i < 1'000'000; ++i) s += "[](";
         return s;
       }()},
  };
  for (const auto& r : rows) {
    const auto start = std::chrono::steady_clock::now();
    const auto doc = markdown_to_post(r.line);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, kLinearBound) << r.name;
    EXPECT_EQ(doc.at("zh_cn").at("content").as_array().size(), 1u) << r.name;
  }
  EXPECT_EQ(paragraphs(std::string(100'000, '[')), "[[" + t(std::string(100'000, '[')) + "]]");
}

class PostFixture : public ReplyFixture {
 protected:
  std::shared_ptr<FeishuAdapter> adapter = make_adapter();
  base::log::Secret token{"t-fake-token"};

  std::optional<std::string> send(std::optional<std::string> reply_to, std::string_view text) {
    return rt.block_on(send_post_message(open_api(*adapter), token, "oc_chat", reply_to, text));
  }
  EditOutcome edit(const std::string& id, std::string_view text = "new") {
    return rt.block_on(edit_feishu_message(*adapter, id, text));
  }
};

TEST_F(PostFixture, SendInBothFormsWithTheRenderedPost) {
  auto id = send(std::string("om_quoted"), "**hi**");
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("om_reply"));
  id = send(std::nullopt, "x");
  ASSERT_TRUE(id);
  const auto reqs = api_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(method_target(reqs[0]), "POST /open-apis/im/v1/messages/om_quoted/reply");
  EXPECT_EQ(reqs[0].at("body").as_string(),
            R"({"content":"{\"zh_cn\":{\"content\":[[{\"tag\":\"text\",\"text\":\"hi\"}]]}}","msg_type":"post"})")
      << "the reply carried receive_id, or the post went as an object or out of key order";
  EXPECT_EQ(method_target(reqs[1]), "POST /open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(reqs[1].at("body").as_string(),
            R"({"content":"{\"zh_cn\":{\"content\":[[{\"tag\":\"text\",\"text\":\"x\"}]]}}","msg_type":"post",)"
            R"("receive_id":"oc_chat"})");
  EXPECT_EQ(reqs[1].at("headers").at("authorization").as_string(), "Bearer t-fake-token");
  EXPECT_EQ(reqs[1].at("headers").at("content-type").as_string(), "application/json; charset=utf-8");
}

TEST_F(PostFixture, SendAnswersWithoutAnId) {
  LogLines logs;
  script("send", {fake_answer(200, "not json"), fake_answer(200, {{"code", 1}, {"msg", "x"}}),
                  fake_answer(400, {{"code", 1}})});
  EXPECT_FALSE(send(std::nullopt, "a"));
  EXPECT_TRUE(logs.has("feishu post: failed to parse response body"));
  EXPECT_EQ(logs.count("feishu post message sent"), 1u) << "a 2xx body that is not JSON skipped the info line";
  EXPECT_FALSE(send(std::nullopt, "a")) << "a non-zero code with no data gave an id";
  EXPECT_EQ(logs.count("feishu post message sent"), 2u);
  EXPECT_FALSE(send(std::nullopt, "a"));
  EXPECT_TRUE(logs.has("feishu send post message failed"));
  EXPECT_TRUE(logs.has("400 Bad Request"));
  auto dead = make_adapter(config(), "http://127.0.0.1:1");
  EXPECT_FALSE(rt.block_on(send_post_message(open_api(*dead), token, "oc", std::nullopt, "a")));
  EXPECT_TRUE(logs.has("feishu send post message request failed"));
}

struct EditCase {
  const char* fault;
  boost::json::object answer;
  EditOutcome outcome;
  bool counted;
};

TEST_F(PostFixture, EditOutcomesByAnswer) {
  const std::vector<EditCase> cases = {
      {"code 0 under a 500 refused", fake_answer(500, {{"code", 0}}), EditOutcome::edited(), true},
      {"a 204 without a body refused", fake_answer(204, ""), EditOutcome::edited(), true},
      {"a string code taken for an integer", fake_answer(500, {{"code", "0"}}),
       EditOutcome::failed(R"(HTTP 500 Internal Server Error: {"code":"0"})"), false},
      {"a string code on a 2xx refused", fake_answer(200, {{"code", "0"}}), EditOutcome::edited(), true},
      {"another code taken for success", fake_answer(200, {{"code", 99}, {"msg", "no"}}),
       EditOutcome::failed(R"(code 99: {"code":99,"msg":"no"})"), false},
      {"a non-JSON error body lost", fake_answer(502, "gateway down"),
       EditOutcome::failed("HTTP 502 Bad Gateway: gateway down"), false},
  };
  for (const auto& c : cases) {
    const std::string id = "om_edit_" + std::to_string(&c - cases.data());
    script("edit", {c.answer});
    const std::size_t before = adapter->edit_counts->size();
    const EditOutcome out = edit(id);
    EXPECT_EQ(out, c.outcome) << c.fault << ": " << out.error;
    EXPECT_EQ(adapter->edit_counts->size() - before, c.counted ? 1u : 0u) << c.fault << ": the count";
  }
}

TEST_F(PostFixture, EditCapFromTheCountAndFromFeishu) {
  for (int i = 0; i < 18; ++i) ASSERT_EQ(edit("om_counted"), EditOutcome::edited());
  fake().reset();
  EXPECT_EQ(edit("om_counted"), EditOutcome::cap_reached()) << "the 19th edit was not capped";
  EXPECT_TRUE(api_requests().empty()) << "a capped message was sent an edit";
  LogLines logs;
  for (const int status : {200, 400}) {
    const std::string id = "om_refused_" + std::to_string(status);
    script("edit", {fake_answer(status, {{"code", 230072}, {"msg", "over"}})});
    EXPECT_EQ(edit(id), EditOutcome::cap_reached()) << status;
    fake().reset();
    EXPECT_EQ(edit(id), EditOutcome::cap_reached()) << "Feishu's refusal was not remembered";
    EXPECT_TRUE(api_requests().empty());
  }
  EXPECT_EQ(logs.count("feishu edit cap reached (errcode 230072)"), 2u);
}

TEST_F(PostFixture, EditAndDeleteWithoutToken) {
  script("token", {fake_answer(200, {{"code", 10003}, {"msg", "bad app"}}), fake_answer(200, {{"code", 10003}})});
  LogLines logs;
  const EditOutcome out = edit("om_x");
  EXPECT_EQ(out.kind, EditOutcome::Kind::Failed);
  EXPECT_TRUE(out.error.starts_with("token error: feishu token refresh error: code=10003")) << out.error;
  EXPECT_TRUE(logs.has("feishu: cannot get token for edit"));
  const auto del = rt.block_on(delete_feishu_message(*adapter, "om_x"));
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->starts_with("token error: ")) << *del;
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(logs.has("app-secret-value")) << "the app secret reached a log line";
}

TEST_F(PostFixture, DeleteByStatusOnly) {
  script("delete", {fake_answer(200, {{"code", 5}}), fake_answer(404, {{"code", 231003}, {"msg", "gone"}})});
  EXPECT_EQ(rt.block_on(delete_feishu_message(*adapter, "om_a")), std::nullopt) << "a non-zero code on 200 failed";
  const auto failed = rt.block_on(delete_feishu_message(*adapter, "om_a/../b"));
  EXPECT_EQ(failed, std::optional<std::string>(R"(HTTP 404 Not Found: {"code":231003,"msg":"gone"})"));
  const auto reqs = api_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(method_target(reqs[1]), "DELETE /open-apis/im/v1/messages/om_a%2F..%2Fb")
      << "the message id was not one path segment";
  EXPECT_EQ(reqs[0].at("body").as_string(), "");
  EXPECT_FALSE(reqs[0].at("headers").as_object().contains("content-type")) << "a delete carried a content type";
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu
