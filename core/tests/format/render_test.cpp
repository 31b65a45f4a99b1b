/*
 * Checks how a turn's tool calls and answer text become the message a user sees. Tool entries are
 * grouped into lines or counts and placed above the text by display_for. The delivery functions
 * then choose which part of the buffer to send, take the reply target from it and put a session
 * notice back where it was cut off. The last tests cover the text for an empty turn and the
 * copying of mentions into every chunk of a split message.
 */
#include "core/src/format/render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log.hpp"

namespace velmar::core::format {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Braced initialisers run from left to right, so the id is built before title is moved from. Two
// entries with the same title also share an id here.
ToolEntry entry(std::string title, ToolState state) { return ToolEntry{"id-" + title, std::move(title), state}; }

// Captures log lines for one scope. The destructor body runs before lines is destroyed, so the log
// never holds a pointer to a dead vector, even when an ASSERT leaves the test early.
class LogCapture {
 public:
  explicit LogCapture(const char* filter) {
    base::log::init(base::log::Options{.colour = false, .filter = std::string(filter)});
    base::log::set_capture(&lines);
  }
  ~LogCapture() { base::log::set_capture(nullptr); }
  std::vector<std::string> lines;
};

TEST(ToolLines, RenderGroupKeepsTheDotsLast) {
  EXPECT_EQ(render_group("Read", ToolState::Running, 1), "\U0001f527 `Read`...");
  // The count goes between the title and the dots, and a count of 1 is not shown.
  EXPECT_EQ(render_group("Read", ToolState::Running, 2), "\U0001f527 `Read` (\u00d72)...");
  EXPECT_EQ(render_group("Edit", ToolState::Completed, 1), "\u2705 `Edit`");
  EXPECT_EQ(render_group("Bash", ToolState::Failed, 3), "\u274c `Bash` (\u00d73)");
}

TEST(ToolLines, SanitizeTitleMakesOneLineOfInlineCode) {
  // Backticks become quotes because the title is itself set in backticks. A line break turns into
  // " ; ", CR LF counts as one break, and a CR at the end disappears.
  EXPECT_EQ(sanitize_title("Run tests\nuse `make check`\r"), "Run tests ; use 'make check'");
  EXPECT_EQ(sanitize_title("a\r\nb"), "a ; b");
}

TEST(DisplayFor, FullCompactNoneAndAcp) {
  const std::vector<ToolEntry> tools = {entry("Read", ToolState::Running), entry("Read", ToolState::Running),
                                        entry("Edit", ToolState::Completed)};
  EXPECT_EQ(display_for(false, tools, "Hi  ", false, ToolDisplay::Full),
            "\U0001f527 `Read` (\u00d72)...\n\u2705 `Edit`\n\nHi");
  // Compact counts entries and not groups: the two Read calls give 2 running, and Edit gives 1
  // finished.
  EXPECT_EQ(display_for(false, tools, "Hi  ", false, ToolDisplay::Compact),
            "\u2705 1 \u00b7 \U0001f527 2 tool(s)\n\nHi");
  // The ideographic space U+3000 is trimmed from the end like ASCII whitespace.
  EXPECT_EQ(display_for(false, tools, "Hi \n\u3000", false, ToolDisplay::None), "Hi");
  EXPECT_EQ(display_for(false, {}, "Hi\n\n", false, ToolDisplay::Full), "Hi");
  // With the first argument true the text comes back untouched: no tool lines, and its trailing
  // spaces and newline stay.
  EXPECT_EQ(display_for(true, tools, "Hi  \n", false, ToolDisplay::Full), "Hi  \n");
  // Tools and no text: the block and its empty line only.
  EXPECT_EQ(display_for(false, std::vector<ToolEntry>{entry("Edit", ToolState::Failed)}, "", false, ToolDisplay::Full),
            "\u274c `Edit`\n\n");
}

TEST(DisplayFor, CollapseSummarisesLongRunsAndPutsFinishedFirst) {
  // Five finished groups: four completed entries and one failed.
  std::vector<ToolEntry> done = {entry("a", ToolState::Completed), entry("b", ToolState::Completed),
                                 entry("c", ToolState::Failed), entry("d", ToolState::Completed),
                                 entry("e", ToolState::Completed)};
  EXPECT_EQ(display_for(false, done, "x", true, ToolDisplay::Full), "\u2705 4 \u00b7 \u274c 1 tool(s) completed\n\nx");
  // Without collapse every group keeps its line.
  EXPECT_EQ(display_for(false, done, "x", false, ToolDisplay::Full).find("tool(s)"), std::string::npos);

  // Five running groups of counts 1, 2, 1, 1, 1.
  std::vector<ToolEntry> live = {entry("a", ToolState::Running), entry("b", ToolState::Running),
                                 entry("b", ToolState::Running), entry("c", ToolState::Running),
                                 entry("d", ToolState::Running), entry("e", ToolState::Running)};
  // The last three groups keep their lines. The two before them, a with 1 entry and b with 2, fold
  // into "3 more running", so the summary counts entries and not groups.
  EXPECT_EQ(display_for(false, live, "", true, ToolDisplay::Full),
            "\U0001f527 3 more running\n\U0001f527 `c`...\n\U0001f527 `d`...\n\U0001f527 `e`...\n\n");

  // A running tool started first still comes after the finished ones.
  std::vector<ToolEntry> mixed = {entry("Bash", ToolState::Running), entry("Read", ToolState::Completed)};
  EXPECT_EQ(display_for(false, mixed, "ok", true, ToolDisplay::Full), "\u2705 `Read`\n\U0001f527 `Bash`...\n\nok");
}

TEST(Delivery, SelectsTheAnswerAfterTheLastToolCall) {
  const std::string buf = "narration\n[[reply_to:m1]]\nanswer";
  // "narration" and its newline take 10 bytes, so the answer starts at offset 10.
  const std::size_t start = buf.find("[[");
  EXPECT_EQ(select_delivery_text(buf, start, false), "[[reply_to:m1]]\nanswer");
  EXPECT_EQ(select_delivery_text(buf, start, true), buf);
  EXPECT_EQ(select_delivery_text(buf, 0, false), buf);
  // An offset equal to the size is valid and means that nothing followed the last tool call, so
  // the result is empty and not the whole buffer.
  EXPECT_EQ(select_delivery_text(buf, buf.size(), false), "");
}

TEST(Delivery, StaleAnswerStartWarnsAndDeliversEverything) {
  LogCapture log("velmar_core=info");
  const std::string buf = "caf\u00e9 ok";  // the é takes bytes 3 and 4
  EXPECT_EQ(select_delivery_text(buf, 4, false), buf);
  EXPECT_EQ(select_delivery_text(buf, buf.size() + 1, false), buf);
  // Offset 4 falls inside the two-byte é and offset 9 lies past the 8 bytes. Each falls back to
  // the whole buffer and logs its own warning.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_THAT(log.lines[0], HasSubstr("WARN"));
  EXPECT_THAT(log.lines[0],
              HasSubstr("velmar_core::adapter: stale answer_start offset; delivering full buffer answer_start=4 full_len=8"));
}

TEST(Delivery, SplitDeliveryTakesTheTargetFromTheWholeBuffer) {
  // Whole buffer delivered: the directive line is removed from the body.
  EXPECT_EQ(split_delivery("[[reply_to:m42]]\nHello", 0, false), (DeliverySplit{"m42", "Hello"}));
  // Only the post-tool answer: the target still comes from the whole buffer,
  // and the selected text is delivered as it is.
  const std::string buf = "[[reply_to:m7]]\nlooking\nDone.";
  EXPECT_EQ(split_delivery(buf, buf.find("Done"), false), (DeliverySplit{"m7", "Done."}));
  // Narration shown with a tool call: directives are stripped from the whole buffer.
  EXPECT_EQ(split_delivery(buf, buf.find("Done"), true), (DeliverySplit{"m7", "looking\nDone."}));
}

TEST(Delivery, FinalizeBodyPutsTheFreshSessionNoticeBack) {
  const std::string notice(kFreshSessionNotice);
  // A start of 10 means the body was cut from later in the buffer and lost the notice at its head,
  // so it is added again.
  EXPECT_EQ(finalize_body(true, false, 10, "answer"), notice + "answer");
  EXPECT_EQ(finalize_body(true, true, 10, "answer"), "answer");
  // With a start of 0 the body is the whole buffer and still carries the notice, so adding it
  // would show it twice.
  EXPECT_EQ(finalize_body(true, false, 0, notice + "answer"), notice + "answer");
  EXPECT_EQ(finalize_body(false, false, 10, "answer"), "answer");
}

TEST(EmptyTurn, ExplainsWhatHappened) {
  acp::TurnResult silent{.stop_reason = "end_turn", .output_tokens = 0};
  // output_tokens is left unset, which is not the same as 0: a known zero points to a backend
  // problem, an unknown count gives the neutral text.
  acp::TurnResult unknown{.stop_reason = "end_turn"};
  EXPECT_EQ(classify_empty_turn("boom", silent), "\u26a0\ufe0f boom");
  EXPECT_EQ(classify_empty_turn(std::nullopt, silent),
            "\u26a0\ufe0f The agent did not produce a response. This usually indicates a backend configuration issue "
            "\u2014 not an intentional empty reply. Please try again later.");
  EXPECT_EQ(classify_empty_turn(std::nullopt, unknown), "_(no response)_");
}

TEST(Mentions, ExtractNormalisesAndSkipsFences) {
  // The form with "!" is rewritten to the plain one before duplicates are dropped, so the first
  // two mentions become one, in order of first appearance.
  EXPECT_THAT(extract_mentions("<@!123> and <@123> and <@&9>"), ElementsAre("<@123>", "<@&9>"));
  EXPECT_TRUE(extract_mentions("<@> <@12a> <@&> <@!x1> <@1 <@").empty());
  // A broken token does not swallow the next one: the scan picks up again at the inner "<@".
  EXPECT_THAT(extract_mentions("<@<@5>"), ElementsAre("<@5>"));
  const std::string fenced = "```\n<@1>\n```\nhi <@2>";
  EXPECT_THAT(extract_mentions(fenced), ElementsAre("<@2>"));
  // Unlike extract_mentions, this check also looks inside code fences.
  EXPECT_TRUE(contains_bot_mention("```\n<@1>\n```"));
  EXPECT_FALSE(contains_bot_mention("<@> <@!> a@b"));
}

TEST(Mentions, FooterLengthAndPropagation) {
  const std::vector<std::string> tokens = {"<@123>", "<@&9>"};
  // 1 for the newline + 6 + 1 for the space + 5 = 13.
  EXPECT_EQ(mention_footer_len(tokens), 13u);  // "\n<@123> <@&9>"
  EXPECT_EQ(mention_footer_len({}), 0u);

  // One chunk: nothing added.
  EXPECT_THAT(propagate_mentions_to_chunks({"hi"}, tokens, 2000), ElementsAre("hi"));
  // Each chunk gets only the tokens it lacks: the first already has <@123>, so just <@&9> is
  // added, while the third has neither and gets both.
  EXPECT_THAT(propagate_mentions_to_chunks({"<@123> a", "b <@&9>", "c"}, tokens, 2000),
              ElementsAre("<@123> a\n<@&9>", "b <@&9>\n<@123>", "c\n<@123> <@&9>"));
  // A full chunk keeps its length: 1995 + "\n<@12345>" (9) exceeds 2000.
  const std::vector<std::string> one = {"<@12345>"};
  const std::string big(1995, 'x');
  // The footer would make 2004 characters, so it is left out whole and the chunk's text is not cut
  // to make room.
  EXPECT_THAT(propagate_mentions_to_chunks({big, "<@12345>"}, one, 2000), ElementsAre(big, "<@12345>"));
  // Limits count characters, not bytes.
  const std::string wide = "\u00e9\u00e9\u00e9";  // 3 characters, 6 bytes
  // 3 + 9 = 12 meets the limit exactly and still fits. Counted in bytes it would be 15, and the
  // footer would be dropped.
  EXPECT_THAT(propagate_mentions_to_chunks({wide, "z"}, one, 12), ElementsAre(wide + "\n<@12345>", "z\n<@12345>"));
}

}  // namespace
}  // namespace velmar::core::format
