// /export-thread's transcript: the file name, the message blocks, the byte
// budget, and the paging against the loopback fake.
#include <gtest/gtest.h>

#include "base/time/rfc3339.hpp"
#include "core/src/discord/export.hpp"
#include "core/tests/discord/fake_discord.hpp"

namespace velmar::core::discord {
namespace {

using testing::Answer;
using testing::FakeDiscord;
using testing::on_workers;
using testing::Recorded;
namespace json = boost::json;

// The clock is fixed so that names falling back to a date give a known result, 20260304.
const base::time::SystemTime kNow = base::time::parse_rfc3339("2026-03-04T05:06:07Z");

TEST(DiscordExport, FileNames) {
  struct Case {
    std::string name;
    std::string file;
  };
  // Whitespace, including the tab and the no-break space, becomes a hyphen, and runs are kept: " /
  // " turns into three hyphens. Hyphens at the ends are trimmed, so "--a_b--" gives "a_b". A name
  // with nothing usable left, such as two emoji or the empty string, is replaced by the date from
  // kNow. The 70-character name is cut to 64.
  const std::vector<Case> cases = {
      {"Plan: Q3 / 2.0 final ✨", "discord-thread-Plan-Q3---2-0-final-9.txt"},
      {"✨🎉", "discord-thread-20260304-9.txt"},
      {"--a_b--", "discord-thread-a_b-9.txt"},
      {"dm", "discord-thread-dm-9.txt"},
      {"tab\there\u00a0nbsp", "discord-thread-tab-here-nbsp-9.txt"},
      {std::string(70, 'x'), "discord-thread-" + std::string(64, 'x') + "-9.txt"},
      {"", "discord-thread-20260304-9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_filename(9, c.name, kNow), c.file) << c.name;
}

// The third author value, "Ann", differs from the username only in case, so the expected "ann (7)"
// also shows that the username is the one printed.
Message msg(std::uint64_t id, std::string content, std::string timestamp = "2024-01-02T03:04:05+00:00") {
  Message m;
  m.id = id;
  m.author = User{7, "ann", std::string("Ann"), false};
  m.content = std::move(content);
  m.timestamp = std::move(timestamp);
  return m;
}

TEST(DiscordExport, MessageBlocks) {
  auto plain = msg(1, "hello\nworld");
  EXPECT_EQ(format_export_message(plain), "[2024-01-02T03:04:05Z] ann (7)\nhello\nworld\n\n");

  // Each optional part is exercised at once: trailing zeros of the fraction are dropped (.120000
  // becomes .12), empty content becomes "(no text)", and an attachment without a content type is
  // listed as "unknown".
  auto bot = msg(2, "", "2024-01-02T03:04:05.120000+00:00");
  bot.author.bot = true;
  bot.attachments.push_back(Attachment{1, "pic.png", "https://cdn/pic.png", std::string("image/png"), 300});
  bot.attachments.push_back(Attachment{2, "blob", "https://cdn/blob", std::nullopt, 5});
  EXPECT_EQ(format_export_message(bot),
            "[2024-01-02T03:04:05.12Z] ann [bot] (7)\n(no text)\n"
            "[attachment] pic.png (300 bytes, image/png): https://cdn/pic.png\n"
            "[attachment] blob (5 bytes, unknown): https://cdn/blob\n\n");

  // Another offset is written in UTC; without a timestamp the id's time is used.
  EXPECT_EQ(format_export_message(msg(3, "x", "2024-01-02T05:04:05.5+02:00")).substr(0, 26),
            "[2024-01-02T03:04:05.5Z] a");
  // A Discord id holds the milliseconds since 2015-01-01 UTC above its low 22 bits. 1001 shifted
  // left by 22 therefore stands for 1.001 seconds after that moment, which is the time expected in
  // the block.
  auto no_time = msg((1ULL << 22) * 1001, "x", "");
  EXPECT_EQ(format_export_message(no_time).substr(0, 27), "[2015-01-01T00:00:01.001Z] ");
}

TEST(DiscordExport, TheBudgetCutsAtTheFirstBlockThatDoesNotFit) {
  const std::vector<Message> list = {msg(1, "aaaa"), msg(2, std::string(200, 'b')), msg(3, "c")};
  // The count in the header is that of the whole list: it stays 3 in the cut transcripts below,
  // where only one block or none is included.
  const std::string header = "Discord thread export\nChannel: t (9)\nMessages: 3\n\n";
  const auto block1 = format_export_message(list[0]);
  const std::string marker = "\n[Export truncated to fit Discord attachment size limit]\n";

  auto all = format_thread_export(9, "t", list, 1 << 20);
  EXPECT_FALSE(all.truncated);
  EXPECT_EQ(all.included_count, 3u);
  EXPECT_TRUE(all.transcript.starts_with(header));

  // Room for the marker after block 1; the small block 3 is not tried.
  auto cut = format_thread_export(9, "t", list, header.size() + block1.size() + marker.size());
  // The budget equals header, block 1 and marker to the byte, so a transcript may fill it
  // completely. Block 2 carries 200 bytes of content and does not fit; block 3 is as good as block
  // 1 in size, yet the export ends at the gap instead of skipping over it.
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.included_count, 1u);
  EXPECT_EQ(cut.transcript, header + block1 + marker);

  // Less room than the marker: no marker.
  auto tight = format_thread_export(9, "t", list, header.size() + block1.size() + marker.size() - 1);
  // One byte less drops the marker but keeps the block, so the truncated flag is then the only
  // sign that something is absent.
  EXPECT_EQ(tight.transcript, header + block1);
  EXPECT_TRUE(tight.truncated);

  // The header is written even when it alone is over the budget.
  auto tiny = format_thread_export(9, "t", list, 10);
  EXPECT_EQ(tiny.transcript, header);
  EXPECT_EQ(tiny.included_count, 0u);
}

// A thread of `count` messages with ids base+1 .. base+count; pages newest first.
class DiscordExportPaging : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kBase = 1000000;
  // Replaces the fake's REST script with one that serves this thread and leaves other requests to
  // the default answers.
  void thread_of(std::uint64_t count, bool fail_second_page = false) {
    // The fake copies the script for each request, so the page counter sits behind a shared_ptr; a
    // plain captured int would start from 0 in every copy.
    fake_.on_rest([count, fail_second_page, pages = std::make_shared<int>(0)](const Recorded& r) -> std::optional<Answer> {
      if (r.method != "GET" || r.path != "/channels/200/messages") return std::nullopt;
      std::uint64_t limit = 50;
      // Without a "before" parameter the page starts at the newest message, one below this bound.
      std::uint64_t before = kBase + count + 1;
      for (const auto& h : r.query) {
        if (h.name == "limit") limit = std::stoull(h.value);
        if (h.name == "before") before = std::stoull(h.value);
      }
      // Only the second request fails. A client that asked for the page again would get a good
      // answer, so the expected exception also shows that the export gives up at once.
      if (fail_second_page && ++*pages == 2) return Answer{500, R"({"message":"boom"})"};
      json::array page;
      // Ids run downwards and stop above kBase, so asking for messages before the oldest one
      // yields an empty array.
      for (std::uint64_t id = before - 1; id > kBase && page.size() < limit; --id) {
        page.push_back(json::object{{"id", std::to_string(id)},
                                    {"author", json::object{{"id", "7"}, {"username", "ann"}}},
                                    {"content", "m" + std::to_string(id - kBase)}});
      }
      return Answer{200, json::serialize(page)};
    });
  }
  // Joins the parameters in the order received, so the comparisons pin the order of the requests
  // and that of the parameters within each.
  std::vector<std::string> page_queries() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests("GET", "/channels/200/messages")) {
      std::string q;
      for (const auto& h : r.query) q += (q.empty() ? "" : "&") + h.name + "=" + h.value;
      out.push_back(q);
    }
    return out;
  }
  // The default limit of 10 MiB is far above what these threads produce, so truncation happens
  // only where a test passes a smaller one.
  ExportResult run(ExportFilter f, std::uint32_t limit = 10 << 20) {
    return on_workers(rt_, export_channel_messages(*rest_, 200, "plan", f, limit, kNow));
  }

  // Members are destroyed in reverse order: the client goes first, then the fake, whose destructor
  // still needs the runtime to stop its server.
  base::async::Runtime rt_{2};
  FakeDiscord fake_{rt_};
  std::shared_ptr<RestClient> rest_ = std::make_shared<RestClient>(rt_.executor(), base::log::Secret("t"), fake_.rest_options());
};

TEST_F(DiscordExportPaging, LimitsPagesAndTheProbe) {
  struct Case {
    std::uint64_t thread;
    ExportFilter filter;
    std::vector<std::string> queries;
    std::size_t fetched;
    bool has_more;
  };
  const auto b = [](std::uint64_t n) { return std::to_string(kBase + n); };
  // With 400 messages and a limit of 150, the pages bring m400 to m301 and m300 to m251. The extra
  // request for one message before m251 finds m250, so has_more is true; in the 150-message thread
  // the same probe comes back empty. A first page shorter than 100 already proves the end and
  // needs no probe. The Since case keeps m251 to m400, so the cutoff id itself is left out.
  const std::vector<Case> cases = {
      {30, ExportFilter{}, {"limit=100"}, 30, false},
      {400, ExportFilter{ExportFilter::Kind::Limit, 150, 0}, {"limit=100", "limit=50&before=" + b(301), "limit=1&before=" + b(251)}, 150, true},
      {150, ExportFilter{ExportFilter::Kind::Limit, 150, 0}, {"limit=100", "limit=50&before=" + b(51), "limit=1&before=" + b(1)}, 150, false},
      // The cutoff: the first page reaching older messages ends the fetch.
      {400, ExportFilter{ExportFilter::Kind::Since, kExportDefaultLimit, kBase + 250}, {"limit=100", "limit=100&before=" + b(301)}, 150, false},
  };
  for (const auto& c : cases) {
    // Drops the requests of the previous case, which page_queries would otherwise return as well.
    fake_.clear();
    thread_of(c.thread);
    auto r = run(c.filter);
    EXPECT_EQ(page_queries(), c.queries) << c.thread;
    EXPECT_EQ(r.fetched_count, c.fetched);
    EXPECT_EQ(r.included_count, c.fetched);
    EXPECT_EQ(r.has_more, c.has_more);
    EXPECT_EQ(r.file_name, "discord-thread-plan-200.txt");
    // Oldest first.
    const auto first = r.transcript.find("\nm");
    ASSERT_NE(first, std::string::npos);
    // The first line starting with "m" is the content of the first block, as the header's
    // "Messages" has a capital. For 400 messages with 150 fetched it must be m251.
    EXPECT_EQ(r.transcript.substr(first + 1, r.transcript.find('\n', first + 1) - first - 1),
              "m" + std::to_string(c.thread - c.fetched + 1));
  }
}

TEST_F(DiscordExportPaging, AFailedPageFailsTheExportAndASmallLimitTruncates) {
  thread_of(400, true);
  ExportFilter all{ExportFilter::Kind::All, 0, 0};
  EXPECT_THROW(run(all), RestError);

  // Only the records are dropped here; the failing script is replaced by the next call.
  fake_.clear();
  thread_of(400);
  auto r = run(ExportFilter{}, 1500);  // budget 1024
  EXPECT_TRUE(r.truncated);
  EXPECT_LE(r.transcript.size(), 1024u);
  EXPECT_GT(r.included_count, 0u);
  EXPECT_LT(r.included_count, r.fetched_count);
  // The summary carries two separate notices: one because the default filter fetched 100 of 400
  // messages, the other because the budget cut those 100 further.
  EXPECT_EQ(export_summary(r),
            "Exported " + std::to_string(r.included_count) +
                " messages. Only the most recent 100 messages were fetched — older messages were not included."
                " Transcript truncated to fit Discord's attachment size limit (" +
                std::to_string(r.included_count) + " of 100 fetched messages included).");
}

TEST(DiscordExport, DaysCutoff) {
  // One day before 2015-01-02T00:00:00Z is the epoch itself: id 0 becomes 1.
  EXPECT_EQ(days_cutoff_id(base::time::parse_rfc3339("2015-01-02T00:00:00Z"), 1), 1u);
  // One day earlier is 2015-01-02T00:00:00.5Z, which lies 86,400,500 ms after the start of 2015;
  // the half second must survive the subtraction.
  EXPECT_EQ(days_cutoff_id(base::time::parse_rfc3339("2015-01-03T00:00:00.5Z"), 1), 86'400'500ULL << 22);
}

}  // namespace
}  // namespace velmar::core::discord
