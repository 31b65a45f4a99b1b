// The stream registry: sessions, sequences, idleness and eviction.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/time/clock.hpp"
#include "gateway/src/adapters/feishu_card/registry.hpp"

namespace velmar::gateway::adapters::feishu_card {
namespace {

using namespace std::chrono_literals;

// Each test has a fresh registry. The clock comes first because the registry is built on it.
class RegistryFixture : public ::testing::Test {
 protected:
  base::time::ManualClock clock;
  FeishuStreamRegistry streams{clock};
};

// Promoting a key that exists starts a new session: card, sequence and finished mark are all
// reset, and the size stays 1.
TEST_F(RegistryFixture, PromoteReplacesAndSequencesRise) {
  auto r = streams.lock();
  r.promote("om_post", "card_1", "om_card", "first");
  FeishuStreamSession* s = r.get_mut("om_post");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->card_id, "card_1");
  EXPECT_EQ(s->message_id, "om_card");
  EXPECT_EQ(s->sequence, 0u);
  EXPECT_FALSE(s->finished);
  // next_sequence returns the raised value: the session starts at 0 and the first update gets 1.
  EXPECT_EQ(s->next_sequence(r.now()), 1u) << "the first update is not numbered 1";
  EXPECT_EQ(s->next_sequence(r.now()), 2u);
  s->finished = true;
  r.promote("om_post", "card_2", "om_card2", "second");
  // Looked up again after the promotion, since the earlier pointer referred to the replaced
  // session.
  s = r.get_mut("om_post");
  EXPECT_EQ(s->card_id, "card_2") << "a promotion kept the old session";
  EXPECT_EQ(s->sequence, 0u) << "a replaced session kept its sequence";
  EXPECT_FALSE(s->finished) << "a replaced session kept its finished mark";
  EXPECT_EQ(r.size(), 1u);
  // remove hands the session back to the caller, so its text can still be read when the registry
  // no longer knows the key.
  const auto removed = r.remove("om_post");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->text, "second");
  EXPECT_EQ(r.get_mut("om_post"), nullptr);
  EXPECT_FALSE(r.remove("om_post")) << "a key removed twice gave a session";
}

// Times run from the promotions at 0: nothing is due at 2999 ms, "never_updated" is due at 3000,
// and "updated", touched at 2999, is due at 5999.
TEST_F(RegistryFixture, IdleKeysByLastUpdateAndFinishedMark) {
  {
    // The block ends the guard's life before the next streams.lock(); the one further down does
    // the same.
    auto r = streams.lock();
    r.promote("never_updated", "c1", "m1", "t");
    r.promote("updated", "c2", "m2", "t");
    r.promote("finished", "c3", "m3", "t");
    r.get_mut("finished")->finished = true;
  }
  clock.advance(2999ms);
  EXPECT_TRUE(streams.lock().idle_keys(3000).empty()) << "a session listed before the threshold passed";
  {
    auto r = streams.lock();
    r.get_mut("updated")->next_sequence(r.now());
  }
  // Now 3000 ms: "never_updated" has reached the threshold exactly, while "updated" is 1 ms old.
  clock.advance(1ms);
  // A card never updated is listed too: it would stay streaming for ever.
  EXPECT_EQ(streams.lock().idle_keys(3000), std::vector<std::string>{"never_updated"})
      << "an update did not restart the idle time, or a finished session was listed";
  clock.advance(2999ms);
  EXPECT_EQ(streams.lock().idle_keys(3000), (std::vector<std::string>{"never_updated", "updated"}));
  // Two of three: a finished session is left out even at threshold 0.
  EXPECT_EQ(streams.lock().idle_keys(0).size(), 2u) << "threshold 0 did not list every live session";
}

// Eviction follows a queue of keys in order of promotion. Entries can go stale when a key is
// removed, and the count of 512 is of sessions dropped, not of queue entries read.
TEST_F(RegistryFixture, EvictionDropsTheOldestHalfOnce) {
  auto r = streams.lock();
  for (int i = 0; i < 1024; ++i) r.promote("k" + std::to_string(i), "c", "m", "t");
  // A replacement keeps the key's old place at the front and adds no session, so the full registry
  // does not evict.
  r.promote("k0", "c", "m", "replaced");
  EXPECT_EQ(r.size(), 1024u) << "replacing a key evicted";
  r.remove("k1");
  r.promote("k1", "c", "m", "again");  // queued again at the back
  r.remove("k2");                      // its queue entry finds nothing
  r.promote("k_new", "c", "m", "t");   // 1024 sessions again
  r.promote("k_new2", "c", "m", "t");  // 1025 sessions: evict 512
  // The 512 are k0, the new k1 and the 510 keys k3 to k512, which leaves 513.
  EXPECT_EQ(r.size(), 1025u - 512u);
  EXPECT_EQ(r.get_mut("k0"), nullptr) << "a replaced key moved to the back of the queue";
  // The queue's front: k0, the stale k1 (which finds the new k1), k2 (gone),
  // k3..k512; 512 of those held a session.
  EXPECT_EQ(r.get_mut("k1"), nullptr) << "a stale queue entry did not count";
  EXPECT_EQ(r.get_mut("k512"), nullptr) << "a queue entry without a session counted as evicted";
  EXPECT_NE(r.get_mut("k513"), nullptr) << "more than half evicted";
  EXPECT_NE(r.get_mut("k_new"), nullptr) << "the new session evicted";
}

// At most one session lives at a time, so eviction by size does not run here. The queue has to
// shed its stale entries by another way, or it would hold 10,000 of them.
TEST_F(RegistryFixture, QueueStaysBoundedWhenSessionsComeAndGo) {
  auto r = streams.lock();
  for (int i = 0; i < 10'000; ++i) {
    const std::string key = "om_" + std::to_string(i);
    r.promote(key, "c", "m", "t");
    r.remove(key);
  }
  EXPECT_LE(r.queued(), 2 * FeishuStreamRegistry::kCapacity) << "removed keys pile up in the queue";
  r.promote("kept", "c", "m", "t");
  // Trimming the queue must not cost a live session its place.
  EXPECT_NE(r.get_mut("kept"), nullptr);
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu_card
