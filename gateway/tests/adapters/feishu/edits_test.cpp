// The edit counts, the recognition of Feishu's edit-limit answer, the
// reaction table and the response writer.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "gateway/src/adapters/feishu/edits.hpp"
#include "gateway/tests/adapters/fake_service.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

// Numbered ids let a test tell an id's age from its index: a lower number was inserted earlier.
std::string id(int i) { return "om_" + std::to_string(i); }

// Covers both ways to the cap: counting up to it, where 17 edits are still below and the 18th
// reaches it, and marking an id directly.
TEST(EditCounts, CapAfterEighteenEdits) {
  EditCountsCache c;
  EXPECT_FALSE(c.is_edit_cap_reached("om_a")) << "an unknown id counted as capped";
  for (int i = 0; i < 17; ++i) c.increment_edit_count("om_a");
  EXPECT_FALSE(c.is_edit_cap_reached("om_a")) << "capped after 17 edits";
  c.increment_edit_count("om_a");
  EXPECT_TRUE(c.is_edit_cap_reached("om_a")) << "not capped after 18 edits";
  c.mark_edit_cap("om_b");
  EXPECT_TRUE(c.is_edit_cap_reached("om_b")) << "a mark on a fresh id did not cap it";
  // Counting goes on after a mark, so the increment must not carry the stored value past its
  // maximum and back to 0, which would lift the cap.
  c.increment_edit_count("om_b");
  EXPECT_TRUE(c.is_edit_cap_reached("om_b")) << "counting past the marker wrapped it to 0";
}

// Inserts 4096 ids, which all fit, then one more. That makes 4097, of which the 2048 oldest go,
// leaving 2049.
TEST(EditCounts, EvictionByFirstInsertion) {
  EditCountsCache c;
  for (int i = 0; i < 4096; ++i) c.increment_edit_count(id(i));
  // Marking makes every id capped, so below "capped" means "still stored" and "not capped" means
  // "removed".
  for (int i = 0; i < 4096; ++i) c.mark_edit_cap(id(i));  // present already: not queued again
  EXPECT_EQ(c.size(), 4096u) << "4096 ids evicted";
  c.increment_edit_count("om_new");
  EXPECT_EQ(c.size(), 4097u - 2048u);
  // Ids 0 to 2047 are the 2048 oldest, so 2047 is the last to go and 2048 the first to stay.
  EXPECT_FALSE(c.is_edit_cap_reached(id(2047))) << "the 2048 oldest not removed";
  EXPECT_TRUE(c.is_edit_cap_reached(id(2048))) << "more than 2048 removed, or a mark queued an id again";
  EXPECT_TRUE(c.is_edit_cap_reached(id(4095)));
  // Id 0 was evicted, so its old mark must be gone too; 18 fresh edits bring it to the cap again.
  for (int i = 0; i < 18; ++i) c.increment_edit_count(id(0));
  EXPECT_TRUE(c.is_edit_cap_reached(id(0))) << "a removed id did not count again from 0";
}

// In a JSON object the code must be the integer 230072; the same digits as a string, a double, an
// array element or part of the message do not count. A body that is not JSON is recognised by its
// wording instead, so plain error text can still report the cap.
TEST(EditCounts, CapBodyRecognised) {
  struct Row {
    const char* body;
    bool capped;
  };
  for (const Row r : {Row{R"({"code":230072,"msg":"x"})", true}, Row{R"({"code":"230072"})", false},
                      Row{R"({"code":0,"msg":"230072"})", false}, Row{R"({"code":230072.0})", false},
                      Row{R"([230072])", false}, Row{R"({"msg":"no code"})", false},
                      Row{"error 230072: too many edits", true},
                      Row{"the message reached the number of times it can be edited", true},
                      Row{"<html>bad gateway</html>", false}, Row{"", false}})
    EXPECT_EQ(is_feishu_cap_reached_body(r.body), r.capped) << r.body;
}

TEST(Reactions, ExactEmojiTable) {
  struct Row {
    std::string emoji;
    std::optional<std::string_view> type;
  };
  // The whole string must match. The technologist is three code points joined into one emoji, and
  // its first part alone, the man, must not be found.
  const std::vector<Row> rows = {
      {"\U0001F440", "EYES"},      {"\U0001F914", "THINKING"},  {"\U0001F525", "FIRE"},
      {"\U0001F197", "OK"},        {"\U0001F44D", "THUMBSUP"},  {"\U0001F631", "SCREAM"},
      {"\u26A1", "LIGHTNING"},     {"\U0001F468\u200D\U0001F4BB", "TECHNOLOGIST"},
      {"\u26A1\uFE0F", std::nullopt},          // variation selector
      {"\U0001F44D\U0001F3FD", std::nullopt},  // skin tone
      {"", std::nullopt},          {"\U0001F468", std::nullopt},  {"EYES", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(emoji_to_feishu_reaction(r.emoji), r.type) << r.emoji;
}

// The call without a request id comes first, so if it published anything, that record would be
// taken in place of the one for req-1.
TEST(Responses, OnlyWithARequestId) {
  base::async::Runtime rt{1};
  test_fakes::EventTap tap;
  emit_response(tap.channel, std::nullopt, true, "om_1", std::nullopt);
  emit_response(tap.channel, std::string("req-1"), false, std::nullopt, std::string("edit_cap_reached"));
  const auto got = tap.next(rt);
  ASSERT_TRUE(got.is_object());
  // Comparing the serialized text fixes the order of the fields and requires absent ids to appear
  // as null instead of being left out.
  EXPECT_EQ(boost::json::serialize(got),
            R"({"schema":"velmar.gateway.response.v1","request_id":"req-1","success":false,)"
            R"("thread_id":null,"message_id":null,"error":"edit_cap_reached"})")
      << "a response without a request id was published first, or the record is off";
  // Nothing more may follow; the short wait bounds how long the test looks for a second record.
  EXPECT_TRUE(tap.next(rt, std::chrono::milliseconds(50)).is_null());
  emit_response(nullptr, std::string("req-2"), true, std::nullopt, std::nullopt);  // no channel: ignored
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu
