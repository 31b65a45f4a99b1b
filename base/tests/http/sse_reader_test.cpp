// The event-stream reader: line ends in every form and across chunks, the
// fields' rules, the priming event that carries no data, and the cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http/sse.hpp"

namespace velmar::base::http {
namespace {

std::vector<SseEvent> read_all(SseReader& r, const std::vector<std::string>& chunks) {
  std::vector<SseEvent> out;
  for (const auto& c : chunks) {
    r.feed(c);
    while (auto e = r.next()) out.push_back(std::move(*e));
  }
  return out;
}

TEST(SseReaderTest, EventsFromEveryLineEndAndChunking) {
  struct Case {
    const char* fault;
    std::vector<std::string> chunks;
    std::vector<std::string> data;
  };
  const std::vector<Case> cases = {
      {"LF ends not seen", {"data: a\n\n"}, {"a"}},
      {"CR LF taken as two line ends", {"data: a\r\n\r\n"}, {"a"}},
      {"a bare CR not a line end", {"data: a\r\r"}, {"a"}},
      {"CR LF split across chunks gives a blank line", {"data: a\r", "\ndata: b\r", "\n\r\n"}, {"a\nb"}},
      {"data lines not joined with LF", {"data: x\ndata:y\ndata:  z\n\n"}, {"x\ny\n z"}},
      {"comment taken as data", {": keep-alive\n\ndata: c\n\n"}, {"c"}},
      {"unfinished event delivered", {"data: a\n\ndata: b\n"}, {"a"}},
      {"byte-order mark kept in the first field", {"\xEF\xBB\xBF" "data: a\n\n"}, {"a"}},
      {"empty data delivered as an event", {"id: 1\nretry: 500\ndata:\n\n", "data: real\n\n"}, {"real"}},
      {"two empty data lines dropped", {"data\ndata\n\n"}, {"\n"}},
  };
  for (const auto& c : cases) {
    SseReader r(1024);
    std::vector<std::string> got;
    for (auto& e : read_all(r, c.chunks)) got.push_back(e.data);
    EXPECT_EQ(got, c.data) << c.fault;
  }
}

TEST(SseReaderTest, IdRetryAndEventName) {
  SseReader r(1024);
  // The priming event: no data, but its id and retry are the stream's.
  auto events = read_all(r, {"id: p-1\nretry: 500\ndata: \n\n"});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(r.last_event_id(), "p-1");
  EXPECT_EQ(r.retry(), std::chrono::milliseconds(500));
  // The id carries over to later events; a bad retry or an id with NUL is ignored.
  events = read_all(r, {"event: message\ndata: m\n\n", std::string("id: x\0y\nretry: 5s\ndata: n\n\n", 27)});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "message");
  EXPECT_EQ(events[0].id, "p-1");
  EXPECT_EQ(events[1].event, std::nullopt);
  EXPECT_EQ(events[1].id, "p-1");
  EXPECT_EQ(r.retry(), std::chrono::milliseconds(500));
  // An empty id resets it, as EventSource does.
  read_all(r, {"id\n\n"});
  EXPECT_EQ(r.last_event_id(), "");
}

TEST(SseReaderTest, AnEventPastTheCapFails) {
  SseReader r(16);
  EXPECT_NO_THROW(r.feed("data: 0123456789\n\n"));
  EXPECT_TRUE(r.next().has_value());
  // Over several lines, and as one endless line without a line end.
  EXPECT_THROW(r.feed("data: 0123456789\ndata: 0123456789\n"), Error);
  SseReader endless(16);
  EXPECT_THROW(endless.feed(std::string(17, 'x')), Error);
}

}  // namespace
}  // namespace velmar::base::http
